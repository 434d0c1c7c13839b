// The rules of the file-export pane that need no screen: format names, the
// options a run sends, when several files merge, what counts as a converted
// file and the texts a run ends with.
import type { ExportSettings } from '../../../state/appState';

export interface ExportFormat {
  id: string;
  label: string;
  icon: string;
}

export const EXPORT_FORMATS: readonly ExportFormat[] = [
  { id: 'pst', label: 'PST', icon: '/icon/pst.svg' },
  { id: 'eml', label: 'EML', icon: '/icon/eml.svg' },
  { id: 'emlx', label: 'EMLX', icon: '/icon/emlx.svg' },
  { id: 'mbox', label: 'MBOX', icon: '/icon/mbox.svg' },
  { id: 'msg', label: 'MSG', icon: '/icon/msg.svg' },
  { id: 'pdf', label: 'PDF', icon: '/icon/pdf.svg' },
  { id: 'csv', label: 'CSV', icon: '/icon/csv.svg' },
  { id: 'ics', label: 'ICS', icon: '/icon/calender.svg' },
  { id: 'png', label: 'PNG', icon: '/icon/png.svg' },
  { id: 'html', label: 'HTML', icon: '/icon/html.svg' },
];

export interface ConversionProgress {
  current: number;
  total: number;
  file: string;
}

export type ConversionResultEntry =
  { fileName: string; success: true; result: Record<string, unknown> } | { fileName: string; success: false; error: string };

export const MERGE_SUCCESS = 'Successfully merged MBOX files';
export const CANCELLED_TEXT = 'Conversion cancelled by user';
export const DATE_ORDER_TEXT = 'Start date must be before end date.';

/** The engine's name of a format tile's id: PST, EML, ... */
export function engineFormat(id: string): string {
  return id.trim().toUpperCase();
}

/** The options of one run: the same fourteen keys for every format. */
export function runOptions(settings: ExportSettings, resume: boolean): Record<string, unknown> {
  const { options, filters } = settings;
  return {
    includeAttachments: options.includeAttachments,
    removeDuplicateMessages: options.removeDuplicateMessages,
    migrateWithoutAttachments: options.migrateWithoutAttachments,
    splitResultantPst: options.splitResultantPst,
    maxPstSize: options.maxPstSize,
    splitByFolder: options.splitByFolder,
    saveAttachmentsSeparately: options.saveAttachmentsSeparately,
    createSinglePdfPerFolder: options.createSinglePdfPerFolder,
    dateFilterEnabled: Boolean(filters.useDateFilter),
    startDate: filters.dateRange.start,
    endDate: filters.dateRange.end,
    folderFilterEnabled: Boolean(filters.useFolderFilter),
    folderName: filters.folderName,
    resume,
  };
}

/** A start after its end (dates as YYYY-MM-DD; equal dates pass, an open end passes). */
export function datesReversed(range: { start: string | null; end: string | null }): boolean {
  return Boolean(range.start && range.end && range.start > range.end);
}

/** The filter holds a start after its end. */
export function dateOrderWrong(settings: ExportSettings): boolean {
  return settings.filters.useDateFilter && datesReversed(settings.filters.dateRange);
}

/** The size field's value: the empty text, or the integer part of what was typed. */
export function parseMaxSize(text: string): string | number {
  if (text.trim() === '') return '';
  const value = Number.parseInt(text, 10);
  return Number.isNaN(value) ? '' : value;
}

/** Several calendar files asked for as MBOX become one merged file. */
export function isMergeRun(format: string, paths: readonly string[]): boolean {
  return format === 'MBOX' && paths.length > 1 && paths.every((p) => p.toLowerCase().endsWith('.ics'));
}

/** merged_YYYY-MM-DDTHH-MM-SS.mbox, in UTC. */
export function mergedFileName(now: Date): string {
  return `merged_${now.toISOString().replace(/[:.]/g, '-').slice(0, 19)}.mbox`;
}

export function mergedFilePath(outputPath: string, name: string): string {
  return `${outputPath}/${name}`.replace(/\\/g, '/');
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object';
}

/** A reply converted something when it has no Error and says so. */
export function isSuccessReply(reply: unknown): boolean {
  if (!isObject(reply) || reply.Error) return false;
  return (
    reply.Success === true || reply.PartialSuccess === true || (Array.isArray(reply.ConvertedFiles) && reply.ConvertedFiles.length > 0)
  );
}

/** Why a reply that did not succeed failed. */
export function replyFailureText(reply: unknown): string {
  if (isObject(reply)) {
    if (reply.Error) return String(reply.Error);
    if (Array.isArray(reply.Errors) && reply.Errors.length > 0 && reply.Errors[0]) return String(reply.Errors[0]);
  }
  return 'Conversion failed - no files were created';
}

/** A failure's message when it has one, else the value itself as text. */
export function failureMessage(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (isObject(failure) && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

/** The text of a failed call, or `fallback` when it carries none. */
export function failureTextOr(failure: unknown, fallback: string): string {
  const text = failure === undefined || failure === null ? '' : failureMessage(failure);
  return text === '' ? fallback : text;
}

/** The error box's text after a run of `total` files of which `failed` failed; null when none did. */
export function runSummary(failed: number, total: number): string | null {
  if (failed === 0) return null;
  if (failed === total) return `All ${total} file(s) failed to convert. See results for details.`;
  return `${failed} of ${total} file(s) failed to convert. See results for details.`;
}

/** The engine's answer for a file the date range left empty: a result, neither success nor failure. */
export function isNothingInRange(entry: ConversionResultEntry): boolean {
  return entry.success && entry.result.NothingInRange === true;
}

export type RunOutcome = 'success' | 'partial' | 'nothing';

/** How a finished run is headed: every file empty is no success, and a failed file is not hidden under one. */
export function runOutcome(entries: readonly ConversionResultEntry[]): RunOutcome {
  if (entries.some((e) => !e.success)) return 'partial';
  if (entries.length > 0 && entries.every(isNothingInRange)) return 'nothing';
  return 'success';
}

/** What a success row shows on its right. */
export function successLabel(result: Record<string, unknown>): string {
  for (const key of ['TotalConverted', 'TotalExported', 'Message']) {
    const value = result[key];
    if (value !== undefined && value !== null && value !== 0 && value !== '') return String(value);
  }
  return 'Success';
}

/** The part of a path after its last "/". */
export function progressLabel(filePath: unknown): string {
  if (typeof filePath !== 'string') return '';
  const slash = filePath.lastIndexOf('/');
  return slash < 0 ? filePath : filePath.slice(slash + 1);
}

/**
 * The engine counts a mailbox while it converts it: until that count is done
 * the total it reports is 0 (or, part way, below what is already done), which
 * is no total to show.
 */
function knownTotal(progress: ConversionProgress): number | null {
  return progress.total > 0 && progress.total >= progress.current ? progress.total : null;
}

/** Width of the progress bar in per cent; null when the total is unknown. */
export function progressWidth(progress: ConversionProgress): number | null {
  const total = knownTotal(progress);
  if (total === null) return null;
  return Math.min(100, (progress.current / total) * 100);
}

/** "N of M" once the total is known, else the count alone. */
export function progressCount(progress: ConversionProgress): string {
  const total = knownTotal(progress);
  return total === null ? `${progress.current} items` : `${progress.current} of ${total}`;
}
