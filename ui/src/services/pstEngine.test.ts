import { beforeEach, describe, expect, test, vi } from 'vitest';
import { installMockHost, type MockHost } from '../bridge/mockHost';
import {
  AUTH_CANCELLED,
  convertFile,
  explorePstFile,
  extractFolderMessages,
  formatFileSize,
  getResumeCheckpoint,
  mergeFiles,
  progressPercent,
  readEngineLogs,
  SendFailure,
  sendFileToService,
  validateCredentials,
  type SendParams,
} from './pstEngine';

// The account keys of a credential check, in the order the call sends them; a send sends them too.
const CREDENTIAL_KEYS = [
  'emailService',
  'username',
  'password',
  'server',
  'destinationFolder',
  'tenantId',
  'clientId',
  'clientSecret',
  'port',
  'useSsl',
  'useOauth',
  'oauthToken',
  'refreshToken',
];

let host: MockHost;
beforeEach(() => {
  host = installMockHost();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the error rule', () => {
  test.each([
    ['empty error is no failure', { error: '', Folders: [] }, null],
    ['a text error fails with its text', { error: 'x' }, 'x'],
    ['upper-case Error is left to the caller', { Error: 'bad file' }, null],
  ])('explore: %s', async (_name, reply, failure) => {
    host.handle('pst_explore', () => reply);
    const call = explorePstFile('/a.ics');
    if (failure === null) await expect(call).resolves.toEqual(reply);
    else await expect(call).rejects.toThrow(failure);
  });

  test('a rejected call stays the host text and is logged', async () => {
    host.fail('pst_merge', 'Failed to execute backend: gone');
    await expect(mergeFiles(['/a.ics'], '/out.mbox')).rejects.toBe('Failed to execute backend: gone');
    expect(console.error).toHaveBeenCalledWith('Error merging PST files:', 'Failed to execute backend: gone');
  });

  test('send alone treats upper-case Error as a failure', async () => {
    host.handle('pst_send', () => ({ Error: 'quota' }));
    await expect(sendFileToService(sendParams())).rejects.toThrow('quota');
  });

  test('folder extraction logs before and after the call', async () => {
    host.handle('pst_extract_folder', () => ({ Messages: [], TotalMessages: 0 }));
    await extractFolderMessages('/a.ics', 'f1');
    expect(console.log).toHaveBeenCalledWith('Extracting messages from folder f1 in PST file /a.ics');
    expect(console.log).toHaveBeenCalledWith('Extract folder result:', { Messages: [], TotalMessages: 0 });
  });
});

describe('progressPercent', () => {
  test.each([
    [0, 10, 0],
    [5, 10, 50],
    [1, 3, 33],
    [10, 0, 0],
    [3, -4, 0],
    [15, 10, 100],
    [-2, 10, 0],
    [undefined, 10, 0],
    [5, undefined, 0],
  ])('%s of %s is %s %%', (current, total, want) => {
    expect(progressPercent(current, total)).toBe(want);
  });
});

describe('formatFileSize', () => {
  test.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024 KB'],
    [1048576, '1 MB'],
    [1073741824, '1 GB'],
    [1234567, '1.18 MB'],
    [1024 ** 4 * 2, '2 TB'],
    [null, 'N/A'],
    [Number.NaN, 'N/A'],
    [-5, 'N/A'],
  ])('%s gives %s', (bytes, want) => {
    expect(formatFileSize(bytes as number)).toBe(want);
  });
});

describe('convertFile', () => {
  test('sends only the listed options, resume only when defined, and reports progress', async () => {
    let finish!: (v: unknown) => void;
    host.handle('pst_convert', () => new Promise((resolve) => (finish = resolve)));
    const progress = vi.fn();
    const call = convertFile(
      '/a.ics',
      'PDF',
      '/out',
      undefined,
      { includeAttachments: true, resume: false, filenameTemplate: 'x', maxPstSize: undefined, secret: 's' },
      progress,
    );
    await flush();
    expect(host.callsOf('pst_convert')).toEqual([
      {
        pstFilePath: '/a.ics',
        format: 'PDF',
        outputDirectory: '/out',
        messageId: 'all',
        options: { includeAttachments: true, resume: false },
      },
    ]);
    host.emit('convert-progress', { conversionId: 'other_run', current: 3, total: 4, message: 'm' });
    host.emit('convert-progress', { current: 0, total: 0, message: '' });
    finish({ Success: true });
    await expect(call).resolves.toEqual({ Success: true });
    expect(progress.mock.calls).toEqual([
      [75, { current: 3, total: 4, message: 'm' }],
      [0, { current: 0, total: 0, message: '' }],
      [100, { current: 100, total: 100, message: 'Completed' }],
    ]);
    expect(host.listenerCount('convert-progress')).toBe(0);
  });

  test('an undefined resume is not sent', async () => {
    host.handle('pst_convert', () => ({}));
    await convertFile('/a.ics', 'EML', '/out', 'all', { resume: undefined });
    expect(host.callsOf('pst_convert')[0].options).toEqual({});
  });

  test('a rejected call removes the listener and reports no completion', async () => {
    host.fail('pst_convert', 'Failed to wait for backend: x');
    const progress = vi.fn();
    await expect(convertFile('/a.ics', 'PDF', '/out', 'all', {}, progress)).rejects.toBe('Failed to wait for backend: x');
    expect(progress).not.toHaveBeenCalled();
    expect(host.listenerCount('convert-progress')).toBe(0);
  });

  test('an error answer reports completion, then fails', async () => {
    host.handle('pst_convert', () => ({ error: 'Backend command failed: ' }));
    const progress = vi.fn();
    await expect(convertFile('/a.ics', 'PDF', '/out', 'all', {}, progress)).rejects.toThrow('Backend command failed: ');
    expect(progress).toHaveBeenLastCalledWith(100, { current: 100, total: 100, message: 'Completed' });
  });
});

function sendParams(over: Partial<SendParams> = {}): SendParams {
  return {
    pstFilePath: '/a.mbox',
    emailService: 'gmail',
    username: '',
    password: 'hunter2',
    server: '',
    destinationFolder: 'INBOX',
    tenantId: '',
    clientId: '',
    clientSecret: 'topsecret',
    port: '993',
    useSsl: true,
    useOauth: false,
    oauthToken: '',
    refreshToken: '',
    ...over,
  };
}

function consoleText(): string {
  const all = [console.log, console.warn, console.error].flatMap((fn) => vi.mocked(fn).mock.calls);
  return JSON.stringify(all);
}

describe('sendFileToService', () => {
  test('takes token and e-mail from the saved sign-in and never logs a secret', async () => {
    host.secureStore.set(
      'auth:gmail',
      JSON.stringify({ access_token: 'ya29.tokenvalue', refresh_token: 'r-token', email: 'ada@example.org' }),
    );
    host.handle('pst_send', () => ({ SentCount: 2, TotalCount: 2 }));
    await sendFileToService(sendParams({ useOauth: true, oauthToken: '  ' }));
    const args = host.callsOf('pst_send')[0];
    expect(args).toMatchObject({
      oauthToken: 'ya29.tokenvalue',
      refreshToken: 'r-token',
      username: 'ada@example.org',
      removeDuplicates: false,
      sendWithoutAttachments: false,
      organizeByDataType: false,
      preserveFolderStructure: false,
      options: { resumeFromLog: false, resumeLogPath: null },
    });
    // the keys of the call, in its order; the host's own structure flag is not among them
    expect(Object.keys(args)).toEqual([
      'pstFilePath',
      ...CREDENTIAL_KEYS,
      'removeDuplicates',
      'sendWithoutAttachments',
      'organizeByDataType',
      'preserveFolderStructure',
      'options',
    ]);
    const logs = consoleText();
    for (const secret of ['ya29.tokenvalue', 'r-token', 'hunter2', 'topsecret']) expect(logs).not.toContain(secret);
    expect(logs).toContain('✓ [pstEngine] OAuth token validated for gmail (15 chars)');
  });

  test('without a saved sign-in it fails before listening', async () => {
    await expect(sendFileToService(sendParams({ useOauth: true }))).rejects.toThrow(
      'OAuth token is missing for gmail. Cannot send messages without authentication.',
    );
    expect(host.callsOf('pst_send')).toEqual([]);
    expect(host.listenerCount('send-started')).toBe(0);
    expect(console.error).toHaveBeenCalledWith('✗ [pstEngine] No saved tokens found for gmail');
  });

  test("only the engine's field for a refused sign-in clears the saved sign-in; the failure keeps the counts", async () => {
    host.secureStore.set('auth:gmail', JSON.stringify({ access_token: 't' }));
    host.handle('pst_send', () => ({ SentCount: 3, TotalCount: 5, Errors: ['Message 403 (Re: 403 Forbidden): quota', 'b'] }));
    await expect(sendFileToService(sendParams({ useOauth: true }), {})).resolves.toMatchObject({ SentCount: 3 });
    expect(host.secureStore.has('auth:gmail')).toBe(true);

    host.handle('pst_send', () => ({ SignInRefused: true, SentCount: 0, TotalCount: 5, error: 'Login failed', Error: 'Login failed' }));
    const progress = vi.fn();
    const failure = await sendFileToService(sendParams({ useOauth: true }), {}, progress).catch((e) => e);
    expect(failure).toBeInstanceOf(SendFailure);
    expect(failure.message).toBe('The service refused the sign-in: Login failed. Please sign in again with Google.');
    expect(failure.reply).toMatchObject({ SentCount: 0, TotalCount: 5 });
    expect(host.secureStore.has('auth:gmail')).toBe(false);
    expect(progress).not.toHaveBeenCalledWith(100, expect.anything());
    expect(host.listenerCount('send-started') + host.listenerCount('send-progress')).toBe(0);
  });

  test('send-started is remembered, progress of other runs ignored, completion reported before the error', async () => {
    let finish!: (v: unknown) => void;
    host.handle('pst_send', () => new Promise((resolve) => (finish = resolve)));
    const progress = vi.fn();
    const call = sendFileToService(
      sendParams(),
      { removeDuplicateMessages: 1, resumeFromLog: true, resumeLogPath: '/t/log.json' },
      progress,
    );
    await flush();
    host.emit('send-started', { sendId: 'send_1', logFilePath: '/t/pst_send_log_send_1.json', filePath: '/a.mbox' });
    host.emit('send-progress', { sendId: 'send_0', current: 1, total: 2, message: 'old run' });
    host.emit('send-progress', { sendId: 'send_1', current: 1, total: 4, message: 'ours' });
    finish({ error: 'connection lost' });
    await expect(call).rejects.toThrow('connection lost');
    expect(progress.mock.calls).toEqual([
      [25, { current: 1, total: 4, message: 'ours' }],
      [100, { current: 100, total: 100, message: 'Completed' }],
    ]);
    expect(localStorage.getItem('lastSendLogPath')).toBe('/t/pst_send_log_send_1.json');
    expect(localStorage.getItem('lastSendId')).toBe('send_1');
    expect(localStorage.getItem('lastSendPstPath')).toBe('/a.mbox');
    expect(host.callsOf('pst_send')[0]).toMatchObject({
      removeDuplicates: true,
      options: { resumeFromLog: true, resumeLogPath: '/t/log.json' },
    });
  });
});

describe('validateCredentials', () => {
  const creds = () => {
    const { pstFilePath: _unused, ...rest } = sendParams({ emailService: 'imap', server: 'imap.example.org' });
    return rest;
  };

  test('sends the thirteen keys in order', async () => {
    host.handle('validate_credentials', () => ({ Success: false, Error: 'wrong password' }));
    await expect(validateCredentials(creds())).resolves.toEqual({ Success: false, Error: 'wrong password' });
    expect(Object.keys(host.callsOf('validate_credentials')[0])).toEqual(CREDENTIAL_KEYS);
  });

  test('an error answer rejects with its text', async () => {
    host.handle('validate_credentials', () => ({ error: 'Backend command failed: x' }));
    await expect(validateCredentials(creds())).rejects.toThrow('Backend command failed: x');
  });

  test('an abort while checking rejects at once and drops the later answer', async () => {
    let finish!: (v: unknown) => void;
    host.handle('validate_credentials', () => new Promise((resolve) => (finish = resolve)));
    const controller = new AbortController();
    const call = validateCredentials({ ...creds(), signal: controller.signal });
    controller.abort();
    await expect(call).rejects.toThrow(AUTH_CANCELLED);
    finish({ Success: true });
    await flush();
  });

  test('an aborted signal rejects before calling', async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(validateCredentials({ ...creds(), signal: controller.signal })).rejects.toThrow(AUTH_CANCELLED);
    expect(host.callsOf('validate_credentials')).toEqual([]);
  });
});

describe('answers that never fail', () => {
  test.each([
    ['a path', '/d/cal_checkpoint.json', { available: true, checkpointPath: '/d/cal_checkpoint.json' }],
    ['null', null, { available: false, checkpointPath: null }],
    ['an empty text', '', { available: false, checkpointPath: null }],
  ])('resume checkpoint from %s', async (_name, reply, want) => {
    host.handle('pst_resume_available', () => reply);
    await expect(getResumeCheckpoint('/a.ics')).resolves.toEqual(want);
  });

  test('a failing call gives the empty forms', async () => {
    host.fail('pst_resume_available', 'APPDATA not set');
    host.fail('pst_read_logs', 'APPDATA not set');
    await expect(getResumeCheckpoint('/a.ics')).resolves.toEqual({ available: false, checkpointPath: null });
    await expect(readEngineLogs()).resolves.toEqual([]);
  });
});
