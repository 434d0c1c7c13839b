// The explorer's rules that need no screen: folder records, counts, the item
// filter and dates, pane widths, and the stored expanded set.
import { readSetting, writeSetting } from '../../state/storage';

export interface FolderNode {
  Id: string;
  DisplayName?: string;
  ContentCount?: number;
  SubFolders?: FolderNode[];
  HasSubFolders?: boolean;
  [field: string]: unknown;
}

export type MessageRecord = Record<string, unknown>;

export const STORAGE = {
  expanded: 'explorer_expanded_folders',
  folderId: 'explorer_selected_folder_id',
  filePath: 'explorer_selected_file_path',
} as const;

export const PANE_LIMITS = {
  folder: { initial: 240, min: 150, max: 400 },
  list: { initial: 450, min: 200, max: 800 },
} as const;

export const LONG_LOAD_MS = 50 * 60 * 1000;
export const CANCEL_GRACE_MS = 100;
export const LONG_LOAD_WARNING =
  'Loading is taking longer than expected. The folder may contain a very large number of messages. Please wait or cancel the operation.';
export const LOAD_FAILED = 'Failed to load folder messages';

export const folderKey = (folder: { Id?: unknown } | null | undefined): string | null =>
  folder && folder.Id !== undefined && folder.Id !== null ? String(folder.Id) : null;

export function subFoldersOf(folder: FolderNode): FolderNode[] {
  return Array.isArray(folder.SubFolders) ? folder.SubFolders : [];
}

export function hasChildren(folder: FolderNode): boolean {
  return subFoldersOf(folder).length > 0 || folder.HasSubFolders === true;
}

export function countOf(folder: FolderNode): number | undefined {
  return typeof folder.ContentCount === 'number' ? folder.ContentCount : undefined;
}

export function isEmptyFolder(folder: FolderNode): boolean {
  const count = countOf(folder);
  return !hasChildren(folder) && (count === undefined || count === 0);
}

/** A click loads a folder whose count is known to be above 0, or unknown (-1). */
export function loadsOnClick(folder: FolderNode): boolean {
  const count = countOf(folder);
  return count !== undefined && (count > 0 || count === -1);
}

export function folderIcon(folder: FolderNode, expanded: boolean): string {
  if (hasChildren(folder)) return expanded ? './icon/open-folder.svg' : './icon/sub-folder.svg';
  return isEmptyFolder(folder) ? './icon/empty-folder.svg' : './icon/folder.svg';
}

export function countText(folder: FolderNode): string {
  const count = countOf(folder);
  if (count === undefined) return '';
  return count === -1 ? '?' : String(count);
}

/** Depth first: each folder before its subfolders, in list order. */
export function findFolder(folders: FolderNode[] | undefined, id: string): FolderNode | null {
  for (const folder of folders ?? []) {
    if (folderKey(folder) === id) return folder;
    const found = findFolder(subFoldersOf(folder), id);
    if (found) return found;
  }
  return null;
}

export function isCalendarPath(path: string | undefined | null): boolean {
  return typeof path === 'string' && path.toLowerCase().endsWith('.ics');
}

const textOf = (value: unknown): string | null => (typeof value === 'string' ? value : null);

export function filterItems(items: MessageRecord[], search: string): MessageRecord[] {
  if (search === '') return items;
  const needle = search.toLowerCase();
  return items.filter((item) => ['Subject', 'From', 'To'].some((field) => textOf(item[field])?.toLowerCase().includes(needle)));
}

/** "1 of 3 messages (filtered)", "1 of 1 message". */
export function countLine(kept: number, total: number, filtered: string): string {
  const line = `${kept} of ${total} message${total === 1 ? '' : 's'}`;
  return kept === total ? line : `${line} ${filtered}`;
}

const grouped = (n: number) => n.toLocaleString('en-US');

/** The count line of a list that a cancelled load left: how much of the folder it holds. */
export function partialCountLine(kept: number, loaded: number, expected: number | null, filtered: string): string {
  const part = expected === null ? `${grouped(loaded)} loaded, load cancelled` : `${grouped(loaded)} of ${grouped(expected)} loaded`;
  return kept === loaded ? part : `${countLine(kept, loaded, filtered)}; ${part}`;
}

/** Local date and time; what cannot be read is shown as it came. */
// What toLocaleString() writes, made once: the web view builds a new formatter for every call,
// which cost milliseconds a row each time the list was drawn.
let localDateTime: Intl.DateTimeFormat | undefined;

/** The formatter is made once; making it reads the locale's data, which takes a while the first time. */
export function itemDateFormat(): Intl.DateTimeFormat {
  localDateTime ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  return localDateTime;
}

export function formatItemDate(date: unknown, unknown: string): string {
  if (date === undefined || date === null || date === '') return unknown;
  const text = String(date);
  const parsed = new Date(text);
  if (Number.isNaN(parsed.getTime())) return text;
  return itemDateFormat().format(parsed);
}

export function shortId(id: unknown): string {
  return `${String(id ?? '').slice(0, 8)}...`;
}

/** Whole percent, halves up, at most 100. */
export function overlayPercent(current: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((current / total) * 100));
}

/** The item list's rows all have this height, so the list can draw only what is in view. */
export const ITEM_ROW_HEIGHT = 28;
/** Rows drawn beyond the view on each side, so a quick scroll shows no gap. */
export const ITEM_OVERSCAN = 10;
/** Used until the list has been measured (and where nothing is laid out, as in tests). */
export const ITEM_VIEW_FALLBACK = 600;

/** The rows to draw, [first, end), for a scroll position and a view height. */
export function visibleRows(
  scrollTop: number,
  viewHeight: number,
  count: number,
  overscan: number = ITEM_OVERSCAN,
): { first: number; end: number } {
  const height = viewHeight > 0 ? viewHeight : ITEM_VIEW_FALLBACK;
  const top = Math.max(0, Math.floor(scrollTop / ITEM_ROW_HEIGHT) - overscan);
  const first = Math.min(top, Math.max(0, count - 1));
  const end = Math.min(count, Math.ceil((scrollTop + height) / ITEM_ROW_HEIGHT) + overscan);
  return { first: Math.min(first, end), end };
}

export const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

/** Where a key moves the focus in a list of `count` rows of which `page` fit in view; null for a key that does not move it. */
export function listKeyTarget(key: string, at: number, count: number, page: number): number | null {
  if (count === 0) return null;
  const step = Math.max(1, page - 1);
  const to: Record<string, number> = {
    ArrowDown: at + 1,
    ArrowUp: at - 1,
    Home: 0,
    End: count - 1,
    PageDown: at + step,
    PageUp: at - step,
  };
  return key in to ? clamp(to[key], 0, count - 1) : null;
}

/** The scroll position that shows row `index` whole, moving as little as it can. */
export function scrollToShow(index: number, scrollTop: number, viewHeight: number): number {
  const top = index * ITEM_ROW_HEIGHT;
  if (top < scrollTop) return top;
  const bottom = top + ITEM_ROW_HEIGHT;
  return bottom > scrollTop + viewHeight ? Math.max(0, bottom - viewHeight) : scrollTop;
}

/** Narrows the panes when the window no longer holds them and the item pane. */
export function fitPanes(folder: number, list: number, innerWidth: number): { folder: number; list: number } {
  const available = innerWidth - 32;
  if (folder + list <= available - 200) return { folder, list };
  return {
    folder: folder > 250 ? Math.max(200, available - list - 200) : folder,
    list: list > 300 ? Math.max(250, available - folder - 200) : list,
  };
}

export function readExpanded(): Set<string> {
  const text = readSetting(STORAGE.expanded);
  if (!text) return new Set();
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? new Set(value.map((id) => String(id))) : new Set();
  } catch (error) {
    console.error('Error reading expanded folders:', error);
    return new Set();
  }
}

export function writeExpanded(ids: Set<string>): void {
  if (!writeSetting(STORAGE.expanded, JSON.stringify([...ids]))) console.error('Error saving expanded folders');
}
