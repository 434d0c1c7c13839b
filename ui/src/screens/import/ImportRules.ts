// How files get into the list: every way in (picker, folder scan, drop,
// detected list) ends in addImportedFiles, which screens, de-duplicates and
// checks the files one after another.
import { callHost } from '../../bridge/commands';
import { errorText } from '../../bridge/core';
import * as fs from '../../bridge/fs';
import { explorePstFile } from '../../services/pstEngine';
import { makeEntryId, type ExploreReply, type PstFileEntry } from '../../state/appState';

/** One file on its way in, whatever brought it. */
export interface IncomingFile {
  name: string;
  /** Missing for a dropped file the web view gave no path for. */
  path?: string | null;
  size: number | null;
  lastModified: number;
}

/** A found file as the host's folder scan and detection report it. */
export interface PstFileInfo {
  name: string;
  path: string;
  size?: number | null;
  last_modified?: number | null;
}

export const IMPORT_EXTENSIONS = ['ics', 'mbox', 'mbx', 'mb', 'mailbox'] as const;
export const PICKER_FILTER_NAME = 'ICS/MBOX Files';
export const PATH_NOT_ACCESSIBLE = 'Path not accessible';
export const FAILED_TO_PROCESS = 'Failed to process PST file';

/** The part of a path after its last "/" or "\". */
export function fileNameOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

/** Dropped files are kept only when they are calendars or mailboxes by name. */
export function isImportablePath(path: string): boolean {
  const lower = path.toLowerCase();
  return IMPORT_EXTENSIONS.some((ext) => lower.endsWith(`.${ext}`));
}

/** A dropped path that was not taken, and why, in words a user acts on. */
export interface RefusedDrop {
  name: string;
  reason: string;
}

export const REFUSED_FOLDER = 'a folder: use "Add Folder" to import the calendars and mailboxes in it';
export const REFUSED_NAME =
  'not a calendar or mailbox by its name: only .ics, .mbox, .mbx, .mb and .mailbox files are taken (a mailbox file without an ending can be renamed to end in .mbox)';

/** The dropped paths that are not taken, each with its reason; a folder is told apart from a file. */
export async function refusedDrops(paths: string[]): Promise<RefusedDrop[]> {
  const refused = paths.filter((path) => !isImportablePath(path));
  return Promise.all(
    refused.map(async (path) => {
      let folder = false;
      try {
        folder = (await fs.stat(path)).isDirectory === true;
      } catch {
        // what cannot be looked at is told by its name
      }
      return { name: fileNameOf(path.replace(/[/\\]+$/, '')) || path, reason: folder ? REFUSED_FOLDER : REFUSED_NAME };
    }),
  );
}

export function makeDetectionId(now = Date.now(), random = Math.random()): string {
  return `detection-${now}-${random}`;
}

/** The file's size from the host; null when it cannot be read. */
export async function readFileSize(path: string): Promise<number | null> {
  try {
    const info = await fs.stat(path);
    return typeof info?.size === 'number' && Number.isFinite(info.size) ? info.size : null;
  } catch (error) {
    console.warn('Could not read the size of', path, error);
    return null;
  }
}

/** A picked or dropped path, with its size read now. */
export async function incomingFromPath(path: string, now = Date.now()): Promise<IncomingFile> {
  return { name: fileNameOf(path), path, size: await readFileSize(path), lastModified: now };
}

/** A scanned file: its modification time is kept when the scan knows it. */
export function incomingFromScan(info: PstFileInfo, now = Date.now()): IncomingFile {
  const seconds = typeof info.last_modified === 'number' ? info.last_modified : 0;
  return {
    name: info.name,
    path: info.path,
    size: typeof info.size === 'number' ? info.size : null,
    lastModified: seconds > 0 ? seconds * 1000 : now,
  };
}

/** A detected file chosen for import. */
export function incomingFromDetected(info: PstFileInfo, now = Date.now()): IncomingFile {
  return { name: info.name, path: info.path, size: typeof info.size === 'number' ? info.size : null, lastModified: now };
}

export interface CheckResult {
  isValid: boolean;
  folderTree: ExploreReply | null;
  error: string | null;
}

/** Asks the engine for the file's folder tree; an answer carrying an error is a failed check. */
export async function validatePstFile(path: string): Promise<CheckResult> {
  try {
    const reply = await explorePstFile(path);
    const failure = reply?.error || reply?.Error;
    if (failure) throw new Error(String(failure));
    return { isValid: true, folderTree: reply as ExploreReply, error: null };
  } catch (error) {
    // a rejected command carries the host's plain text: that is the reason the user needs
    const message = (error === undefined || error === null ? '' : errorText(error)) || FAILED_TO_PROCESS;
    return { isValid: false, folderTree: null, error: message };
  }
}

export interface ImportStore {
  /** The list as it is now (not as it was when the batch started). */
  currentFiles: () => PstFileEntry[];
  addPstFile: (entry: PstFileEntry) => void;
  removePstFile: (id: string) => void;
}

/**
 * The store as a batch sees it: the list kept up to date at every add and
 * remove, not only when the screen draws again, so a batch that runs between
 * two renders still sees its own entries.
 */
export function mirroredStore(
  mirror: { files: PstFileEntry[] },
  addPstFile: (entry: PstFileEntry) => void,
  removePstFile: (id: string) => void,
): ImportStore {
  return {
    currentFiles: () => mirror.files,
    addPstFile: (entry) => {
      const at = mirror.files.findIndex((f) => f.path === entry.path);
      mirror.files = at < 0 ? [...mirror.files, entry] : mirror.files.map((f, i) => (i === at ? entry : f));
      addPstFile(entry);
    },
    removePstFile: (id) => {
      mirror.files = mirror.files.filter((f) => f.id !== id);
      removePstFile(id);
    },
  };
}

export interface ImportTexts {
  pathNotAccessible: string;
  invalidPath: string;
}

/**
 * Adds a batch: each file is checked before the next one is looked at, so the
 * entries appear one by one. A re-added path replaces its old entry and goes
 * to the end.
 */
export async function addImportedFiles(
  files: IncomingFile[],
  store: ImportStore,
  texts: ImportTexts,
  check: (path: string) => Promise<CheckResult> = validatePstFile,
): Promise<void> {
  for (const file of files) {
    const id = makeEntryId(file.name);
    const base = { id, name: file.name, lastModified: file.lastModified, folderTree: null };
    const path = file.path;
    if (!path) {
      store.addPstFile({ ...base, path: PATH_NOT_ACCESSIBLE, size: file.size, status: 'error', error: texts.pathNotAccessible });
      continue;
    }
    if (!path.includes('/') && !path.includes('\\')) {
      store.addPstFile({ ...base, path, size: file.size, status: 'error', error: texts.invalidPath });
      continue;
    }
    let size = file.size;
    if (!size) size = await readFileSize(path);

    const listed = store.currentFiles().find((entry) => entry.path === path);
    if (listed) store.removePstFile(listed.id);

    const validating: PstFileEntry = { ...base, path, size, status: 'validating', error: null };
    store.addPstFile(validating);

    let finished: PstFileEntry;
    try {
      const result = await check(path);
      finished = result.isValid
        ? { ...validating, status: 'ready', folderTree: result.folderTree, error: null }
        : { ...validating, status: 'error', folderTree: null, error: result.error ?? FAILED_TO_PROCESS };
    } catch (error) {
      const message = error instanceof Error && error.message ? error.message : 'Unknown error';
      finished = { ...validating, status: 'error', folderTree: null, error: `Failed to process file: ${message}` };
    }
    // Removed by the user (or replaced by a newer add of the same path) while
    // it was checked: it stays removed.
    if (!store.currentFiles().some((entry) => entry.id === id)) continue;
    store.removePstFile(id);
    store.addPstFile(finished);
  }
}

export async function scanFolder(folderPath: string): Promise<PstFileInfo[]> {
  const answer = await callHost('scan_folder_for_pst_files', { folderPath });
  return Array.isArray(answer) ? (answer as PstFileInfo[]) : [];
}

export { errorText };
