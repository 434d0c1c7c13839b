// The page's command client: one small function per engine command. Each
// names the command, sends camel-case keys, turns an engine failure answer
// into a thrown error and logs on the console. Argument objects that hold a
// secret (passwords, tokens, client secrets) are never logged.
import { callHost, type CommandArgs } from '../bridge/commands';
import { listen, type UnlistenFn } from '../bridge/core';
import { writeSetting } from '../state/storage';
import { clearSavedSignIn, loadSavedSignIn } from './savedSignIns';
import { firstText, isBlank } from './values';

export interface ProgressDetail {
  current: number;
  total: number;
  message: string;
}

export type ProgressCallback = (percent: number, detail: ProgressDetail) => void;

interface ProgressPayload {
  current?: number;
  total?: number;
  message?: string;
  [field: string]: unknown;
}

type Answer = Record<string, unknown>;

const COMPLETED: ProgressDetail = { current: 100, total: 100, message: 'Completed' };
export const AUTH_CANCELLED = 'Authentication cancelled by user.';

/** Whole percent of current / total, within 0..100; 0 when there is no total. */
export function progressPercent(current: unknown, total: unknown): number {
  const c = typeof current === 'number' && Number.isFinite(current) ? current : 0;
  const t = typeof total === 'number' && Number.isFinite(total) ? total : 0;
  if (t <= 0) return 0;
  return Math.max(0, Math.min(100, Math.floor((c / t) * 100)));
}

function detailOf(payload: ProgressPayload): ProgressDetail {
  return {
    current: payload?.current as number,
    total: payload?.total as number,
    message: payload?.message as string,
  };
}

function isObject(value: unknown): value is Answer {
  return value !== null && typeof value === 'object';
}

/** An answer whose `error` is set is a failure carrying that text. */
function checkError<T>(answer: T): T {
  if (isObject(answer) && answer.error) throw new Error(String(answer.error));
  return answer;
}

async function logged<T>(text: string, run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (error) {
    console.error(text, error);
    throw error;
  }
}

export function explorePstFile(pstFilePath: string): Promise<Answer> {
  return logged('Error exploring PST file:', async () => checkError((await callHost('pst_explore', { pstFilePath })) as Answer));
}

/** The conversion options the host passes on to the engine; nothing else is sent. */
export const CONVERT_OPTION_KEYS = [
  'includeAttachments',
  'removeDuplicateMessages',
  'migrateWithoutAttachments',
  'splitResultantPst',
  'maxPstSize',
  'splitByFolder',
  'saveAttachmentsSeparately',
  'createSinglePdfPerFolder',
  'dateFilterEnabled',
  'startDate',
  'endDate',
  'folderFilterEnabled',
  'folderName',
] as const;

export type ConvertOptions = Partial<Record<(typeof CONVERT_OPTION_KEYS)[number], unknown>> & {
  resume?: unknown;
  [other: string]: unknown;
};

export function convertFile(
  pstFilePath: string,
  format: string,
  outputDirectory: string,
  messageId = 'all',
  options: ConvertOptions = {},
  onProgress?: ProgressCallback,
): Promise<Answer> {
  return logged('Error converting PST messages:', async () => {
    const sent: Record<string, unknown> = {};
    for (const key of CONVERT_OPTION_KEYS) {
      if (options[key] !== undefined) sent[key] = options[key];
    }
    let unlisten: UnlistenFn | undefined;
    try {
      if (onProgress) {
        unlisten = await listen<ProgressPayload>('convert-progress', ({ payload }) =>
          onProgress(progressPercent(payload?.current, payload?.total), detailOf(payload)),
        );
      }
      if (options.resume !== undefined) sent.resume = options.resume;
      const answer = (await callHost('pst_convert', {
        pstFilePath,
        format,
        outputDirectory,
        messageId,
        options: sent,
      })) as Answer;
      if (unlisten) {
        unlisten();
        onProgress?.(100, { ...COMPLETED });
      }
      return checkError(answer);
    } finally {
      unlisten?.();
    }
  });
}

export function mergeFiles(inputFiles: string[], outputFilePath: string): Promise<Answer> {
  return logged('Error merging PST files:', async () =>
    checkError((await callHost('pst_merge', { inputFiles, outputFilePath })) as Answer),
  );
}

export interface SendParams {
  pstFilePath: string;
  emailService: string;
  username: string;
  password: string;
  server: string;
  destinationFolder: string;
  tenantId: string;
  clientId: string;
  clientSecret: string;
  port: string;
  useSsl: boolean;
  useOauth: boolean;
  oauthToken: string;
  refreshToken: string;
}

export interface SendOptions {
  removeDuplicateMessages?: unknown;
  sendWithoutAttachments?: unknown;
  organizeByDataType?: unknown;
  preserveFolderStructure?: unknown;
  resumeFromLog?: unknown;
  resumeLogPath?: string | null;
  startDate?: string | null;
  endDate?: string | null;
  [other: string]: unknown;
}

type AccountValues = Omit<SendParams, 'pstFilePath'>;

/** The account values that a send and a credential check both carry, and nothing else. */
function accountArgs(p: AccountValues): AccountValues {
  return {
    emailService: p.emailService,
    username: p.username,
    password: p.password,
    server: p.server,
    destinationFolder: p.destinationFolder,
    tenantId: p.tenantId,
    clientId: p.clientId,
    clientSecret: p.clientSecret,
    port: p.port,
    useSsl: p.useSsl,
    useOauth: p.useOauth,
    oauthToken: p.oauthToken,
    refreshToken: p.refreshToken,
  };
}

export const LAST_SEND_KEYS = {
  logPath: 'lastSendLogPath',
  sendId: 'lastSendId',
  pstPath: 'lastSendPstPath',
} as const;

/** A send that failed, with the engine's answer when there was one: its counts still say what
 * the run did before it failed. */
export class SendFailure extends Error {
  constructor(
    message: string,
    readonly reply: Answer | null,
  ) {
    super(message);
    this.name = 'SendFailure';
  }
}

/** The service refused the sign-in: the engine says so in a field of its own; its texts, which
 * name messages and their subjects, are never searched for it. */
export const signInRefused = (answer: unknown): boolean => isObject(answer) && answer.SignInRefused === true;

const SIGN_IN_AGAIN: Record<string, string> = {
  gmail: 'Please sign in again with Google.',
  office365: 'Please sign in again with Microsoft.',
};

export function sendFileToService(params: SendParams, options: SendOptions = {}, onProgress?: ProgressCallback): Promise<Answer> {
  return logged('Error sending PST messages:', async () => {
    const service = params.emailService;
    let { oauthToken, refreshToken, username } = params;

    if (params.useOauth && isBlank(oauthToken)) {
      console.log(`🔍 [pstEngine] Retrieving OAuth tokens for ${service}...`);
      try {
        const record = await loadSavedSignIn(service);
        if (record) {
          oauthToken = firstText(record.access_token, record.accessToken) || oauthToken;
          if (isBlank(refreshToken)) refreshToken = firstText(record.refresh_token, record.refreshToken) || refreshToken;
          if (isBlank(username)) username = firstText(record.email, record.user) || username;
          console.log('✓ [pstEngine] Tokens retrieved:', {
            hasAccessToken: !isBlank(oauthToken),
            accessTokenLength: typeof oauthToken === 'string' ? oauthToken.length : 0,
            hasRefreshToken: !isBlank(refreshToken),
            email: username,
          });
        } else {
          console.error(`✗ [pstEngine] No saved tokens found for ${service}`);
        }
      } catch (error) {
        console.warn('Failed to read saved auth for provider', error);
      }
    }

    if (params.useOauth) {
      if (isBlank(oauthToken)) {
        const message = `OAuth token is missing for ${service}. Cannot send messages without authentication.`;
        console.error('✗ [pstEngine]', message);
        throw new Error(message);
      }
      console.log(`✓ [pstEngine] OAuth token validated for ${service} (${oauthToken.length} chars)`);
    }

    let sendId: string | undefined;
    const unlisteners: UnlistenFn[] = [];
    try {
      unlisteners.push(
        await listen<Answer>('send-started', ({ payload }) => {
          sendId = typeof payload?.sendId === 'string' ? payload.sendId : undefined;
          if (payload?.logFilePath) {
            writeSetting(LAST_SEND_KEYS.logPath, String(payload.logFilePath));
            writeSetting(LAST_SEND_KEYS.sendId, sendId ?? '');
            if (payload.filePath) writeSetting(LAST_SEND_KEYS.pstPath, String(payload.filePath));
          }
        }),
      );
      if (onProgress) {
        unlisteners.push(
          await listen<ProgressPayload>('send-progress', ({ payload }) => {
            const id = payload?.sendId;
            if (sendId && id && id !== sendId) return;
            onProgress(progressPercent(payload?.current, payload?.total), detailOf(payload));
          }),
        );
      }

      console.log(`📤 [pstEngine] Invoking backend pst_send for ${service}...`);
      console.log('   - File: ', params.pstFilePath);
      console.log('   - Use OAuth: ', params.useOauth);
      console.log('   - Has OAuth Token: ', !isBlank(oauthToken));
      console.log('   - Username: ', username);

      // The two structure choices go under the page's own names, which the host reads not: its
      // own structure flag stays unsent, so it counts as false.
      const call: CommandArgs<'pst_send'> & { organizeByDataType: boolean; preserveFolderStructure: boolean } = {
        pstFilePath: params.pstFilePath,
        ...accountArgs({ ...params, username, oauthToken, refreshToken }),
        removeDuplicates: Boolean(options.removeDuplicateMessages),
        sendWithoutAttachments: Boolean(options.sendWithoutAttachments),
        organizeByDataType: Boolean(options.organizeByDataType),
        preserveFolderStructure: Boolean(options.preserveFolderStructure),
        options: {
          resumeFromLog: Boolean(options.resumeFromLog),
          resumeLogPath: options.resumeLogPath ?? null,
          // the send pane's date range; the engine sends only the messages of those days
          startDate: options.startDate ?? null,
          endDate: options.endDate ?? null,
        },
      };
      const answer = (await callHost('pst_send', call)) as Answer;
      console.log('✅ [pstEngine] Backend response received:', answer);

      const errors = isObject(answer) ? (answer.Errors ?? answer.errors) : undefined;
      if (Array.isArray(errors) && errors.length > 0) {
        console.warn(`⚠ [pstEngine] Backend returned ${errors.length} errors:`);
        errors.slice(0, 5).forEach((entry, i) => console.warn(`  Error ${i + 1}:`, entry));
        if (errors.length > 5) console.warn(`  ... and ${errors.length - 5} more errors`);
      }
      if (signInRefused(answer)) {
        // the saved sign-in is what the service refused: it goes, and only then
        console.error(`🔴 [pstEngine] ${service} refused the sign-in - clearing the saved sign-in`);
        try {
          await clearSavedSignIn(service);
        } catch (error) {
          console.error('Failed to clear tokens:', error);
        }
        unlisteners.splice(0).forEach((off) => off());
        const reason = firstText((answer as Answer).error, (answer as Answer).Error);
        throw new SendFailure(
          `The service refused the sign-in${reason ? `: ${reason}` : ''}. ${SIGN_IN_AGAIN[service] ?? 'Please sign in again.'}`,
          answer as Answer,
        );
      }

      const sent = isObject(answer) ? (answer.SentCount ?? answer.sentCount) : undefined;
      const total = isObject(answer) ? (answer.TotalCount ?? answer.totalCount) : undefined;
      if (sent !== undefined && total !== undefined) {
        console.log(`📊 [pstEngine] Send Summary: ${sent}/${total} messages sent`);
        if (sent === 0 && typeof total === 'number' && total > 0) {
          console.error('❌ [pstEngine] CRITICAL: All messages failed to send!');
        }
      }

      unlisteners.splice(0).forEach((off) => off());
      onProgress?.(100, { ...COMPLETED });

      if (isObject(answer) && answer.error) throw new SendFailure(String(answer.error), answer);
      if (isObject(answer) && answer.Error) throw new SendFailure(String(answer.Error), answer);
      return answer;
    } finally {
      unlisteners.forEach((off) => off());
    }
  });
}

async function control(command: 'pst_pause' | 'pst_resume' | 'pst_cancel', conversionId: string, failure: string): Promise<unknown> {
  return logged(failure, () => callHost(command, { conversionId }));
}

export async function cancelSend(sendId: string) {
  return { Success: true, Message: await control('pst_cancel', sendId, 'Error cancelling send:') };
}

export async function pauseSend(sendId: string) {
  return { Success: true, Message: await control('pst_pause', sendId, 'Error pausing send:') };
}

export async function resumeSend(sendId: string) {
  return { Success: true, Message: await control('pst_resume', sendId, 'Error resuming send:') };
}

export function cancelConversion(conversionId: string) {
  return control('pst_cancel', conversionId, 'Error cancelling PST conversion:');
}

export function pauseConversion(conversionId: string) {
  return control('pst_pause', conversionId, 'Error pausing PST conversion:');
}

export function resumeConversion(conversionId: string) {
  return control('pst_resume', conversionId, 'Error resuming PST conversion:');
}

export function extractFolderMessages(pstFilePath: string, folderId: string): Promise<Answer> {
  return logged('Error extracting folder messages:', async () => {
    console.log(`Extracting messages from folder ${folderId} in PST file ${pstFilePath}`);
    const answer = (await callHost('pst_extract_folder', { pstFilePath, folderId })) as Answer;
    console.log('Extract folder result:', answer);
    return checkError(answer);
  });
}

/** The body the host kept of an item it listed without one: {Body} or {} for an item without. */
export function itemBody(extractionId: string, index: number): Promise<Answer> {
  return logged('Error reading message body:', async () =>
    checkError((await callHost('pst_item_body', { extractionId, index })) as Answer),
  );
}

export function extractAttachment(pstFilePath: string, messageId: string, attachmentIndex: number): Promise<Answer> {
  return logged('Error extracting attachment:', async () => {
    console.log(`Extracting attachment ${attachmentIndex} from message ${messageId} in PST file ${pstFilePath}`);
    const answer = (await callHost('pst_extract_attachment', { pstFilePath, messageId, attachmentIndex })) as Answer;
    console.log('Extract attachment result:', answer);
    return checkError(answer);
  });
}

export interface CredentialParams extends SendParams {
  signal?: AbortSignal;
}

/**
 * Asks the host to check a sign-in. An abort rejects at once; the host's
 * check still runs to its end and its outcome is dropped.
 */
export function validateCredentials(params: Omit<CredentialParams, 'pstFilePath'>): Promise<Answer> {
  const { signal } = params;
  if (signal?.aborted) return Promise.reject(new Error(AUTH_CANCELLED));
  return new Promise<Answer>((resolve, reject) => {
    let settled = false;
    const onAbort = () => {
      if (settled) return;
      settled = true;
      reject(new Error(AUTH_CANCELLED));
    };
    signal?.addEventListener('abort', onAbort);
    callHost('validate_credentials', accountArgs(params)).then(
      (answer) => {
        signal?.removeEventListener('abort', onAbort);
        if (settled) return;
        settled = true;
        if (isObject(answer) && answer.error) reject(new Error(String(answer.error)));
        else resolve(answer as Answer);
      },
      (error) => {
        signal?.removeEventListener('abort', onAbort);
        if (settled) return;
        settled = true;
        console.error('Error validating credentials:', error);
        reject(error);
      },
    );
  });
}

export interface ResumeCheckpoint {
  available: boolean;
  checkpointPath: string | null;
}

export async function getResumeCheckpoint(pstFilePath: string): Promise<ResumeCheckpoint> {
  try {
    const answer = await callHost('pst_resume_available', { pstFilePath });
    if (typeof answer === 'string' && answer !== '') return { available: true, checkpointPath: answer };
  } catch (error) {
    console.error('Error checking resume availability:', error);
  }
  return { available: false, checkpointPath: null };
}

export async function readEngineLogs(): Promise<string[]> {
  try {
    const answer = await callHost('pst_read_logs');
    if (Array.isArray(answer)) return answer as string[];
  } catch (error) {
    console.error('Error reading logs:', error);
  }
  return [];
}

const SIZE_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB'];

/** "0 Bytes", "1023 Bytes", "1 KB", "1.5 KB", ...; "N/A" for a value that is no byte count. */
export function formatFileSize(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return 'N/A';
  if (bytes === 0) return '0 Bytes';
  const exponent = Math.min(Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))), SIZE_UNITS.length - 1);
  const value = Math.round((bytes / 1024 ** exponent) * 100) / 100;
  return `${value} ${SIZE_UNITS[exponent]}`;
}
