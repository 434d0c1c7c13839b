import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installMockHost, type MockHost } from '../../bridge/mockHost';
import type { PstFileEntry } from '../../state/appState';
import { AppProvider, useApp } from '../../state/AppProvider';
import { LanguageProvider } from '../../state/LanguageProvider';
import { ThemeProvider } from '../../state/ThemeProvider';
import { ImportScreen, LIST_HEIGHT } from './ImportScreen';
import {
  fileNameOf,
  incomingFromScan,
  isImportablePath,
  makeDetectionId,
  REFUSED_FOLDER,
  REFUSED_NAME,
  validatePstFile,
  type PstFileInfo,
} from './ImportRules';

const TREE = { Folders: [{ Id: 'inbox', DisplayName: 'Inbox', ContentCount: 2 }] };

let store: ReturnType<typeof useApp> | undefined;
function Spy() {
  const app = useApp();
  useEffect(() => {
    store = app;
  });
  return null;
}

function renderImport(prepare?: (host: MockHost) => void) {
  const host = installMockHost();
  host.handle('detect_outlook_pst_files', () => []);
  prepare?.(host);
  const view = render(
    <ThemeProvider>
      <LanguageProvider>
        <AppProvider>
          <Spy />
          <ImportScreen />
        </AppProvider>
      </LanguageProvider>
    </ThemeProvider>,
  );
  return { host, ...view };
}

const rows = () => screen.queryAllByTestId('imported-row');
const rowNames = () => rows().map((r) => within(r).getByTitle(/.*/).textContent);
const files = (): PstFileEntry[] => store!.pstFiles;

/** A promise the test settles by hand, to hold an engine check open. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// the machine may be busy: these tests click through whole screens
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  store = undefined;
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(window, 'alert').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe('path rules', () => {
  test.each([
    ['C:\\Data\\cal.ics', 'cal.ics'],
    ['/home/ada/mail/Inbox.mbox', 'Inbox.mbox'],
    ['/mixed\\sep/x.mb', 'x.mb'],
    ['bare.ics', 'bare.ics'],
  ])('the name of %s is %s', (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });

  test.each([
    ['/a/a.ICS', true],
    ['/a/c.mbox', true],
    ['/a/d.MBX', true],
    ['/a/e.mb', true],
    ['/a/f.Mailbox', true],
    ['/a/b.txt', false],
    ['/a/icsfile', false],
    ['/a/archive.mbox.gz', false],
  ])('a dropped %s is kept: %s', (path, kept) => {
    expect(isImportablePath(path)).toBe(kept);
  });

  test.each([
    ['a scan time is kept in milliseconds', { last_modified: 1700000000 }, 1700000000000],
    ['0 takes the time of the scan', { last_modified: 0 }, 42],
    ['a missing time takes the time of the scan', {}, 42],
  ])('%s', (_name, extra, want) => {
    const info: PstFileInfo = { name: 'x.ics', path: '/x.ics', size: 5, ...extra };
    expect(incomingFromScan(info, 42).lastModified).toBe(want);
  });

  test('a detection id has its fixed form', () => {
    expect(makeDetectionId(1700, 0.25)).toBe('detection-1700-0.25');
  });
});

describe('the engine check', () => {
  test.each([
    ['a tree is valid', () => TREE, { isValid: true, folderTree: TREE, error: null }],
    [
      'an error answer fails with its text',
      () => ({ error: 'Not a mailbox' }),
      { isValid: false, folderTree: null, error: 'Not a mailbox' },
    ],
    ['an Error answer fails with its text', () => ({ Error: 'Broken file' }), { isValid: false, folderTree: null, error: 'Broken file' }],
    [
      'an empty error is no failure',
      () => ({ error: '', Folders: [] }),
      { isValid: true, folderTree: { error: '', Folders: [] }, error: null },
    ],
    [
      "a rejected call shows the host's reason",
      () => Promise.reject('VantaEngine not found at /opt/x'),
      { isValid: false, folderTree: null, error: 'VantaEngine not found at /opt/x' },
    ],
    [
      'a rejection without a text falls back',
      () => Promise.reject(''),
      { isValid: false, folderTree: null, error: 'Failed to process PST file' },
    ],
  ])('%s', async (_name, answer, want) => {
    const host = installMockHost();
    host.handle('pst_explore', answer);
    expect(await validatePstFile('/m/a.mbox')).toEqual(want);
  });
});

describe('adding files', () => {
  test('a drop keeps calendars and mailboxes in order and says which of the rest it left out, and why', async () => {
    const { host } = renderImport((h) => {
      h.handle('pst_explore', () => TREE);
      h.files.set('/d/a.ICS', { size: 2048 });
      h.files.set('/d/c.mbox', { size: 0 });
      h.files.set('/d/Inbox', { size: 900 });
      h.folders.add('/d/Archive');
    });
    const dropped = ['/d/a.ICS', '/d/b.txt', '/d/c.mbox', '/d/m.eml', '/d/Inbox', '/d/Archive', '/d/gone.mbx'];
    await act(async () => host.emit('window:drop', { paths: dropped, position: { x: 1, y: 1 } }));
    await waitFor(() => expect(files().map((f) => f.status)).toEqual(['ready', 'ready', 'ready']));
    expect(files().map((f) => f.path)).toEqual(['/d/a.ICS', '/d/c.mbox', '/d/gone.mbx']);
    expect(host.callsOf('pst_explore')).toEqual([
      { pstFilePath: '/d/a.ICS' },
      { pstFilePath: '/d/c.mbox' },
      { pstFilePath: '/d/gone.mbx' },
    ]);
    expect(rowNames()).toEqual(['a.ICS', 'c.mbox', 'gone.mbx']);
    // sizes: one read, an empty file, one that cannot be read
    expect(within(rows()[0]).getByText('2 KB')).toBeInTheDocument();
    expect(within(rows()[1]).getByText('0 Bytes')).toBeInTheDocument();
    expect(within(rows()[2]).getByText('N/A')).toBeInTheDocument();
    expect(within(rows()[0]).getAllByRole('cell')[3]).toHaveTextContent(/^1$/);
    expect(window.alert).not.toHaveBeenCalled();

    const note = await screen.findByTestId('drop-refused');
    expect(note).toHaveTextContent('These dropped items were not added:');
    const lines = within(note)
      .getAllByRole('listitem')
      .map((li) => li.textContent);
    expect(lines).toEqual([
      `b.txt is ${REFUSED_NAME}.`,
      `m.eml is ${REFUSED_NAME}.`,
      `Inbox is ${REFUSED_NAME}.`,
      `Archive is ${REFUSED_FOLDER}.`,
    ]);

    // a drop of only an unwanted type adds nothing and says so; Dismiss takes the note away
    await act(async () => host.emit('window:drop', { paths: ['/d/b.txt'], position: { x: 0, y: 0 } }));
    await waitFor(() => expect(within(screen.getByTestId('drop-refused')).getAllByRole('listitem')).toHaveLength(1));
    expect(screen.getByTestId('drop-refused')).toHaveTextContent('This dropped item was not added:');
    expect(files()).toHaveLength(3);
    await userEvent.click(within(screen.getByTestId('drop-refused')).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByTestId('drop-refused')).toBeNull();
  });

  test('drag over shows the overlay, leaving or dropping hides it', async () => {
    const { host } = renderImport();
    await act(async () => host.emit('window:drag-over', { paths: [], position: { x: 1, y: 1 } }));
    expect(screen.getByTestId('drop-overlay')).toHaveTextContent('Drop ICS files here');
    expect(screen.getByText('Drop ICS files here to import them')).toBeInTheDocument();
    await act(async () => host.emit('window:drag-leave', {}));
    expect(screen.queryByTestId('drop-overlay')).toBeNull();
    await act(async () => host.emit('window:drag-over', { paths: [], position: { x: 1, y: 1 } }));
    await act(async () => host.emit('window:drop', { paths: [], position: { x: 1, y: 1 } }));
    expect(screen.queryByTestId('drop-overlay')).toBeNull();
    expect(files()).toEqual([]);
  });

  test('a batch is checked one file after another, and each entry shows only after the one before', async () => {
    const checks: Array<ReturnType<typeof deferred<unknown>>> = [];
    const { host } = renderImport((h) =>
      h.handle('pst_explore', () => {
        const d = deferred<unknown>();
        checks.push(d);
        return d.promise;
      }),
    );
    host.nextPick = ['/m/one.mbox', 'C:\\Data\\cal.ics', '/m/three.mbox'];
    await userEvent.click(screen.getByRole('button', { name: /Import Files/ }));
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(rows()[0]).toHaveAttribute('data-status', 'validating');
    expect(within(rows()[0]).getByText('Validating')).toBeInTheDocument();
    expect(within(rows()[0]).getByText('Processing...')).toBeInTheDocument();
    // the picker is free again while the checks go on
    expect(screen.getByRole('button', { name: /Import Files/ })).toBeEnabled();

    await act(async () => checks[0].resolve(TREE));
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(rowNames()).toEqual(['one.mbox', 'cal.ics']);
    await act(async () => checks[1].resolve({ error: 'Not a calendar' }));
    await waitFor(() => expect(rows()).toHaveLength(3));
    await act(async () => checks[2].resolve({ Folders: undefined }));
    await waitFor(() => expect(files().map((f) => f.status)).toEqual(['ready', 'error', 'ready']));

    const failed = rows()[1];
    expect(within(failed).getByText('Not a calendar')).toBeInTheDocument();
    expect(within(failed).getByText('Error')).toBeInTheDocument();
    const cells = within(failed).getAllByRole('cell');
    expect(cells[3]).toHaveTextContent(/^N\/A$/);
    expect(failed.className).toMatch(/bg-red-50/);
    // a reply without Folders is ready with no folders
    expect(within(rows()[2]).getAllByRole('cell')[3]).toHaveTextContent(/^0$/);
    expect(host.callsOf('plugin:dialog|open')).toEqual([
      { multiple: true, directory: false, filters: [{ name: 'ICS/MBOX Files', extensions: ['ics', 'mbox', 'mbx', 'mb', 'mailbox'] }] },
    ]);
  });

  test('re-adding a listed path leaves one entry for it, at the end, checked again', async () => {
    const { host } = renderImport((h) => h.handle('pst_explore', () => TREE));
    host.nextPick = ['/m/a.mbox', '/m/b.mbox'];
    await userEvent.click(screen.getByRole('button', { name: /Import Files/ }));
    await waitFor(() => expect(files().map((f) => f.status)).toEqual(['ready', 'ready']));
    const oldId = files()[0].id;
    act(() => {
      store!.selectFile(files()[0]);
      window.localStorage.setItem('explorer_selected_folder_id', 'inbox');
    });

    host.nextPick = '/m/a.mbox';
    await userEvent.click(screen.getByRole('button', { name: /Import Files/ }));
    await waitFor(() =>
      expect(files().map((f) => [f.path, f.status])).toEqual([
        ['/m/b.mbox', 'ready'],
        ['/m/a.mbox', 'ready'],
      ]),
    );
    expect(files()[1].id).not.toBe(oldId);
    expect(host.callsOf('pst_explore')).toHaveLength(3);
    // the explorer's selection went with the old entry
    expect(store!.selectedFile).toBeNull();
    expect(window.localStorage.getItem('explorer_selected_folder_id')).toBeNull();
  });

  test.each([
    ['a path with no separator', 'cal.ics', 'Invalid file path. Please use "Import Files" or "Add Folder" button instead.', 'cal.ics'],
    [
      'a file with no path',
      '',
      'File path not accessible via drag & drop. Please use "Import Files" or "Add Folder" button instead.',
      'Path not accessible',
    ],
  ])('%s is an error entry and is not checked', async (_name, path, message, listedPath) => {
    const { host } = renderImport((h) => {
      h.handle('pst_explore', () => TREE);
      h.handle('scan_folder_for_pst_files', () => [{ name: 'cal.ics', path, size: 10, last_modified: 0 }]);
    });
    host.nextPick = '/chosen';
    await userEvent.click(screen.getByRole('button', { name: /Add Folder/ }));
    await waitFor(() => expect(files()).toHaveLength(1));
    expect(files()[0]).toMatchObject({ path: listedPath, status: 'error', error: message, folderTree: null });
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(host.callsOf('pst_explore')).toEqual([]);
  });

  test('a file removed while it is checked stays removed', async () => {
    const check = deferred<unknown>();
    const { host } = renderImport((h) => h.handle('pst_explore', () => check.promise));
    host.nextPick = '/m/a.mbox';
    await userEvent.click(screen.getByRole('button', { name: /Import Files/ }));
    await waitFor(() => expect(rows()).toHaveLength(1));
    await userEvent.click(screen.getByRole('button', { name: 'Remove a.mbox' }));
    expect(rows()).toHaveLength(0);
    await act(async () => check.resolve(TREE));
    expect(files()).toEqual([]);
  });

  test('Add Folder: the scan answer is checked in its order; a failed scan says so', async () => {
    const { host } = renderImport((h) => {
      h.handle('pst_explore', () => TREE);
      h.handle('scan_folder_for_pst_files', () => [
        { name: 'x.ics', path: '/chosen/a/b/c/x.ics', size: 0, last_modified: 1700000000 },
        { name: 'y.mbox', path: '/chosen/y.mbox', size: 1536, last_modified: 0 },
      ]);
    });
    host.nextPick = '/chosen';
    await userEvent.click(screen.getByRole('button', { name: /Add Folder/ }));
    await waitFor(() => expect(files().map((f) => f.status)).toEqual(['ready', 'ready']));
    expect(host.callsOf('scan_folder_for_pst_files')).toEqual([{ folderPath: '/chosen' }]);
    expect(files().map((f) => f.path)).toEqual(['/chosen/a/b/c/x.ics', '/chosen/y.mbox']);
    expect(files()[0].lastModified).toBe(1700000000000);
    expect(within(rows()[1]).getByText('1.5 KB')).toBeInTheDocument();

    host.fail('scan_folder_for_pst_files', 'permission denied');
    host.nextPick = '/locked';
    await userEvent.click(screen.getByRole('button', { name: /Add Folder/ }));
    await waitFor(() => expect(window.alert).toHaveBeenCalledWith('Error scanning folder: permission denied'));
    expect(screen.getByRole('button', { name: /Add Folder/ })).toBeEnabled();

    // a cancelled picker does nothing
    host.nextPick = null;
    await userEvent.click(screen.getByRole('button', { name: /Add Folder/ }));
    expect(host.callsOf('scan_folder_for_pst_files')).toHaveLength(2);
  });

  test('Remove All empties the list; Next follows the ready entries', async () => {
    renderImport((h) => h.handle('pst_explore', (a) => (String(a.pstFilePath).includes('bad') ? { error: 'no' } : TREE)));
    const next = () => within(screen.getByRole('navigation', { name: 'Steps' })).getByRole('button', { name: 'Next' });
    expect(screen.getByTestId('empty-drop-zone')).toHaveTextContent('No ICS files imported yet');
    await act(async () => {
      store!.addPstFile({
        id: 'x',
        name: 'bad.mbox',
        path: '/bad.mbox',
        size: null,
        status: 'error',
        error: 'no',
        lastModified: 0,
        folderTree: null,
      });
    });
    expect(next()).toBeDisabled();
    expect(screen.getByText('Imported Files (1)')).toBeInTheDocument();
    await act(async () => {
      store!.addPstFile({
        id: 'y',
        name: 'ok.mbox',
        path: '/ok.mbox',
        size: null,
        status: 'ready',
        error: null,
        lastModified: 0,
        folderTree: TREE,
      });
    });
    expect(next()).toBeEnabled();
    await userEvent.click(screen.getByRole('button', { name: /Remove All/ }));
    expect(files()).toEqual([]);
    expect(next()).toBeDisabled();
  });
});

describe('detection', () => {
  async function toDetectionMode() {
    await userEvent.click(screen.getByLabelText('Detect Configured ICS Data'));
  }

  test('starts one second after showing and takes only its own run', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const answer = deferred<unknown>();
    const { host } = renderImport((h) => h.handle('detect_outlook_pst_files', () => answer.promise));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(900);
    });
    expect(host.callsOf('detect_outlook_pst_files')).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    const [{ detectionId }] = host.callsOf('detect_outlook_pst_files');
    expect(String(detectionId)).toMatch(/^detection-\d+-0\.\d+|^detection-\d+-\d/);

    await toDetectionMode();
    expect(screen.getByTestId('detection-waiting')).toHaveTextContent('Detecting ICS files...');
    await act(async () => {
      host.emit('detect-progress', { detectionId, current: 3, total: 9, message: 'Scanning: /home/u/Documents' });
      host.emit('detect-progress', { detectionId: 'detection-other', current: 8, total: 9, message: 'elsewhere' });
    });
    expect(screen.getByText('Scanning 3 of 9 locations')).toBeInTheDocument();
    expect(screen.getByText('33%')).toBeInTheDocument();
    expect(screen.getByText('Scanning: /home/u/Documents')).toBeInTheDocument();

    await act(async () => {
      host.emit('detect-item', { detectionId: 'detection-other', item: { name: 'no.ics', path: '/no.ics', size: 1 } });
      host.emit('detect-item', { detectionId, item: { name: 'a.ics', path: '/h/a.ics', size: 0 } });
    });
    expect(screen.getByText('Found 1 ICS file(s) on your system:')).toBeInTheDocument();
    expect(screen.queryByText('no.ics')).toBeNull();
    expect(within(screen.getByTestId('detected-list')).getByText('0 Bytes')).toBeInTheDocument();

    await act(async () =>
      answer.resolve([
        { name: 'a.ics', path: '/h/a.ics', size: 0 },
        { name: 'b.ics', path: '/h/b.ics', size: 1024 },
      ]),
    );
    await waitFor(() => expect(screen.getByText('Found 2 ICS file(s) on your system:')).toBeInTheDocument());
    expect(host.listenerCount('detect-item')).toBe(0);
    expect(host.listenerCount('detect-progress')).toBe(0);
  });

  test('search, selection and import of the selected files', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const found = [
      { name: 'Work.ics', path: '/h/Documents/Work.ics', size: 10 },
      { name: 'home.ics', path: '/h/Desktop/home.ics', size: 20 },
      { name: 'other.ics', path: '/h/Work/other.ics', size: 30 },
    ];
    const { host } = renderImport((h) => {
      h.handle('detect_outlook_pst_files', () => found);
      h.handle('pst_explore', () => TREE);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1100);
    });
    expect(screen.getByTestId('detected-badge')).toHaveTextContent('3 file found');
    await toDetectionMode();
    await userEvent.type(screen.getByPlaceholderText('Search by file name or path...'), 'WORK');
    expect(screen.getByText(/Found 2 ICS file\(s\) on your system: filtered from 3 total files/)).toBeInTheDocument();

    // Select All takes hidden rows too
    await userEvent.click(screen.getByRole('button', { name: 'Select All' }));
    expect(screen.getByRole('button', { name: 'Import Selected Files (3)' })).toBeEnabled();
    await userEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(screen.getByRole('button', { name: 'Import Selected Files (0)' })).toBeDisabled();

    // the order of selection is the order of import
    await userEvent.click(screen.getByText('other.ics'));
    await userEvent.click(screen.getByLabelText('Work.ics'));
    await userEvent.click(screen.getByRole('button', { name: 'Import Selected Files (2)' }));
    await waitFor(() => expect(files().map((f) => f.status)).toEqual(['ready', 'ready']));
    expect(files().map((f) => f.path)).toEqual(['/h/Work/other.ics', '/h/Documents/Work.ics']);
    expect(screen.getByRole('button', { name: 'Import Selected Files (0)' })).toBeDisabled();
    // the mode and the list stay
    expect(screen.getByLabelText('Detect Configured ICS Data')).toBeChecked();
    expect(host.callsOf('detect_outlook_pst_files')).toHaveLength(1);
  });

  test('Cancel keeps the files found so far and says nothing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = renderImport((h) => {
      h.handle(
        'detect_outlook_pst_files',
        () =>
          new Promise((_, reject) =>
            h.handle('cancel_detection', () => {
              setTimeout(() => reject('Detection cancelled'), 0);
              return null;
            }),
          ),
      );
    });
    await toDetectionMode();
    await userEvent.click(screen.getByRole('button', { name: 'Detect Files' }));
    const [{ detectionId }] = host.callsOf('detect_outlook_pst_files');
    await act(async () => host.emit('detect-item', { detectionId, item: { name: 'a.ics', path: '/h/a.ics', size: 5 } }));
    expect(screen.getByRole('button', { name: 'Detecting...' })).toBeDisabled();
    await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(host.callsOf('cancel_detection')).toEqual([{ detectionId }]);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Detect Files' })).toBeEnabled());
    expect(screen.getByText('a.ics')).toBeInTheDocument();
    expect(window.alert).not.toHaveBeenCalled();
  });

  test.each([
    ['Detect Files failing shows the alert', true, 'Permission denied', 'Error detecting Outlook PST files: Permission denied'],
    ['a cancelled run shows nothing', true, 'Detection cancelled', null],
    ['the automatic run shows nothing', false, 'Permission denied', null],
  ])('%s', async (_name, byUser, text, alert) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = renderImport((h) => h.fail('detect_outlook_pst_files', text));
    if (byUser) {
      await toDetectionMode();
      await userEvent.click(screen.getByRole('button', { name: 'Detect Files' }));
    } else {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1100);
      });
    }
    await waitFor(() => expect(host.callsOf('detect_outlook_pst_files').length).toBeGreaterThan(0));
    await act(async () => {});
    if (alert) expect(window.alert).toHaveBeenCalledWith(alert);
    else expect(window.alert).not.toHaveBeenCalled();
  });

  test('Rescan clears the host cache, empties the list and searches afresh; a failed clear starts nothing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let answer: unknown[] = [{ name: 'a.ics', path: '/h/a.ics', size: 5 }];
    const { host } = renderImport((h) => {
      h.handle('detect_outlook_pst_files', () => answer);
      h.handle('clear_pst_cache', () => null);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1100);
    });
    await toDetectionMode();
    expect(screen.getByText('a.ics')).toBeInTheDocument();
    answer = [];
    await userEvent.click(screen.getByRole('button', { name: 'Rescan' }));
    await waitFor(() => expect(host.callsOf('detect_outlook_pst_files')).toHaveLength(2));
    expect(host.callsOf('clear_pst_cache')).toHaveLength(1);
    await waitFor(() => expect(screen.getByText('No ICS files were found on your system.')).toBeInTheDocument());

    // an empty answer is cached too: Rescan stays on offer, and finds the file added since
    answer = [{ name: 'b.ics', path: '/h/b.ics', size: 5 }];
    await userEvent.click(screen.getByRole('button', { name: 'Rescan' }));
    await waitFor(() => expect(screen.getByText('b.ics')).toBeInTheDocument());
    expect(host.callsOf('clear_pst_cache')).toHaveLength(2);
    host.fail('clear_pst_cache', 'Failed to clear cache');
    await userEvent.click(screen.getByRole('button', { name: 'Rescan' }));
    await waitFor(() => expect(window.alert).toHaveBeenCalledWith('Error clearing cache: Failed to clear cache'));
    expect(host.callsOf('detect_outlook_pst_files')).toHaveLength(3);
    expect(host.callsOf('clear_pst_cache')).toHaveLength(3);
    expect(screen.getByText('b.ics')).toBeInTheDocument();
  });

  test('the list height handle stops at 100 and 600 px', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    renderImport((h) => h.handle('detect_outlook_pst_files', () => [{ name: 'a.ics', path: '/h/a.ics', size: 5 }]));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1100);
    });
    await toDetectionMode();
    await act(async () => {
      store!.addPstFile({
        id: 'y',
        name: 'ok.mbox',
        path: '/ok.mbox',
        size: null,
        status: 'ready',
        error: null,
        lastModified: 0,
        folderTree: TREE,
      });
    });
    const list = () => screen.getByTestId('detected-list').querySelector('div[style]') as HTMLElement;
    expect(list().style.height).toBe(`${LIST_HEIGHT.initial}px`);
    const handle = screen.getByTestId('height-handle');
    fireEvent.mouseDown(handle, { clientY: 300 });
    fireEvent.mouseMove(document, { clientY: 1300 });
    expect(list().style.height).toBe('600px');
    fireEvent.mouseMove(document, { clientY: 0 });
    expect(list().style.height).toBe('100px');
    fireEvent.mouseMove(document, { clientY: 350 });
    expect(list().style.height).toBe('250px');
    fireEvent.mouseUp(document);
    fireEvent.mouseMove(document, { clientY: 900 });
    expect(list().style.height).toBe('250px');
  });
});
