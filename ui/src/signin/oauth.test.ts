import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockHost, type MockHost } from '../bridge/mockHost';
import {
  authorizationUrl,
  base64UrlEncode,
  checkCallback,
  createCodeChallenge,
  createCodeVerifier,
  createState,
  emailFromIdToken,
  forgetProviderSettings,
  signInWithProvider,
  validateSavedToken,
  waitForOAuthCallback,
  type OAuthProviderConfig,
} from './oauth';

const CONFIG: OAuthProviderConfig = {
  clientId: 'client-1',
  clientSecret: 'secret-1',
  redirectUri: 'https://cb.example.org/auth/app/callback.php',
  authorizationEndpoint: 'https://auth.example.org/o/oauth2/auth',
  tokenEndpoint: 'https://auth.example.org/token',
  scope: 'openid profile email https://mail.example.org/',
  appName: 'tessaline',
};

const URL_SAFE = /^[A-Za-z0-9_-]{43}$/;

describe('PKCE, state and the address', () => {
  it('makes 43-character verifiers and challenges of the URL-safe alphabet, and a known challenge', async () => {
    for (let i = 0; i < 20; i += 1) {
      const verifier = createCodeVerifier();
      expect(verifier).toMatch(URL_SAFE);
      expect(await createCodeChallenge(verifier)).toMatch(URL_SAFE);
    }
    // known answer, worked out with an independent SHA-256
    expect(await createCodeChallenge('dBjftJeZ4CVP-mJ92K1Ub0Y7Ha0lmTP0r4Aq0xtQbZd')).toBe('NKYdOwzadFi9xq822mL37bieeiqTkRyxUL1mQdVwe1s');
    expect(base64UrlEncode(new Uint8Array([0xfb, 0xff, 0xfe]))).toBe('-__-');
    expect(createState('tessaline')).toMatch(/^[0-9a-f]{32}:tessaline$/);
    expect(createState()).toMatch(/^[0-9a-f]{32}$/);
  });

  it('appends the nine parameters in their order, form-encoded', () => {
    const url = new URL(authorizationUrl(CONFIG, 'abc:tessaline', 'CH'));
    expect(url.origin + url.pathname).toBe(CONFIG.authorizationEndpoint);
    expect([...url.searchParams.keys()]).toEqual([
      'client_id',
      'response_type',
      'redirect_uri',
      'scope',
      'state',
      'code_challenge',
      'code_challenge_method',
      'access_type',
      'prompt',
    ]);
    expect(url.searchParams.get('scope')).toBe(CONFIG.scope);
    expect(url.search).toContain('scope=openid+profile+email+https%3A%2F%2Fmail.example.org%2F');
    expect(url.searchParams.get('code_challenge_method')).toBe('S256');
  });
});

describe('the callback checks', () => {
  const state = '0123456789abcdef0123456789abcdef:tessaline';
  it.each([
    [{ app: 'tessaline', code: 'c', state: '0123456789abcdef0123456789abcdef%3Atessaline' }, 'c'],
    [{ app: 'tessaline', code: 'c', state }, 'c'],
    [{ app: 'tessaline', code: 'c' }, /^State mismatch - possible CSRF attack$/],
    [{ app: 'tessaline', code: 'c', error: 'access_denied', state }, 'OAuth error: access_denied'],
    [{ app: 'other', code: 'c', state }, 'OAuth callback for wrong app: other (expected tessaline)'],
    [{ app: 'tessaline', code: '', state }, 'No authorization code received'],
    [{ app: 'tessaline', code: 'c', state: '%E0%A4%A' }, /^State mismatch/],
  ])('%j', (payload, expected) => {
    if (expected === 'c') expect(checkCallback(payload, state, 'tessaline')).toBe('c');
    else expect(() => checkCallback(payload, state, 'tessaline')).toThrow(expected);
  });
});

describe('the wait for the callback', () => {
  let host: MockHost;
  beforeEach(() => {
    host = installMockHost();
  });
  afterEach(() => vi.useRealTimers());

  it('times out after five minutes and leaves no listener', async () => {
    vi.useFakeTimers();
    const wait = waitForOAuthCallback('s', 'tessaline');
    let outcome: unknown = 'pending';
    wait.catch((error: Error) => {
      outcome = error.message;
    });
    await vi.advanceTimersByTimeAsync(299_999);
    expect(outcome).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toBe('OAuth callback timeout (5 minutes)');
    expect((host as unknown as { listeners: Map<string, Set<unknown>> }).listeners.get('oauth-callback')?.size ?? 0).toBe(0);
  });

  it('drops a callback of another state, showing neither state, and takes the real one that follows', async () => {
    const expected = '0123456789abcdef0123456789abcdef:tessaline';
    const foreign = 'ffffffffffffffffffffffffffffffff:tessaline';
    const logged: string[] = [];
    const capture = (...args: unknown[]) => logged.push(args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' '));
    const spies = (['log', 'warn', 'error'] as const).map((level) => vi.spyOn(console, level).mockImplementation(capture));
    try {
      const wait = waitForOAuthCallback(expected, 'tessaline');
      let outcome: unknown = 'pending';
      wait.then(
        (code) => (outcome = code),
        (error: Error) => (outcome = error.message),
      );
      await Promise.resolve();
      for (const payload of [
        { app: 'tessaline', code: 'forged', state: foreign, success: true },
        { app: 'tessaline', code: 'nostate', state: null, success: true },
        { app: 'tessaline', code: null, error: 'access_denied', state: foreign },
      ]) {
        host.emit('oauth-callback', payload);
        await new Promise((r) => setTimeout(r, 0));
        expect(outcome).toBe('pending');
      }
      host.emit('oauth-callback', { app: 'tessaline', code: 'real', state: encodeURIComponent(expected), success: true });
      await expect(wait).resolves.toBe('real');
      expect(logged.some((line) => line.includes('OAuth callback ignored'))).toBe(true);
      for (const line of logged) {
        expect(line).not.toContain(foreign.slice(0, 32));
        expect(line).not.toContain(expected.slice(0, 32));
      }
    } finally {
      spies.forEach((spy) => spy.mockRestore());
    }
  });

  it('an abort ends the wait and a late callback changes nothing', async () => {
    const controller = new AbortController();
    const wait = waitForOAuthCallback('s', 'tessaline', controller.signal);
    await Promise.resolve();
    controller.abort();
    await expect(wait).rejects.toThrow('Authentication cancelled by user.');
    host.emit('oauth-callback', { app: 'tessaline', code: 'late', state: 's' });
    await new Promise((r) => setTimeout(r, 0));
  });
});

describe('validateSavedToken', () => {
  let host: MockHost;
  const NOW = 1_700_000_000_000;
  beforeEach(() => {
    host = installMockHost();
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  const save = (record: Record<string, unknown>) => host.secureStore.set('auth:gmail', JSON.stringify(record));
  const saved = () => JSON.parse(host.secureStore.get('auth:gmail') as string);
  const base = { access_token: 'old', refresh_token: 'r1', client_id: 'id', client_secret: 's', token_endpoint: 'https://t' };

  it('refreshes at exactly expiry minus 60 s, not a millisecond earlier', async () => {
    host.handle('refresh_oauth2_token', () => ({ access_token: 'new', expires_in: 3600 }));
    save({ ...base, expiry: NOW + 60_001 });
    expect(await validateSavedToken('gmail')).toBe(true);
    expect(host.callsOf('refresh_oauth2_token')).toHaveLength(0);
    save({ ...base, expiry: NOW + 60_000 });
    expect(await validateSavedToken('gmail')).toBe(true);
    expect(host.callsOf('refresh_oauth2_token')).toHaveLength(1);
    // no refresh token in the answer: the old one stays
    expect(saved()).toMatchObject({ access_token: 'new', refresh_token: 'r1', expiry: NOW + 3_600_000 });
  });

  it('a record without expiry is fresh; a camel-case answer is taken; a failed refresh answers false', async () => {
    save({ access_token: 'only' });
    expect(await validateSavedToken('gmail')).toBe(true);
    host.handle('refresh_oauth2_token', () => ({ AccessToken: 'cc', RefreshToken: 'r2' }));
    save({ ...base, access_token: '', expiry: NOW });
    expect(await validateSavedToken('gmail')).toBe(true);
    expect(saved()).toMatchObject({ access_token: 'cc', refresh_token: 'r2', expiry: NOW });
    host.fail('refresh_oauth2_token', 'Token refresh failed: invalid_grant');
    save({ ...base, expiry: NOW });
    expect(await validateSavedToken('gmail')).toBe(false);
    expect(saved().access_token).toBe('old');
    host.secureStore.delete('auth:gmail');
    expect(await validateSavedToken('gmail')).toBe(false);
  });
});

describe('signInWithProvider', () => {
  beforeEach(() => forgetProviderSettings());

  it('opens the address, takes the callback, exchanges the code and saves the record', async () => {
    const host = installMockHost();
    let opened = '';
    host.handle('get_provider_settings', () => ({ gmail: { ...CONFIG, configured: true } }));
    host.handle('open_url', (args) => {
      opened = args.url as string;
      const state = new URL(opened).searchParams.get('state') as string;
      setTimeout(() => host.emit('oauth-callback', { app: 'tessaline', code: 'the-code', state: encodeURIComponent(state) }), 5);
      return null;
    });
    const claims = btoa(JSON.stringify({ email: 'me@example.org' })).replace(/=+$/, '');
    host.handle('exchange_oauth2_token', () => ({ access_token: 'at', refresh_token: 'rt', expires_in: 0, id_token: `h.${claims}.s` }));
    const log = vi.spyOn(console, 'log');
    const result = await signInWithProvider('gmail');
    expect(result).toMatchObject({ provider: 'gmail', email: 'me@example.org', access_token: 'at' });
    const [exchange] = host.callsOf('exchange_oauth2_token');
    expect(exchange).toMatchObject({ code: 'the-code', clientId: 'client-1', clientSecret: 'secret-1' });
    expect(exchange.codeVerifier).toMatch(URL_SAFE);
    const record = JSON.parse(host.secureStore.get('auth:gmail') as string);
    expect(record).not.toHaveProperty('expiry');
    expect(JSON.stringify(log.mock.calls)).not.toMatch(/secret-1|client-1|"at"|rt/);
    log.mockRestore();
  });

  it.each([
    ['gmail', 'Google'],
    ['office365', 'Microsoft'],
  ])('says by name and file when %s is not set up, without opening anything', async (service, name) => {
    const host = installMockHost();
    host.handle('get_provider_settings', () => ({
      [service]: { ...CONFIG, clientId: '', configured: false },
      settingsFile: '/home/me/.config/tessaline/providers.json',
    }));
    await expect(signInWithProvider(service)).rejects.toThrow(
      `Sign-in with ${name} is not set up on this computer: its client settings are missing from /home/me/.config/tessaline/providers.json.`,
    );
    expect(host.callsOf('open_url')).toHaveLength(0);
  });
});

describe('emailFromIdToken', () => {
  const token = (claims: Record<string, unknown>) => `h.${btoa(JSON.stringify(claims)).replace(/=+$/, '')}.s`;
  it.each([
    ['the email claim', { email: 'me@example.org', preferred_username: 'other@example.org' }, 'me@example.org'],
    ['an empty email falls back to the sign-in name', { email: '', preferred_username: 'me@corp.example' }, 'me@corp.example'],
    ['no email at all', { preferred_username: 'me@corp.example' }, 'me@corp.example'],
    ['neither', { sub: '1' }, ''],
  ])('%s', (_name, claims, want) => {
    expect(emailFromIdToken(token(claims))).toBe(want);
  });
});
