import { describe, expect, test, vi } from 'vitest';
import { appReducer, createInitialState, EXPLORER_STORAGE_KEYS, type AppAction, type AppState, type PstFileEntry } from './appState';

function entry(id: string, name: string, path: string, status: PstFileEntry['status'] = 'ready'): PstFileEntry {
  return { id, name, path, size: 10, status, error: null, lastModified: 1, folderTree: null };
}

const a = entry('a', 'cal.ics', '/home/u/a/cal.ics');
const b = entry('b', 'work.ics', '/home/u/b/work.ics');

function withFiles(files: PstFileEntry[], extra: Partial<AppState> = {}): AppState {
  return { ...createInitialState(), pstFiles: files, ...extra };
}

describe('ADD_PST_FILE', () => {
  test.each([
    ['a new path is appended', [a, b], entry('c', 'new.ics', '/x/new.ics'), ['a', 'b', 'c']],
    ['the same path replaces the entry in place', [a, b], entry('a2', 'cal.ics', a.path, 'validating'), ['a2', 'b']],
    ['the same name with another path is appended', [a, b], entry('a3', 'cal.ics', '/other/cal.ics'), ['a', 'b', 'a3']],
    ['paths compare as exact text', [a], entry('up', 'cal.ics', '/home/u/a/CAL.ics'), ['a', 'up']],
  ])('%s', (_name, files, added, ids) => {
    const before = withFiles(files);
    const after = appReducer(before, { type: 'ADD_PST_FILE', payload: added });
    expect(after.pstFiles.map((f) => f.id)).toEqual(ids);
    expect(before.pstFiles.map((f) => f.id)).toEqual(files.map((f) => f.id));
  });
});

describe('REMOVE_PST_FILE', () => {
  const selection = {
    selectedFile: a,
    folderTree: { Folders: [] },
    selectedFolder: { Id: 'f1' },
    messages: [{ Id: 'm1' }],
    selectedMessage: { Id: 'm1' },
  };

  function seedStorage() {
    for (const key of EXPLORER_STORAGE_KEYS) localStorage.setItem(key, 'x');
  }

  test('removing the selected file clears the selection and the stored explorer keys', () => {
    seedStorage();
    const after = appReducer(withFiles([a, b], selection), { type: 'REMOVE_PST_FILE', payload: 'a' });
    expect(after.pstFiles).toEqual([b]);
    expect([after.selectedFile, after.folderTree, after.selectedFolder, after.selectedMessage]).toEqual([null, null, null, null]);
    expect(after.messages).toEqual([]);
    for (const key of EXPLORER_STORAGE_KEYS) expect(localStorage.getItem(key)).toBeNull();
  });

  test('removing another file leaves the selection and the keys alone', () => {
    seedStorage();
    const after = appReducer(withFiles([a, b], selection), { type: 'REMOVE_PST_FILE', payload: 'b' });
    expect(after.pstFiles).toEqual([a]);
    expect(after.selectedFile).toBe(a);
    expect(after.messages).toHaveLength(1);
    for (const key of EXPLORER_STORAGE_KEYS) expect(localStorage.getItem(key)).toBe('x');
  });

  test('a storage failure is logged and the removal completes', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const after = appReducer(withFiles([a], selection), { type: 'REMOVE_PST_FILE', payload: 'a' });
    expect(after.pstFiles).toEqual([]);
    expect(after.selectedFile).toBeNull();
    expect(error).toHaveBeenCalledWith('Error clearing explorer state from localStorage:', expect.anything());
  });
});

describe('UPDATE_EXPORT_SETTINGS', () => {
  test('top-level fields merge; a nested record replaces the old one whole', () => {
    const before = createInitialState();
    const after = appReducer(before, {
      type: 'UPDATE_EXPORT_SETTINGS',
      payload: { outputPath: '/d/ics-export', options: { includeAttachments: false } as never },
    });
    expect(after.exportSettings.outputPath).toBe('/d/ics-export');
    expect(after.exportSettings.format).toBe('pst');
    expect(after.exportSettings.filters).toBe(before.exportSettings.filters);
    expect(after.exportSettings.options).toEqual({ includeAttachments: false });
    expect(after.exportSettings.options.filenameTemplate).toBeUndefined();
  });
});

describe('simple actions', () => {
  test.each<[string, AppAction, (s: AppState) => unknown, unknown]>([
    ['SET_SCREEN', { type: 'SET_SCREEN', payload: 'convert' }, (s) => s.currentScreen, 'convert'],
    ['SET_PST_FILES', { type: 'SET_PST_FILES', payload: [b] }, (s) => s.pstFiles, [b]],
    ['SELECT_FILE', { type: 'SELECT_FILE', payload: a }, (s) => s.selectedFile, a],
    ['SET_FOLDER_TREE', { type: 'SET_FOLDER_TREE', payload: { Folders: [] } }, (s) => s.folderTree, { Folders: [] }],
    ['SELECT_FOLDER', { type: 'SELECT_FOLDER', payload: { Id: '1' } }, (s) => s.selectedFolder, { Id: '1' }],
    ['SET_MESSAGES', { type: 'SET_MESSAGES', payload: [{ Id: 'm' }] }, (s) => s.messages, [{ Id: 'm' }]],
    ['SELECT_MESSAGE', { type: 'SELECT_MESSAGE', payload: { Id: 'm' } }, (s) => s.selectedMessage, { Id: 'm' }],
    ['SET_LOADING', { type: 'SET_LOADING', payload: true }, (s) => s.isLoading, true],
    ['SET_ERROR', { type: 'SET_ERROR', payload: 'bad' }, (s) => s.error, 'bad'],
  ])('%s', (_name, action, read, want) => {
    expect(read(appReducer(createInitialState(), action))).toEqual(want);
  });

  test('an unknown action leaves the state as it is', () => {
    const state = createInitialState();
    expect(appReducer(state, { type: 'NOPE' } as unknown as AppAction)).toBe(state);
  });

  test('RESET_STATE returns to the initial values, the output folder emptied', () => {
    let state = withFiles([a], { currentScreen: 'convert', selectedFile: a });
    state = appReducer(state, { type: 'UPDATE_EXPORT_SETTINGS', payload: { outputPath: '/d/ics-export', format: 'pdf' } });
    expect(appReducer(state, { type: 'RESET_STATE' })).toEqual(createInitialState());
  });
});
