import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installMockHost, type MockHost } from '../bridge/mockHost';
import { Root } from '../Root';
import { forgetProviderSettings } from '../signin/oauth';
import { createInitialState, type PstFileEntry } from '../state/appState';

const CONVERSION =
  'A conversion is in progress. Closing the application stops it; "Resume Conversion" later goes on from where it stopped.';
const SEND = 'A send is in progress. Closing the application stops it; "Resume Last Send" later goes on from where it stopped.';
const FOLDER = 'A folder is still loading. Closing the application stops it.';

const TREE = {
  Folders: [
    { Id: 'root', DisplayName: 'Mailbox', HasSubFolders: true, SubFolders: [{ Id: 'inbox', DisplayName: 'Inbox', ContentCount: 3 }] },
  ],
};

function entry(path: string): PstFileEntry {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return { id: path, name, path, size: 10, status: 'ready', error: null, lastModified: 0, folderTree: TREE };
}

interface Pending {
  resolve: (value: unknown) => void;
}

/** Every engine run a test started: what a test leaves waiting is answered after it, so no run outlives its test. */
let started: Pending[] = [];

/** The whole page on `at` with one mailbox; the engine runs wait until the test answers them. */
function renderPage(at: string, prepare?: (host: MockHost) => void) {
  const host = installMockHost();
  const pending: Record<string, Pending[]> = {};
  host.handle('pst_read_logs', () => []);
  host.handle('pst_resume_available', () => '');
  host.handle('detect_outlook_pst_files', () => []);
  for (const cmd of ['pst_convert', 'pst_send', 'pst_extract_folder']) {
    host.handle(
      cmd,
      () =>
        new Promise((resolve) => {
          (pending[cmd] ??= []).push({ resolve });
          started.push({ resolve });
        }),
    );
  }
  for (const cmd of ['pst_pause', 'pst_resume', 'pst_cancel']) host.handle(cmd, () => 'ok');
  prepare?.(host);
  const state = createInitialState();
  state.currentScreen = at;
  state.pstFiles = [entry('/in/a.mbox')];
  state.exportSettings.outputPath = '/home/me/out';
  state.exportSettings.format = 'eml';
  render(<Root initialState={state} />);
  const held = async (cmd: string) => {
    await waitFor(() => expect(pending[cmd]?.length).toBeGreaterThan(0));
    return pending[cmd].shift()!;
  };
  /** What the close dialog says about running work; the dialog is cancelled again after. */
  const notesOnClose = async () => {
    await waitFor(() => expect(host.listenerCount('show-close-confirmation')).toBe(1));
    act(() => host.emit('show-close-confirmation', {}));
    // the folder load's overlay is a dialog too
    const dialog = (await waitFor(() => document.getElementById('close-confirmation-title')!.closest<HTMLElement>('[role="dialog"]')))!;
    const notes = within(dialog)
      .queryAllByTestId('close-running-work')
      .map((n) => n.textContent);
    fireEvent.click(within(dialog).getAllByRole('button')[0]);
    await waitFor(() => expect(document.getElementById('close-confirmation-title')).toBeNull());
    return notes;
  };
  return { host, held, notesOnClose };
}

/** Previous and Next of the step bar. */
const stepButtons = () => within(screen.getByRole('navigation', { name: 'Steps' })).getAllByRole('button');

afterEach(async () => {
  await act(async () => started.splice(0).forEach((run) => run.resolve({ error: 'the test ended' })));
});

beforeEach(() => {
  started = [];
  forgetProviderSettings();
  localStorage.clear();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('the close dialog names the work a close would stop', () => {
  test('nothing running: only the question', async () => {
    const page = renderPage('add_pst');
    await waitFor(() => expect(page.host.listenerCount('show-close-confirmation')).toBe(1));
    act(() => page.host.emit('show-close-confirmation', {}));
    expect(await screen.findByText('Do you really want to close the application?')).toBeInTheDocument();
    expect(screen.queryByTestId('close-running-work')).toBeNull();
  });

  test('a conversion, running, paused and cancelled, until the engine has answered', async () => {
    const page = renderPage('convert');
    fireEvent.click(screen.getByTestId('start-export'));
    const run = await page.held('pst_convert');
    expect(await page.notesOnClose()).toEqual([CONVERSION]);

    act(() => page.host.emit('convert-started', { conversionId: 'c1', filePath: '/in/a.mbox', checkpointPath: '/cp/1' }));
    fireEvent.click(screen.getByTestId('pause-run'));
    await screen.findByTestId('resume-run');
    expect(await page.notesOnClose()).toEqual([CONVERSION]);

    // the pane is free at once, but the engine is still being ended
    fireEvent.click(screen.getByTestId('cancel-run'));
    await waitFor(() => expect(screen.queryByTestId('conversion-progress')).toBeNull());
    expect(await page.notesOnClose()).toEqual([CONVERSION]);
    await act(async () => run.resolve({ error: 'Conversion cancelled' }));
    expect(await page.notesOnClose()).toEqual([]);
  });

  test('a send, also while it stops, until the engine has answered', async () => {
    const page = renderPage('convert', (host) =>
      host.secureStore.set(
        'auth:imap',
        JSON.stringify({ provider: 'imap', email: 'me@x.org', password: 'pw', server: 'mail.x.org', port: '993', useSSL: true }),
      ),
    );
    fireEvent.click(screen.getByTestId('tab-send'));
    fireEvent.click(within(await screen.findByTestId('service-imap')).getByRole('radio'));
    fireEvent.click(await screen.findByTestId('send-messages'));
    const send = await page.held('pst_send');
    act(() => page.host.emit('send-started', { sendId: 's1', logFilePath: '/tmp/log1.json', filePath: '/in/a.mbox' }));
    expect(await page.notesOnClose()).toEqual([SEND]);

    fireEvent.click(screen.getByTestId('send-stop'));
    await screen.findByTestId('send-stopping');
    expect(await page.notesOnClose()).toEqual([SEND]);
    await act(async () => send.resolve({ Success: false, Cancelled: true, SentCount: 3, TotalCount: 9 }));
    await screen.findByTestId('send-result');
    expect(await page.notesOnClose()).toEqual([]);
  });

  test('a folder load, also after the explorer was left, until the engine has answered', async () => {
    const page = renderPage('explorer');
    await userEvent.click(await screen.findByRole('button', { name: 'Expand Mailbox' }));
    await userEvent.click(document.querySelector('[data-folder-id="inbox"]')!);
    const load = await page.held('pst_extract_folder');
    expect(await page.notesOnClose()).toEqual([FOLDER]);
    // leaving the screen leaves the run going
    fireEvent.click(stepButtons()[0]);
    await screen.findByTestId('import-screen');
    expect(await page.notesOnClose()).toEqual([FOLDER]);
    await act(async () => load.resolve({ Messages: [] }));
    expect(await page.notesOnClose()).toEqual([]);
  });

  test('a conversion and a folder load at once are both named, in the chosen language', async () => {
    localStorage.setItem('language', 'de');
    const page = renderPage('explorer');
    await userEvent.click(await screen.findByRole('button', { name: 'Expand Mailbox' }));
    await userEvent.click(document.querySelector('[data-folder-id="inbox"]')!);
    const load = await page.held('pst_extract_folder');
    fireEvent.click(stepButtons()[1]);
    fireEvent.click(await screen.findByTestId('start-export'));
    const run = await page.held('pst_convert');
    const notes = await page.notesOnClose();
    expect(notes).toHaveLength(2);
    expect(notes[0]).toMatch(/^Eine Konvertierung läuft noch\..*„Resume Conversion“/);
    expect(notes[1]).toBe('Ein Ordner wird noch geladen. Beim Schließen der Anwendung wird das Laden beendet.');
    await act(async () => {
      load.resolve({ Messages: [] });
      run.resolve({ Success: true, TotalConverted: 1 });
    });
    expect(await page.notesOnClose()).toEqual([]);
  });
});
