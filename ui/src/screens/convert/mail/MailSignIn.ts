// The sign-in half of the mail-export pane: the chosen service, its credential
// form, the check through the engine, the browser sign-in and the restore of
// a saved sign-in. Only one check or sign-in runs at a time; an answer that
// arrives after it was cancelled or replaced changes nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { validateCredentials } from '../../../services/pstEngine';
import {
  clearLegacySignIn,
  clearSavedSignIn,
  loadGmailAppPassword,
  loadImapSignIn,
  loadSavedSignIn,
  saveGmailAppPassword,
  saveImapSignIn,
  storeSavedSignIn,
  type SignInRecord,
} from '../../../services/savedSignIns';
import { firstText } from '../../../services/values';
import {
  AUTH_CANCELLED,
  loadProviderSettings,
  oauthProviderConfig,
  signInWithProvider,
  validateSavedToken,
  type ProviderSettings,
  type SignInResult,
} from '../../../signin/oauth';
import { useLiveState } from '../../../state/useLiveState';
import {
  CLIENT_CREDENTIALS_MODE,
  DEFAULT_CREDENTIALS,
  credentialCheckValues,
  failureMessage,
  isAccepted,
  missingInput,
  profileName,
  replyError,
  type Credentials,
  type MailServiceId,
} from './SendRules';

export const SIGN_IN_DELAY_MS = 500;

type Marks = Record<MailServiceId, boolean>;
const NO_MARKS: Marks = { gmail: false, office365: false, thunderbird: false, imap: false };

const INVALID: Record<MailServiceId, string> = {
  gmail: 'Invalid Gmail credentials',
  office365: 'Invalid Office 365 credentials',
  thunderbird: 'Thunderbird profile not found',
  imap: 'Invalid IMAP credentials',
};

const FAILED: Record<MailServiceId, string> = {
  gmail: 'Gmail authentication failed: ',
  office365: 'Office 365 authentication failed: ',
  thunderbird: 'Thunderbird detection failed: ',
  imap: 'IMAP authentication failed: ',
};

const delay = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

export interface MailSignInHooks {
  /** The send pane's result and error boxes are cleared by a change of service and by sign-out. */
  clearSendOutcome: () => void;
  /** A change of service repeats the file pane's resume check. */
  onServiceChanged: () => void;
  /** A finished sign-in brings the send pane forward. */
  showSendPane: () => void;
  isSending: () => boolean;
}

export function useMailSignIn(hooks: MailSignInHooks) {
  const hooksRef = useRef(hooks);
  hooksRef.current = hooks;

  const [emailService, setService, serviceRef] = useLiveState<MailServiceId>('gmail');
  const [credentials, setCredentials, credentialsRef] = useLiveState<Credentials>({ ...DEFAULT_CREDENTIALS });
  const [authenticatedServices, setMarks, marksRef] = useLiveState<Marks>({ ...NO_MARKS });
  const [isAuthenticating, setIsAuthenticating] = useState(false);
  const [authError, setAuthError] = useState<string | null>(null);
  const [showSecrets, setShowSecrets] = useState(false);
  const [isServerPickerOpen, setServerPickerOpen] = useState(false);
  const [serverSearch, setServerSearch] = useState('');
  const [isSupportedServicesOpen, setSupportedServicesOpen] = useState(false);
  const [providerSettings, setProviderSettings] = useState<ProviderSettings>({});
  const authAbort = useRef<AbortController | null>(null);
  const restoreRound = useRef(0);
  // A detected profile is not saved, but it is put back when the user returns to the card.
  const detectedProfile = useRef<{ server: string; username: string } | null>(null);

  useEffect(() => {
    let gone = false;
    void loadProviderSettings().then((settings) => {
      if (!gone) setProviderSettings(settings);
    });
    return () => {
      gone = true;
      authAbort.current?.abort();
    };
  }, []);

  const updateCredentials = useCallback(
    (patch: Partial<Credentials>) => setCredentials({ ...credentialsRef.current, ...patch }),
    [setCredentials, credentialsRef],
  );

  const mark = useCallback(
    (service: MailServiceId, signedIn: boolean) => setMarks({ ...marksRef.current, [service]: signedIn }),
    [setMarks, marksRef],
  );

  const forgetTokens = () => updateCredentials({ useOAuth: false, oauthToken: '', refreshToken: '' });

  const restoreSignIn = useCallback(async (service: MailServiceId) => {
    const round = ++restoreRound.current;
    // a slow store must not fill the form of a service chosen since
    const stillWanted = () => round === restoreRound.current && serviceRef.current === service;
    try {
      if (service === 'thunderbird') {
        if (marksRef.current.thunderbird && detectedProfile.current) updateCredentials(detectedProfile.current);
        return;
      }
      if (service === 'imap') {
        const record = await loadImapSignIn();
        if (!stillWanted()) return;
        if (record) {
          setCredentials({
            ...DEFAULT_CREDENTIALS,
            username: record.username,
            password: record.password,
            server: record.server,
            port: record.port,
            useSSL: record.useSSL,
          });
          mark('imap', true);
          setAuthError(null);
        } else {
          mark('imap', false);
          forgetTokens();
        }
        return;
      }
      if (service === 'gmail') {
        const record = await loadGmailAppPassword();
        if (!stillWanted()) return;
        if (record) {
          setCredentials({ ...DEFAULT_CREDENTIALS, username: record.username, password: record.password });
          mark('gmail', true);
          setAuthError(null);
          return;
        }
      }
      const saved = await loadSavedSignIn(service);
      const usable = saved ? await validateSavedToken(service) : false;
      if (!stillWanted()) return;
      if (!usable) {
        mark(service, false);
        forgetTokens();
        return;
      }
      // read again: the check may have refreshed the token
      const record = (await loadSavedSignIn(service)) ?? (saved as SignInRecord);
      if (!stillWanted()) return;
      const accessToken = firstText(record.access_token, record.accessToken);
      const form = credentialsRef.current;
      updateCredentials({
        username: firstText(record.email, record.user) || form.username,
        useOAuth: true,
        oauthToken: accessToken,
        refreshToken: firstText(record.refresh_token, record.refreshToken),
        // the client-credentials mode needs its application again to send
        ...(accessToken === CLIENT_CREDENTIALS_MODE
          ? {
              tenantId: firstText(record.tenant_id, record.tenantId),
              clientId: firstText(record.client_id, record.clientId),
              clientSecret: firstText(record.client_secret, record.clientSecret),
            }
          : {}),
      });
      mark(service, true);
      setAuthError(null);
    } catch (error) {
      console.error('Failed to rehydrate auth for provider', service, failureMessage(error));
    }
  }, []);

  // the file pane runs its own resume check when the screen opens
  const opened = useRef(false);
  useEffect(() => {
    void restoreSignIn(emailService);
    if (opened.current) hooksRef.current.onServiceChanged();
    opened.current = true;
  }, [emailService, restoreSignIn]);

  const selectService = useCallback(
    (service: MailServiceId) => {
      // choosing the chosen card again would empty a signed-in form
      if (hooksRef.current.isSending() || service === serviceRef.current) return;
      authAbort.current?.abort();
      authAbort.current = null;
      setIsAuthenticating(false);
      setService(service);
      hooksRef.current.clearSendOutcome();
      setAuthError(null);
      setCredentials({ ...DEFAULT_CREDENTIALS });
    },
    [serviceRef, setService, setCredentials],
  );

  /** Replaces any running check or sign-in by a new one. */
  const beginAttempt = () => {
    setIsAuthenticating(true);
    setAuthError(null);
    authAbort.current?.abort();
    const attempt = new AbortController();
    authAbort.current = attempt;
    return attempt;
  };

  const applySignInResult = useCallback(
    async (result: SignInResult & Record<string, unknown>, attempt: AbortController) => {
      const email = firstText(result.email, result.Email, credentialsRef.current.username);
      const accessToken = firstText(result.access_token, result.AccessToken);
      const refreshToken = firstText(result.refresh_token, result.RefreshToken);
      const provider = (firstText(result.provider, serviceRef.current) || 'office365') as MailServiceId;
      if (accessToken) {
        try {
          const [config, before] = await Promise.all([oauthProviderConfig(provider), loadSavedSignIn(provider)]);
          const record: SignInRecord = {
            provider,
            email,
            access_token: accessToken,
            refresh_token: refreshToken,
            timestamp: Date.now(),
            client_id: config?.clientId ?? '',
            client_secret: config?.clientSecret ?? '',
            token_endpoint: config?.tokenEndpoint ?? '',
          };
          if (typeof before?.expiry === 'number') record.expiry = before.expiry;
          await storeSavedSignIn(provider, record);
        } catch (error) {
          console.warn('Failed to save auth for provider', provider, failureMessage(error));
        }
      }
      await delay(SIGN_IN_DELAY_MS);
      if (attempt.signal.aborted || authAbort.current !== attempt) return;
      updateCredentials({ username: email, oauthToken: accessToken, refreshToken, useOAuth: true });
      mark(provider, true);
      setIsAuthenticating(false);
      setAuthError(null);
      setService(provider);
      hooksRef.current.showSendPane();
    },
    [credentialsRef, serviceRef, updateCredentials, mark, setService],
  );

  const startBrowserSignIn = useCallback(
    async (service: 'gmail' | 'office365') => {
      const attempt = beginAttempt();
      setService(service);
      try {
        const result = await signInWithProvider(service, null, attempt.signal);
        if (attempt.signal.aborted || authAbort.current !== attempt) return;
        await delay(SIGN_IN_DELAY_MS);
        if (attempt.signal.aborted || authAbort.current !== attempt) return;
        await applySignInResult(result as SignInResult & Record<string, unknown>, attempt);
      } catch (error) {
        if (authAbort.current !== attempt) return;
        setAuthError(`OAuth sign-in failed: ${failureMessage(error)}`);
        setIsAuthenticating(false);
      }
    },
    [applySignInResult, setService],
  );

  const authenticateService = useCallback(async () => {
    const service = serviceRef.current;
    const form = credentialsRef.current;
    const attempt = beginAttempt();
    const current = () => authAbort.current === attempt;
    const fail = (message: string) => {
      if (!current()) return;
      setAuthError(message);
      setIsAuthenticating(false);
    };
    const missing = missingInput(service, form);
    if (missing) {
      fail(missing);
      return;
    }
    if (service === 'gmail' && form.useOAuth) {
      // typed tokens only pass the check; the browser sign-in brings its own
      await startBrowserSignIn('gmail');
      return;
    }
    try {
      const reply = await validateCredentials({ ...credentialCheckValues(service, form), signal: attempt.signal });
      if (!current() || attempt.signal.aborted) return;
      if (!isAccepted(reply)) {
        fail(replyError(reply, INVALID[service]));
        return;
      }
      if (service === 'office365') {
        try {
          await storeSavedSignIn('office365', {
            access_token: CLIENT_CREDENTIALS_MODE,
            email: form.username,
            provider: 'office365',
            timestamp: Date.now(),
            client_id: form.clientId,
            client_secret: form.clientSecret,
            tenant_id: form.tenantId,
          });
        } catch (error) {
          console.warn('Failed to save auth for provider', service, failureMessage(error));
        }
        mark('office365', true);
        updateCredentials({ useOAuth: true, oauthToken: CLIENT_CREDENTIALS_MODE });
        setAuthError(null);
        setService('office365');
        hooksRef.current.showSendPane();
      } else if (service === 'imap') {
        await saveImapSignIn(form);
        mark('imap', true);
      } else if (service === 'gmail') {
        await saveGmailAppPassword({ username: form.username, password: form.password });
        mark('gmail', true);
      } else {
        const path = firstText(reply.ProfilePath, reply.profilePath);
        const detected = { server: path || credentialsRef.current.server, username: `Profile: ${profileName(path)}` };
        detectedProfile.current = detected;
        updateCredentials(detected);
        mark('thunderbird', true);
      }
      if (current()) setIsAuthenticating(false);
    } catch (error) {
      const message = failureMessage(error);
      const fallback = service === 'imap' || service === 'gmail' ? 'Invalid credentials' : '';
      fail(`${FAILED[service]}${message || fallback}`);
    }
  }, [serviceRef, credentialsRef, startBrowserSignIn, mark, updateCredentials, setService]);

  const cancelAuthentication = useCallback(() => {
    authAbort.current?.abort();
    setIsAuthenticating(false);
    setAuthError(AUTH_CANCELLED);
  }, []);

  const signOut = useCallback(async () => {
    if (hooksRef.current.isSending()) return;
    const service = serviceRef.current;
    try {
      await clearSavedSignIn(service);
      await clearLegacySignIn(service);
    } catch (error) {
      console.warn('Failed to clear saved auth for provider', service, failureMessage(error));
    }
    if (service === 'thunderbird') detectedProfile.current = null;
    mark(service, false);
    setIsAuthenticating(false);
    setCredentials({ ...DEFAULT_CREDENTIALS });
    setAuthError(null);
    hooksRef.current.clearSendOutcome();
  }, [serviceRef, mark, setCredentials]);

  return {
    emailService,
    credentials,
    credentialsRef,
    updateCredentials,
    authenticatedServices,
    isSignedIn: authenticatedServices[emailService],
    isAuthenticating,
    authError,
    showSecrets,
    setShowSecrets,
    isServerPickerOpen,
    setServerPickerOpen,
    serverSearch,
    setServerSearch,
    isSupportedServicesOpen,
    setSupportedServicesOpen,
    providerSettings,
    selectService,
    startBrowserSignIn,
    authenticateService,
    cancelAuthentication,
    signOut,
  };
}

export type MailSignIn = ReturnType<typeof useMailSignIn>;
