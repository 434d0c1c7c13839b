import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockHost, type MockHost } from '../../../bridge/mockHost';
import { forgetProviderSettings } from '../../../signin/oauth';
import { AppProvider } from '../../../state/AppProvider';
import { createInitialState, type PstFileEntry } from '../../../state/appState';
import { LanguageProvider } from '../../../state/LanguageProvider';
import { ConvertScreen } from '../ConvertScreen';

function entry(path: string): PstFileEntry {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return { id: path, name, path, size: 10, status: 'ready', error: null, lastModified: 0, folderTree: null };
}

interface Pending {
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

const GMAIL_APP_PASSWORD = { provider: 'gmail', email: 'me@gmail.com', password: 'abcd efgh', useOAuth: false };
const IMAP_RECORD = { provider: 'imap', email: 'me@x.org', password: 'pw', server: 'mail.x.org', port: '993', useSSL: true };

/** The convert screen on its mail pane; sends and checks wait until the test answers them. */
async function setUp(paths: string[], prepare?: (host: MockHost) => void) {
  const host = installMockHost();
  const sends: Pending[] = [];
  const checks: Pending[] = [];
  host.handle('pst_read_logs', () => []);
  host.handle('pst_resume_available', () => '');
  host.handle('pst_send', (args) => new Promise((resolve, reject) => sends.push({ args, resolve, reject })));
  host.handle('validate_credentials', (args) => new Promise((resolve, reject) => checks.push({ args, resolve, reject })));
  for (const cmd of ['pst_pause', 'pst_resume', 'pst_cancel']) host.handle(cmd, () => 'ok');
  prepare?.(host);
  const state = createInitialState();
  state.currentScreen = 'convert';
  state.pstFiles = paths.map(entry);
  render(
    <LanguageProvider>
      <AppProvider initialState={state}>
        <ConvertScreen />
      </AppProvider>
    </LanguageProvider>,
  );
  fireEvent.click(screen.getByTestId('tab-send'));
  await screen.findByTestId('export-send-pane');
  const next = async (queue: Pending[]) => {
    await waitFor(() => expect(queue.length).toBeGreaterThan(0));
    return queue.shift()!;
  };
  return { host, sends, checks, nextSend: () => next(sends), nextCheck: () => next(checks) };
}

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
const click = (testId: string) => fireEvent.click(screen.getByTestId(testId));
const choose = async (service: string) => {
  fireEvent.click(within(screen.getByTestId(`service-${service}`)).getByRole('radio'));
  await waitFor(() => expect(within(screen.getByTestId(`service-${service}`)).getByRole('radio')).toBeChecked());
};

beforeEach(() => {
  forgetProviderSettings();
  localStorage.clear();
});

afterEach(() => vi.restoreAllMocks());

describe('mail service sign-in', () => {
  it('checks the IMAP inputs in order, then signs in with the engine and saves the record', async () => {
    const pane = await setUp(['/in/a.mbox']);
    await choose('imap');
    const steps: Array<[string, string, string]> = [
      ['cred-username', 'me@x.org', 'Please enter either a password or OAuth token'],
      ['cred-password', 'pw', 'Please enter the IMAP server address'],
      ['cred-server', '127.0.0.1', 'Please enter the server port'],
    ];
    click('authenticate');
    expect(await screen.findByTestId('auth-error')).toHaveTextContent('Authentication Error - Please enter your email address');
    for (const [field, value, next] of steps) {
      type(field, value);
      click('authenticate');
      await waitFor(() => expect(screen.getByTestId('auth-error')).toHaveTextContent(next));
    }
    expect(screen.getByTestId('cred-password')).toHaveAttribute('type', 'password');
    expect(screen.getByTestId('cred-password')).toHaveAttribute('autocomplete', 'off');
    type('cred-port', '1143');
    fireEvent.click(screen.getByTestId('cred-ssl'));
    click('authenticate');
    const check = await pane.nextCheck();
    expect(check.args).toMatchObject({
      emailService: 'imap',
      username: 'me@x.org',
      password: 'pw',
      server: '127.0.0.1',
      port: '1143',
      useSsl: false,
      destinationFolder: 'INBOX',
    });
    await act(async () => check.resolve({ Success: true }));
    expect(await screen.findByTestId('signed-in')).toHaveTextContent('Authenticated as me@x.org');
    expect(JSON.parse(pane.host.secureStore.get('auth:imap')!)).toMatchObject({
      email: 'me@x.org',
      password: 'pw',
      port: '1143',
      useSSL: false,
    });
  });

  it('shows the refusal, and a cancel wins over the late answer', async () => {
    const pane = await setUp(['/in/a.mbox'], (host) => host.secureStore.set('auth:imap', JSON.stringify({ ...IMAP_RECORD, server: '' })));
    await choose('imap');
    // a record with no server still restores: the form is filled, the check is the user's
    await screen.findByTestId('signed-in');
    click('sign-out');
    await screen.findByTestId('signin-imap');
    expect(pane.host.secureStore.has('auth:imap')).toBe(false);
    type('cred-username', 'me@x.org');
    type('cred-password', 'bad');
    type('cred-server', 'mail.x.org');
    type('cred-port', '993');
    click('authenticate');
    await act(async () => (await pane.nextCheck()).resolve({ Success: false, Error: 'LOGIN refused: wrong password' }));
    expect(await screen.findByTestId('auth-error')).toHaveTextContent('Authentication Error - LOGIN refused: wrong password');

    click('authenticate');
    const late = await pane.nextCheck();
    click('auth-cancel');
    await waitFor(() =>
      expect(screen.getByTestId('auth-error')).toHaveTextContent('IMAP authentication failed: Authentication cancelled by user.'),
    );
    await act(async () => late.resolve({ Success: true }));
    expect(screen.queryByTestId('signed-in')).toBeNull();
    expect(screen.getByTestId('authenticate')).toBeEnabled();
  });

  it('detects a Thunderbird profile and keeps it when the user comes back to the card', async () => {
    const pane = await setUp(['/in/a.mbox']);
    // a change of service repeats the file pane's resume check; opening the screen runs it once
    await waitFor(() => expect(pane.host.callsOf('pst_read_logs')).toHaveLength(1));
    await choose('thunderbird');
    await waitFor(() => expect(pane.host.callsOf('pst_read_logs')).toHaveLength(2));
    click('detect-profile');
    await act(async () => (await pane.nextCheck()).resolve({ Success: true, ProfilePath: 'C:\\Users\\me\\Profiles\\abc.default' }));
    expect(await screen.findByTestId('signed-in')).toHaveTextContent('Authenticated as Profile: abc.default');
    await choose('imap');
    await choose('thunderbird');
    expect(await screen.findByTestId('signed-in')).toHaveTextContent('Authenticated as Profile: abc.default');
  });

  it('restores a Gmail app password and sends with it and no token', async () => {
    const pane = await setUp(['/in/a.mbox'], (host) => host.secureStore.set('auth:gmail', JSON.stringify(GMAIL_APP_PASSWORD)));
    expect(await screen.findByTestId('signed-in')).toHaveTextContent('Authenticated as me@gmail.com');
    type('send-date-start', '2024-02-01');
    click('send-messages');
    const send = await pane.nextSend();
    expect(send.args.options).toEqual({ resumeFromLog: false, resumeLogPath: null, startDate: '2024-02-01', endDate: null });
    expect(send.args).toMatchObject({
      emailService: 'gmail',
      username: 'me@gmail.com',
      password: 'abcd efgh',
      useOauth: false,
      oauthToken: '',
      refreshToken: '',
      clientId: '',
      clientSecret: '',
      destinationFolder: 'Inbox',
      preserveFolderStructure: false,
    });
    expect(send.args).not.toHaveProperty('preserveStructure');
    await act(async () => send.resolve({ Success: true, SentCount: 3, TotalCount: 3 }));
    expect(await screen.findByTestId('send-result')).toHaveTextContent('Messages Sent Successfully');
  });

  it('picks an IMAP server from the presets', async () => {
    await setUp(['/in/a.mbox']);
    await choose('imap');
    click('select-server');
    type('server-search', 'ZOHO');
    expect(screen.getAllByTestId('server-row')).toHaveLength(2);
    type('server-search', 'nothing like it');
    expect(screen.getByText('No matching servers found.')).toBeInTheDocument();
    const closers = screen.getAllByRole('button', { name: 'Close' });
    fireEvent.click(closers[closers.length - 1]);
    click('select-server');
    expect(screen.getByTestId('server-search')).toHaveValue('nothing like it');
    type('server-search', 'bridge');
    fireEvent.click(within(screen.getAllByTestId('server-row')[0]).getByText('Select'));
    expect(screen.getByTestId('cred-server')).toHaveValue('127.0.0.1');
    expect(screen.getByTestId('cred-port')).toHaveValue('1143');
    expect(screen.getByTestId('cred-ssl')).toBeChecked();
    click('select-server');
    expect(screen.getByTestId('server-search')).toHaveValue('');
  });

  it('a click on the chosen card empties nothing, another service ends a running check, and the eye shows every secret', async () => {
    const pane = await setUp(['/in/a.mbox']);
    await choose('imap');
    type('cred-username', 'me@x.org');
    type('cred-password', 'pw');
    fireEvent.click(screen.getByTestId('service-imap'));
    fireEvent.click(within(screen.getByTestId('service-imap')).getByRole('radio'));
    expect(screen.getByTestId('cred-username')).toHaveValue('me@x.org');
    expect(screen.getByTestId('cred-password')).toHaveValue('pw');

    // the eye: a drawn icon whose name says what it does, one toggle for every secret input
    const eye = screen.getByRole('button', { name: 'Show secrets' });
    expect(eye.querySelector('svg')).not.toBeNull();
    expect(eye).toHaveTextContent('');
    expect(screen.getByTestId('cred-password')).toHaveAttribute('type', 'password');
    fireEvent.click(eye);
    expect(screen.getByTestId('cred-password')).toHaveAttribute('type', 'text');
    expect(screen.getByRole('button', { name: 'Hide secrets' })).toHaveAttribute('aria-pressed', 'true');
    fireEvent.click(screen.getByRole('button', { name: 'Hide secrets' }));
    expect(screen.getByTestId('cred-password')).toHaveAttribute('type', 'password');

    // an IMAP check under way when Thunderbird is chosen: its late success signs nothing in
    type('cred-server', 'mail.x.org');
    type('cred-port', '993');
    click('authenticate');
    const late = await pane.nextCheck();
    await choose('thunderbird');
    expect(screen.getByTestId('detect-profile')).toBeEnabled();
    await act(async () => late.resolve({ Success: true }));
    expect(screen.queryByTestId('signed-in')).toBeNull();
    expect(pane.host.secureStore.has('auth:imap')).toBe(false);
  });

  it('says when browser sign-in is not set up, and signs in through the browser when it is', async () => {
    const first = await setUp(['/in/a.mbox']);
    expect(screen.getByTestId('browser-signin')).toBeDisabled();
    expect(screen.getByTestId('signin-not-configured')).toHaveTextContent('not set up on this computer');
    first.host.handle('get_provider_settings', () => ({}));
    document.body.innerHTML = '';
    forgetProviderSettings();

    const pane = await setUp(['/in/a.mbox'], (host) => {
      host.handle('get_provider_settings', () => ({
        gmail: {
          clientId: 'cid',
          clientSecret: 'csecret',
          redirectUri: 'https://cb.example.org/cb',
          authorizationEndpoint: 'https://auth.example.org/auth',
          tokenEndpoint: 'https://auth.example.org/token',
          scope: 'email',
          appName: 'tessaline',
          configured: true,
        },
      }));
      host.handle('exchange_oauth2_token', () => ({
        access_token: 'at-1',
        refresh_token: 'rt-1',
        expires_in: 3600,
        id_token: `x.${btoa(JSON.stringify({ email: 'me@gmail.com' })).replace(/=+$/, '')}.y`,
      }));
    });
    await waitFor(() => expect(screen.getByTestId('browser-signin')).toBeEnabled());
    click('browser-signin');
    await waitFor(() => expect(pane.host.callsOf('open_url')).toHaveLength(1));
    const url = new URL(pane.host.callsOf('open_url')[0].url as string);
    expect(url.searchParams.get('code_challenge_method')).toBe('S256');
    const state = url.searchParams.get('state')!;
    act(() => pane.host.emit('oauth-callback', { app: 'tessaline', code: 'the-code', state: state.replace(':', '%3A') }));
    expect(await screen.findByTestId('signed-in', {}, { timeout: 3000 })).toHaveTextContent('Authenticated as me@gmail.com');
    expect(pane.host.callsOf('exchange_oauth2_token')[0]).toMatchObject({ code: 'the-code', clientId: 'cid' });
    expect(JSON.parse(pane.host.secureStore.get('auth:gmail')!)).toMatchObject({
      access_token: 'at-1',
      refresh_token: 'rt-1',
      email: 'me@gmail.com',
      client_id: 'cid',
      token_endpoint: 'https://auth.example.org/token',
    });
  });
});

describe('sending', () => {
  const signedInImap = (host: MockHost) => host.secureStore.set('auth:imap', JSON.stringify(IMAP_RECORD));

  it('refuses a custom folder of blanks and sends a padded name trimmed', async () => {
    const pane = await setUp(['/in/a.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('destination-Custom');
    type('custom-folder', '   ');
    click('send-messages');
    expect(await screen.findByTestId('send-error')).toHaveTextContent('Please enter a custom folder name');
    expect(pane.host.callsOf('pst_send')).toHaveLength(0);
    // the form's own check leaves it ready: Send stays, and typing a name clears the message
    expect(screen.getByTestId('send-messages')).toBeEnabled();
    expect(screen.queryByTestId('send-more-files')).toBeNull();
    type('custom-folder', '  Old Mail ');
    expect(screen.queryByTestId('send-error')).toBeNull();
    click('send-messages');
    const send = await pane.nextSend();
    expect(send.args).toMatchObject({ destinationFolder: 'Old Mail', server: 'mail.x.org', useOauth: false, port: '993' });
    await act(async () => send.resolve({ Success: true, SentCount: 1, TotalCount: 1 }));
  });

  it('stops at the first failing file: the first counted, the second failed, the third never sent', async () => {
    const pane = await setUp(['/in/1.mbox', '/in/2.mbox', '/in/3.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('send-messages');
    await act(async () => (await pane.nextSend()).resolve({ Success: true, SentCount: 4, TotalCount: 5, Errors: ['message 2 refused'] }));
    await act(async () => (await pane.nextSend()).resolve({ error: 'Backend failed: the server went away' }));
    const result = await screen.findByTestId('send-result');
    expect(pane.host.callsOf('pst_send').map((c) => c.pstFilePath)).toEqual(['/in/1.mbox', '/in/2.mbox']);
    const lines = within(result)
      .getAllByTestId('sent-file')
      .map((li) => li.textContent);
    // a file with refusals is counted with a warning mark, not a tick
    expect(lines).toEqual(['!1.mbox4/5', '✗2.mboxFailed']);
    expect(screen.getByTestId('send-errors')).toHaveTextContent('1.mbox: message 2 refused');
    expect(screen.getByTestId('send-errors')).toHaveTextContent('2.mbox: Backend failed: the server went away');
    expect(screen.getByTestId('send-sent')).toHaveTextContent('4');
  });

  const lines = () =>
    within(screen.getByTestId('send-result'))
      .getAllByTestId('sent-file')
      .map((li) => li.textContent);
  /** The pane while a stopped send winds down: its counts, and no way to send, resume, reset or leave. */
  const expectStopping = (count: string | null) => {
    expect(screen.getByTestId('send-stopping')).toHaveTextContent('Stopping: the message being sent is finished first...');
    if (count === null) expect(screen.queryByTestId('send-stopping-count')).toBeNull();
    else expect(screen.getByTestId('send-stopping-count')).toHaveTextContent(count);
    for (const id of ['send-messages', 'resume-last-send', 'send-more-files', 'send-result', 'send-stop']) {
      expect(screen.queryByTestId(id)).toBeNull();
    }
    for (const id of ['tab-convert', 'tab-send', 'sign-out']) expect(screen.getByTestId(id)).toBeDisabled();
  };
  const GRACEFUL = { Success: false, Cancelled: true, Message: 'Send operation cancelled', SentCount: 9, TotalCount: 20 };

  it.each([
    ['the engine answers with what the server holds', GRACEFUL],
    ['the engine was ended without an answer', { error: 'Send cancelled' }],
  ])('Stop during the first file: %s', async (_name, answer) => {
    const pane = await setUp(['/in/1.mbox', '/in/2.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('send-messages');
    const send = await pane.nextSend();
    act(() => pane.host.emit('send-started', { sendId: 's1', logFilePath: '/tmp/log1.json', filePath: '/in/1.mbox' }));
    act(() => pane.host.emit('send-progress', { sendId: 's1', current: 7, total: 20, message: 'Sending 7 of 20' }));
    expect(screen.getByTestId('send-progress')).toHaveTextContent('7 of 20');
    click('send-stop');
    // shown at once: the run is stopping; nothing that would send again is offered until the engine answers
    expectStopping('7 of 20');
    await waitFor(() => expect(pane.host.callsOf('pst_cancel')).toEqual([{ conversionId: 's1' }]));
    // the message in flight is stored before the engine stops
    act(() => pane.host.emit('send-progress', { sendId: 's1', current: 9, total: 20, message: 'Sent 9 of 20' }));
    act(() => pane.host.emit('send-progress', { sendId: 'other', current: 15, total: 30, message: 'Sent 15 of 30' }));
    expectStopping('9 of 20');
    await act(async () => send.resolve(answer));
    expect(screen.queryByTestId('send-stopping')).toBeNull();
    expect(screen.getByTestId('tab-convert')).toBeEnabled();
    expect(screen.getByTestId('send-result')).toHaveAttribute('data-tone', 'partial');
    expect(screen.getByTestId('send-result')).toHaveTextContent('Send Cancelled - Partial Results');
    // what was processed before the stop, not the planned 20
    expect(screen.getByTestId('send-total')).toHaveTextContent(/^9$/);
    expect(screen.getByTestId('send-sent')).toHaveTextContent('9');
    expect(lines()).toEqual(['■1.mbox9/20 (stopped)']);
    expect(screen.getByTestId('send-resume-hint')).toHaveTextContent('1.mbox');
    expect(pane.host.callsOf('pst_send')).toHaveLength(1);
    expect(localStorage.getItem('lastSendLogPath')).toBe('/tmp/log1.json');
  });

  it('Stop during the second file counts the first and the stored part; Resume Last Send finishes the run without sending twice', async () => {
    const pane = await setUp(['/in/1.mbox', '/in/2.mbox', '/in/3.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('send-messages');
    await act(async () => (await pane.nextSend()).resolve({ Success: true, SentCount: 3, TotalCount: 3 }));
    const second = await pane.nextSend();
    act(() => pane.host.emit('send-started', { sendId: 's2', logFilePath: '/tmp/log2.json', filePath: '/in/2.mbox' }));
    act(() => pane.host.emit('send-progress', { sendId: 's2', current: 4, total: 10, message: 'Sending 4 of 10' }));
    click('send-stop');
    expectStopping('4 of 10');
    await act(async () => second.resolve({ ...GRACEFUL, SentCount: 5, TotalCount: 10 }));
    expect(screen.getByTestId('send-result')).toHaveTextContent('Send Cancelled - Partial Results');
    expect(lines()).toEqual(['✓1.mbox3/3', '■2.mbox5/10 (stopped)']);
    expect(screen.getByTestId('send-sent')).toHaveTextContent('8');
    expect(screen.getByTestId('send-total')).toHaveTextContent(/^8$/);
    // said before the click: where the resume goes and what follows
    expect(screen.getByTestId('resume-last-send-info')).toHaveTextContent(
      'Resumes the send of 2.mbox to "Inbox" of me@x.org (IMAP) at 5 of 10, then 1 more file.',
    );
    expect(screen.getByTestId('resume-last-send')).toHaveClass('btn-primary');
    expect(pane.host.callsOf('pst_send')).toHaveLength(2);

    // the stopped file goes on from its log, then the file never reached; the first is not sent again
    click('resume-last-send');
    const resumed = await pane.nextSend();
    expect(resumed.args).toMatchObject({ pstFilePath: '/in/2.mbox', options: { resumeFromLog: true, resumeLogPath: '/tmp/log2.json' } });
    await act(async () => resumed.resolve({ Success: true, SentCount: 5, TotalCount: 10, ResumedFrom: 5 }));
    const third = await pane.nextSend();
    expect(third.args).toMatchObject({ pstFilePath: '/in/3.mbox', options: { resumeFromLog: false } });
    await act(async () => third.resolve({ Success: true, SentCount: 4, TotalCount: 4 }));
    await waitFor(() => expect(screen.getByTestId('send-result')).toHaveTextContent('Messages Sent Successfully'));
    expect(lines()).toEqual(['✓1.mbox3/3', '✓2.mbox10/10', '✓3.mbox4/4']);
    // this run sent 5 of the second file and the third; the rest was there before it
    expect(screen.getByTestId('send-sent')).toHaveTextContent(/^9$/);
    expect(screen.getByTestId('send-outcome')).toHaveTextContent('9 sent to Inbox; 8 were already there');
    expect(pane.host.callsOf('pst_send').map((c) => c.pstFilePath)).toEqual(['/in/1.mbox', '/in/2.mbox', '/in/2.mbox', '/in/3.mbox']);
  });

  it('a file that ended as Stop came is counted whole, and Resume Last Send lists it once', async () => {
    const pane = await setUp(['/in/1.mbox', '/in/2.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('send-messages');
    const first = await pane.nextSend();
    act(() => pane.host.emit('send-started', { sendId: 's1', logFilePath: '/tmp/log1.json', filePath: '/in/1.mbox' }));
    click('send-stop');
    await act(async () => first.resolve({ Success: true, SentCount: 10, TotalCount: 10 }));
    expect(screen.getByTestId('send-result')).toHaveTextContent('Send Cancelled - Partial Results');
    expect(lines()).toEqual(['✓1.mbox10/10']);
    click('resume-last-send');
    await act(async () => (await pane.nextSend()).resolve({ Success: true, SentCount: 0, TotalCount: 10, ResumedFrom: 10 }));
    await act(async () => (await pane.nextSend()).resolve({ Success: true, SentCount: 5, TotalCount: 5 }));
    await waitFor(() => expect(screen.getByTestId('send-result')).toHaveTextContent('Messages Sent Successfully'));
    expect(lines()).toEqual(['✓1.mbox10/10', '✓2.mbox5/5']);
  });

  it('a stopped send is headed in the chosen language', async () => {
    localStorage.setItem('language', 'de');
    const pane = await setUp(['/in/1.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('send-messages');
    const send = await pane.nextSend();
    act(() => pane.host.emit('send-started', { sendId: 's1', logFilePath: '/tmp/log1.json', filePath: '/in/1.mbox' }));
    click('send-stop');
    await act(async () => send.resolve(GRACEFUL));
    expect(within(screen.getByTestId('send-result')).getByRole('heading')).toHaveTextContent('Senden abgebrochen - Teilergebnisse');
    expect(screen.getByTestId('send-result')).toHaveTextContent('Gesendete Nachrichten9');
  });

  it('files the dates leave empty are neither sent nor failed, and a send of only such files is no success', async () => {
    const pane = await setUp(['/in/1.mbox', '/in/2.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    const empty = { Success: true, SentCount: 0, TotalCount: 0, NothingInRange: true, Message: 'No messages in the chosen dates' };
    click('send-messages');
    await act(async () => (await pane.nextSend()).resolve(empty));
    await act(async () => (await pane.nextSend()).resolve(empty));
    const result = await screen.findByTestId('send-result');
    expect(result).toHaveAttribute('data-tone', 'neutral');
    expect(within(result).getByRole('heading')).toHaveTextContent('No messages in the chosen dates');
    expect(result).not.toHaveTextContent('Messages Sent Successfully');
    expect(lines()).toEqual(['–1.mboxNo messages in the chosen dates', '–2.mboxNo messages in the chosen dates']);

    click('send-more-files');
    click('send-messages');
    await act(async () => (await pane.nextSend()).resolve({ Success: true, SentCount: 2, TotalCount: 2 }));
    await act(async () => (await pane.nextSend()).resolve(empty));
    await waitFor(() => expect(screen.getByTestId('send-result')).toHaveAttribute('data-tone', 'success'));
    expect(lines()).toEqual(['✓1.mbox2/2', '–2.mboxNo messages in the chosen dates']);
  });

  it('Stop before the host names the send still ends it, and no later file starts', async () => {
    const pane = await setUp(['/in/1.mbox', '/in/2.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('send-messages');
    const send = await pane.nextSend();
    click('send-stop');
    // no second send beside the one still being ended
    expectStopping(null);
    act(() => pane.host.emit('send-started', { sendId: 's9', logFilePath: '/tmp/log9.json', filePath: '/in/1.mbox' }));
    await waitFor(() => expect(pane.host.callsOf('pst_cancel')).toEqual([{ conversionId: 's9' }]));
    await act(async () => send.resolve({ Success: true, SentCount: 1, TotalCount: 10 }));
    expect(screen.queryByTestId('send-stopping')).toBeNull();
    await new Promise((r) => setTimeout(r, 20));
    expect(pane.host.callsOf('pst_send')).toHaveLength(1);
  });

  it('a pane tab clears the outcome, so the pane offers a send again', async () => {
    const pane = await setUp(['/in/a.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('send-messages');
    await act(async () => (await pane.nextSend()).resolve({ Success: true, SentCount: 1, TotalCount: 1 }));
    await screen.findByTestId('send-result');
    click('tab-convert');
    click('tab-send');
    expect(await screen.findByTestId('send-messages')).toBeEnabled();
    expect(screen.queryByTestId('send-result')).toBeNull();
  });

  it("a 403 in a message text is no refused sign-in; only the engine's field removes the saved record", async () => {
    const record = JSON.stringify({ provider: 'gmail', email: 'me@gmail.com', access_token: 'at', refresh_token: '' });
    const pane = await setUp(['/in/a.mbox'], (host) => host.secureStore.set('auth:gmail', record));
    expect(await screen.findByTestId('signed-in')).toHaveTextContent('me@gmail.com');
    click('send-messages');
    const send = await pane.nextSend();
    expect(send.args).toMatchObject({ useOauth: true, oauthToken: 'at', username: 'me@gmail.com' });
    const quota = 'Message 403 (Report 403): [OVERQUOTA] Quota exceeded';
    await act(async () => send.resolve({ Success: false, SentCount: 409, TotalCount: 410, ProcessedCount: 410, Errors: [quota] }));
    expect(await screen.findByTestId('send-errors')).toHaveTextContent(`a.mbox: ${quota}`);
    expect(screen.getByTestId('send-sent')).toHaveTextContent('409');
    expect(lines()).toEqual(['!a.mbox409/410']);
    expect(pane.host.secureStore.get('auth:gmail')).toBe(record);

    click('send-more-files');
    click('send-messages');
    const refused = await pane.nextSend();
    const why = 'Login failed for me@gmail.com at imap.gmail.com: the server refused the access token; sign in again';
    await act(async () => refused.resolve({ Success: false, SignInRefused: true, SentCount: 0, TotalCount: 410, error: why, Error: why }));
    expect(await screen.findByTestId('send-errors')).toHaveTextContent(
      `a.mbox: The service refused the sign-in: ${why}. Please sign in again with Google.`,
    );
    expect(screen.getByTestId('send-total')).toHaveTextContent('0');
    expect(pane.host.secureStore.has('auth:gmail')).toBe(false);
  });

  it('an Office 365 client-credentials sign-in restored after a restart sends its application again', async () => {
    const record = {
      access_token: 'client_credentials_mode',
      email: 'ops@corp.example',
      provider: 'office365',
      timestamp: 1,
      client_id: 'app-id',
      client_secret: 'app-secret',
      tenant_id: 'tenant-1',
    };
    const pane = await setUp(['/in/a.mbox'], (host) => host.secureStore.set('auth:office365', JSON.stringify(record)));
    await choose('office365');
    expect(await screen.findByTestId('signed-in')).toHaveTextContent('ops@corp.example');
    click('send-messages');
    const send = await pane.nextSend();
    expect(send.args).toMatchObject({
      emailService: 'office365',
      oauthToken: 'client_credentials_mode',
      useOauth: true,
      tenantId: 'tenant-1',
      clientId: 'app-id',
      clientSecret: 'app-secret',
      refreshToken: '',
    });
    await act(async () => send.resolve({ Success: true, SentCount: 1, TotalCount: 1 }));
  });

  it("after a restart Resume Last Send goes into the stopped send's folder and account, whatever the screen shows, then the files it never reached", async () => {
    const kept = {
      logPath: '/data/send_logs/pst_send_log_send_5.json',
      pstPath: '/in/1.mbox',
      fileName: '1.mbox',
      service: 'imap',
      username: 'me@x.org',
      server: 'mail.x.org',
      port: '993',
      destination: 'Walk Close',
      removeDuplicates: false,
      sendWithoutAttachments: true,
      startDate: null,
      endDate: null,
      unsent: [
        { name: '2.mbox', path: '/in/2.mbox' },
        { name: '3.mbox', path: '/in/3.mbox' },
      ],
      finished: [],
      reached: { current: 1500, total: 5000 },
    };
    localStorage.setItem('lastSend', JSON.stringify(kept));
    // the screen of a new start: Gmail chosen, the inbox preset, a file that is no part of it
    const pane = await setUp(['/in/other.mbox'], (host) => {
      signedInImap(host);
      host.secureStore.set('auth:gmail', JSON.stringify(GMAIL_APP_PASSWORD));
    });
    await screen.findByTestId('signed-in');
    expect(screen.getByTestId('destination-Inbox')).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByTestId('resume-last-send-info')).toHaveTextContent(
      'Resumes the send of 1.mbox to "Walk Close" of me@x.org (IMAP) at 1,500 of 5,000, then 2 more files.',
    );
    click('resume-last-send');
    const first = await pane.nextSend();
    expect(first.args).toMatchObject({
      pstFilePath: '/in/1.mbox',
      emailService: 'imap',
      username: 'me@x.org',
      password: 'pw',
      server: 'mail.x.org',
      destinationFolder: 'Walk Close',
      sendWithoutAttachments: true,
      options: { resumeFromLog: true, resumeLogPath: kept.logPath },
    });
    act(() => pane.host.emit('send-started', { sendId: 's6', logFilePath: '/data/send_logs/6.json', filePath: '/in/1.mbox' }));
    await act(async () =>
      first.resolve({ Success: true, SentCount: 2855, TotalCount: 5000, ResumedFrom: 2080, SkippedCount: 65, ProcessedCount: 5000 }),
    );
    const second = await pane.nextSend();
    expect(second.args).toMatchObject({ pstFilePath: '/in/2.mbox', destinationFolder: 'Walk Close', options: { resumeFromLog: false } });
    // a restart now would go on with the second file, then the third
    act(() => pane.host.emit('send-started', { sendId: 's7', logFilePath: '/data/send_logs/7.json', filePath: '/in/2.mbox' }));
    expect(JSON.parse(localStorage.getItem('lastSend')!)).toMatchObject({
      pstPath: '/in/2.mbox',
      logPath: '/data/send_logs/7.json',
      destination: 'Walk Close',
      unsent: [{ name: '3.mbox', path: '/in/3.mbox' }],
      finished: [{ fileName: '1.mbox', sentCount: 2855, alreadyThere: 2145 }],
    });
    await act(async () => second.resolve({ Success: true, SentCount: 10, TotalCount: 10 }));
    await act(async () => (await pane.nextSend()).resolve({ Success: true, SentCount: 5, TotalCount: 5 }));
    expect(await screen.findByTestId('send-outcome')).toHaveTextContent('2,870 sent to Walk Close; 2,145 were already there');
    expect(lines()).toEqual(['✓1.mbox5000/5000', '✓2.mbox10/10', '✓3.mbox5/5']);
    expect(pane.host.callsOf('pst_send').map((c) => c.emailService)).toEqual(['imap', 'imap', 'imap']);
  });

  it('a resume without its log sends nothing, says so, and offers a send that checks the server', async () => {
    localStorage.setItem(
      'lastSend',
      JSON.stringify({
        logPath: '/run/tessaline/pst_send_log_send_1.json',
        pstPath: '/in/1.mbox',
        fileName: '1.mbox',
        service: 'imap',
        username: 'me@x.org',
        server: 'mail.x.org',
        destination: 'Walk Close',
        unsent: [{ name: '2.mbox', path: '/in/2.mbox' }],
        finished: [],
      }),
    );
    const pane = await setUp(['/in/1.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('resume-last-send');
    const why =
      'The log of the stopped send (/run/tessaline/pst_send_log_send_1.json) is gone, so where it stopped is not known. Nothing was sent.';
    await act(async () =>
      (await pane.nextSend()).resolve({ Success: false, ResumeRefused: 'no_log', SentCount: 0, TotalCount: 0, error: why, Error: why }),
    );
    expect(await screen.findByTestId('send-error')).toHaveTextContent(why);
    expect(screen.queryByTestId('send-result')).toBeNull();
    click('send-checking-server');
    const checked = await pane.nextSend();
    expect(checked.args).toMatchObject({
      pstFilePath: '/in/1.mbox',
      destinationFolder: 'Walk Close',
      removeDuplicates: true,
      options: { resumeFromLog: false, resumeLogPath: null },
    });
    await act(async () => checked.resolve({ Success: true, SentCount: 872, TotalCount: 1500, SkippedCount: 628, DuplicateCount: 628 }));
    const second = await pane.nextSend();
    expect(second.args).toMatchObject({ pstFilePath: '/in/2.mbox', removeDuplicates: true });
    await act(async () => second.resolve({ Success: true, SentCount: 4, TotalCount: 4 }));
    expect(await screen.findByTestId('send-outcome')).toHaveTextContent('876 sent to Walk Close; 628 were already there');
    expect(screen.queryByTestId('send-error')).toBeNull();
  });

  it('reversed send dates say so and no send starts', async () => {
    const pane = await setUp(['/in/a.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    type('send-date-start', '2024-03-02');
    type('send-date-end', '2024-03-01');
    expect(screen.getByTestId('send-date-error')).toHaveTextContent('Start date must be before end date.');
    expect(screen.getByTestId('send-messages')).toBeDisabled();
    fireEvent.click(screen.getByTestId('send-messages'));
    type('send-date-end', '2024-03-02');
    expect(screen.queryByTestId('send-date-error')).toBeNull();
    expect(screen.getByTestId('send-messages')).toBeEnabled();
    expect(pane.host.callsOf('pst_send')).toHaveLength(0);
  });

  it('Resume Last Send needs the stored log, then sends the stored file from it', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const pane = await setUp(['/in/a.mbox'], signedInImap);
    await choose('imap');
    await screen.findByTestId('signed-in');
    click('resume-last-send');
    expect(alert).toHaveBeenCalledWith('No previous send log found to resume');
    localStorage.setItem('lastSendLogPath', '/tmp/pst_send_log_7.json');
    localStorage.setItem('lastSendPstPath', '/in/old.mbox');
    click('resume-last-send');
    const send = await pane.nextSend();
    expect(send.args).toMatchObject({
      pstFilePath: '/in/old.mbox',
      emailService: 'imap',
      server: 'mail.x.org',
      options: { resumeFromLog: true, resumeLogPath: '/tmp/pst_send_log_7.json' },
    });
    // the whole send: 38 of the earlier run, 2 found already there, 60 sent now
    await act(async () => send.resolve({ Success: true, SentCount: 60, TotalCount: 100, ResumedFrom: 38, SkippedCount: 2, Errors: [] }));
    expect(await screen.findByTestId('send-result')).toHaveTextContent('Total Messages Processed100Messages Sent60Already There40');
    expect(screen.getByTestId('send-outcome')).toHaveTextContent('60 sent to Inbox; 40 were already there');

    // Stop during a resumed send: the ended run's failure does not turn the cancelled result into an error
    click('send-more-files');
    click('resume-last-send');
    const stopped = await pane.nextSend();
    act(() => pane.host.emit('send-started', { sendId: 's8', logFilePath: '/tmp/pst_send_log_8.json', filePath: '/in/old.mbox' }));
    click('send-stop');
    await act(async () => stopped.resolve({ error: 'Backend command failed: ' }));
    expect(screen.getByTestId('send-result')).toHaveTextContent('Send Cancelled - Partial Results');
    expect(screen.queryByTestId('send-error')).toBeNull();
  });
});
