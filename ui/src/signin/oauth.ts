// Browser sign-in with Gmail and Office 365: PKCE, state, the wait for the
// host's callback event, the token exchange and the refresh of saved tokens.
// The providers' settings come from the host; no client id, secret or token
// is ever written to the console.
import { callHost } from '../bridge/commands';
import { listen, type UnlistenFn } from '../bridge/core';
import { loadSavedSignIn, storeSavedSignIn, type SignInRecord } from '../services/savedSignIns';
import { firstText, text } from '../services/values';

export const AUTH_CANCELLED = 'Authentication cancelled by user.';
export const CALLBACK_TIMEOUT_MS = 300_000;
export const REFRESH_MARGIN_MS = 60_000;

export interface OAuthProviderConfig {
  clientId: string;
  clientSecret: string;
  redirectUri: string;
  authorizationEndpoint: string;
  tokenEndpoint: string;
  scope: string;
  appName?: string;
  configured?: boolean;
}

export interface ProviderSettings {
  gmail?: OAuthProviderConfig;
  office365?: OAuthProviderConfig;
  imapHosts?: Record<string, string>;
  /** The maker's web site, empty when not set. */
  siteUrl?: string;
  /** The file the host read these settings from. */
  settingsFile?: string;
}

/** The name a user knows the browser sign-in's provider by. */
export function providerName(service: string): string {
  return service === 'gmail' ? 'Google' : service === 'office365' ? 'Microsoft' : service;
}

/** What to tell a user whose browser sign-in is not set up: the provider and the file to fill in. */
export function notSetUpNote(service: string, settingsFile: string | undefined): string {
  const where = settingsFile ? settingsFile : 'providers.json in the configuration folder';
  return `Sign-in with ${providerName(service)} is not set up on this computer: its client settings are missing from ${where}.`;
}

export interface SignInResult {
  provider: string;
  email: string;
  access_token: string;
  refresh_token: string;
  expires_in: unknown;
}

let settingsOnce: Promise<ProviderSettings> | null = null;

/** The host's provider settings, asked once; a failure gives none (nothing configured). */
export function loadProviderSettings(): Promise<ProviderSettings> {
  if (!settingsOnce) {
    settingsOnce = (callHost('get_provider_settings') as Promise<ProviderSettings>).then(
      (value) => (value && typeof value === 'object' ? value : {}),
      (error) => {
        console.error('Failed to load the sign-in settings:', String(error));
        settingsOnce = null;
        return {};
      },
    );
  }
  return settingsOnce;
}

/** For tests: forget the asked settings. */
export function forgetProviderSettings(): void {
  settingsOnce = null;
}

/** The provider's settings, or null for other services. */
export async function oauthProviderConfig(service: string): Promise<OAuthProviderConfig | null> {
  if (service !== 'gmail' && service !== 'office365') return null;
  return (await loadProviderSettings())[service] ?? null;
}

/** A service can sign in through the browser once its settings are complete. */
export function isConfigured(config: OAuthProviderConfig | null | undefined): boolean {
  return Boolean(config && config.clientId && config.clientSecret && config.redirectUri && config.authorizationEndpoint);
}

export function base64UrlEncode(bytes: Uint8Array): string {
  let binary = '';
  bytes.forEach((b) => {
    binary += String.fromCharCode(b);
  });
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function randomBytes(n: number): Uint8Array {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return bytes;
}

export function randomHexString(n: number): string {
  return Array.from(randomBytes(n), (b) => b.toString(16).padStart(2, '0'))
    .join('')
    .slice(0, n);
}

export function createCodeVerifier(): string {
  return base64UrlEncode(randomBytes(32));
}

export async function createCodeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64UrlEncode(new Uint8Array(digest));
}

export function createState(appName?: string): string {
  const random = randomHexString(32);
  return appName ? `${random}:${appName}` : random;
}

/** The authorisation address with its nine parameters in their order. */
export function authorizationUrl(config: OAuthProviderConfig, state: string, challenge: string): string {
  const query = new URLSearchParams();
  query.append('client_id', config.clientId);
  query.append('response_type', 'code');
  query.append('redirect_uri', config.redirectUri);
  query.append('scope', config.scope);
  query.append('state', state);
  query.append('code_challenge', challenge);
  query.append('code_challenge_method', 'S256');
  query.append('access_type', 'offline');
  query.append('prompt', 'consent');
  const joiner = config.authorizationEndpoint.includes('?') ? '&' : '?';
  return `${config.authorizationEndpoint}${joiner}${query.toString()}`;
}

interface CallbackPayload {
  app?: string | null;
  code?: string | null;
  state?: string | null;
  error?: string | null;
  success?: boolean;
}

function decodeOnce(text: unknown): string {
  if (typeof text !== 'string') return '';
  try {
    return decodeURIComponent(text);
  } catch {
    return '';
  }
}

function stateMatches(payload: CallbackPayload, expectedState: string): boolean {
  return decodeOnce(payload?.state) === expectedState;
}

/** Checks one callback's payload in order; answers the code or throws. */
export function checkCallback(payload: CallbackPayload, expectedState: string, appName: string): string {
  if (payload?.error) throw new Error(`OAuth error: ${payload.error}`);
  if (payload?.app && payload.app !== appName) {
    throw new Error(`OAuth callback for wrong app: ${payload.app} (expected ${appName})`);
  }
  // the states themselves stay out of logs and messages: the expected one guards this sign-in
  if (!stateMatches(payload, expectedState)) {
    console.error('State mismatch details:', { receivedLength: decodeOnce(payload?.state).length, expectedLength: expectedState.length });
    throw new Error('State mismatch - possible CSRF attack');
  }
  if (!payload?.code) throw new Error('No authorization code received');
  return payload.code;
}

/** Waits for the host's callback event: at most five minutes, or until the signal aborts. */
export function waitForOAuthCallback(expectedState: string, appName: string, signal?: AbortSignal): Promise<string> {
  if (signal?.aborted) return Promise.reject(new Error(AUTH_CANCELLED));
  return new Promise<string>((resolve, reject) => {
    let done = false;
    let off: UnlistenFn | undefined;
    const finish = () => {
      done = true;
      window.clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      off?.();
      off = undefined;
    };
    const onAbort = () => {
      if (done) return;
      finish();
      reject(new Error(AUTH_CANCELLED));
    };
    const timer = window.setTimeout(() => {
      if (done) return;
      finish();
      reject(new Error('OAuth callback timeout (5 minutes)'));
    }, CALLBACK_TIMEOUT_MS);
    signal?.addEventListener('abort', onAbort);
    listen<CallbackPayload>('oauth-callback', ({ payload }) => {
      if (done) return;
      // A link of another sign-in (an old tab, a stale link) must not end this one: the real link
      // may still come.
      if (!stateMatches(payload, expectedState)) {
        console.warn('OAuth callback ignored: its state belongs to no waiting sign-in');
        return;
      }
      finish();
      try {
        resolve(checkCallback(payload, expectedState, appName));
      } catch (error) {
        reject(error);
      }
    }).then(
      (unlisten) => {
        if (done) unlisten();
        else off = unlisten;
      },
      (error) => {
        if (done) return;
        finish();
        reject(error);
      },
    );
  });
}

function asText(failure: unknown): string {
  if (failure instanceof Error) return `Error: ${failure.message}`;
  return String(failure);
}

export async function exchangeCodeForTokens(params: {
  code: string;
  codeVerifier: string;
  clientId: string;
  clientSecret?: string;
  redirectUri: string;
  tokenEndpoint: string;
}): Promise<Record<string, unknown>> {
  try {
    const answer = (await callHost('exchange_oauth2_token', {
      code: params.code,
      codeVerifier: params.codeVerifier,
      clientId: params.clientId,
      clientSecret: params.clientSecret ?? '',
      redirectUri: params.redirectUri,
      tokenEndpoint: params.tokenEndpoint,
    })) as Record<string, unknown> | null;
    if (answer && typeof answer === 'object' && answer.error) {
      const description = answer.error_description ? `: ${String(answer.error_description)}` : '';
      throw new Error(`${String(answer.error)}${description}`);
    }
    return answer ?? {};
  } catch (error) {
    throw new Error(`Token exchange failed: ${asText(error)}`);
  }
}

export async function refreshOAuthToken(
  service: string,
  refreshToken: string,
  config: { clientId: string; clientSecret: string; tokenEndpoint: string },
): Promise<Record<string, unknown>> {
  try {
    return (await callHost('refresh_oauth2_token', {
      service,
      refreshToken,
      clientId: config.clientId,
      clientSecret: config.clientSecret,
      tokenEndpoint: config.tokenEndpoint,
    })) as Record<string, unknown>;
  } catch (error) {
    console.error('OAuth2 token refresh error:', String(error));
    throw error;
  }
}

/** The e-mail address in an id token, or the empty text. */
export function emailFromIdToken(idToken: unknown): string {
  if (typeof idToken !== 'string') return '';
  try {
    const segment = idToken.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    const padded = segment + '='.repeat((4 - (segment.length % 4)) % 4);
    const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    // an empty email claim is no address: the sign-in name stands in
    return firstText(claims.email, claims.preferred_username);
  } catch (error) {
    console.warn('Failed to parse ID token:', String(error));
    return '';
  }
}

export async function signInWithProvider(
  service: string,
  given: OAuthProviderConfig | null = null,
  signal?: AbortSignal,
): Promise<SignInResult> {
  try {
    const config = given ?? (await oauthProviderConfig(service));
    if (!isConfigured(config)) throw new Error(notSetUpNote(service, (await loadProviderSettings()).settingsFile));
    const settings = config as OAuthProviderConfig;
    const verifier = createCodeVerifier();
    const challenge = await createCodeChallenge(verifier);
    const appName = settings.appName || 'tessaline';
    const state = createState(settings.appName);
    const url = authorizationUrl(settings, state, challenge);
    // the address carries the client id: only where it goes is written
    console.log('Opening OAuth URL:', settings.authorizationEndpoint);
    if (signal?.aborted) throw new Error(AUTH_CANCELLED);
    await callHost('open_url', { url });
    console.log('Waiting for OAuth callback...');
    const code = await waitForOAuthCallback(state, appName, signal);
    console.log('Authorization code received, exchanging for tokens...');
    if (signal?.aborted) throw new Error(AUTH_CANCELLED);
    const answer = await exchangeCodeForTokens({
      code,
      codeVerifier: verifier,
      clientId: settings.clientId,
      clientSecret: settings.clientSecret,
      redirectUri: settings.redirectUri,
      tokenEndpoint: settings.tokenEndpoint,
    });
    const email = answer.id_token ? emailFromIdToken(answer.id_token) : '';
    const accessToken = text(answer.access_token);
    const refreshToken = text(answer.refresh_token);
    const expiresIn = answer.expires_in;
    if (accessToken !== '') {
      const record: SignInRecord = {
        provider: service,
        email,
        access_token: accessToken,
        refresh_token: refreshToken,
        client_id: settings.clientId,
        client_secret: settings.clientSecret,
        token_endpoint: settings.tokenEndpoint,
      };
      if (typeof expiresIn === 'number' && expiresIn > 0) record.expiry = Date.now() + expiresIn * 1000;
      try {
        await storeSavedSignIn(service, record);
        const back = await loadSavedSignIn(service);
        console.log('Saved sign-in:', {
          hasAccessToken: Boolean(back?.access_token),
          hasRefreshToken: Boolean(back?.refresh_token),
          email: back?.email,
        });
      } catch (error) {
        console.warn('Failed to save auth for provider', String(error));
      }
    }
    return { provider: service, email, access_token: accessToken, refresh_token: refreshToken, expires_in: expiresIn };
  } catch (error) {
    console.error('OAuth2 initiation error:', error instanceof Error ? error.message : String(error));
    throw error;
  }
}

/** True when the saved OAuth sign-in can be used now, refreshing it when it expires within a minute. */
export async function validateSavedToken(service: string): Promise<boolean> {
  try {
    const record = await loadSavedSignIn(service);
    if (!record) return false;
    const expiry = typeof record.expiry === 'number' ? record.expiry : 0;
    if (text(record.access_token) !== '' && (expiry === 0 || Date.now() < expiry - REFRESH_MARGIN_MS)) return true;
    const refreshToken = firstText(record.refresh_token, record.refreshToken);
    const clientId = firstText(record.client_id, record.clientId);
    const clientSecret = firstText(record.client_secret, record.clientSecret);
    const tokenEndpoint = firstText(record.token_endpoint, record.tokenEndpoint);
    if (!refreshToken || !clientId || !clientSecret || !tokenEndpoint) {
      console.warn('Missing refresh prerequisites in saved auth for provider', service);
      return false;
    }
    const answer = (await refreshOAuthToken(service, refreshToken, { clientId, clientSecret, tokenEndpoint })) ?? {};
    const accessToken = firstText(answer.access_token, answer.AccessToken);
    if (!accessToken) {
      console.warn('Token refresh failed:', text(answer.error) || text(answer.message));
      return false;
    }
    const updated: SignInRecord = {
      ...record,
      access_token: accessToken,
      refresh_token: firstText(answer.refresh_token, answer.RefreshToken) || refreshToken,
    };
    if (typeof answer.expires_in === 'number' && answer.expires_in > 0) updated.expiry = Date.now() + answer.expires_in * 1000;
    try {
      await storeSavedSignIn(service, updated);
    } catch (error) {
      console.warn('Failed to update saved auth for provider', String(error));
    }
    return true;
  } catch (error) {
    console.error('validateSavedToken error:', String(error));
    return false;
  }
}
