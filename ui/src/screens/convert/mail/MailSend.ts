// The sending half of the mail-export pane: the ready files go to the chosen
// service one after another, with live progress, pause, resume and stop.
// Every decision reads the live state, so a Stop pressed while the host was
// busy is seen; a run replaced by a newer one writes nothing more.
import { useCallback, useRef, useState } from 'react';
import { listen, type UnlistenFn } from '../../../bridge/core';
import {
  LAST_SEND_KEYS,
  SendFailure,
  cancelSend,
  pauseSend,
  resumeSend,
  sendFileToService,
  type SendOptions,
  type SendParams,
} from '../../../services/pstEngine';
import { loadGmailAppPassword, loadImapSignIn, loadSavedSignIn, storeSavedSignIn } from '../../../services/savedSignIns';
import { firstText, isBlank, text } from '../../../services/values';
import { oauthProviderConfig, refreshOAuthToken } from '../../../signin/oauth';
import { useApp } from '../../../state/AppProvider';
import { useLanguage } from '../../../state/LanguageProvider';
import { beginRunningWork } from '../../../state/runningWork';
import { readSetting } from '../../../state/storage';
import { useLiveState } from '../../../state/useLiveState';
import type { MailSignIn } from './MailSignIn';
import { DATE_ORDER_TEXT, datesReversed } from '../files/ConvertRules';
import { describeLastSend, readLastSend, serviceName, writeLastSend, type LastSend } from './LastSend';
import {
  CLIENT_CREDENTIALS_MODE,
  DEFAULT_CREDENTIALS,
  NO_SEND_LOG,
  SEND_CANCELLED,
  destinationName,
  failedEntry,
  failureMessage,
  isAccepted,
  mentionsCancel,
  sendErrorText,
  sendSummary,
  sentEntry,
  stoppedPartOf,
  stoppedSummary,
  type Credentials,
  type DestinationFolder,
  type MailServiceId,
  type SendProgress,
  type SendSummary,
  type SentFileEntry,
  type StoppedPart,
} from './SendRules';

const IDLE: SendProgress = { current: 0, total: 0, message: '' };

interface StartedPayload {
  sendId?: string;
  logFilePath?: string;
}

interface ProgressPayload {
  sendId?: string;
  current?: number;
  total?: number;
  message?: string;
}

interface Run {
  stopped: boolean;
  /** The last count the engine reported for the run's own send: after Stop the engine goes on
   * until it is ended, and what it reported last is what the server holds. */
  reported: SendProgress | null;
  sendId: string | null;
  /** The files this run has finished, in order. */
  finished: SentFileEntry[];
  /** The file being sent now. */
  current: { name: string; path: string } | null;
  /** Ends the run's mark for the close dialog once its send call has answered. */
  release: () => void;
  /** What the send of the file in flight is, kept with its log at its send-started. */
  context: Omit<LastSend, 'logPath' | 'reached'> | null;
}

/** What every file of one send is sent with. */
interface SendContext {
  service: MailServiceId;
  form: Credentials;
  tokens: Tokens;
  destination: string;
  gmail: { clientId: string; clientSecret: string } | null;
  removeDuplicates: boolean;
  sendWithoutAttachments: boolean;
  startDate: string | null;
  endDate: string | null;
  /** A fresh send that looks on the server for every message, after a lost log. */
  checkedServer: boolean;
}

/** What the server held of the file in flight: the engine's last count for its send, else the pane's. */
function partialOf(run: Run | null, shown: SendProgress): StoppedPart {
  const p = run?.reported ?? shown;
  return { sent: p.current || 0, total: p.total || 0, processed: p.current || 0, alreadyThere: 0 };
}

/** The sign-in to go on with a stopped send: the form when it is that account's, else the saved
 * sign-in of that account; null when neither is. */
async function resumeForm(last: LastSend, pane: MailSignIn): Promise<Credentials | null> {
  const form = pane.credentialsRef.current;
  const same = pane.emailService === last.service && pane.isSignedIn && form.username === last.username;
  if (same && (last.service !== 'imap' || form.server === last.server)) return { ...form };
  switch (last.service) {
    case 'imap': {
      const saved = await loadImapSignIn();
      if (!saved || saved.username !== last.username || saved.server !== last.server) return null;
      return { ...DEFAULT_CREDENTIALS, ...saved };
    }
    case 'thunderbird':
      return { ...DEFAULT_CREDENTIALS, username: last.username, server: last.server };
    case 'gmail': {
      const app = await loadGmailAppPassword();
      if (app && app.username === last.username) return { ...DEFAULT_CREDENTIALS, username: app.username, password: app.password };
      break;
    }
    case 'office365':
      break;
  }
  const record = await loadSavedSignIn(last.service);
  if (!record || firstText(record.email, record.user) !== last.username) return null;
  const token = firstText(record.access_token, record.accessToken);
  if (token === CLIENT_CREDENTIALS_MODE) {
    return {
      ...DEFAULT_CREDENTIALS,
      username: last.username,
      useOAuth: true,
      oauthToken: token,
      tenantId: text(record.tenant_id),
      clientId: text(record.client_id),
      clientSecret: text(record.client_secret),
    };
  }
  // the tokens come from the saved record when the send starts
  return { ...DEFAULT_CREDENTIALS, username: last.username, useOAuth: true };
}

const fileNameOf = (path: string) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);

interface Tokens {
  oauthToken: string;
  refreshToken: string;
}

/** The form's tokens, else the saved record's; an empty user name takes the record's address. */
async function tokensFor(service: MailServiceId, form: Credentials): Promise<Tokens & { username: string }> {
  const chosen = { oauthToken: form.oauthToken, refreshToken: form.refreshToken, username: form.username };
  if (!form.useOAuth || !isBlank(form.oauthToken)) return chosen;
  try {
    const record = await loadSavedSignIn(service);
    if (!record) {
      console.log('No saved sign-in for', service);
      return chosen;
    }
    chosen.oauthToken = firstText(record.access_token, record.AccessToken, record.accessToken);
    chosen.refreshToken = firstText(record.refresh_token, record.RefreshToken, record.refreshToken);
    if (isBlank(chosen.username)) chosen.username = firstText(record.email, record.user);
  } catch (error) {
    console.warn('Failed to read saved auth for provider', service, failureMessage(error));
  }
  return chosen;
}

/** A fresh access token before a long send; any failure keeps the tokens given. */
async function refreshBeforeSend(service: MailServiceId, form: Credentials, tokens: Tokens): Promise<Tokens> {
  if (!form.useOAuth || isBlank(tokens.refreshToken) || (service !== 'gmail' && service !== 'office365')) return tokens;
  try {
    const config = await oauthProviderConfig(service);
    const client =
      service === 'gmail'
        ? { clientId: config?.clientId ?? '', clientSecret: config?.clientSecret ?? '', tokenEndpoint: config?.tokenEndpoint ?? '' }
        : {
            clientId: form.clientId || (config?.clientId ?? ''),
            clientSecret: form.clientSecret || (config?.clientSecret ?? ''),
            tokenEndpoint: config?.tokenEndpoint ?? '',
          };
    const reply = (await refreshOAuthToken(service, tokens.refreshToken, client)) ?? {};
    const accessToken = firstText(reply.AccessToken, reply.access_token);
    if (reply.Success === false || !accessToken) {
      console.warn('⚠ Token refresh failed, using existing token:', text(reply.error) || text(reply.Error));
      return tokens;
    }
    const refreshed = { oauthToken: accessToken, refreshToken: firstText(reply.RefreshToken, reply.refresh_token) || tokens.refreshToken };
    // a provider may rotate refresh tokens: the saved one must follow
    try {
      const record = await loadSavedSignIn(service);
      if (record && firstText(record.access_token, record.accessToken) !== '') {
        const expiresIn = reply.expires_in;
        await storeSavedSignIn(service, {
          ...record,
          access_token: refreshed.oauthToken,
          refresh_token: refreshed.refreshToken,
          ...(typeof expiresIn === 'number' && expiresIn > 0 ? { expiry: Date.now() + expiresIn * 1000 } : {}),
        });
      }
    } catch (error) {
      console.warn('Failed to update saved auth for provider', service, failureMessage(error));
    }
    return refreshed;
  } catch (error) {
    console.warn('⚠ Token refresh failed, using existing token:', failureMessage(error));
    return tokens;
  }
}

/** What `pst_send` gets for one file. */
export function sendValues(
  pstFilePath: string,
  service: MailServiceId,
  form: Credentials,
  tokens: Tokens,
  destinationFolder: string,
  gmailClient: { clientId: string; clientSecret: string } | null,
): SendParams {
  const gmailToken = service === 'gmail' && form.useOAuth;
  return {
    pstFilePath,
    emailService: service,
    username: form.username,
    password: form.password,
    server: form.server,
    destinationFolder,
    tenantId: form.tenantId,
    clientId: gmailToken ? form.clientId || (gmailClient?.clientId ?? '') : form.clientId,
    clientSecret: gmailToken ? form.clientSecret || (gmailClient?.clientSecret ?? '') : form.clientSecret,
    port: form.port,
    useSsl: form.useSSL,
    useOauth: form.useOAuth,
    oauthToken: tokens.oauthToken,
    refreshToken: tokens.refreshToken,
  };
}

export function useMailSend(signIn: () => MailSignIn) {
  const { pstFiles, exportSettings } = useApp();
  // the send pane's own dates: the file export's filter never narrows a send
  const rangeRef = useRef(exportSettings.filters.sendDateRange);
  rangeRef.current = exportSettings.filters.sendDateRange;
  const { t } = useLanguage();
  const filesRef = useRef(pstFiles);
  filesRef.current = pstFiles;
  const tRef = useRef(t);
  tRef.current = t;

  const [destinationFolder, setDestinationValue] = useState<DestinationFolder>('Inbox');
  const [customFolder, setCustomFolderValue] = useState('');
  const [sendOptions, setSendOptions] = useState({ removeDuplicateMessages: false, sendWithoutAttachments: false });
  const [isSending, setSending, sendingRef] = useLiveState(false);
  const [isSendPaused, setSendPaused] = useState(false);
  // After Stop the engine finishes the message in flight before it answers, which can take a
  // while: until then the pane shows the run stopping, with the engine's counts, and offers no
  // new send (one beside the stopping engine could send its messages twice).
  const [stopping, setStopping, stoppingRef] = useLiveState<{ current: number; total: number } | null>(null);
  // nothing shows the send's id or log: they are read only when the user acts
  const sendIdRef = useRef<string | null>(null);
  const logPathRef = useRef<string | null>(null);
  const [sendProgress, setSendProgress, progressRef] = useLiveState<SendProgress>(IDLE);
  const [sendResult, setSendResult] = useState<SendSummary | Record<string, unknown> | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  // the error shown is the form's own check: the form stays ready to send
  const [checkFailed, setCheckFailed, checkFailedRef] = useLiveState(false);
  const runRef = useRef<Run | null>(null);
  // the stopped (or last) send as storage keeps it, said beside "Resume Last Send"
  const [lastSend, setLastSend] = useState<LastSend | null>(() => readLastSend());
  // a resume that could not be made: the offer of a send that checks the server instead
  const [resumeRefused, setResumeRefused] = useState<LastSend | null>(null);
  const keepLastSend = (last: LastSend) => {
    writeLastSend(last);
    setLastSend(last);
  };
  const clearCheckError = () => {
    if (!checkFailedRef.current) return;
    setCheckFailed(false);
    setSendError(null);
  };
  const setDestinationFolder = (folder: DestinationFolder) => {
    setDestinationValue(folder);
    clearCheckError();
  };
  const setCustomFolder = (name: string) => {
    setCustomFolderValue(name);
    clearCheckError();
  };
  const settingsRef = useRef({ destinationFolder, customFolder, sendOptions });
  settingsRef.current = { destinationFolder, customFolder, sendOptions };

  /** Listens for the run's start (its id and log) and its counts; when asked, every progress event shows. */
  const listenTo = async (run: Run, withProgress: boolean): Promise<UnlistenFn[]> => {
    const live = () => runRef.current === run;
    const offs: UnlistenFn[] = [];
    offs.push(
      await listen<StartedPayload>('send-started', ({ payload }) => {
        if (!live() || !payload?.sendId) return;
        sendIdRef.current = payload.sendId;
        run.sendId = payload.sendId;
        run.reported = null;
        if (payload.logFilePath) {
          logPathRef.current = payload.logFilePath;
          if (run.context) keepLastSend({ ...run.context, logPath: payload.logFilePath, reached: null });
        }
        // Stop came before the host named the send: end it now
        if (run.stopped) {
          void cancelSend(payload.sendId).catch((error) => console.error('Cancel send failed (UI already updated):', error));
        }
      }),
    );
    offs.push(
      await listen<ProgressPayload>('send-progress', ({ payload }) => {
        if (!live()) return;
        if (run.sendId !== null && payload?.sendId === run.sendId && typeof payload.current === 'number') {
          run.reported = { current: payload.current, total: typeof payload.total === 'number' ? payload.total : 0, message: '' };
          if (run.stopped && stoppingRef.current) setStopping({ current: run.reported.current, total: run.reported.total });
          const last = readLastSend();
          if (last && last.logPath === logPathRef.current && run.context?.pstPath === last.pstPath) {
            keepLastSend({ ...last, reached: { current: run.reported.current, total: run.reported.total } });
          }
        }
        if (!withProgress || run.stopped) return;
        setSendProgress({
          current: typeof payload?.current === 'number' ? payload.current : 0,
          total: typeof payload?.total === 'number' ? payload.total : 0,
          message: typeof payload?.message === 'string' && payload.message ? payload.message : 'Processing...',
        });
      }),
    );
    return offs;
  };

  /** A new run replaces any older one: from here on only its answers change the pane. */
  const beginRun = (message: string): Run => {
    const run: Run = {
      stopped: false,
      reported: null,
      sendId: null,
      finished: [],
      current: null,
      release: beginRunningWork('send'),
      context: null,
    };
    runRef.current = run;
    setResumeRefused(null);
    setSending(true);
    setStopping(null);
    setSendResult(null);
    setSendError(null);
    setCheckFailed(false);
    setSendProgress({ current: 0, total: 0, message });
    return run;
  };

  /** The chosen service, a copy of its form and the tokens to send with. */
  const formToSend = async () => {
    const pane = signIn();
    const service = pane.emailService;
    const form = { ...pane.credentialsRef.current };
    return { pane, service, form, found: await tokensFor(service, form) };
  };

  const options = (ctx: SendContext, resumeLogPath: string | null): SendOptions => ({
    removeDuplicateMessages: ctx.removeDuplicates,
    sendWithoutAttachments: ctx.sendWithoutAttachments,
    resumeFromLog: resumeLogPath !== null,
    resumeLogPath,
    startDate: ctx.startDate,
    endDate: ctx.endDate,
  });

  /** What a file's send is, kept with its log: the rest of the run goes with it. */
  const contextOf = (run: Run, ctx: SendContext, file: { name: string; path: string }, unsent: Array<{ name: string; path: string }>) => ({
    pstPath: file.path,
    fileName: file.name,
    service: ctx.service,
    username: ctx.form.username,
    server: ctx.form.server,
    port: ctx.form.port,
    destination: ctx.destination,
    removeDuplicates: ctx.removeDuplicates,
    sendWithoutAttachments: ctx.sendWithoutAttachments,
    startDate: ctx.startDate,
    endDate: ctx.endDate,
    unsent: unsent.map(({ name, path }) => ({ name, path })),
    finished: [...run.finished],
    checkedServer: ctx.checkedServer,
  });

  /**
   * The result of a send that was stopped (by Stop, or an engine that answered
   * that it was cancelled): the finished files and the stopped one with what
   * the server held of it, the engine's last count when its answer has none.
   */
  const keepStopped = (run: Run, reply: Record<string, unknown> | null, file: { name: string; path: string }, ctx: SendContext) => {
    let stoppedFile: string | null = file.name;
    if (reply && isAccepted(reply) && reply.Cancelled !== true) {
      // the file ended before Stop reached the engine
      run.finished.push(sentEntry(file.name, reply, ctx.checkedServer));
      stoppedFile = null;
    }
    const counted = typeof (reply?.SentCount ?? reply?.sentCount) === 'number';
    const partial = counted ? stoppedPartOf(reply) : run.reported ? partialOf(run, run.reported) : null;
    setSendResult(stoppedSummary(run.finished, stoppedFile, partial));
    if (partial) {
      const last = readLastSend();
      if (last && last.pstPath === file.path) keepLastSend({ ...last, reached: { current: partial.processed, total: partial.total } });
    }
  };

  /** Sends the files one after another; the first failure or a Stop ends the run. `resumeLog`:
   * the first file goes on from that send log. */
  const sendEach = async (
    run: Run,
    files: Array<{ name: string; path: string }>,
    ctx: SendContext,
    resumeLog: string | null = null,
  ): Promise<void> => {
    const live = () => runRef.current === run;
    for (const [index, file] of files.entries()) {
      if (run.stopped || !live()) break;
      run.current = { name: file.name, path: file.path };
      run.context = contextOf(run, ctx, file, files.slice(index + 1));
      // the counts of the file before are not this file's
      run.reported = null;
      const label = `File ${index + 1}/${files.length}`;
      setSendProgress({ current: 0, total: 0, message: `${label}: Preparing to send ${file.name}...` });
      let reply: Record<string, unknown> | null = null;
      let failure: string | null = null;
      try {
        reply = await sendFileToService(
          sendValues(file.path, ctx.service, ctx.form, ctx.tokens, ctx.destination, ctx.gmail),
          options(ctx, index === 0 ? resumeLog : null),
          (percent, detail) => {
            if (!live() || run.stopped) return;
            setSendProgress({
              current: detail.current || percent,
              total: detail.total || 100,
              message: detail.message || `${label}: Sending ${file.name}...`,
            });
          },
        );
      } catch (error) {
        // a command the host refused carries only its plain text
        failure = error instanceof Error ? error.message || 'Failed to send messages' : 'Failed to send messages';
        if (error instanceof SendFailure) reply = error.reply;
      }
      if (!live()) return;
      if (run.stopped || reply?.Cancelled === true || (failure !== null && mentionsCancel(failure))) {
        keepStopped(run, failure === null ? reply : reply && typeof reply.SentCount === 'number' ? reply : null, run.current, ctx);
        return;
      }
      if (failure !== null && typeof reply?.ResumeRefused === 'string') {
        // no point to go on from: nothing was sent, and the user is offered a send that checks
        const last = readLastSend();
        setSendError(failure);
        if (last) setResumeRefused(last);
        return;
      }
      if (failure !== null) {
        run.finished.push(failedEntry(file.name, failure, reply));
        break;
      }
      run.finished.push(sentEntry(file.name, reply, ctx.checkedServer));
    }
    if (!live()) return;
    run.current = null;
    run.context = null;
    if (run.finished.length > 0) setSendResult(sendSummary(run.finished, ctx.destination));
    setSendProgress({ current: 100, total: 100, message: 'Completed sending' });
  };

  const sendMessages = useCallback(async () => {
    if (sendingRef.current || stoppingRef.current) return;
    const { destinationFolder: preset, customFolder: custom } = settingsRef.current;
    const destination = destinationName(preset, custom);
    if (preset === 'Custom' && destination === '') {
      setSendError(tRef.current('conversion_screen.error_custom_folder_required'));
      setCheckFailed(true);
      return;
    }
    if (datesReversed(rangeRef.current)) {
      setSendError(DATE_ORDER_TEXT);
      setCheckFailed(true);
      return;
    }
    const run = beginRun('Preparing to send messages...');
    const live = () => runRef.current === run;
    let offs: UnlistenFn[] = [];
    try {
      offs = await listenTo(run, true);
      const { pane, service, form, found } = await formToSend();
      if (found.username !== form.username) {
        form.username = found.username;
        pane.updateCredentials({ username: found.username });
      }
      if ((form.useOAuth || service === 'office365') && isBlank(found.oauthToken)) {
        if (live()) setSendError(`OAuth token is missing for ${service}. Please sign in again to authenticate.`);
        return;
      }
      const tokens = await refreshBeforeSend(service, form, found);
      if (tokens !== found && live()) pane.updateCredentials({ oauthToken: tokens.oauthToken, refreshToken: tokens.refreshToken });
      if (run.stopped || !live()) return;
      const gmail = service === 'gmail' ? await oauthProviderConfig('gmail') : null;

      const files = filesRef.current.filter((f) => f.status === 'ready');
      const chosen = settingsRef.current.sendOptions;
      await sendEach(run, files, {
        service,
        form,
        tokens,
        destination,
        gmail,
        removeDuplicates: chosen.removeDuplicateMessages,
        sendWithoutAttachments: chosen.sendWithoutAttachments,
        startDate: rangeRef.current.start || null,
        endDate: rangeRef.current.end || null,
        checkedServer: false,
      });
    } catch (error) {
      if (!live()) return;
      const message = failureMessage(error);
      if (!sendingRef.current || mentionsCancel(message)) {
        setSendResult(stoppedSummary(run.finished, run.current?.name ?? null, partialOf(run, progressRef.current)));
      } else setSendError(sendErrorText(message));
    } finally {
      offs.forEach((off) => off());
      run.release();
      if (live()) {
        setSending(false);
        setSendPaused(false);
        setStopping(null);
        sendIdRef.current = null;
      }
    }
  }, [signIn, sendingRef, stoppingRef, setSending, setStopping, setSendProgress, progressRef]);

  const pauseSending = useCallback(async () => {
    const id = sendIdRef.current;
    if (!id) return;
    try {
      await pauseSend(id);
      setSendPaused(true);
    } catch (error) {
      console.error('Pause send failed', error);
    }
  }, []);

  const resumeSending = useCallback(async () => {
    const id = sendIdRef.current;
    if (!id) return;
    try {
      await resumeSend(id);
      setSendPaused(false);
    } catch (error) {
      console.error('Resume send failed', error);
    }
  }, []);

  const stopSending = useCallback(async () => {
    const id = sendIdRef.current;
    const progress = progressRef.current;
    const stopped = runRef.current;
    if (stopped) {
      stopped.stopped = true;
      const counts = stopped.reported ?? (id ? progress : null);
      setStopping({ current: counts?.current || 0, total: counts?.total || 0 });
    }
    setSending(false);
    setSendPaused(false);
    sendIdRef.current = null;
    setSendError(null);
    if (!id) {
      setSendProgress({ current: 0, total: 0, message: 'Cancelled' });
      setSendResult(null);
      return;
    }
    setSendProgress({ current: 0, total: 0, message: SEND_CANCELLED });
    // shown at once; the engine's own answer, once it has stopped, replaces it
    const run = runRef.current;
    setSendResult(stoppedSummary(run?.finished ?? [], run?.current?.name ?? null, partialOf(run, progress)));
    try {
      await cancelSend(id);
    } catch (error) {
      console.error('Cancel send failed (UI already updated):', error);
    }
  }, [progressRef, setSending, setStopping, setSendProgress]);

  /**
   * Goes on with the last send as it was kept: its file from its log, into its account and folder
   * with its choices, whatever the screen shows now, then the files it never reached. With
   * `checkServer` (after a resume found no log to go on from) the same files are sent afresh,
   * each message looked for on the server first.
   */
  const continueLastSend = async (last: LastSend, checkServer: boolean) => {
    const run = beginRun(checkServer ? 'Checking what the server holds...' : 'Resuming previous send...');
    const live = () => runRef.current === run;
    // the files the stopped send finished were sent by it, not by this run: they were there already
    run.finished = last.finished.map((entry) => ({
      ...entry,
      alreadyThere: (entry.alreadyThere ?? 0) + (entry.sentCount ?? 0),
      sentCount: 0,
    }));
    let offs: UnlistenFn[] = [];
    try {
      offs = await listenTo(run, false);
      const pane = signIn();
      const form = await resumeForm(last, pane);
      if (!live()) return;
      if (!form) {
        setSendError(
          `The stopped send went to "${last.destination}" of ${last.username} (${serviceName(last.service)}). Sign in to that account to go on with it.`,
        );
        return;
      }
      const found = await tokensFor(last.service, form);
      form.username = found.username;
      const gmail = last.service === 'gmail' ? await oauthProviderConfig('gmail') : null;
      const ctx: SendContext = {
        service: last.service,
        form,
        tokens: found,
        destination: last.destination,
        gmail,
        removeDuplicates: checkServer || last.removeDuplicates,
        sendWithoutAttachments: last.sendWithoutAttachments,
        startDate: last.startDate,
        endDate: last.endDate,
        checkedServer: checkServer || last.checkedServer === true,
      };
      const files = [{ name: last.fileName, path: last.pstPath }, ...last.unsent];
      await sendEach(run, files, ctx, checkServer ? null : last.logPath);
    } catch (error) {
      if (!live()) return;
      if (run.stopped) setSendResult(stoppedSummary(run.finished, run.current?.name ?? null, partialOf(run, progressRef.current)));
      else setSendError(failureMessage(error));
    } finally {
      offs.forEach((off) => off());
      run.release();
      if (live()) {
        setSending(false);
        setSendPaused(false);
        setStopping(null);
        sendIdRef.current = null;
      }
    }
  };

  const resumeLastSend = useCallback(async () => {
    if (sendingRef.current || stoppingRef.current) return;
    const last = readLastSend();
    const logPath = last?.logPath ?? logPathRef.current ?? readSetting(LAST_SEND_KEYS.logPath);
    const pstPath = last?.pstPath ?? readSetting(LAST_SEND_KEYS.pstPath);
    if (!logPath || !pstPath) {
      window.alert(NO_SEND_LOG);
      return;
    }
    if (last) {
      await continueLastSend(last, false);
      return;
    }
    // a send kept by an older page: only its file and log are known, so it goes on with the
    // form and folder shown; the host refuses a log of another folder
    const pane = signIn();
    const { destinationFolder: preset, customFolder: custom } = settingsRef.current;
    const form = pane.credentialsRef.current;
    await continueLastSend(
      {
        logPath,
        pstPath,
        fileName: fileNameOf(pstPath),
        service: pane.emailService,
        username: form.username,
        server: form.server,
        port: form.port,
        destination: destinationName(preset, custom),
        removeDuplicates: settingsRef.current.sendOptions.removeDuplicateMessages,
        sendWithoutAttachments: settingsRef.current.sendOptions.sendWithoutAttachments,
        startDate: rangeRef.current.start || null,
        endDate: rangeRef.current.end || null,
        unsent: [],
        finished: [],
        reached: null,
      },
      false,
    );
  }, [signIn, sendingRef, stoppingRef, setSending, setStopping, setSendProgress]);

  /** After a resume that found no log: the stopped send's files again, skipping what the server holds. */
  const sendCheckingServer = useCallback(async () => {
    if (sendingRef.current || stoppingRef.current || !resumeRefused) return;
    await continueLastSend(resumeRefused, true);
  }, [resumeRefused, sendingRef, stoppingRef]);

  /** Back to idle, behind "Send More Files". */
  const resetSend = useCallback(() => {
    runRef.current = null;
    setResumeRefused(null);
    setSending(false);
    setStopping(null);
    setSendProgress(IDLE);
    setSendResult(null);
    setSendError(null);
    setCheckFailed(false);
  }, [setSending, setStopping, setSendProgress, setCheckFailed]);

  const clearSendOutcome = useCallback(() => {
    setResumeRefused(null);
    setSendResult(null);
    setSendError(null);
    setCheckFailed(false);
  }, [setCheckFailed]);

  return {
    destinationFolder,
    setDestinationFolder,
    customFolder,
    setCustomFolder,
    sendOptions,
    setSendOptions,
    isSending,
    sendingRef,
    isSendPaused,
    /** Stop was pressed and the engine has not answered yet: its last counts. */
    stopping,
    stoppingRef,
    sendProgress,
    sendResult,
    sendError,
    /** No outcome is shown, or only the form's own check: "Send Messages" is offered. */
    readyToSend: sendResult === null && (sendError === null || checkFailed),
    sendMessages,
    pauseSending,
    resumeSending,
    stopSending,
    resumeLastSend,
    /** What "Resume Last Send" will do, or null when no send is kept. */
    lastSendText: lastSend ? describeLastSend(lastSend) : null,
    /** A resume found no point to go on from: a send that checks the server is offered. */
    resumeRefused: resumeRefused !== null,
    sendCheckingServer,
    /** The send dates are reversed: no send can start. */
    datesReversed: datesReversed(exportSettings.filters.sendDateRange),
    resetSend,
    clearSendOutcome,
  };
}

export type MailSend = ReturnType<typeof useMailSend>;
