import { describe, expect, test } from 'vitest';
import { callHost } from './commands';
import { installMockHost } from './mockHost';

describe('the command client', () => {
  test('sends the name and arguments as given, and a command without arguments as an empty object', async () => {
    const host = installMockHost()
      .handle('pst_explore', () => ({ Folders: [] }))
      .handle('pst_read_logs', () => []);
    await expect(callHost('pst_explore', { pstFilePath: '/m/a.mbox' })).resolves.toEqual({ Folders: [] });
    await expect(callHost('pst_read_logs')).resolves.toEqual([]);
    expect(host.calls).toEqual([
      { cmd: 'pst_explore', args: { pstFilePath: '/m/a.mbox' } },
      { cmd: 'pst_read_logs', args: {} },
    ]);
  });

  test('names and arguments the host table lacks do not compile', () => {
    installMockHost();
    const wrong = () => {
      // @ts-expect-error: no such command
      void callHost('pst_explode', { pstFilePath: 'x' });
      // @ts-expect-error: a required argument is missing
      void callHost('pst_extract_folder', { pstFilePath: 'x' });
      // @ts-expect-error: a number where the host reads text
      void callHost('pst_pause', { conversionId: 7 });
      // @ts-expect-error: framework calls go through their own modules
      void callHost('plugin:fs|exists', { path: '/' });
    };
    expect(wrong).toBeTypeOf('function');
  });
});
