import { describe, expect, test, vi } from 'vitest';
import { dialog, fs, getCurrentWindow, invoke, listen, resolveDirectory } from './index';
import { installMockHost } from './mockHost';
import { BRIDGE_MISSING, subscribe } from './core';

describe('the mock host rejects like the host', () => {
  test.each([
    [
      'a missing key, first in table order',
      'pst_extract_folder',
      {},
      'invalid args `pstFilePath` for command `pst_extract_folder`: command pst_extract_folder missing required key pstFilePath',
    ],
    [
      'null for a required text',
      'pst_explore',
      { pstFilePath: null },
      'invalid args `pstFilePath` for command `pst_explore`: invalid type: null, expected a string',
    ],
    [
      'a fraction for an i32',
      'pst_extract_attachment',
      { pstFilePath: 'p', messageId: 'm', attachmentIndex: 2.5 },
      'invalid args `attachmentIndex` for command `pst_extract_attachment`: invalid type: floating point `2.5`, expected i32',
    ],
    [
      'a non-text list element',
      'pst_merge',
      { inputFiles: ['a', 3], outputFilePath: 'o' },
      'invalid args `inputFiles` for command `pst_merge`: invalid type: a sequence, expected a sequence of strings',
    ],
    [
      'a text for a boolean',
      'plugin:window|set_resizable',
      { label: 'main', value: 'yes' },
      'invalid args `value` for command `plugin:window|set_resizable`: invalid type: string "yes", expected a boolean',
    ],
    ['an unknown host command', 'Greet', { name: 'Ada' }, 'Command Greet not found'],
    [
      'a framework command nobody allows',
      'plugin:window|set_title',
      { label: 'main' },
      'Command plugin:window|set_title not allowed by ACL',
    ],
  ])('%s', async (_name, cmd, args, text) => {
    const host = installMockHost();
    for (const known of ['pst_extract_folder', 'pst_explore', 'pst_extract_attachment', 'pst_merge']) {
      host.handle(known, () => ({}));
    }
    await expect(invoke(cmd, args)).rejects.toBe(text);
  });

  test('optional arguments may be absent or null, unknown keys are ignored', async () => {
    const host = installMockHost().handle('pst_convert', () => 'ok');
    const base = { pstFilePath: 'p', format: 'PDF', outputDirectory: 'o', messageId: 'all', extra: 1 };
    await expect(invoke('pst_convert', base)).resolves.toBe('ok');
    await expect(invoke('pst_convert', { ...base, options: null })).resolves.toBe('ok');
    expect(host.calls).toHaveLength(2);
  });

  test('without a host every call rejects with a clear text', async () => {
    await expect(invoke('greet', { name: 'x' })).rejects.toBe(BRIDGE_MISSING);
    await expect(listen('x', () => {})).rejects.toBe(BRIDGE_MISSING);
  });
});

describe('framework calls send the agreed shapes', () => {
  test('window, path, fs and dialog', async () => {
    const host = installMockHost();
    host.files.set('/a.ics', { size: 5 });
    host.nextPick = ['/a.ics'];
    const win = getCurrentWindow();
    await win.setSize(1200, 700);
    await win.setResizable(true);
    await expect(win.isMaximized()).resolves.toBe(false);
    await expect(resolveDirectory('Desktop')).resolves.toBe('/home/user/Desktop');
    await fs.mkdir('/home/user/Desktop/ics-export', { recursive: true });
    await expect(fs.exists('/home/user/Desktop/ics-export')).resolves.toBe(true);
    await expect(fs.stat('/a.ics')).resolves.toMatchObject({ size: 5 });
    await expect(dialog.open({ multiple: true, filters: [{ name: 'Calendars', extensions: ['ics'] }] })).resolves.toEqual(['/a.ics']);
    await expect(fs.stat('/nowhere.ics')).rejects.toBe('failed to stat /nowhere.ics');
    await expect(dialog.open({ directory: true })).resolves.toBeNull();
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:window|set_size', { label: 'main', width: 1200, height: 700 }],
      ['plugin:window|set_resizable', { label: 'main', value: true }],
      ['plugin:window|is_maximized', { label: 'main' }],
      ['plugin:path|resolve_directory', { directory: 'Desktop' }],
      ['plugin:fs|mkdir', { path: '/home/user/Desktop/ics-export', recursive: true }],
      ['plugin:fs|exists', { path: '/home/user/Desktop/ics-export' }],
      ['plugin:fs|stat', { path: '/a.ics' }],
      ['plugin:dialog|open', { multiple: true, directory: false, filters: [{ name: 'Calendars', extensions: ['ics'] }] }],
      ['plugin:fs|stat', { path: '/nowhere.ics' }],
      ['plugin:dialog|open', { multiple: false, directory: true, filters: [] }],
    ]);
  });

  test('drag and drop events reach one handler with their paths', async () => {
    const host = installMockHost();
    const seen = vi.fn();
    const off = await getCurrentWindow().onDragDropEvent(seen);
    host.emit('window:drag-over', { paths: [], position: { x: 1, y: 2 } });
    host.emit('window:drag-leave', {});
    host.emit('window:drop', { paths: ['/x/a.ics'], position: { x: 3, y: 4 } });
    off();
    host.emit('window:drop', { paths: ['/late.ics'] });
    expect(seen.mock.calls.map((c) => c[0])).toEqual([
      { type: 'over', paths: [], position: { x: 1, y: 2 } },
      { type: 'leave' },
      { type: 'drop', paths: ['/x/a.ics'], position: { x: 3, y: 4 } },
    ]);
  });

  test('a subscription ended while still being set up does not leak', async () => {
    const host = installMockHost();
    const end = subscribe('show-close-confirmation', () => {});
    end();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.listenerCount('show-close-confirmation')).toBe(0);
  });
});
