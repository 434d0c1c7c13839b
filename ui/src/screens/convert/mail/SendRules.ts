// The rules of the mail-export pane that need no screen: the services, the
// credential form, the input checks, the values each host command gets, the
// send summary and the texts shown for failures.
import { errorText } from '../../../bridge/core';
import type { SendParams } from '../../../services/pstEngine';
import { firstText, isBlank } from '../../../services/values';

export type MailServiceId = 'gmail' | 'office365' | 'thunderbird' | 'imap';

export const EMAIL_SERVICES: ReadonlyArray<{ id: MailServiceId; name: string; description: string; icon: string }> = [
  { id: 'gmail', name: 'Gmail', description: 'Send via Gmail IMAP', icon: '/icon/gmail.svg' },
  { id: 'office365', name: 'Office 365', description: 'Send via Office 365 Graph API', icon: '/icon/office365.svg' },
  { id: 'thunderbird', name: 'Thunderbird', description: 'Send to local Thunderbird profile', icon: '/icon/thunderbird.svg' },
  { id: 'imap', name: 'IMAP Server', description: 'Send via custom IMAP server', icon: '/icon/imap.svg' },
];

export interface Credentials {
  username: string;
  password: string;
  server: string;
  port: string;
  useSSL: boolean;
  tenantId: string;
  clientId: string;
  clientSecret: string;
  useOAuth: boolean;
  oauthToken: string;
  refreshToken: string;
}

export const DEFAULT_CREDENTIALS: Readonly<Credentials> = {
  username: '',
  password: '',
  server: '',
  port: '',
  useSSL: true,
  tenantId: '',
  clientId: '',
  clientSecret: '',
  useOAuth: false,
  oauthToken: '',
  refreshToken: '',
};

/** The marker token of Office 365's client-credentials (Enterprise App) mode. */
export const CLIENT_CREDENTIALS_MODE = 'client_credentials_mode';

export const DESTINATION_FOLDERS = ['Inbox', 'Sent', 'Drafts', 'Archive', 'Custom'] as const;
export type DestinationFolder = (typeof DESTINATION_FOLDERS)[number];

export const NO_SEND_LOG = 'No previous send log found to resume';
export const SEND_CANCELLED = 'Send operation cancelled';

export function destinationName(preset: DestinationFolder, customFolder: string): string {
  return preset === 'Custom' ? customFolder.trim() : preset;
}

/** The first missing input of a credential check, in the order the user is asked; null when complete. */
export function missingInput(service: MailServiceId, form: Credentials): string | null {
  const checks: Array<[boolean, string]> =
    service === 'office365'
      ? [
          [isBlank(form.tenantId), 'Please enter the Tenant ID'],
          [isBlank(form.clientId), 'Please enter the Client ID'],
          [isBlank(form.clientSecret), 'Please enter the Client Secret'],
          [isBlank(form.username), 'Please enter the User Email'],
        ]
      : service === 'imap'
        ? [
            [isBlank(form.username), 'Please enter your email address'],
            [isBlank(form.password) && isBlank(form.oauthToken), 'Please enter either a password or OAuth token'],
            [isBlank(form.server), 'Please enter the IMAP server address'],
            [isBlank(form.port), 'Please enter the server port'],
          ]
        : service === 'gmail'
          ? [
              [isBlank(form.username), 'Please enter your Gmail address'],
              [isBlank(form.password) && isBlank(form.oauthToken), 'Please enter either your App Password or OAuth token'],
            ]
          : [];
  return checks.find(([missing]) => missing)?.[1] ?? null;
}

export type CheckValues = Omit<SendParams, 'pstFilePath'>;

/** What `validate_credentials` gets for each service's check. */
export function credentialCheckValues(service: MailServiceId, form: Credentials): CheckValues {
  const none: CheckValues = {
    emailService: service,
    username: '',
    password: '',
    server: '',
    destinationFolder: '',
    tenantId: '',
    clientId: '',
    clientSecret: '',
    port: '',
    useSsl: false,
    useOauth: false,
    oauthToken: '',
    refreshToken: '',
  };
  switch (service) {
    case 'gmail':
      return { ...none, username: form.username, password: form.password, destinationFolder: 'INBOX', useSsl: true };
    case 'office365':
      return {
        ...none,
        username: form.username,
        tenantId: form.tenantId,
        clientId: form.clientId,
        clientSecret: form.clientSecret,
        useSsl: true,
      };
    case 'thunderbird':
      return none;
    case 'imap':
      return {
        ...none,
        username: form.username,
        password: form.password,
        server: form.server,
        destinationFolder: 'INBOX',
        port: form.port,
        useSsl: form.useSSL,
        useOauth: form.useOAuth,
        oauthToken: form.oauthToken,
        refreshToken: form.refreshToken,
      };
  }
}

/** The folder name of a profile path (after the last slash or backslash). */
export function profileName(path: string | undefined): string {
  if (!path) return 'Default Profile';
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}

/** A failure's text: an Error's message, a plain text as it is. */
export function failureMessage(failure: unknown): string {
  return failure === undefined || failure === null ? '' : errorText(failure);
}

/** A count under either spelling, else 0. */
export function countOf(reply: Record<string, unknown> | null | undefined, upper: string, lower: string): number {
  const value = reply?.[upper] ?? reply?.[lower];
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** What the account holds of the file after a send: a resumed send counts the messages of the
 * earlier send and those found already there with the ones sent now. */
export function storedCount(reply: Record<string, unknown> | null | undefined): number {
  return countOf(reply, 'SentCount', 'sentCount') + alreadyThereCount(reply);
}

/** The messages of the file the server held before this run: those of the earlier send it resumed
 * and those it found there; not the duplicates the user chose to leave out. */
export function alreadyThereCount(reply: Record<string, unknown> | null | undefined): number {
  const total = countOf(reply, 'TotalCount', 'totalCount');
  const resumedFrom = countOf(reply, 'ResumedFrom', 'resumedFrom');
  const skipped = countOf(reply, 'SkippedCount', 'skippedCount');
  const duplicates = countOf(reply, 'DuplicateCount', 'duplicateCount');
  const earlier = total > 0 ? Math.min(resumedFrom, total) : resumedFrom;
  return earlier + Math.max(0, skipped - duplicates);
}

export function isAccepted(reply: Record<string, unknown> | null | undefined): boolean {
  return reply?.Success === true || reply?.success === true;
}

export function replyError(reply: Record<string, unknown> | null | undefined, fallback: string): string {
  return firstText(reply?.Error, reply?.error) || fallback;
}

export interface SentFileEntry {
  fileName: string;
  success: boolean;
  /** Sent by this run. */
  sentCount?: number;
  totalCount?: number;
  /** Of the file's messages, those this run went through (sent, refused or found there). */
  processedCount?: number;
  /** Already on the server before this run (an earlier send's, found there). */
  alreadyThere?: number;
  /** Left out as duplicates, as the user asked. */
  duplicates?: number;
  result?: Record<string, unknown>;
  error?: string;
  /** Stop came while this file was being sent: its counts are what the server held then. */
  stopped?: boolean;
  /** The date range left nothing of the file to send: neither sent nor failed. */
  nothingInRange?: boolean;
}

/** The engine's answer for a file the date range left empty. */
export const isNothingInRange = (reply: Record<string, unknown> | null | undefined): boolean =>
  reply?.NothingInRange === true && (reply.Success === true || reply.success === true);

export const NOTHING_IN_RANGE = 'No messages in the chosen dates';

function firstErrorText(reply: Record<string, unknown> | null | undefined): string {
  const listed = [...textList(reply?.Errors), ...textList(reply?.errors)];
  return listed[0] ?? firstText(reply?.Message, reply?.message);
}

/**
 * A file's entry from the engine's answer. `checkedServer`: the send looked on the server for
 * every message (a fresh send after a lost log), so what it left out was there already.
 */
export function sentEntry(fileName: string, reply: Record<string, unknown> | null, checkedServer = false): SentFileEntry {
  const sent = countOf(reply, 'SentCount', 'sentCount');
  const total = countOf(reply, 'TotalCount', 'totalCount');
  let alreadyThere = alreadyThereCount(reply);
  let duplicates = countOf(reply, 'DuplicateCount', 'duplicateCount');
  if (checkedServer) {
    alreadyThere += duplicates;
    duplicates = 0;
  }
  const processed = typeof reply?.ProcessedCount === 'number' ? reply.ProcessedCount : total;
  const entry: SentFileEntry = {
    fileName,
    success: true,
    sentCount: sent,
    totalCount: total,
    processedCount: processed,
    alreadyThere,
    duplicates,
    result: reply ?? {},
  };
  if (isNothingInRange(reply)) entry.nothingInRange = true;
  const refusedAll = reply?.Success === false && total > 0 && sent === 0 && alreadyThere === 0 && duplicates === 0;
  if (refusedAll && reply?.Cancelled !== true) {
    entry.success = false;
    entry.error = `None of its ${total} messages was sent: ${firstErrorText(reply) || 'the server refused them'}`;
  }
  return entry;
}

/** A failed file's entry: the reason, and what the engine counted before it failed. */
export function failedEntry(fileName: string, error: string, reply: Record<string, unknown> | null): SentFileEntry {
  if (!reply || typeof (reply.SentCount ?? reply.sentCount) !== 'number') return { fileName, success: false, error };
  const processed = typeof reply.ProcessedCount === 'number' ? reply.ProcessedCount : 0;
  return { ...sentEntry(fileName, reply), success: false, error, processedCount: processed };
}

export interface SendSummary {
  Success: boolean;
  Cancelled?: boolean;
  Message: string;
  SentCount: number;
  TotalCount: number;
  ProcessedFiles?: SentFileEntry[];
  Errors?: string[];
  [field: string]: unknown;
}

export interface SendProgress {
  current: number;
  total: number;
  message: string;
}

/** What the server held of a stopped file, as far as it is known. */
export interface StoppedPart {
  sent: number;
  total: number;
  processed: number;
  alreadyThere: number;
}

/**
 * The summary of a send that Stop ended: the files finished before it, then
 * the stopped file with what the server held of it (`partial`, when known),
 * each counted in the sums.
 */
export function stoppedSummary(finished: SentFileEntry[], stoppedFile: string | null, partial: StoppedPart | null): SendSummary {
  const files = [...finished];
  if (stoppedFile !== null) {
    files.push({
      fileName: stoppedFile,
      success: true,
      stopped: true,
      sentCount: partial?.sent ?? 0,
      totalCount: partial?.total ?? 0,
      processedCount: partial?.processed ?? 0,
      alreadyThere: partial?.alreadyThere ?? 0,
    });
  }
  const summary = sendSummary(files);
  return { ...summary, Success: false, Cancelled: true, Message: SEND_CANCELLED };
}

/** The stopped part from the engine's answer. */
export function stoppedPartOf(reply: Record<string, unknown> | null | undefined): StoppedPart {
  const total = countOf(reply, 'TotalCount', 'totalCount');
  const alreadyThere = alreadyThereCount(reply);
  const sent = countOf(reply, 'SentCount', 'sentCount');
  const processed = typeof reply?.ProcessedCount === 'number' ? reply.ProcessedCount : sent + alreadyThere;
  return { sent, total, processed, alreadyThere };
}

export function cancelledResult(progress: SendProgress, files?: SentFileEntry[]): SendSummary {
  const result: SendSummary = {
    Success: false,
    Cancelled: true,
    Message: SEND_CANCELLED,
    SentCount: progress.current || 0,
    TotalCount: progress.total || 0,
  };
  if (files) result.ProcessedFiles = files;
  return result;
}

export const mentionsCancel = (message: string): boolean => message.includes('cancel') || message.includes('Cancel');

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.map((entry) => (typeof entry === 'string' ? entry : JSON.stringify(entry))) : [];
}

/** The record a finished send leaves: per-file entries, their counts and every error text.
 * `SentCount` is what this run sent, `ProcessedCount` what it went through, `AlreadyThereCount`
 * what the server held of the files before it. */
export function sendSummary(entries: SentFileEntry[], destination?: string): SendSummary {
  const errors: string[] = [];
  let sent = 0;
  let total = 0;
  let processed = 0;
  let alreadyThere = 0;
  let duplicates = 0;
  for (const entry of entries) {
    const own = [...(entry.error ? [entry.error] : []), ...textList(entry.result?.Errors), ...textList(entry.result?.errors)];
    own.forEach((e) => errors.push(`${entry.fileName}: ${e}`));
    sent += entry.sentCount ?? 0;
    total += entry.totalCount ?? 0;
    processed += entry.processedCount ?? entry.totalCount ?? 0;
    alreadyThere += entry.alreadyThere ?? 0;
    duplicates += entry.duplicates ?? 0;
  }
  const failed = entries.filter((e) => !e.success).length;
  const success = failed === 0 && errors.length === 0;
  const nothing = entries.length > 0 && entries.every((e) => e.nothingInRange);
  return {
    Success: success,
    Message: nothing
      ? NOTHING_IN_RANGE
      : success
        ? `Successfully sent messages from ${entries.length} file(s)`
        : `Completed with errors. ${failed} file(s) failed completely, ${errors.length} individual errors.`,
    SentCount: sent,
    TotalCount: total,
    ProcessedCount: processed,
    AlreadyThereCount: alreadyThere,
    DuplicateCount: duplicates,
    ...(destination ? { Destination: destination } : {}),
    ProcessedFiles: entries,
    Errors: errors,
    ...(nothing ? { NothingInRange: true } : {}),
  };
}

const shownNumber = (n: number) => n.toLocaleString('en-US');

/** What this run did, in one line: "2,920 sent to INBOX; 2,080 were already there". */
export function outcomeLine(summary: Record<string, unknown>): string | null {
  const destination = typeof summary.Destination === 'string' ? summary.Destination : '';
  if (!destination) return null;
  const parts = [`${shownNumber(countOf(summary, 'SentCount', 'sentCount'))} sent to ${destination}`];
  const already = countOf(summary, 'AlreadyThereCount', 'alreadyThereCount');
  if (already > 0) parts.push(`${shownNumber(already)} ${already === 1 ? 'was' : 'were'} already there`);
  const duplicates = countOf(summary, 'DuplicateCount', 'duplicateCount');
  if (duplicates > 0) parts.push(`${shownNumber(duplicates)} ${duplicates === 1 ? 'duplicate' : 'duplicates'} left out`);
  return parts.join('; ');
}

/** The error box's text for a send that failed outside the per-file handling. */
export function sendErrorText(message: string): string {
  if (message.includes('token') || message.includes('auth')) return `Authentication error: ${message}. Please sign in again.`;
  if (message.includes('Backend command failed')) return `Backend error: Unable to process the request. ${message}`;
  if (message.includes('Network') || message.includes('Connection')) {
    return `Network error: ${message}. Please check your internet connection.`;
  }
  return message || 'Failed to send emails';
}
