// The last send, kept in local storage beside the host's send log so that
// "Resume Last Send" goes on with that send after a restart: the same file,
// service, account and folder, the same choices, and the files it never
// reached. No secret is kept here: the sign-in comes from the keyring.
import { readSetting, removeSetting, writeSetting } from '../../../state/storage';
import { EMAIL_SERVICES, type MailServiceId, type SentFileEntry } from './SendRules';

export const LAST_SEND_KEY = 'lastSend';

export interface LastSend {
  /** The send log of the file in flight, from its send-started. */
  logPath: string;
  pstPath: string;
  fileName: string;
  service: MailServiceId;
  username: string;
  server: string;
  port: string;
  destination: string;
  removeDuplicates: boolean;
  sendWithoutAttachments: boolean;
  startDate: string | null;
  endDate: string | null;
  /** The files of the send after this one, in order. */
  unsent: Array<{ name: string; path: string }>;
  /** The files of the send before this one, as the summary lists them. */
  finished: SentFileEntry[];
  /** How far the file in flight got, as last heard. */
  reached: { current: number; total: number } | null;
  /** The send asked the server what it held of every message (a fresh send after a lost log). */
  checkedServer?: boolean;
}

const isService = (v: unknown): v is MailServiceId => EMAIL_SERVICES.some((service) => service.id === v);
const isText = (v: unknown): v is string => typeof v === 'string';

export function readLastSend(): LastSend | null {
  const stored = readSetting(LAST_SEND_KEY);
  if (!stored) return null;
  try {
    const value = JSON.parse(stored) as Partial<LastSend>;
    if (!value || !isText(value.logPath) || !isText(value.pstPath) || !isService(value.service)) return null;
    if (!isText(value.destination) || !isText(value.username)) return null;
    return {
      logPath: value.logPath,
      pstPath: value.pstPath,
      fileName: isText(value.fileName) ? value.fileName : value.pstPath,
      service: value.service,
      username: value.username,
      server: isText(value.server) ? value.server : '',
      port: isText(value.port) ? value.port : '',
      destination: value.destination,
      removeDuplicates: value.removeDuplicates === true,
      sendWithoutAttachments: value.sendWithoutAttachments === true,
      startDate: isText(value.startDate) ? value.startDate : null,
      endDate: isText(value.endDate) ? value.endDate : null,
      unsent: Array.isArray(value.unsent) ? value.unsent.filter((f) => f && isText(f.name) && isText(f.path)) : [],
      finished: Array.isArray(value.finished) ? value.finished.filter((f) => f && isText(f.fileName)) : [],
      reached: value.reached && typeof value.reached.current === 'number' && typeof value.reached.total === 'number' ? value.reached : null,
      checkedServer: value.checkedServer === true,
    };
  } catch {
    return null;
  }
}

export function writeLastSend(last: LastSend): void {
  // the summary's entries without the engine's whole answers: the storage is small
  const finished = last.finished.map(({ result: _result, ...entry }) => entry);
  writeSetting(LAST_SEND_KEY, JSON.stringify({ ...last, finished }));
}

export function forgetLastSend(): void {
  removeSetting(LAST_SEND_KEY);
}

const SERVICE_NAMES: Record<MailServiceId, string> = {
  gmail: 'Gmail',
  office365: 'Office 365',
  thunderbird: 'Thunderbird',
  imap: 'IMAP',
};

export const serviceName = (service: MailServiceId) => SERVICE_NAMES[service];

const shown = (n: number) => n.toLocaleString('en-US');

/** What "Resume Last Send" will do, said before the click. */
export function describeLastSend(last: LastSend): string {
  const account = last.service === 'thunderbird' ? last.username : `${last.username} (${serviceName(last.service)})`;
  let text = `Resumes the send of ${last.fileName} to "${last.destination}" of ${account}`;
  if (last.reached && last.reached.total > 0) text += ` at ${shown(last.reached.current)} of ${shown(last.reached.total)}`;
  if (last.unsent.length > 0) text += `, then ${last.unsent.length} more ${last.unsent.length === 1 ? 'file' : 'files'}`;
  return `${text}.`;
}
