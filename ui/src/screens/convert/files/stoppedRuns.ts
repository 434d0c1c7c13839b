// The conversions that stopped before their end, kept in local storage so
// that "Resume Conversion" takes up the very run that stopped (its format,
// output folder and options), after a restart too, whatever the screen shows
// by then. One record per stopped file, named by that file's checkpoint: the
// engine keeps one checkpoint per input, format and output folder, so records
// of several files or several runs of one file never mix.
import { readSetting, writeSetting } from '../../../state/storage';
import { EXPORT_FORMATS } from './ConvertRules';

export const STOPPED_RUNS_KEY = 'stoppedConversions';
/** Older records go first; a user keeps a few stopped runs at most. */
const KEEP = 20;

export interface RunFile {
  path: string;
  name: string;
}

export interface StoppedRun {
  /** The checkpoint of the file the run stopped in, as the host named it when that file began. */
  checkpointPath: string;
  /** The files still to do: the stopped one first, then those the run never reached. */
  files: RunFile[];
  /** The format tile's id. */
  format: string;
  outputPath: string;
  /** The options the run was started with, `resume` left out. */
  options: Record<string, unknown>;
  /** Where the stopped file stood at its last progress. */
  current: number;
  total: number;
  savedAt: number;
}

function isRecord(value: unknown): value is StoppedRun {
  if (value === null || typeof value !== 'object') return false;
  const r = value as Record<string, unknown>;
  return (
    typeof r.checkpointPath === 'string' &&
    r.checkpointPath !== '' &&
    Array.isArray(r.files) &&
    r.files.length > 0 &&
    r.files.every((f) => f && typeof f.path === 'string' && typeof f.name === 'string') &&
    typeof r.format === 'string' &&
    typeof r.outputPath === 'string' &&
    r.options !== null &&
    typeof r.options === 'object' &&
    typeof r.current === 'number' &&
    typeof r.total === 'number'
  );
}

/** The kept records, newest first; what cannot be read is passed over. */
export function readStoppedRuns(): StoppedRun[] {
  const text = readSetting(STOPPED_RUNS_KEY);
  if (!text) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter(isRecord) : [];
  } catch {
    return [];
  }
}

function writeStoppedRuns(runs: StoppedRun[]): void {
  if (!writeSetting(STOPPED_RUNS_KEY, JSON.stringify(runs.slice(0, KEEP)))) {
    console.error('Failed to save checkpoint path to localStorage:', 'storage refused the value');
  }
}

/** Keeps `run` as the newest record, in place of an older one of the same checkpoint. */
export function keepStoppedRun(run: StoppedRun): void {
  writeStoppedRuns([run, ...readStoppedRuns().filter((r) => r.checkpointPath !== run.checkpointPath)]);
}

export function forgetStoppedRun(checkpointPath: string): void {
  const runs = readStoppedRuns();
  const left = runs.filter((r) => r.checkpointPath !== checkpointPath);
  if (left.length !== runs.length) writeStoppedRuns(left);
}

/** The record a checkpoint belongs to: that very checkpoint, stopped in that very file. */
export function stoppedRunOf(runs: readonly StoppedRun[], filePath: string, checkpointPath: string | null): StoppedRun | null {
  if (!checkpointPath) return null;
  return runs.find((r) => r.checkpointPath === checkpointPath && r.files[0].path === filePath) ?? null;
}

export function formatLabel(id: string): string {
  return EXPORT_FORMATS.find((f) => f.id === id)?.label ?? id.toUpperCase();
}

/** "846 of 5000", or "846 items" while the total was not known. */
export function stoppedAt(current: number, total: number): string {
  return total > 0 && total >= current ? `${current} of ${total}` : `${current} items`;
}

/** What "Resume Conversion" would take up: "Resume PDF export of big.mbox to /home/me/out at 846 of 5000". */
export function resumeDescription(run: StoppedRun): string {
  const where = run.current > 0 ? ` at ${stoppedAt(run.current, run.total)}` : '';
  const more = run.files.length - 1;
  const then = more > 0 ? `, then ${more} more file${more === 1 ? '' : 's'}` : '';
  return `Resume ${formatLabel(run.format)} export of ${run.files[0].name} to ${run.outputPath}${where}${then}`;
}
