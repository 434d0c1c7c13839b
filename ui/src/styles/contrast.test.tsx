// Every text of every screen, dialog and state, in both themes, against WCAG
// AA (4.5:1, 3:1 for large text), with the colours the page's own compiled
// style sheet gives each element.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { installMockHost, type MockHost } from '../bridge/mockHost';
import { Root } from '../Root';
import { createInitialState, type PstFileEntry } from '../state/appState';
import { forgetProviderSettings } from '../signin/oauth';
import { contrastRatio, lowContrast, over, pageRules, parseColour, unclearControls, type Rgba } from '../test/contrast';

// what lies under the page: the window's own background in each theme (gray-100, gray-950)
const UNDER: Record<string, Rgba> = { light: [243, 244, 246, 1], dark: [3, 7, 18, 1] };

const TREE = {
  Folders: [
    {
      Id: 'root',
      DisplayName: 'Mailbox',
      ContentCount: 3,
      HasSubFolders: true,
      SubFolders: [
        { Id: 'inbox', DisplayName: 'Inbox', ContentCount: 3 },
        { Id: 'big', DisplayName: 'Big', ContentCount: -1 },
      ],
    },
  ],
};

const MESSAGES = [1, 2, 3].map((n) => ({
  Id: `m${n}-0123456789`,
  Subject: `Subject ${n}`,
  From: `sender${n}@example.com`,
  Date: '2024-02-20T14:00:00Z',
  Size: 1536 * n,
  HasAttachments: n === 1,
  Attachments: n === 1 ? [{ FileName: 'notes.txt', Size: 20 }] : [],
  Preview: `Body of message ${n}`,
}));

function entry(path: string, status: PstFileEntry['status'] = 'ready', error: string | null = null): PstFileEntry {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return {
    id: `${name}-1`,
    name,
    path,
    size: 2048,
    status,
    error,
    lastModified: 0,
    folderTree: status === 'ready' ? (TREE as never) : null,
  };
}

interface Pending {
  resolve: (value: unknown) => void;
}

/** The whole page on `screen`, with `files` imported, over a mock host the scene prepares. */
function renderAt(at: string, files: PstFileEntry[], prepare?: (host: MockHost, pending: Pending[]) => void) {
  const host = installMockHost();
  const pending: Pending[] = [];
  host.handle('pst_read_logs', () => []);
  host.handle('pst_resume_available', () => '');
  host.handle('detect_outlook_pst_files', () => []);
  prepare?.(host, pending);
  const state = createInitialState();
  state.currentScreen = at;
  state.pstFiles = files;
  state.exportSettings.outputPath = '/home/me/out';
  state.exportSettings.format = 'eml';
  render(<Root initialState={state} />);
  return { host, pending };
}

const held = (pending: Pending[]) => () => new Promise((resolve) => pending.push({ resolve }));

async function answerAll(pending: Pending[], replies: unknown[]) {
  for (const reply of replies) {
    await waitFor(() => expect(pending.length).toBeGreaterThan(0));
    await act(async () => pending.shift()!.resolve(reply));
  }
}

const IMAP_RECORD = { provider: 'imap', email: 'me@x.org', password: 'pw', server: 'mail.x.org', port: '993', useSSL: true };
const signedInImap = (host: MockHost) => host.secureStore.set('auth:imap', JSON.stringify(IMAP_RECORD));

async function openSendPane(service: string) {
  fireEvent.click(screen.getByTestId('tab-send'));
  fireEvent.click(within(await screen.findByTestId(`service-${service}`)).getByRole('radio'));
}

async function explorerWithMessage() {
  const { pending } = renderAt('explorer', [entry('/m/a.mbox'), entry('/m/b.mbox')], (host, p) => {
    host.handle('pst_extract_folder', held(p));
    host.handle('pst_extract_attachment', () => ({ Content: btoa('plain text'), FileName: 'notes.txt' }));
  });
  await userEvent.click(await screen.findByRole('button', { name: 'Expand Mailbox' }));
  await userEvent.click(document.querySelector('[data-folder-id="inbox"]')!);
  await answerAll(pending, [{ Messages: MESSAGES }]);
  await userEvent.click((await screen.findAllByTestId('item-row'))[0]);
  await screen.findByTestId('item-detail');
}

/** A send under way that the host holds. */
async function sending() {
  renderAt('convert', [entry('/in/a.mbox')], (host, p) => {
    signedInImap(host);
    host.handle('pst_send', held(p));
  });
  await openSendPane('imap');
  fireEvent.click(await screen.findByTestId('send-messages'));
  await screen.findByTestId('send-progress');
}

async function sendResult(reply: unknown) {
  const { pending } = renderAt('convert', [entry('/in/a.mbox')], (host, p) => {
    signedInImap(host);
    host.handle('pst_send', held(p));
  });
  await openSendPane('imap');
  fireEvent.click(await screen.findByTestId('send-messages'));
  await answerAll(pending, [reply]);
  await screen.findByTestId('send-result');
}

const SCENES: Array<[string, () => Promise<unknown>]> = [
  ['import, nothing imported', async () => renderAt('add_pst', [])],
  [
    'import, files in every state',
    async () => {
      renderAt('add_pst', [entry('/h/a.ics'), entry('/h/b.mbox', 'error', 'Not a mailbox'), entry('/h/c.ics', 'validating')]);
      await waitFor(() => expect(screen.getAllByTestId('imported-row')).toHaveLength(3));
    },
  ],
  [
    'import, detected files',
    async () => {
      renderAt('add_pst', [], (host) =>
        host.handle('detect_outlook_pst_files', () => [
          { name: 'Work.ics', path: '/h/Documents/Work.ics', size: 10 },
          { name: 'home.ics', path: '/h/Desktop/home.ics', size: 20 },
        ]),
      );
      await userEvent.click(screen.getByLabelText('Detect Configured ICS Data'));
      const detect = screen.queryByRole('button', { name: 'Detect Files' });
      if (detect) await userEvent.click(detect);
      await screen.findByText('Work.ics');
      await userEvent.type(screen.getByPlaceholderText('Search by file name or path...'), 'w');
    },
  ],
  [
    'header menus open',
    async () => {
      renderAt('add_pst', []);
      await userEvent.click(screen.getByLabelText('Change language'));
      expect(await screen.findAllByRole('menuitemradio')).toHaveLength(7);
    },
  ],
  [
    'main menu open',
    async () => {
      renderAt('add_pst', []);
      await userEvent.click(screen.getByLabelText('Menu'));
      await screen.findByRole('menuitem', { name: 'About' });
    },
  ],
  ['explorer, a message with an attachment', explorerWithMessage],
  [
    'explorer, empty states',
    async () => {
      renderAt('explorer', [entry('/m/a.mbox')]);
      await screen.findByTestId('explorer-screen');
    },
  ],
  ['explorer, no file', async () => renderAt('explorer', [])],
  [
    'explorer, loading and a failed load',
    async () => {
      const { pending } = renderAt('explorer', [entry('/m/a.mbox')], (host, p) => host.handle('pst_extract_folder', held(p)));
      await userEvent.click(await screen.findByRole('button', { name: 'Expand Mailbox' }));
      await userEvent.click(document.querySelector('[data-folder-id="inbox"]')!);
      await screen.findByTestId('loading-overlay');
      const overlay = await lowContrast(
        screen.getByTestId('loading-overlay'),
        document.documentElement.classList.contains('dark'),
        [0, 0, 0, 1],
      );
      expect(overlay).toEqual([]);
      await answerAll(pending, [{ error: 'Folder not found: inbox' }]);
      await screen.findByTestId('load-error');
    },
  ],
  [
    'attachment preview',
    async () => {
      await explorerWithMessage();
      await userEvent.click(screen.getByTestId('attachment-tile'));
      await screen.findByText('Text Preview');
    },
  ],
  [
    'convert, every outcome of a run',
    async () => {
      const { pending } = renderAt('convert', [entry('/in/1.mbox'), entry('/in/2.mbox'), entry('/in/3.ics')], (host, p) =>
        host.handle('pst_convert', held(p)),
      );
      fireEvent.click(screen.getByTestId('start-export'));
      await screen.findByTestId('conversion-progress');
      await answerAll(pending, [
        { Success: true, TotalConverted: 4 },
        { Error: 'unreadable mailbox' },
        { Success: true, TotalConverted: 0, NothingInRange: true, Message: 'No events in the chosen dates' },
      ]);
      await screen.findByTestId('conversion-results');
      await screen.findByTestId('conversion-error');
    },
  ],
  [
    'convert, a running export',
    async () => {
      renderAt('convert', [entry('/in/1.mbox')], (host, p) => host.handle('pst_convert', held(p)));
      fireEvent.click(screen.getByTestId('start-export'));
      await screen.findByTestId('pause-run');
    },
  ],
  [
    'convert, a cancelled export and its resume',
    async () => {
      const { host, pending } = renderAt('convert', [entry('/in/1.mbox'), entry('/in/2.mbox')], (h, p) => {
        h.handle('pst_convert', held(p));
        h.handle('pst_resume_available', () => '/cp/1');
        h.handle('pst_cancel', () => 'ok');
      });
      fireEvent.click(screen.getByTestId('start-export'));
      await waitFor(() => expect(pending).toHaveLength(1));
      act(() => host.emit('convert-started', { conversionId: 'c1', filePath: '/in/1.mbox', checkpointPath: '/cp/1' }));
      act(() => host.emit('convert-progress', { conversionId: 'c1', current: 3, total: 9 }));
      fireEvent.click(screen.getByTestId('cancel-run'));
      await screen.findByTestId('stopped-summary');
      await answerAll(pending, [{ error: 'Backend command failed: ' }]);
      await screen.findByTestId('resume-conversion-what');
    },
  ],
  [
    'convert, a date field with its calendar open',
    async () => {
      renderAt('convert', [entry('/in/1.mbox')]);
      fireEvent.click(screen.getByTestId('date-filter'));
      fireEvent.change(screen.getByTestId('date-start'), { target: { value: '2024-05-02' } });
      fireEvent.change(screen.getByTestId('date-end'), { target: { value: '2024-05-01' } });
      fireEvent.click(screen.getByTestId('date-end-calendar'));
      await screen.findByTestId('date-end-month');
    },
  ],
  [
    'convert, a run with nothing in the dates',
    async () => {
      const { pending } = renderAt('convert', [entry('/in/1.mbox')], (host, p) => host.handle('pst_convert', held(p)));
      fireEvent.click(screen.getByTestId('date-filter'));
      fireEvent.click(screen.getByTestId('start-export'));
      await answerAll(pending, [{ Success: true, TotalConverted: 0, NothingInRange: true, Message: 'No messages in the chosen dates' }]);
      await screen.findByTestId('conversion-results');
    },
  ],
  ...(['gmail', 'office365', 'imap', 'thunderbird'] as const).map((service): [string, () => Promise<unknown>] => [
    `send, ${service} sign-in`,
    async () => {
      renderAt('convert', [entry('/in/a.mbox')]);
      await openSendPane(service);
      const check = screen.queryByTestId('authenticate');
      if (check) {
        fireEvent.click(check);
        await screen.findByTestId('auth-error');
      }
    },
  ]),
  [
    'send, the IMAP server list',
    async () => {
      renderAt('convert', [entry('/in/a.mbox')]);
      await openSendPane('imap');
      fireEvent.click(await screen.findByTestId('select-server'));
      await screen.findByTestId('server-picker');
    },
  ],
  [
    'send, the supported services',
    async () => {
      renderAt('convert', [entry('/in/a.mbox')]);
      await openSendPane('imap');
      fireEvent.click(await screen.findByRole('button', { name: 'Supported Services' }));
      await waitFor(() => expect(screen.getAllByRole('dialog').length).toBeGreaterThan(0));
    },
  ],
  ['send, signed in and sending', sending],
  [
    'send, stopping',
    async () => {
      await sending();
      fireEvent.click(screen.getByTestId('send-stop'));
      await screen.findByTestId('send-stopping');
    },
  ],
  ['send, sent', () => sendResult({ Success: true, SentCount: 3, TotalCount: 3 })],
  ['send, completed with errors', () => sendResult({ Success: false, SentCount: 2, TotalCount: 3, Errors: ['message 2 refused'] })],
  ['send, nothing in the dates', () => sendResult({ Success: true, SentCount: 0, TotalCount: 0, NothingInRange: true })],
  [
    'send, stopped',
    () => sendResult({ Success: false, Cancelled: true, Message: 'Send operation cancelled', SentCount: 4, TotalCount: 9 }),
  ],
  [
    'send, failed',
    async () => {
      const { pending } = renderAt('convert', [entry('/in/a.mbox')], (host, p) => {
        signedInImap(host);
        host.handle('pst_send', held(p));
      });
      await openSendPane('imap');
      fireEvent.click(await screen.findByTestId('destination-Custom'));
      fireEvent.click(screen.getByTestId('send-messages'));
      await screen.findByTestId('send-error');
      expect(pending).toHaveLength(0);
    },
  ],
  [
    'help dialog',
    async () => {
      renderAt('add_pst', []);
      await userEvent.click(screen.getByLabelText('Help'));
      await screen.findByText('Help & Support');
    },
  ],
  [
    'about dialog',
    async () => {
      renderAt('add_pst', []);
      await userEvent.click(screen.getByLabelText('Menu'));
      await userEvent.click(screen.getByRole('menuitem', { name: 'About' }));
      await screen.findByText('Version 1.1.0');
    },
  ],
  [
    'close confirmation',
    async () => {
      const { host } = renderAt('add_pst', []);
      await waitFor(() => expect(host.listenerCount('show-close-confirmation')).toBe(1));
      act(() => host.emit('show-close-confirmation', {}));
      await screen.findByRole('dialog');
    },
  ],
  [
    'close confirmation while a conversion runs',
    async () => {
      const { host } = renderAt('convert', [entry('/in/1.mbox')], (h, p) => h.handle('pst_convert', held(p)));
      fireEvent.click(screen.getByTestId('start-export'));
      await screen.findByTestId('pause-run');
      await waitFor(() => expect(host.listenerCount('show-close-confirmation')).toBe(1));
      act(() => host.emit('show-close-confirmation', {}));
      await screen.findAllByTestId('close-running-work');
    },
  ],
];

// the style sheet is compiled once, before the first scene, whose time it would otherwise take
beforeAll(() => pageRules(), 120_000);

beforeEach(() => {
  forgetProviderSettings();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe.each([['light'], ['dark']])('in the %s theme', (theme) => {
  test.each(SCENES)('%s: every text meets AA contrast, every check box and radio button shows its state', async (_name, scene) => {
    localStorage.setItem('theme', theme);
    await scene();
    expect(document.documentElement.classList.contains('dark')).toBe(theme === 'dark');
    expect(await lowContrast(document.body, theme === 'dark', UNDER[theme])).toEqual([]);
    expect(await unclearControls(document.body, theme === 'dark', UNDER[theme])).toEqual([]);
  });
});

describe('the contrast measure', () => {
  test.each([
    ['white on black', '#ffffff', '#000000', 21],
    ['grey 500 on white', '#6b7280', '#ffffff', 4.83],
    ['grey 500 on grey 100', 'rgb(107 114 128 / var(--tw-text-opacity, 1))', '#f3f4f6', 4.39],
    ['blue 600 on grey 800', 'rgb(37 99 235 / 1)', '#1f2937', 2.84],
    ['half-transparent white on black', 'rgb(255 255 255 / 0.5)', '#000000', 5.28],
  ])('%s', (_name, text, background, ratio) => {
    const under = parseColour(background, {})!;
    const shown = over(parseColour(text, {})!, under);
    expect(Math.round(contrastRatio(shown, under) * 100) / 100).toBe(ratio);
  });
});
