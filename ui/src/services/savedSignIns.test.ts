import { beforeEach, describe, expect, test, vi } from 'vitest';
import { installMockHost, type MockHost } from '../bridge/mockHost';
import {
  clearLegacySignIn,
  clearSavedSignIn,
  loadGmailAppPassword,
  loadImapSignIn,
  loadSavedSignIn,
  saveGmailAppPassword,
  saveImapSignIn,
  storeSavedSignIn,
} from './savedSignIns';

let host: MockHost;
beforeEach(() => {
  host = installMockHost();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('records live in the secure store, never in local storage', () => {
  test('store, load and clear go through the host under auth:<service>', async () => {
    await storeSavedSignIn('office365', { provider: 'office365', access_token: 'tok' });
    expect(JSON.parse(host.secureStore.get('auth:office365')!)).toEqual({ provider: 'office365', access_token: 'tok' });
    expect(localStorage.length).toBe(0);
    await expect(loadSavedSignIn('office365')).resolves.toEqual({ provider: 'office365', access_token: 'tok' });
    await clearSavedSignIn('office365');
    expect(host.secureStore.has('auth:office365')).toBe(false);
    await expect(loadSavedSignIn('office365')).resolves.toBeNull();
  });

  test.each([
    ['not JSON', '{broken'],
    ['JSON but no record', '"just text"'],
  ])('a stored text that is %s reads as no record', async (_name, text) => {
    host.secureStore.set('auth:gmail', text);
    await expect(loadSavedSignIn('gmail')).resolves.toBeNull();
  });

  test('a failing store rejects a load and a store, and a clear only warns', async () => {
    host.fail('secure_store_get', 'secret service unavailable');
    host.fail('secure_store_set', 'secret service unavailable');
    host.fail('secure_store_delete', 'secret service unavailable');
    await expect(loadSavedSignIn('gmail')).rejects.toBe('secret service unavailable');
    await expect(storeSavedSignIn('gmail', {})).rejects.toBe('secret service unavailable');
    await expect(clearSavedSignIn('gmail')).resolves.toBeUndefined();
    expect(console.warn).toHaveBeenCalledWith('Failed to clear saved auth for provider', 'gmail', 'secret service unavailable');
    await expect(saveImapSignIn({ username: 'u' })).resolves.toBe(false);
    await expect(loadImapSignIn()).resolves.toBeNull();
  });

  test('the legacy key is removed from local storage and the store', async () => {
    localStorage.setItem('gmail_auth', '{"password":"old"}');
    host.secureStore.set('gmail_auth', '{"password":"old"}');
    await clearLegacySignIn('gmail');
    expect(localStorage.getItem('gmail_auth')).toBeNull();
    expect(host.secureStore.has('gmail_auth')).toBe(false);
  });
});

describe('IMAP and Gmail app-password records', () => {
  test('an IMAP record round-trips; a record without useSSL answers true', async () => {
    await expect(saveImapSignIn({ username: 'ada', password: 'pw', server: 'imap.example.org', port: '993', useSSL: false })).resolves.toBe(
      true,
    );
    const saved = JSON.parse(host.secureStore.get('auth:imap')!);
    expect(saved).toMatchObject({ provider: 'imap', email: 'ada', password: 'pw', server: 'imap.example.org', port: '993', useSSL: false });
    expect(typeof saved.timestamp).toBe('number');
    await expect(loadImapSignIn()).resolves.toEqual({
      username: 'ada',
      password: 'pw',
      server: 'imap.example.org',
      port: '993',
      useSSL: false,
    });

    host.secureStore.set('auth:imap', JSON.stringify({ email: 'bob' }));
    await expect(loadImapSignIn()).resolves.toEqual({ username: 'bob', password: '', server: '', port: '', useSSL: true });
  });

  test('an OAuth record under auth:gmail is not an app password; saving one replaces it', async () => {
    host.secureStore.set('auth:gmail', JSON.stringify({ provider: 'gmail', access_token: 't', email: 'a@b' }));
    await expect(loadGmailAppPassword()).resolves.toBeNull();
    await expect(saveGmailAppPassword({ username: 'a@b', password: 'app-pw' })).resolves.toBe(true);
    await expect(loadGmailAppPassword()).resolves.toEqual({ username: 'a@b', password: 'app-pw', useOAuth: false });
    expect(JSON.parse(host.secureStore.get('auth:gmail')!).access_token).toBeUndefined();
  });

  test.each([
    ['useOAuth missing', { email: 'a', password: 'p' }],
    ['empty password', { email: 'a', password: '', useOAuth: false }],
  ])('no app password when %s', async (_name, record) => {
    host.secureStore.set('auth:gmail', JSON.stringify(record));
    await expect(loadGmailAppPassword()).resolves.toBeNull();
  });

  test('broken stored texts warn and read as none', async () => {
    host.secureStore.set('auth:gmail', 'nope');
    host.secureStore.set('auth:imap', 'nope');
    await expect(loadGmailAppPassword()).resolves.toBeNull();
    await expect(loadImapSignIn()).resolves.toBeNull();
    expect(console.warn).toHaveBeenCalledWith('Failed to parse saved Gmail auth', expect.anything());
    expect(console.warn).toHaveBeenCalledWith('Failed to parse saved IMAP auth', expect.anything());
  });
});
