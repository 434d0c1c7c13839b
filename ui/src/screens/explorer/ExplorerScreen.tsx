// The explorer: one imported file's folder tree, the items of one folder
// (streamed in while the engine reads them) and one item with its body and
// attachments. Nothing here changes the file.
import {
  memo,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from 'react';
import { AlertCircleIcon, ChevronDownIcon, ChevronRightIcon, HashIcon, SpinnerIcon } from '../../components/Icons';
import { SearchField } from '../../components/SearchField';
import { useDialogFocus } from '../../components/useDialogFocus';
import { StepBar } from '../../components/StepBar';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatFileSize } from '../../services/pstEngine';
import type { PstFileEntry } from '../../state/appState';
import { useApp } from '../../state/AppProvider';
import { useLanguage } from '../../state/LanguageProvider';
import { readSetting, removeSetting } from '../../state/storage';
import { useTheme } from '../../state/ThemeProvider';
import { AttachmentPreview, type AttachmentTarget } from './AttachmentPreview';
import { bodyHeld, fetchBody, frameBatch, partialListOf, useFolderLoad, type PartialList } from './ExplorerFolderLoad';
import { ExplorerMailBody } from './ExplorerMailBody';
import {
  clamp,
  countLine,
  countText,
  partialCountLine,
  filterItems,
  findFolder,
  fitPanes,
  folderIcon,
  folderKey,
  formatItemDate,
  hasChildren,
  itemDateFormat,
  ITEM_OVERSCAN,
  isCalendarPath,
  ITEM_ROW_HEIGHT,
  listKeyTarget,
  loadsOnClick,
  overlayPercent,
  PANE_LIMITS,
  readExpanded,
  scrollToShow,
  shortId,
  STORAGE,
  subFoldersOf,
  visibleRows,
  writeExpanded,
  type FolderNode,
  type MessageRecord,
} from './ExplorerRules';

// Subject and sender share what is left once the date and the size have room to be read.
const ITEM_COLUMNS = { gridTemplateColumns: 'minmax(0, 5fr) minmax(0, 3fr) 9rem 4rem 1rem' };

const text = (value: unknown): string | undefined => (typeof value === 'string' && value !== '' ? value : undefined);
const attachmentsOf = (item: MessageRecord): Array<Record<string, unknown>> =>
  Array.isArray(item.Attachments) ? (item.Attachments as Array<Record<string, unknown>>) : [];
const attachmentIcon = (dark: boolean) => `svg-icon ${dark ? 'invert brightness-200' : ''}`;

/** The weights and sizes the item list's text is drawn in. */
const LIST_FONTS = ['400 12px Poppins', '500 12px Poppins', '600 11px Poppins'];

/**
 * What a folder's first rows need is made when the screen opens, not in the middle of a load: the
 * date formatter reads the locale's data, and a font weight is fetched and decoded when text first
 * asks for it (and that text is then laid out again).
 */
function prepareItemList(): void {
  itemDateFormat();
  // absent where nothing is laid out (the tests' document)
  const fonts = document.fonts as FontFaceSet | undefined;
  for (const font of LIST_FONTS) fonts?.load(font).catch(() => undefined);
}

export function ExplorerScreen() {
  const { pstFiles, selectedFile, folderTree, selectedFolder, messages, selectFile, setFolderTree, selectFolder, setMessages, setScreen } =
    useApp();
  const { t } = useLanguage();

  const [expanded, setExpanded] = useState<Set<string>>(() => readExpanded());
  const [search, setSearch] = useState('');
  const [selectedItem, setSelectedItem] = useState<MessageRecord | null>(null);
  const [folderWidth, setFolderWidth] = useState<number>(PANE_LIMITS.folder.initial);
  const [listWidth, setListWidth] = useState<number>(PANE_LIMITS.list.initial);
  const [attachmentsOpen, setAttachmentsOpen] = useState(true);
  const [preview, setPreview] = useState<AttachmentTarget | null>(null);
  const [previewOpening, setPreviewOpening] = useState(0);
  const autoLoadedFile = useRef<string | null>(null);

  const currentFile = selectedFile;
  const folder = selectedFolder as FolderNode | null;
  const load = useFolderLoad({
    currentFile,
    selectedFolder: folder,
    messages,
    selectFolder: selectFolder as (f: FolderNode | null) => void,
    setMessages,
    onStart: () => setSelectedItem(null),
  });
  const { loadFolder, abandon } = load;

  // The first ready file is shown when none is.
  useEffect(() => {
    if (selectedFile || pstFiles.length === 0) return;
    const first = pstFiles.find((f) => f.status === 'ready');
    if (first) {
      selectFile(first);
      setFolderTree(first.folderTree);
    }
  }, [selectedFile, pstFiles, selectFile, setFolderTree]);

  useEffect(() => writeExpanded(expanded), [expanded]);
  useEffect(prepareItemList, []);

  // The stored folder comes back highlighted, without reading its items; a
  // calendar file then loads its first folder once.
  useEffect(() => {
    if (!currentFile || !folderTree) return;
    if (!selectedFolder) {
      const id = readSetting(STORAGE.folderId);
      const path = readSetting(STORAGE.filePath);
      if (id !== null && path !== null && path === currentFile.path) {
        const found = findFolder(folderTree.Folders as FolderNode[] | undefined, id);
        if (found) {
          selectFolder(found);
          setMessages([]);
        }
      }
    }
    if (!isCalendarPath(currentFile.path)) return;
    const first = Array.isArray(folderTree.Folders) ? (folderTree.Folders[0] as FolderNode | undefined) : undefined;
    if (!first || load.runningRef.current || messages.length > 0 || autoLoadedFile.current === currentFile.id) return;
    autoLoadedFile.current = currentFile.id;
    void loadFolder(first);
  }, [currentFile, folderTree, selectedFolder, messages.length, load.running]);

  // The panes give way when the window gets too narrow for them.
  const widths = useRef({ folder: folderWidth, list: listWidth });
  widths.current = { folder: folderWidth, list: listWidth };
  useEffect(() => {
    const onResize = () => {
      const next = fitPanes(widths.current.folder, widths.current.list, window.innerWidth);
      setFolderWidth(next.folder);
      setListWidth(next.list);
    };
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  const chooseFile = (file: PstFileEntry) => {
    abandon();
    selectFile(file);
    setFolderTree(file.folderTree);
    selectFolder(null);
    setMessages([]);
    setSelectedItem(null);
    removeSetting(STORAGE.expanded);
    removeSetting(STORAGE.folderId);
    setExpanded(new Set());
    autoLoadedFile.current = null;
  };

  const toggle = useCallback((id: string) => {
    setExpanded((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);

  const clickFolder = (node: FolderNode) => {
    const id = folderKey(node);
    if (id === null) return;
    if (hasChildren(node) && !expanded.has(id)) toggle(id);
    if (loadsOnClick(node)) {
      void loadFolder(node);
    } else {
      abandon();
      selectFolder(node);
      setMessages([]);
      setSelectedItem(null);
    }
  };

  const openAttachment = (item: MessageRecord, index: number) => {
    if (!currentFile) return;
    setPreview({ path: currentFile.path, messageId: String(item.Id ?? ''), index });
    setPreviewOpening((n) => n + 1);
  };

  const startDrag = (event: ReactMouseEvent, pane: 'folder' | 'list') => {
    event.preventDefault();
    const startX = event.clientX;
    const start = pane === 'folder' ? folderWidth : listWidth;
    const limits = PANE_LIMITS[pane];
    const set = pane === 'folder' ? setFolderWidth : setListWidth;
    const body = document.body.style;
    const before = { userSelect: body.userSelect, cursor: body.cursor };
    body.userSelect = 'none';
    body.cursor = 'col-resize';
    const onMove = (e: MouseEvent) => set(clamp(start + (e.clientX - startX), limits.min, limits.max));
    const onUp = () => {
      body.userSelect = before.userSelect;
      body.cursor = before.cursor;
      document.removeEventListener('mousemove', onMove);
      document.removeEventListener('mouseup', onUp);
    };
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
  };

  const stepBar = (
    <StepBar current={2} section="explorer_screen" onPrevious={() => setScreen('add_pst')} onNext={() => setScreen('convert')} />
  );

  if (!currentFile && pstFiles.length === 0) {
    return (
      <div className="flex h-full flex-col" data-testid="explorer-screen">
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-center">
          <AlertCircleIcon className="h-12 w-12 text-gray-400" />
          <h2 className="text-lg font-semibold text-gray-900 dark:text-gray-100">{t('explorer_screen.no_pst_selected')}</h2>
          <p className="text-sm text-gray-600 dark:text-gray-300">{t('explorer_screen.select_pst_prompt')}</p>
          <button type="button" className="btn-primary" onClick={() => setScreen('add_pst')}>
            {t('header.add_pst')}
          </button>
        </div>
        {stepBar}
      </div>
    );
  }

  const calendar = isCalendarPath(currentFile?.path);
  const readyFiles = pstFiles.filter((f) => f.status === 'ready');

  return (
    <div className="flex h-full flex-col" data-testid="explorer-screen">
      <div className="flex shrink-0 items-center gap-3 border-b border-gray-200 bg-white px-4 py-2 dark:border-gray-700 dark:bg-gray-800">
        {pstFiles.length > 1 && (
          // drawn by the page, not the toolkit: a native field keeps its light face in the dark theme
          <div className="relative max-w-xs">
            <select
              aria-label="File"
              value={currentFile?.id ?? ''}
              onChange={(e) => {
                const file = readyFiles.find((f) => f.id === e.target.value);
                if (file && file.id !== currentFile?.id) chooseFile(file);
              }}
              className="w-full appearance-none rounded-md border border-gray-300 bg-white py-1 pl-2 pr-7 text-xs text-gray-900 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-600 dark:border-gray-600 dark:bg-gray-700 dark:text-gray-100 dark:focus-visible:ring-blue-400"
            >
              {!currentFile && <option value="" />}
              {readyFiles.map((f) => (
                <option key={f.id} value={f.id}>
                  {f.name}
                </option>
              ))}
            </select>
            <ChevronDownIcon className="pointer-events-none absolute right-2 top-1/2 h-3 w-3 -translate-y-1/2 text-gray-600 dark:text-gray-300" />
          </div>
        )}
        <div className="flex-1" />
        <SearchField type="search" value={search} onChange={setSearch} placeholder={t('explorer_screen.search_placeholder')} />
      </div>

      <div className="flex min-h-0 flex-1">
        {!calendar && (
          <>
            <aside
              data-testid="folder-pane"
              style={{ width: folderWidth }}
              className="flex shrink-0 flex-col overflow-hidden bg-white dark:bg-gray-800"
            >
              <h3 className="border-b border-gray-200 px-3 py-2 text-xs font-semibold uppercase text-gray-600 dark:border-gray-700 dark:text-gray-400">
                {t('explorer_screen.folders')}
              </h3>
              <div className="flex-1 overflow-y-auto py-1">
                {folderTree ? (
                  <FolderList
                    folders={(folderTree.Folders as FolderNode[] | undefined) ?? []}
                    expanded={expanded}
                    selectedId={folderKey(folder)}
                    onToggle={toggle}
                    onClick={clickFolder}
                  />
                ) : (
                  <p className="px-3 py-2 text-xs text-gray-600 dark:text-gray-400">{t('explorer_screen.no_folders')}</p>
                )}
              </div>
            </aside>
            <Splitter label="Resize the folder pane" onMouseDown={(e) => startDrag(e, 'folder')} />
          </>
        )}

        <section
          data-testid="item-list"
          style={{ width: listWidth }}
          className="flex shrink-0 flex-col overflow-hidden bg-white dark:bg-gray-800"
        >
          {load.error && !load.running && (
            <div
              role="alert"
              data-testid="load-error"
              className="m-2 flex items-start gap-2 rounded bg-red-50 p-2 text-xs text-red-700 dark:bg-red-900/20 dark:text-red-300"
            >
              <AlertCircleIcon className="mt-0.5 h-3.5 w-3.5 shrink-0" />
              <span className="break-words">{load.error}</span>
            </div>
          )}
          <ItemList
            folder={folder}
            items={messages}
            count={messages.length}
            partial={partialListOf(messages, folder)}
            search={search}
            loadingWithoutOverlay={load.running && !load.overlay}
            underOverlay={load.overlay}
            selected={selectedItem}
            onSelect={setSelectedItem}
          />
        </section>
        <Splitter label="Resize the item list" onMouseDown={(e) => startDrag(e, 'list')} />

        <section data-testid="item-pane" className="flex min-w-0 flex-1 flex-col overflow-y-auto bg-white dark:bg-gray-800">
          <ItemPane
            item={selectedItem}
            path={currentFile?.path ?? ''}
            folder={folder}
            attachmentsOpen={attachmentsOpen}
            onToggleAttachments={() => setAttachmentsOpen((open) => !open)}
            onOpenAttachment={openAttachment}
          />
        </section>
      </div>

      {stepBar}

      {load.overlay && <LoadingOverlay progress={load.progress} error={load.error} onCancel={() => void load.cancel()} />}
      <AttachmentPreview target={preview} opening={previewOpening} onClose={() => setPreview(null)} />
    </div>
  );
}

function Splitter({ label, onMouseDown }: { label: string; onMouseDown: (e: ReactMouseEvent) => void }) {
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      onMouseDown={onMouseDown}
      className="w-1 shrink-0 cursor-col-resize bg-gray-200 hover:bg-blue-400 dark:bg-gray-700"
    />
  );
}

interface FolderListProps {
  folders: FolderNode[];
  expanded: Set<string>;
  selectedId: string | null;
  onToggle: (id: string) => void;
  onClick: (folder: FolderNode) => void;
}

interface FolderRow {
  node: FolderNode;
  id: string;
  level: number;
  position: number;
  siblings: number;
  parent: string | null;
  children: boolean;
  open: boolean;
}

/** The rows a user can see: each folder, then the folders of each open one below it. */
function folderRows(folders: FolderNode[], expanded: Set<string>, level = 0, parent: string | null = null, out: FolderRow[] = []) {
  folders.forEach((node, i) => {
    const id = folderKey(node) ?? `#${level}-${i}`;
    const children = hasChildren(node);
    const open = children && expanded.has(id);
    out.push({ node, id, level, position: i + 1, siblings: folders.length, parent, children, open });
    if (open) folderRows(subFoldersOf(node), expanded, level + 1, id, out);
  });
  return out;
}

/** One tab stop: the arrows move between the rows, Right and Left open and close, Enter or Space opens a folder. */
function FolderList({ folders, expanded, selectedId, onToggle, onClick }: FolderListProps) {
  const { t } = useLanguage();
  const rows = folderRows(folders, expanded);
  const [focusId, setFocusId] = useState<string | null>(null);
  const tree = useRef<HTMLUListElement>(null);
  const moved = useRef(false);
  const current = rows.find((r) => r.id === focusId) ?? rows.find((r) => r.id === selectedId) ?? rows[0];

  useEffect(() => {
    if (!moved.current || !current) return;
    moved.current = false;
    tree.current?.querySelector<HTMLElement>(`[data-folder-id="${CSS.escape(current.id)}"]`)?.focus();
  });

  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (!current) return;
    const at = rows.indexOf(current);
    let next: FolderRow | undefined;
    switch (event.key) {
      case 'ArrowDown':
        next = rows[Math.min(at + 1, rows.length - 1)];
        break;
      case 'ArrowUp':
        next = rows[Math.max(at - 1, 0)];
        break;
      case 'Home':
        next = rows[0];
        break;
      case 'End':
        next = rows[rows.length - 1];
        break;
      case 'ArrowRight':
        if (current.children && !current.open) onToggle(current.id);
        else if (current.open) next = rows[at + 1];
        break;
      case 'ArrowLeft':
        if (current.open) onToggle(current.id);
        else next = rows.find((r) => r.id === current.parent);
        break;
      case 'Enter':
      case ' ':
        onClick(current.node);
        break;
      default:
        return;
    }
    event.preventDefault();
    if (next) {
      moved.current = true;
      setFocusId(next.id);
    }
  };

  return (
    <ul ref={tree} role="tree" aria-label={t('explorer_screen.folders')} onKeyDown={onKeyDown}>
      {rows.map((row) => {
        const { node, id, level, open, children } = row;
        const name = text(node.DisplayName) ?? t('explorer_screen.untitled');
        return (
          <li
            key={id}
            role="treeitem"
            aria-level={level + 1}
            aria-posinset={row.position}
            aria-setsize={row.siblings}
            aria-expanded={children ? open : undefined}
            aria-selected={id === selectedId}
            tabIndex={row === current ? 0 : -1}
            data-screen-focus={row === current ? '' : undefined}
            data-testid="folder-row"
            data-folder-id={id}
            onClick={() => {
              setFocusId(id);
              onClick(node);
            }}
            onFocus={() => setFocusId(id)}
            style={{ paddingLeft: level * 12 + 4 }}
            className={`flex cursor-pointer items-center gap-1 py-1 pr-2 text-xs outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-blue-600 dark:focus-visible:ring-blue-400 ${
              id === selectedId
                ? 'bg-blue-100 text-blue-900 dark:bg-blue-900/20 dark:text-blue-200'
                : 'text-gray-800 hover:bg-gray-100 dark:text-gray-200 dark:hover:bg-gray-700'
            }`}
          >
            {children ? (
              <button
                type="button"
                tabIndex={-1}
                aria-label={open ? `Collapse ${name}` : `Expand ${name}`}
                onClick={(e) => {
                  e.stopPropagation();
                  setFocusId(id);
                  onToggle(id);
                }}
                className="flex h-4 w-4 shrink-0 items-center justify-center text-gray-600 dark:text-gray-300"
              >
                {open ? <ChevronDownIcon className="h-3 w-3" /> : <ChevronRightIcon className="h-3 w-3" />}
              </button>
            ) : (
              <span className="h-4 w-4 shrink-0" />
            )}
            <img src={folderIcon(node, open)} alt="Folder" className="svg-icon h-4 w-4 shrink-0" />
            <span className="min-w-0 flex-1 truncate" title={name}>
              {name}
            </span>
            <span data-testid="folder-count" className="shrink-0 text-gray-600 dark:text-gray-300">
              {countText(node)}
            </span>
          </li>
        );
      })}
    </ul>
  );
}

interface ItemListProps {
  folder: FolderNode | null;
  items: MessageRecord[];
  /** the list grows in place while a folder streams in: its length says when it changed */
  count: number;
  /** set when a cancelled load left only part of the folder in the list */
  partial: PartialList | null;
  search: string;
  loadingWithoutOverlay: boolean;
  /** Behind the loading overlay nobody scrolls the list: no rows beyond the view are drawn. */
  underOverlay: boolean;
  selected: MessageRecord | null;
  onSelect: (item: MessageRecord) => void;
}

// Drawn again only when what it shows changed, not on each move of the loading overlay's counter.
const ItemList = memo(function ItemList({
  folder,
  items,
  count,
  partial,
  search,
  loadingWithoutOverlay,
  underOverlay,
  selected,
  onSelect,
}: ItemListProps) {
  const { t } = useLanguage();
  const kept = useMemo(() => filterItems(items, search), [items, count, search]);

  if (loadingWithoutOverlay && count === 0) {
    return (
      <div className="flex flex-1 items-center justify-center" data-testid="item-list-loading">
        <SpinnerIcon className="h-8 w-8 animate-spin text-blue-600 dark:text-blue-400" />
      </div>
    );
  }
  if (!folder || count === 0) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-4 text-center">
        <img src="./icon/file.svg" alt="Mail" className="svg-icon h-10 w-10 opacity-60" />
        <p className="text-sm font-medium text-gray-700 dark:text-gray-300">
          {folder ? t('explorer_screen.no_messages') : t('explorer_screen.select_folder_prompt')}
        </p>
        <p className="text-xs text-gray-600 dark:text-gray-400" data-testid={partial ? 'count-line' : undefined}>
          {partial
            ? partialCountLine(0, 0, partial.expected, '')
            : folder
              ? t('explorer_screen.folder_empty')
              : t('explorer_screen.choose_folder')}
        </p>
      </div>
    );
  }
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="border-b border-gray-200 px-3 py-2 dark:border-gray-700">
        <h3 className="truncate text-sm font-semibold text-gray-900 dark:text-gray-100">
          {text(folder.DisplayName) ?? t('explorer_screen.selected_folder')}
        </h3>
        <p data-testid="count-line" className="text-xs text-gray-600 dark:text-gray-400">
          {partial
            ? partialCountLine(kept.length, count, partial.expected, t('explorer_screen.filtered'))
            : countLine(kept.length, count, t('explorer_screen.filtered'))}
        </p>
      </div>
      <div
        style={ITEM_COLUMNS}
        className="grid gap-1 border-b border-gray-200 bg-gray-50 px-3 py-1 text-[11px] font-semibold uppercase text-gray-600 dark:border-gray-700 dark:bg-gray-900 dark:text-gray-400"
      >
        <span className="truncate">{t('explorer_screen.subject')}</span>
        <span className="truncate">{t('explorer_screen.from')}</span>
        <span className="truncate">{t('explorer_screen.date')}</span>
        <span className="truncate">{t('explorer_screen.size')}</span>
        <span className="truncate">{t('explorer_screen.attachment_abbr')}</span>
      </div>
      <ItemRows items={kept} overscan={underOverlay ? 0 : ITEM_OVERSCAN} selected={selected} onSelect={onSelect} />
    </div>
  );
});

/**
 * A list shown anew gets its rows a few at a time, one frame each: the first drawing of rows finds and
 * opens the fonts their text needs (a whole script's font for a subject in another alphabet) and lays
 * out every cell, which at once held the page for a tenth of a second.
 */
const ROWS_PER_FRAME = 6;

function useRowsAllowed(wanted: number): number {
  const [allowed, setAllowed] = useState(ROWS_PER_FRAME);
  useEffect(() => {
    if (allowed >= wanted) return;
    const next = frameBatch(() => setAllowed((n) => n + ROWS_PER_FRAME));
    next.request();
    return next.cancel;
  }, [allowed, wanted]);
  return allowed;
}

/** Only the rows in view (and a few around them) are drawn; the rest is an empty stretch of the same height. */
function ItemRows({
  items,
  overscan,
  selected,
  onSelect,
}: {
  items: MessageRecord[];
  overscan: number;
  selected: MessageRecord | null;
  onSelect: (item: MessageRecord) => void;
}) {
  const { t } = useLanguage();
  const { isDark } = useTheme();
  const view = useRef<HTMLUListElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);

  useEffect(() => {
    const element = view.current;
    if (!element) return;
    const measure = () => setViewHeight(element.clientHeight);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // one tab stop: the focused row; the arrows, Home/End and Page Up/Down move it, Enter or Space opens it
  const [focusIndex, setFocusIndex] = useState(() => Math.max(0, selected ? items.indexOf(selected) : 0));
  const moved = useRef(false);
  const [holdsFocus, setHoldsFocus] = useState(false);
  const focused = clamp(focusIndex, 0, Math.max(0, items.length - 1));
  useEffect(() => {
    if (!moved.current) return;
    moved.current = false;
    view.current?.querySelector<HTMLElement>(`[aria-posinset="${focused + 1}"]`)?.focus();
  });

  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      if (items[focused]) onSelect(items[focused]);
      return;
    }
    const height = viewHeight > 0 ? viewHeight : ITEM_ROW_HEIGHT * 10;
    const next = listKeyTarget(event.key, focused, items.length, Math.floor(height / ITEM_ROW_HEIGHT));
    if (next === null) return;
    event.preventDefault();
    const top = scrollToShow(next, scrollTop, height);
    if (view.current && top !== scrollTop) view.current.scrollTop = top;
    setScrollTop(top);
    moved.current = true;
    setFocusIndex(next);
  };

  const { first, end: inView } = visibleRows(scrollTop, viewHeight, items.length, overscan);
  const end = Math.min(inView, first + useRowsAllowed(inView - first));
  const unknown = t('explorer_screen.unknown');
  const noSubject = t('explorer_screen.no_subject');
  const unknownSender = t('explorer_screen.unknown_sender');
  // the focused row stays drawn when the list scrolls away from it, so focus is never lost
  const drawn = holdsFocus && (focused < first || focused >= end) ? [focused] : [];
  for (let i = first; i < end; i += 1) drawn.push(i);
  const rows = drawn
    .filter((i) => items[i] !== undefined)
    .map((i) => {
      const item = items[i];
      const isSelected = item === selected;
      return (
        <li
          key={i}
          role="option"
          data-testid="item-row"
          aria-selected={isSelected}
          aria-posinset={i + 1}
          aria-setsize={items.length}
          tabIndex={i === focused ? 0 : -1}
          onClick={() => {
            setFocusIndex(i);
            onSelect(item);
          }}
          style={{ ...ITEM_COLUMNS, position: 'absolute', top: i * ITEM_ROW_HEIGHT, height: ITEM_ROW_HEIGHT, left: 0, right: 0 }}
          className={`grid cursor-pointer items-center gap-1 border-b border-gray-100 px-3 text-xs outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-blue-600 dark:border-gray-700 dark:focus-visible:ring-blue-400 ${
            isSelected ? 'bg-blue-100 dark:bg-blue-900/20' : 'hover:bg-gray-50 dark:hover:bg-gray-700'
          }`}
        >
          <span className="truncate font-medium text-gray-900 dark:text-gray-100">{text(item.Subject) ?? noSubject}</span>
          <span className="truncate text-gray-700 dark:text-gray-300">{text(item.From) ?? unknownSender}</span>
          <span className="truncate text-gray-700 dark:text-gray-300">{formatItemDate(item.Date, unknown)}</span>
          <span className="truncate text-gray-700 dark:text-gray-300">{formatFileSize(item.Size as number)}</span>
          <span>
            {item.HasAttachments === true && (
              <img src="./icon/attachments.svg" alt="Attachment" className={`${attachmentIcon(isDark)} h-3.5 w-3.5`} />
            )}
          </span>
        </li>
      );
    });
  return (
    <ul
      ref={view}
      role="listbox"
      className="relative flex-1 overflow-y-auto"
      aria-label="Messages"
      onKeyDown={onKeyDown}
      onFocus={() => setHoldsFocus(true)}
      onBlur={(e) => setHoldsFocus(view.current?.contains(e.relatedTarget as Node | null) ?? false)}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <li role="presentation" aria-hidden="true" style={{ height: items.length * ITEM_ROW_HEIGHT }} className="pointer-events-none" />
      {rows}
    </ul>
  );
}

interface ItemPaneProps {
  item: MessageRecord | null;
  /** The file the item is read from. */
  path: string;
  folder: FolderNode | null;
  attachmentsOpen: boolean;
  onToggleAttachments: () => void;
  onOpenAttachment: (item: MessageRecord, index: number) => void;
}

/** The item's body, from the host when it kept it; `waiting` until it has come. */
function useItemBody(item: MessageRecord | null): { body: string | undefined; waiting: boolean } {
  const [fetched, setFetched] = useState<{ item: MessageRecord; body: string | undefined } | null>(null);
  const held = item !== null && bodyHeld(item);
  useEffect(() => {
    if (!item || !held) return;
    let live = true;
    void fetchBody(item).then((body) => {
      if (live) setFetched({ item, body });
    });
    return () => {
      live = false;
    };
  }, [item, held]);
  if (!item) return { body: undefined, waiting: false };
  if (!held) return { body: text(item.Body), waiting: false };
  return fetched?.item === item ? { body: text(fetched.body), waiting: false } : { body: undefined, waiting: true };
}

function ItemPane({ item, path, folder, attachmentsOpen, onToggleAttachments, onOpenAttachment }: ItemPaneProps) {
  const { t } = useLanguage();
  const { isDark } = useTheme();
  const { body, waiting } = useItemBody(item);
  const parts = useMemo(
    () => (item ? { path, messageId: String(item.Id ?? ''), attachments: attachmentsOf(item) } : undefined),
    [item, path],
  );
  if (!item) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-4 text-center">
        <img src="./icon/file.svg" alt="Mail" className="svg-icon h-10 w-10 opacity-60" />
        <p className="text-sm font-medium text-gray-700 dark:text-gray-300">{t('explorer_screen.no_message_selected')}</p>
        <p className="text-xs text-gray-600 dark:text-gray-400">{t('explorer_screen.select_message_to_view')}</p>
      </div>
    );
  }
  const attachments = attachmentsOf(item);
  const plain = text(item.Preview);
  return (
    <article className="flex flex-1 flex-col gap-3 p-4" data-testid="item-detail">
      <h2 className="break-words text-base font-semibold text-gray-900 dark:text-gray-100">
        {text(item.Subject) ?? t('explorer_screen.no_subject')}
      </h2>
      <div className="flex flex-wrap items-center gap-3 text-xs text-gray-600 dark:text-gray-300">
        <span className="flex items-center gap-1">
          <img src="./icon/file.svg" alt="From" className="svg-icon h-3.5 w-3.5" />
          {text(item.From) ?? t('explorer_screen.unknown')}
        </span>
        <span className="flex items-center gap-1">
          <img src="./icon/calender.svg" alt="Date" className="svg-icon h-3.5 w-3.5" />
          {formatItemDate(item.Date, t('explorer_screen.unknown'))}
        </span>
        <span className="flex items-center gap-1">
          <HashIcon className="h-3.5 w-3.5" />
          {shortId(item.Id)}
        </span>
        {item.HasAttachments === true && (
          <span className="flex items-center gap-1">
            <img src="./icon/attachments.svg" alt="Attachments" className={`${attachmentIcon(isDark)} h-3.5 w-3.5`} />
            {fillPlaceholders(t('explorer_screen.attachments_count'), { count: attachments.length })}
          </span>
        )}
      </div>
      <dl className="grid grid-cols-4 gap-2 rounded bg-gray-50 p-2 text-xs dark:bg-gray-900">
        <Detail label={t('explorer_screen.size_label')} value={formatFileSize(item.Size as number)} />
        <Detail label={t('explorer_screen.folder_label')} value={text(folder?.DisplayName) ?? t('explorer_screen.unknown')} />
        <Detail
          label={t('explorer_screen.has_attachments_label')}
          value={item.HasAttachments === true ? t('explorer_screen.yes') : t('explorer_screen.no')}
        />
        <Detail label={t('explorer_screen.attachments_label')} value={String(attachments.length)} />
      </dl>

      {attachments.length > 0 && (
        <div className="flex flex-col gap-2">
          <button
            type="button"
            aria-expanded={attachmentsOpen}
            onClick={onToggleAttachments}
            className="flex items-center gap-1 self-start text-xs font-semibold text-gray-700 dark:text-gray-200"
          >
            {attachmentsOpen ? <ChevronDownIcon className="h-3.5 w-3.5" /> : <ChevronRightIcon className="h-3.5 w-3.5" />}
            <img src="./icon/attachments.svg" alt="Attachments" className={`${attachmentIcon(isDark)} h-3.5 w-3.5`} />
            {`${t('explorer_screen.attachments_label')} (${attachments.length})`}
          </button>
          {attachmentsOpen && (
            <div className="grid grid-cols-3 gap-2">
              {attachments.map((attachment, index) => {
                const size = typeof attachment.Size === 'number' && attachment.Size !== 0 ? attachment.Size : null;
                return (
                  <button
                    key={index}
                    type="button"
                    data-testid="attachment-tile"
                    onClick={() => onOpenAttachment(item, index)}
                    className="flex min-w-0 items-center gap-2 rounded border border-gray-200 p-2 text-left text-xs hover:bg-gray-50 dark:border-gray-700 dark:hover:bg-gray-700"
                  >
                    <img src="./icon/attachments.svg" alt="File" className={`${attachmentIcon(isDark)} h-5 w-5 shrink-0`} />
                    <span className="min-w-0 flex-1">
                      <span className="block truncate text-gray-900 dark:text-gray-100">
                        {text(attachment.FileName) ?? `attachment_${index}`}
                      </span>
                      {size !== null && <span className="text-gray-600 dark:text-gray-400">({formatFileSize(size)})</span>}
                    </span>
                  </button>
                );
              })}
            </div>
          )}
        </div>
      )}

      <div className="flex flex-1 flex-col gap-1">
        <h3 className="text-xs font-semibold text-gray-700 dark:text-gray-200">{t('explorer_screen.message_content')}</h3>
        {waiting ? (
          <div data-testid="body-waiting" aria-busy="true" className="min-h-[3rem] rounded border border-gray-200 dark:border-gray-700" />
        ) : body !== undefined ? (
          <ExplorerMailBody key={String(item.Id ?? '')} body={body} parts={parts} />
        ) : plain !== undefined ? (
          <div
            data-testid="plain-body"
            className="whitespace-pre-wrap break-words rounded border border-gray-200 p-3 text-xs text-gray-800 dark:border-gray-700 dark:text-gray-200"
          >
            {plain}
          </div>
        ) : (
          <p className="text-xs text-gray-600 dark:text-gray-400">{t('explorer_screen.no_content_available')}</p>
        )}
      </div>
    </article>
  );
}

function Detail({ label, value }: { label: string; value: string }) {
  return (
    <div className="min-w-0">
      <dt className="text-gray-600 dark:text-gray-400">{label}</dt>
      <dd className="truncate font-medium text-gray-900 dark:text-gray-100">{value}</dd>
    </div>
  );
}

interface LoadingOverlayProps {
  progress: { current: number; total: number; message: string };
  error: string | null;
  onCancel: () => void;
}

function LoadingOverlay({ progress, error, onCancel }: LoadingOverlayProps) {
  const { t } = useLanguage();
  const root = useRef<HTMLDivElement>(null);
  useDialogFocus(root, true);
  const percent = overlayPercent(progress.current, progress.total);
  const known = progress.total > 0;
  return (
    <div
      ref={root}
      tabIndex={-1}
      role="dialog"
      aria-modal="true"
      aria-labelledby="loading-messages-title"
      data-testid="loading-overlay"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 backdrop-blur-sm"
    >
      <div className="flex w-96 flex-col items-center gap-3 rounded-lg bg-white p-5 shadow-xl dark:bg-gray-800">
        <SpinnerIcon className="h-8 w-8 animate-spin text-blue-600 dark:text-blue-400" />
        <h2 id="loading-messages-title" className="text-sm font-semibold text-gray-900 dark:text-gray-100">
          {t('explorer_screen.loading_messages')}
        </h2>
        <p className="max-w-full truncate text-xs text-gray-600 dark:text-gray-300">
          {progress.message || t('explorer_screen.loading_please_wait')}
        </p>
        {error && (
          <div
            role="alert"
            className="flex w-full items-start gap-2 rounded bg-yellow-50 p-2 text-xs text-yellow-800 dark:bg-yellow-900/20 dark:text-yellow-300"
          >
            <AlertCircleIcon className="mt-0.5 h-3.5 w-3.5 shrink-0" />
            <span>{error}</span>
          </div>
        )}
        <div className="flex w-full justify-between text-xs text-gray-600 dark:text-gray-300" data-testid="overlay-counter">
          <span>{known ? `${progress.current} / ${progress.total}` : `${progress.current} items`}</span>
          <span>{known ? `${percent}%` : ''}</span>
        </div>
        <div className="relative h-2 w-full overflow-hidden rounded bg-gray-200 dark:bg-gray-700">
          {known ? (
            <div data-testid="overlay-bar" className="h-full bg-blue-600" style={{ width: `${percent}%` }} />
          ) : (
            <div data-testid="overlay-bar-indeterminate" className="animate-progress-indeterminate h-full bg-blue-600" />
          )}
        </div>
        <button type="button" className="btn-secondary" onClick={onCancel}>
          {t('explorer_screen.cancel')}
        </button>
      </div>
    </div>
  );
}
