// Saved sign-ins: one record per mail service in the desktop's secret store,
// reached through the host. They hold passwords, tokens and client secrets,
// so they never go to local storage and never to the console.
import { callHost } from '../bridge/commands';
import { removeSetting } from '../state/storage';
import { text } from './values';

export type ServiceId = string;
export type SignInRecord = Record<string, unknown>;

export interface ImapSignIn {
  username: string;
  password: string;
  server: string;
  port: string;
  useSSL: boolean;
}

export interface GmailAppPassword {
  username: string;
  password: string;
  useOAuth: false;
}

export function savedSignInKey(service: ServiceId): string {
  return `auth:${service}`;
}

/** The key that older versions used; only ever removed. */
export function legacySignInKey(service: ServiceId): string {
  return `${service}_auth`;
}

function storeGet(key: string): Promise<string | null> {
  return callHost('secure_store_get', { key }) as Promise<string | null>;
}

function storeSet(key: string, value: string): Promise<null> {
  return callHost('secure_store_set', { key, value }) as Promise<null>;
}

function storeDelete(key: string): Promise<null> {
  return callHost('secure_store_delete', { key }) as Promise<null>;
}

function parseRecord(text: string): SignInRecord | null {
  const value: unknown = JSON.parse(text);
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as SignInRecord) : null;
}

/**
 * The service's record, or null when there is none or it is not readable
 * JSON. A failing store rejects, so callers can tell "none" from "broken".
 */
export async function loadSavedSignIn(service: ServiceId): Promise<SignInRecord | null> {
  const text = await storeGet(savedSignInKey(service));
  if (text === null || text === undefined) return null;
  try {
    return parseRecord(text);
  } catch (error) {
    console.warn('Failed to parse saved auth for provider', service, error);
    return null;
  }
}

/** Replaces the service's record; rejects when the store cannot write. */
export async function storeSavedSignIn(service: ServiceId, record: SignInRecord): Promise<void> {
  await storeSet(savedSignInKey(service), JSON.stringify(record));
}

export async function clearSavedSignIn(service: ServiceId): Promise<void> {
  try {
    await storeDelete(savedSignInKey(service));
  } catch (error) {
    console.warn('Failed to clear saved auth for provider', service, error);
  }
}

/** Removes the legacy key from both places it could be. */
export async function clearLegacySignIn(service: ServiceId): Promise<void> {
  const key = legacySignInKey(service);
  removeSetting(key);
  try {
    await storeDelete(key);
  } catch (error) {
    console.warn('Failed to clear saved auth for provider', service, error);
  }
}

export async function saveImapSignIn(form: Partial<ImapSignIn>): Promise<boolean> {
  const record = {
    provider: 'imap',
    email: form.username ?? '',
    password: form.password ?? '',
    server: form.server ?? '',
    port: form.port ?? '',
    useSSL: form.useSSL ?? true,
    timestamp: Date.now(),
  };
  try {
    await storeSavedSignIn('imap', record);
    return true;
  } catch (error) {
    console.warn('Failed to save IMAP auth', error);
    return false;
  }
}

/** Reads a record's text for a form; a failing store counts as no record. */
async function readForForm(service: ServiceId): Promise<string | null> {
  try {
    return await storeGet(savedSignInKey(service));
  } catch (error) {
    console.warn('Failed to read saved auth for provider', service, error);
    return null;
  }
}

export async function loadImapSignIn(): Promise<ImapSignIn | null> {
  const stored = await readForForm('imap');
  if (stored === null || stored === undefined) return null;
  let record: SignInRecord | null;
  try {
    record = parseRecord(stored);
  } catch (error) {
    console.warn('Failed to parse saved IMAP auth', error);
    return null;
  }
  if (!record) return null;
  return {
    username: text(record.email),
    password: text(record.password),
    server: text(record.server),
    port: text(record.port),
    useSSL: typeof record.useSSL === 'boolean' ? record.useSSL : true,
  };
}

export async function saveGmailAppPassword(form: { username: string; password: string }): Promise<boolean> {
  const record = {
    provider: 'gmail',
    email: form.username,
    password: form.password,
    useOAuth: false,
    timestamp: Date.now(),
  };
  try {
    await storeSavedSignIn('gmail', record);
    return true;
  } catch (error) {
    console.warn('Failed to save Gmail auth', error);
    return false;
  }
}

/** Only an app-password record counts: an OAuth record under the same key gives null. */
export async function loadGmailAppPassword(): Promise<GmailAppPassword | null> {
  const stored = await readForForm('gmail');
  if (stored === null || stored === undefined) return null;
  let record: SignInRecord | null;
  try {
    record = parseRecord(stored);
  } catch (error) {
    console.warn('Failed to parse saved Gmail auth', error);
    return null;
  }
  if (!record || record.useOAuth !== false || !text(record.password)) return null;
  return { username: text(record.email), password: text(record.password), useOAuth: false };
}
