import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installMockHost, type MockHost } from '../../bridge/mockHost';
import { createInitialState, type PstFileEntry } from '../../state/appState';
import { AppProvider, useApp } from '../../state/AppProvider';
import { LanguageProvider } from '../../state/LanguageProvider';
import { ThemeProvider } from '../../state/ThemeProvider';
import { ExplorerScreen } from './ExplorerScreen';
import { LONG_LOAD_MS, LONG_LOAD_WARNING } from './ExplorerRules';

const TREE = {
  Folders: [
    {
      Id: 'root',
      DisplayName: 'Mailbox',
      ContentCount: 0,
      HasSubFolders: true,
      SubFolders: [
        { Id: 'inbox', DisplayName: 'Inbox', ContentCount: 3, HasSubFolders: false, SubFolders: [] },
        { Id: 'unknown', DisplayName: 'Big', ContentCount: -1 },
        { Id: 'empty', DisplayName: 'Empty', ContentCount: 0 },
        { Id: 'nocount', DisplayName: 'Nocount' },
        { Id: 'lazy', HasSubFolders: true },
      ],
    },
  ],
};

const msg = (n: number, extra: Record<string, unknown> = {}) => ({
  Id: `m${n}-0123456789`,
  Subject: `Subject ${n}`,
  From: `sender${n}@example.com`,
  Date: '2024-02-20T14:00:00Z',
  Size: 1536,
  HasAttachments: false,
  Attachments: [],
  ...extra,
});

function entry(path: string, tree: unknown = TREE, name = path.split('/').pop()!): PstFileEntry {
  return {
    id: `${name}-1-0.5`,
    name,
    path,
    size: 10,
    status: 'ready',
    error: null,
    lastModified: 0,
    folderTree: tree as PstFileEntry['folderTree'],
  };
}

let store: ReturnType<typeof useApp> | undefined;
/** How many times the store changed (each change renders the spy once). */
let storeChanges = 0;
function Spy() {
  const app = useApp();
  useEffect(() => {
    store = app;
    storeChanges += 1;
  }, [app]);
  return null;
}

/** The screen while the store shows it: choosing another screen ends its state, as the page does. */
function Shown() {
  return useApp().currentScreen === 'explorer' ? <ExplorerScreen /> : null;
}

function renderExplorer(files: PstFileEntry[], prepare?: (host: MockHost) => void) {
  const host = installMockHost();
  prepare?.(host);
  const initial = { ...createInitialState(), currentScreen: 'explorer', pstFiles: files };
  const view = render(
    <ThemeProvider>
      <LanguageProvider>
        <AppProvider initialState={initial}>
          <Spy />
          <Shown />
        </AppProvider>
      </LanguageProvider>
    </ThemeProvider>,
  );
  return { host, ...view };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const row = (id: string) => document.querySelector(`[data-folder-id="${id}"]`) as HTMLElement;
const itemRows = () => screen.queryAllByTestId('item-row');
const subjects = () => itemRows().map((r) => r.firstElementChild?.textContent);

/** The host's item events for the page's list: one per item, in order, each item whole here. */
function emitItems(host: MockHost, extractionId: string, items: unknown[]) {
  items.forEach((item, index) => host.emit('extract-item-head', { body: false, extractionId, index, item }));
}

/** The folder run held open by the test: it answers when told to. */
function heldRun(host: MockHost) {
  const reply = deferred<unknown>();
  const seen: { listening: number[] } = { listening: [] };
  host.handle('pst_extract_folder', () => {
    seen.listening.push(
      host.listenerCount('extract-started'),
      host.listenerCount('extract-item-head'),
      host.listenerCount('extract-progress'),
    );
    return reply.promise;
  });
  return { reply, seen };
}

async function openInbox() {
  await userEvent.click(screen.getByRole('button', { name: 'Expand Mailbox' }));
  await userEvent.click(row('inbox'));
}

/** The inbox of /m/a.mbox loading in a held run that has named itself extract_7; `meanwhile` sends its events. */
async function loadingInbox(host: MockHost, meanwhile: () => void) {
  const held = heldRun(host);
  host.handle('pst_cancel', () => 'Operation cancelled');
  await openInbox();
  await act(async () => {
    host.emit('extract-started', { extractionId: 'extract_7', pstFilePath: '/m/a.mbox', folderId: 'inbox' });
    meanwhile();
  });
  return held;
}

// the machine may be busy: these tests click through whole screens
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  store = undefined;
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe('choosing the file', () => {
  test('without files only the empty state shows, and its button leads to the import screen', async () => {
    renderExplorer([]);
    expect(screen.getByText('No ICS File Selected')).toBeInTheDocument();
    expect(screen.getByText('Please select a ICS file to explore.')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Add ICS' }));
    expect(store!.currentScreen).toBe('add_pst');
  });

  test('the first ready file is shown; another chosen in the selector starts clean', async () => {
    const files = [{ ...entry('/m/bad.mbox'), status: 'error' as const, folderTree: null }, entry('/m/a.mbox'), entry('/m/b.mbox')];
    renderExplorer(files);
    await waitFor(() => expect(store!.selectedFile?.path).toBe('/m/a.mbox'));
    const selector = screen.getByRole('combobox', { name: 'File' });
    expect(
      within(selector)
        .getAllByRole('option')
        .map((o) => o.textContent),
    ).toEqual(['a.mbox', 'b.mbox']);

    await userEvent.click(screen.getByRole('button', { name: 'Expand Mailbox' }));
    await userEvent.click(row('empty'));
    window.localStorage.setItem('explorer_selected_folder_id', 'empty');
    await userEvent.selectOptions(selector, 'b.mbox');
    expect(store!.selectedFile?.path).toBe('/m/b.mbox');
    expect(store!.selectedFolder).toBeNull();
    expect(store!.messages).toEqual([]);
    expect(window.localStorage.getItem('explorer_selected_folder_id')).toBeNull();
    expect(window.localStorage.getItem('explorer_expanded_folders')).toBe('[]');
    expect(screen.queryByText('Inbox')).toBeNull();
  });

  test('a stored folder of the same file comes back highlighted, without reading it', () => {
    window.localStorage.setItem('explorer_selected_folder_id', 'inbox');
    window.localStorage.setItem('explorer_selected_file_path', '/m/a.mbox');
    window.localStorage.setItem('explorer_expanded_folders', '["root"]');
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    expect(row('inbox').className).toMatch(/bg-blue-100/);
    expect(screen.getByText('No messages found')).toBeInTheDocument();
    expect(host.callsOf('pst_extract_folder')).toEqual([]);
  });
});

describe('the folder tree', () => {
  test('counts, icons, indentation and a folder that says it has children but lists none', async () => {
    renderExplorer([entry('/m/a.mbox')]);
    await userEvent.click(screen.getByRole('button', { name: 'Expand Mailbox' }));
    const counts = Object.fromEntries(
      ['root', 'inbox', 'unknown', 'empty', 'nocount'].map((id) => [id, within(row(id)).getByTestId('folder-count').textContent]),
    );
    expect(counts).toEqual({ root: '0', inbox: '3', unknown: '?', empty: '0', nocount: '' });
    expect(row('inbox').style.paddingLeft).toBe('16px');
    expect(row('root').style.paddingLeft).toBe('4px');
    expect(within(row('root')).getByAltText('Folder').getAttribute('src')).toBe('./icon/open-folder.svg');
    expect(within(row('lazy')).getByText('Untitled')).toBeInTheDocument();
    const shown = screen.getAllByTestId('folder-row').length;
    await userEvent.click(screen.getByRole('button', { name: 'Expand Untitled' }));
    // open, with no row below it
    expect(row('lazy')).toHaveAttribute('aria-expanded', 'true');
    expect(screen.getAllByTestId('folder-row')).toHaveLength(shown);
    expect(JSON.parse(window.localStorage.getItem('explorer_expanded_folders')!)).toEqual(['root', 'lazy']);
  });

  test.each([
    ['empty', 'a count of 0'],
    ['nocount', 'no count'],
  ])('a folder with %s (%s) is selected without an engine run', async (id) => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    await userEvent.click(screen.getByRole('button', { name: 'Expand Mailbox' }));
    await userEvent.click(row(id));
    expect(store!.selectedFolder?.Id).toBe(id);
    expect(host.callsOf('pst_extract_folder')).toEqual([]);
    expect(screen.getByText('This folder is empty')).toBeInTheDocument();
    expect(window.localStorage.getItem('explorer_selected_folder_id')).toBeNull();
  });
});

describe('loading a folder', () => {
  test('listens first, streams items in, and event items win over the answer', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply, seen } = heldRun(host);
    await openInbox();
    await waitFor(() => expect(host.callsOf('pst_extract_folder')).toEqual([{ pstFilePath: '/m/a.mbox', folderId: 'inbox' }]));
    // all three subscriptions stood before the engine was asked
    expect(seen.listening).toEqual([1, 1, 1]);
    expect(screen.getByTestId('loading-overlay')).toHaveTextContent('Initializing...');
    expect(window.localStorage.getItem('explorer_selected_folder_id')).toBe('inbox');
    expect(window.localStorage.getItem('explorer_selected_file_path')).toBe('/m/a.mbox');

    await act(async () => {
      host.emit('extract-started', { extractionId: 'extract_1', pstFilePath: '/m/a.mbox', folderId: 'inbox' });
      emitItems(host, 'extract_1', [msg(1)]);
      emitItems(host, 'extract_other', [msg(99)]);
      host.emit('extract-progress', { extractionId: 'extract_1', current: 1, total: 3, message: 'Reading Inbox' });
      // a batch keeps its order; an empty entry is no item
      emitItems(host, 'extract_1', [msg(2), null, msg(2)]);
      // an event without an item, the old batched form, and a whole item (for other listeners) add nothing
      host.emit('extract-item-head', { extractionId: 'extract_1' });
      host.emit('extract-items', { extractionId: 'extract_1', items: [msg(7)] });
      host.emit('extract-item', { extractionId: 'extract_1', item: msg(8) });
    });
    // the events of one frame reach the screen together
    const overlay = screen.getByTestId('loading-overlay');
    await waitFor(() => expect(overlay).toHaveTextContent('Reading Inbox'));
    expect(within(overlay).getByTestId('overlay-counter')).toHaveTextContent('1 / 333%');
    expect(store!.messages).toHaveLength(3);

    await act(async () => reply.resolve({ Messages: [1, 2, 3, 4, 5].map((n) => msg(n)), TotalMessages: 5 }));
    await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
    // in arrival order, the repeated one twice, the foreign one not at all
    expect(subjects()).toEqual(['Subject 1', 'Subject 2', 'Subject 2']);
    expect(screen.getByTestId('count-line')).toHaveTextContent('3 of 3 messages');
    expect(host.listenerCount('extract-item-head')).toBe(0);
    expect(host.listenerCount('extract-started')).toBe(0);

    // clicking the loaded folder again reads nothing
    await userEvent.click(row('inbox'));
    expect(host.callsOf('pst_extract_folder')).toHaveLength(1);
  });

  test('a run that reports no item shows the answer; an unknown count has an indeterminate bar', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply } = heldRun(host);
    await userEvent.click(screen.getByRole('button', { name: 'Expand Mailbox' }));
    await userEvent.click(row('unknown'));
    await waitFor(() => expect(screen.getByTestId('overlay-bar-indeterminate')).toBeInTheDocument());
    expect(screen.getByTestId('overlay-counter')).toHaveTextContent('0 items');
    await act(async () => reply.resolve({ Messages: [msg(1), msg(2)] }));
    await waitFor(() => expect(subjects()).toEqual(['Subject 1', 'Subject 2']));
  });

  test.each([
    ['an error answer', () => ({ error: 'Folder not found: inbox' }), 'Folder not found: inbox'],
    ['an Error answer', () => ({ Error: 'Broken mailbox', Messages: [] }), 'Broken mailbox'],
    ['a failed command', () => Promise.reject('Failed to execute backend: gone'), 'Failed to execute backend: gone'],
  ])('%s closes the overlay, keeps what arrived and says why', async (_name, answer, shown) => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const held = deferred<void>();
    host.handle('pst_extract_folder', async () => {
      await held.promise;
      return answer();
    });
    await openInbox();
    await act(async () => emitItems(host, 'x', [msg(1)]));
    await act(async () => held.resolve());
    await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
    expect(subjects()).toEqual(['Subject 1']);
    expect(screen.getByTestId('load-error')).toHaveTextContent(shown);
    // choosing a folder without a load clears it
    await userEvent.click(row('empty'));
    expect(screen.queryByTestId('load-error')).toBeNull();
  });

  test('Cancel after three items calls pst_cancel with the run id; the late error answer changes nothing', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply } = await loadingInbox(host, () => {
      for (const n of [1, 2, 3]) emitItems(host, 'extract_7', [msg(n)]);
    });
    await userEvent.click(within(screen.getByTestId('loading-overlay')).getByRole('button', { name: 'Cancel' }));
    expect(host.callsOf('pst_cancel')).toEqual([{ conversionId: 'extract_7' }]);
    expect(screen.queryByTestId('loading-overlay')).toBeNull();
    await act(async () => emitItems(host, 'extract_7', [msg(4)]));
    await act(async () => reply.resolve({ error: 'Backend command failed: ' }));
    expect(subjects()).toEqual(['Subject 1', 'Subject 2', 'Subject 3']);
    expect(screen.queryByTestId('loading-overlay')).toBeNull();
  });

  test('a cancelled load says the list is partial, across a visit of another screen, until the folder is loaded whole', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply } = await loadingInbox(host, () => {
      host.emit('extract-progress', { extractionId: 'extract_7', current: 2, total: 100000 });
      emitItems(host, 'extract_7', [msg(1), msg(2)]);
    });
    await userEvent.click(within(screen.getByTestId('loading-overlay')).getByRole('button', { name: 'Cancel' }));
    expect(screen.getByTestId('count-line')).toHaveTextContent(/^2 of 100,000 loaded$/);
    await act(async () => reply.resolve({ error: 'Backend command failed: ' }));
    // a search within the part says both
    await userEvent.type(screen.getByPlaceholderText(/search/i), 'Subject 2');
    expect(screen.getByTestId('count-line')).toHaveTextContent('1 of 2 messages (filtered); 2 of 100,000 loaded');
    await userEvent.clear(screen.getByPlaceholderText(/search/i));

    // another screen and back: still partial
    act(() => store!.setScreen('convert'));
    act(() => store!.setScreen('explorer'));
    expect(screen.getByTestId('count-line')).toHaveTextContent(/^2 of 100,000 loaded$/);

    // a click on the folder loads it again, whole
    const again = heldRun(host);
    await userEvent.click(row('inbox'));
    await act(async () => {
      host.emit('extract-started', { extractionId: 'extract_8', pstFilePath: '/m/a.mbox', folderId: 'inbox' });
      emitItems(host, 'extract_8', [msg(1), msg(2), msg(3)]);
    });
    await act(async () => again.reply.resolve({ Success: true, Messages: [] }));
    expect(screen.getByTestId('count-line')).toHaveTextContent(/^3 of 3 messages$/);
  });

  test('a load cancelled before any item came says how many the folder holds, not that it is empty', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    heldRun(host);
    await openInbox();
    await userEvent.click(within(screen.getByTestId('loading-overlay')).getByRole('button', { name: 'Cancel' }));
    // the tree's count stands in for the engine's
    expect(screen.getByTestId('count-line')).toHaveTextContent(/^0 of 3 loaded$/);
    expect(screen.queryByText('This folder is empty')).toBeNull();
  });

  test('Cancel before the run announced itself ends the run as soon as the host names it', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply } = heldRun(host);
    host.handle('pst_cancel', () => 'Operation cancelled');
    await openInbox();
    await userEvent.click(within(screen.getByTestId('loading-overlay')).getByRole('button', { name: 'Cancel' }));
    expect(host.callsOf('pst_cancel')).toEqual([]);
    expect(screen.queryByTestId('loading-overlay')).toBeNull();
    await act(async () => {
      host.emit('extract-started', { extractionId: 'extract_other', pstFilePath: '/m/b.mbox', folderId: 'inbox' });
      host.emit('extract-started', { extractionId: 'extract_9', pstFilePath: '/m/a.mbox', folderId: 'inbox' });
      emitItems(host, 'extract_9', [msg(1)]);
    });
    expect(host.callsOf('pst_cancel')).toEqual([{ conversionId: 'extract_9' }]);
    await act(async () => reply.resolve({ error: 'Backend command failed: ' }));
    expect(itemRows()).toHaveLength(0);
    expect(host.listenerCount('extract-started')).toBe(0);
  });

  test('a large folder streams into one list, shown a frame at a time, drawing only the rows in view', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply } = heldRun(host);
    await openInbox();
    const changesBefore = storeChanges;
    await act(async () => {
      host.emit('extract-started', { extractionId: 'extract_5', pstFilePath: '/m/a.mbox', folderId: 'inbox' });
      for (let n = 1; n <= 2000; n += 40) {
        const batch = Array.from({ length: 40 }, (_, i) => msg(n + i));
        emitItems(host, 'extract_5', batch);
        host.emit('extract-progress', { extractionId: 'extract_5', current: n + 39, total: 5000, message: 'Reading Inbox' });
      }
    });
    await waitFor(() => expect(screen.getByTestId('overlay-counter')).toHaveTextContent('2000 / 5000'));
    const list = store!.messages;
    expect(list).toHaveLength(2000);
    await act(async () => {
      for (let n = 2001; n <= 3000; n += 1) emitItems(host, 'extract_5', [msg(n)]);
    });
    await waitFor(() => expect(store!.messages).toHaveLength(3000));
    // never copied, and the screen told a handful of times, not once per item
    expect(store!.messages).toBe(list);
    expect(storeChanges - changesBefore).toBeLessThan(10);
    // behind the overlay, nobody scrolls: the rows of a screenful (600 px of 28 px rows), none beyond
    await waitFor(() => expect(itemRows()).toHaveLength(22));

    await act(async () => reply.resolve({ Success: true, Messages: [], TotalMessages: 3000 }));
    await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
    expect(screen.getByTestId('count-line')).toHaveTextContent('3000 of 3000 messages');
    // once it has gone, ten more below the view, so a quick scroll shows no gap
    await waitFor(() => expect(itemRows()).toHaveLength(32));
    expect(subjects()).toEqual(Array.from({ length: 32 }, (_, i) => `Subject ${i + 1}`));

    // a scroll draws the rows at that place, each where it belongs
    const view = screen.getByRole('listbox', { name: 'Messages' });
    view.scrollTop = 28 * 2500;
    fireEvent.scroll(view);
    await waitFor(() => expect(subjects()).toContain('Subject 2501'));
    const shown = itemRows().find((r) => r.firstElementChild?.textContent === 'Subject 2501')!;
    expect(shown.style.top).toBe(`${28 * 2500}px`);
    expect(subjects()).not.toContain('Subject 1');
    await userEvent.click(shown);
    expect(shown).toHaveAttribute('aria-selected', 'true');
  });

  test('a failing pst_cancel is only logged', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    heldRun(host);
    host.fail('pst_cancel', 'No active operation found for the given ID');
    await openInbox();
    await act(async () => host.emit('extract-started', { extractionId: 'extract_8', pstFilePath: '/m/a.mbox', folderId: 'inbox' }));
    await userEvent.click(within(screen.getByTestId('loading-overlay')).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByTestId('loading-overlay')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('Cancelling the folder load failed:', 'No active operation found for the given ID');
  });

  test('the answer of a cancelled run never overwrites the list of a later folder', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const replies: Array<ReturnType<typeof deferred<unknown>>> = [];
    host.handle('pst_extract_folder', () => {
      const d = deferred<unknown>();
      replies.push(d);
      return d.promise;
    });
    await openInbox();
    await userEvent.click(within(screen.getByTestId('loading-overlay')).getByRole('button', { name: 'Cancel' }));
    await new Promise((r) => setTimeout(r, 150));
    await userEvent.click(row('unknown'));
    await act(async () => replies[1].resolve({ Messages: [msg(7)] }));
    await waitFor(() => expect(subjects()).toEqual(['Subject 7']));
    await act(async () => replies[0].resolve({ Messages: [msg(1), msg(2)] }));
    expect(subjects()).toEqual(['Subject 7']);
    expect(store!.selectedFolder?.Id).toBe('unknown');
  });

  test('after 50 minutes a warning shows and the load goes on', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply } = heldRun(host);
    await openInbox();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(LONG_LOAD_MS + 10);
    });
    expect(screen.getByRole('alert')).toHaveTextContent(LONG_LOAD_WARNING);
    await act(async () => reply.resolve({ Messages: [msg(1)] }));
    await waitFor(() => expect(subjects()).toEqual(['Subject 1']));
  });
});

describe('calendar files', () => {
  test('no folder pane; the first folder loads once, without the overlay', async () => {
    const calendarTree = { Folders: [{ Id: 'cal', DisplayName: 'Calendar', ContentCount: 0 }] };
    const { host } = renderExplorer([entry('/c/Work.ICS', calendarTree)], (h) => h.handle('pst_extract_folder', () => ({ Messages: [] })));
    await waitFor(() => expect(host.callsOf('pst_extract_folder')).toEqual([{ pstFilePath: '/c/Work.ICS', folderId: 'cal' }]));
    expect(screen.queryByTestId('folder-pane')).toBeNull();
    expect(screen.queryByTestId('loading-overlay')).toBeNull();
    await waitFor(() => expect(screen.getByText('No messages found')).toBeInTheDocument());
    await new Promise((r) => setTimeout(r, 50));
    expect(host.callsOf('pst_extract_folder')).toHaveLength(1);
  });
});

describe('the item list and the item pane', () => {
  async function loaded(items: unknown[]) {
    const view = renderExplorer([entry('/m/a.mbox')], (h) => h.handle('pst_extract_folder', () => ({ Messages: items })));
    await openInbox();
    await waitFor(() => expect(itemRows().length).toBeGreaterThan(0));
    return view;
  }

  test('search filters by subject, sender and recipient; missing fields show their fall-backs', async () => {
    await loaded([msg(1, { Subject: 'ABC report' }), msg(2, { To: 'team@abc.example' }), { Id: 'short', Date: 'someday' }]);
    const last = itemRows()[2];
    expect(last).toHaveTextContent('(No Subject)');
    expect(last).toHaveTextContent('Unknown Sender');
    expect(last).toHaveTextContent('someday');
    await userEvent.type(screen.getByPlaceholderText('Search messages...'), 'abc');
    expect(screen.getByTestId('count-line')).toHaveTextContent('2 of 3 messages (filtered)');
    await userEvent.clear(screen.getByPlaceholderText('Search messages...'));
    await userEvent.type(screen.getByPlaceholderText('Search messages...'), 'report');
    expect(screen.getByTestId('count-line')).toHaveTextContent('1 of 3 messages (filtered)');
  });

  test('an item: details, attachment tiles, and the body in a sandboxed frame', async () => {
    const { host } = await loaded([
      msg(1, {
        HasAttachments: true,
        Attachments: [
          { Id: '0', FileName: 'rates.pdf', Size: 2048 },
          { Id: '1', Size: 0 },
        ],
        Body: '<p>Hi <b>team</b></p><script>window.parent.pwned = 1</script>',
      }),
      msg(2, { HasAttachments: true, Attachments: [], Preview: 'line one\nline two' }),
      { Id: 'x' },
    ]);
    await userEvent.click(itemRows()[0]);
    const pane = screen.getByTestId('item-detail');
    expect(pane).toHaveTextContent('m1-01234...');
    expect(pane).toHaveTextContent('2 Attachments');
    expect(pane).toHaveTextContent('Inbox');
    const tiles = within(pane).getAllByTestId('attachment-tile');
    expect(tiles.map((t) => t.textContent)).toEqual(['rates.pdf(2 KB)', 'attachment_1']);
    const frame = within(pane).getByTitle('Message body');
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.getAttribute('srcdoc')).toContain('<b>team</b>');
    expect(frame.getAttribute('srcdoc')).not.toContain('<script');

    host.handle('pst_extract_attachment', () => ({ Content: btoa('%PDF'), FileName: 'rates.pdf', MediaType: 'application/pdf', Size: 4 }));
    await userEvent.click(tiles[1]);
    expect(await screen.findByText('PDF Document')).toBeInTheDocument();
    expect(host.callsOf('pst_extract_attachment')).toEqual([{ pstFilePath: '/m/a.mbox', messageId: 'm1-0123456789', attachmentIndex: 1 }]);
    await userEvent.click(within(screen.getByTestId('attachment-preview')).getByRole('button', { name: 'Close' }));

    // the section toggle is kept across items
    await userEvent.click(screen.getByRole('button', { name: /Attachments \(2\)/ }));
    expect(screen.queryAllByTestId('attachment-tile')).toHaveLength(0);

    await userEvent.click(itemRows()[1]);
    expect(screen.getByTestId('item-detail')).toHaveTextContent('0 Attachments');
    expect(screen.queryByRole('button', { name: /Attachments \(/ })).toBeNull();
    expect(screen.getByTestId('plain-body').textContent).toBe('line one\nline two');

    await userEvent.click(itemRows()[2]);
    expect(screen.getByTestId('item-detail')).toHaveTextContent('No content available');
    expect(screen.getByTestId('item-detail')).toHaveTextContent('x...');
  });
});

describe('bodies the host keeps', () => {
  test('an item listed without its body shows the one the host kept, asked for once, and the reply of a gone run as no body', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const held = heldRun(host);
    const body = deferred<unknown>();
    host.handle('pst_item_body', ({ index }) =>
      index === 0 ? body.promise : Promise.reject("The message's content is no longer held: open the folder again"),
    );
    await openInbox();
    await act(async () => {
      host.emit('extract-started', { extractionId: 'extract_3', pstFilePath: '/m/a.mbox', folderId: 'inbox' });
      host.emit('extract-item-head', { body: true, extractionId: 'extract_3', index: 0, item: msg(1, { Preview: 'preview one' }) });
      host.emit('extract-item-head', { body: true, extractionId: 'extract_3', index: 1, item: msg(2, { Preview: 'preview two' }) });
      host.emit('extract-item-head', { body: false, extractionId: 'extract_3', index: 2, item: msg(3, { Body: '<p>own body</p>' }) });
    });
    await act(async () => held.reply.resolve({ TotalMessages: 3 }));
    await waitFor(() => expect(screen.getByTestId('count-line')).toHaveTextContent('3 of 3 messages'));

    // while the body is on its way the pane says neither "No content" nor shows the preview
    await userEvent.click(itemRows()[0]);
    expect(within(screen.getByTestId('item-detail')).getByTestId('body-waiting')).toBeInTheDocument();
    expect(screen.queryByTestId('plain-body')).toBeNull();
    await act(async () => body.resolve({ Body: '<p>kept <b>body</b></p>' }));
    expect(within(screen.getByTestId('item-detail')).getByTitle('Message body').getAttribute('srcdoc')).toContain('<b>body</b>');
    expect(host.callsOf('pst_item_body')).toEqual([{ extractionId: 'extract_3', index: 0 }]);

    // an item that came whole needs no call; opening the first again reads nothing more
    await userEvent.click(itemRows()[2]);
    expect(within(screen.getByTestId('item-detail')).getByTitle('Message body').getAttribute('srcdoc')).toContain('own body');
    await userEvent.click(itemRows()[0]);
    expect(within(screen.getByTestId('item-detail')).getByTitle('Message body').getAttribute('srcdoc')).toContain('<b>body</b>');
    expect(host.callsOf('pst_item_body')).toHaveLength(1);

    // a body the host no longer holds: the preview, as for an item without a body
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await userEvent.click(itemRows()[1]);
    await waitFor(() => expect(screen.getByTestId('plain-body').textContent).toBe('preview two'));
    expect(logged).toHaveBeenCalled();
    logged.mockRestore();
  });
});

describe('the panes', () => {
  test('splitters stop at their limits; a narrow window gives way', async () => {
    renderExplorer([entry('/m/a.mbox')]);
    const folderPane = screen.getByTestId('folder-pane');
    const list = screen.getByTestId('item-list');
    fireEvent.mouseDown(screen.getByRole('separator', { name: 'Resize the folder pane' }), { clientX: 240 });
    expect(document.body.style.cursor).toBe('col-resize');
    fireEvent.mouseMove(document, { clientX: 1000 });
    expect(folderPane.style.width).toBe('400px');
    fireEvent.mouseMove(document, { clientX: 0 });
    expect(folderPane.style.width).toBe('150px');
    fireEvent.mouseUp(document);
    expect(document.body.style.cursor).toBe('');

    fireEvent.mouseDown(screen.getByRole('separator', { name: 'Resize the item list' }), { clientX: 500 });
    fireEvent.mouseMove(document, { clientX: 2000 });
    expect(list.style.width).toBe('800px');
    fireEvent.mouseMove(document, { clientX: 0 });
    expect(list.style.width).toBe('200px');
    fireEvent.mouseUp(document);

    fireEvent.mouseDown(screen.getByRole('separator', { name: 'Resize the folder pane' }), { clientX: 0 });
    fireEvent.mouseMove(document, { clientX: 90 });
    fireEvent.mouseUp(document);
    fireEvent.mouseDown(screen.getByRole('separator', { name: 'Resize the item list' }), { clientX: 0 });
    fireEvent.mouseMove(document, { clientX: 250 });
    fireEvent.mouseUp(document);
    expect([folderPane.style.width, list.style.width]).toEqual(['240px', '450px']);
    act(() => {
      window.innerWidth = 900;
      window.dispatchEvent(new Event('resize'));
    });
    expect([folderPane.style.width, list.style.width]).toEqual(['240px', '428px']);
  });
});

describe('the keyboard', () => {
  const focused = () => document.activeElement as HTMLElement;

  test('the folder tree is one tab stop: arrows move, Right and Left open and close, Enter opens a folder', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply } = heldRun(host);
    expect(screen.getByRole('tree').querySelectorAll('[tabindex="0"]')).toHaveLength(1);
    row('root').focus();
    const steps: Array<[string, string, string | null]> = [
      // key, the focused row after it, and its aria-expanded
      ['{ArrowRight}', 'root', 'true'],
      ['{ArrowRight}', 'inbox', null],
      ['{ArrowDown}', 'unknown', null],
      ['{End}', 'lazy', 'false'],
      ['{Home}', 'root', 'true'],
      ['{ArrowDown}', 'inbox', null],
      ['{ArrowLeft}', 'root', 'true'],
      ['{ArrowLeft}', 'root', 'false'],
      ['{ArrowDown}', 'root', 'false'],
      ['{ArrowRight}', 'root', 'true'],
      ['{ArrowDown}', 'inbox', null],
    ];
    for (const [key, id, open] of steps) {
      await userEvent.keyboard(key);
      expect([key, focused().dataset.folderId, focused().getAttribute('aria-expanded')]).toEqual([key, id, open]);
      // still one tab stop, and it is the focused row
      expect(Array.from(screen.getByRole('tree').querySelectorAll('[tabindex="0"]'))).toEqual([focused()]);
    }
    await userEvent.keyboard('{Enter}');
    await waitFor(() => expect(host.callsOf('pst_extract_folder')).toEqual([{ pstFilePath: '/m/a.mbox', folderId: 'inbox' }]));
    await act(async () => reply.resolve({ Messages: [msg(1), msg(2)] }));
    await waitFor(() => expect(itemRows()).toHaveLength(2));
  });

  test('the message list is one tab stop: arrows, Home/End and Page Up/Down move, Enter opens, the focused row stays drawn', async () => {
    const { host } = renderExplorer([entry('/m/a.mbox')]);
    const { reply } = heldRun(host);
    await openInbox();
    await act(async () => reply.resolve({ Messages: Array.from({ length: 500 }, (_, i) => msg(i + 1)) }));
    await waitFor(() => expect(itemRows().length).toBeGreaterThan(0));
    const list = screen.getByRole('listbox', { name: 'Messages' });
    expect(list.querySelectorAll('[tabindex="0"]')).toHaveLength(1);
    // Tab from the tree lands on the list's one stop
    row('inbox').focus();
    await userEvent.tab();
    expect(focused()).toHaveAttribute('aria-posinset', '1');
    const steps: Array<[string, string]> = [
      ['{ArrowDown}', '2'],
      ['{ArrowDown}', '3'],
      ['{ArrowUp}', '2'],
      ['{End}', '500'],
      ['{PageUp}', String(500 - 9)],
      ['{Home}', '1'],
      ['{ArrowUp}', '1'],
      ['{PageDown}', '10'],
    ];
    for (const [key, position] of steps) {
      await userEvent.keyboard(key);
      expect([key, focused().getAttribute('aria-posinset'), focused().getAttribute('role')]).toEqual([key, position, 'option']);
    }
    await userEvent.keyboard('{End}');
    expect(focused().firstElementChild).toHaveTextContent('Subject 500');
    // scrolled far from it, the focused row is still drawn, and still focused
    list.scrollTop = 0;
    fireEvent.scroll(list);
    expect(focused().firstElementChild).toHaveTextContent('Subject 500');
    expect(itemRows().length).toBeLessThan(50);
    await userEvent.keyboard(' ');
    expect(screen.getByTestId('item-detail')).toHaveTextContent('Subject 500');
    expect(focused()).toHaveAttribute('aria-selected', 'true');
  });
});
