// The import screen: files come in by picker, folder scan, drop or the
// background detection, and each one is checked by the engine before it can
// be explored or converted.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { callHost } from '../../bridge/commands';
import { errorText, listen, type UnlistenFn } from '../../bridge/core';
import * as dialog from '../../bridge/dialog';
import { getCurrentWindow } from '../../bridge/window';
import { AlertCircleIcon, CheckSquareIcon, CrossIcon, DatabaseIcon, RefreshIcon, SpinnerIcon, TrashIcon } from '../../components/Icons';
import { SearchField } from '../../components/SearchField';
import { StepBar } from '../../components/StepBar';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatFileSize } from '../../services/pstEngine';
import type { PstFileEntry } from '../../state/appState';
import { useApp } from '../../state/AppProvider';
import { useLanguage } from '../../state/LanguageProvider';
import {
  addImportedFiles,
  IMPORT_EXTENSIONS,
  incomingFromDetected,
  incomingFromPath,
  incomingFromScan,
  isImportablePath,
  makeDetectionId,
  mirroredStore,
  refusedDrops,
  PICKER_FILTER_NAME,
  scanFolder,
  type IncomingFile,
  type PstFileInfo,
  type RefusedDrop,
} from './ImportRules';

export const AUTO_DETECT_DELAY_MS = 1000;
export const LIST_HEIGHT = { initial: 200, min: 100, max: 600 } as const;

interface Progress {
  current: number;
  total: number;
  message: string;
}

const NO_PROGRESS: Progress = { current: 0, total: 0, message: '' };

// The list as batches see it between renders; every render of the screen
// brings it back to the store's own list.
const importMirror: { files: PstFileEntry[] } = { files: [] };

function statusLabel(status: string): string {
  return status.charAt(0).toUpperCase() + status.slice(1);
}

function numberOr0(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function ImportScreen() {
  const { pstFiles, addPstFile, removePstFile, setScreen } = useApp();
  const { t } = useLanguage();
  importMirror.files = pstFiles;

  const [mode, setMode] = useState<'manual' | 'detection'>('manual');
  const [detectedFiles, setDetectedFiles] = useState<PstFileInfo[]>([]);
  const [selectedPaths, setSelectedPaths] = useState<string[]>([]);
  const [search, setSearch] = useState('');
  const [listHeight, setListHeight] = useState<number>(LIST_HEIGHT.initial);
  const [detecting, setDetecting] = useState(false);
  // once a run has ended the host answers the next from its cache, empty or not: Rescan searches afresh
  const [answeredOnce, setAnsweredOnce] = useState(false);
  const [progress, setProgress] = useState<Progress>(NO_PROGRESS);
  const [pickerBusy, setPickerBusy] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [refused, setRefused] = useState<RefusedDrop[]>([]);

  const mounted = useRef(true);
  const busyRef = useRef(false);
  const detectingRef = useRef(false);
  const currentDetection = useRef<string | null>(null);
  const runBuffer = useRef<PstFileInfo[]>([]);
  const runListeners = useRef<UnlistenFn[]>([]);

  const tRef = useRef(t);
  tRef.current = t;

  const store = useMemo(() => mirroredStore(importMirror, addPstFile, removePstFile), [addPstFile, removePstFile]);

  const addFiles = useCallback(
    (files: IncomingFile[]) => {
      setDragging(false);
      const texts = {
        pathNotAccessible: tRef.current('import_screen.error_path_not_accessible'),
        invalidPath: tRef.current('import_screen.error_invalid_path'),
      };
      // not awaited: the checks run on while the screen goes on
      addImportedFiles(files, store, texts).catch((error) => console.error('Import batch failed:', error));
    },
    [store],
  );

  // A state change only while the screen is shown; a run or a pick that
  // ends later still writes its files into the store.
  const whileShown = useCallback(
    <T,>(set: (value: T) => void) =>
      (value: T) => {
        if (mounted.current) set(value);
      },
    [],
  );

  const runDetection = useCallback(
    async (byUser: boolean) => {
      const id = makeDetectionId();
      currentDetection.current = id;
      runBuffer.current = [];
      const buffer = runBuffer.current;
      detectingRef.current = true;
      setDetecting(true);
      setProgress(NO_PROGRESS);

      const offs: UnlistenFn[] = [];
      runListeners.current = offs;
      try {
        offs.push(
          await listen<Record<string, unknown>>('detect-progress', ({ payload }) => {
            if (payload?.detectionId !== id) return;
            whileShown(setProgress)({
              current: numberOr0(payload.current),
              total: numberOr0(payload.total),
              message: typeof payload.message === 'string' ? payload.message : '',
            });
          }),
        );
        offs.push(
          await listen<Record<string, unknown>>('detect-item', ({ payload }) => {
            if (payload?.detectionId !== id || !payload.item) return;
            buffer.push(payload.item as PstFileInfo);
            whileShown(setDetectedFiles)([...buffer]);
          }),
        );
        const answer = await callHost('detect_outlook_pst_files', { detectionId: id });
        if (Array.isArray(answer) && answer.length > 0) whileShown(setDetectedFiles)([...(answer as PstFileInfo[])]);
        if (byUser) whileShown(setSelectedPaths)([]);
      } catch (error) {
        const text = errorText(error);
        console.error('Detection failed:', text);
        if (byUser && mounted.current && !text.includes('cancelled')) {
          window.alert(`Error detecting Outlook PST files: ${text}`);
        }
      } finally {
        offs.forEach((off) => off());
        if (currentDetection.current === id) {
          detectingRef.current = false;
          whileShown(setDetecting)(false);
          whileShown(setAnsweredOnce)(true);
          whileShown(setProgress)(NO_PROGRESS);
        }
      }
    },
    [whileShown],
  );

  // Drag and drop, and the automatic detection one second after showing.
  useEffect(() => {
    mounted.current = true;
    let offDrag: UnlistenFn | undefined;
    let ended = false;
    getCurrentWindow()
      .onDragDropEvent((event) => {
        if (!mounted.current) return;
        if (event.type === 'over') setDragging(true);
        else if (event.type === 'leave') setDragging(false);
        else {
          setDragging(false);
          const kept = event.paths.filter(isImportablePath);
          // every drop says what it left out, and a drop that leaves nothing out clears the note
          void refusedDrops(event.paths).then((refused) => {
            if (mounted.current) setRefused(refused);
          });
          if (kept.length === 0) return;
          const now = Date.now();
          Promise.all(kept.map((path) => incomingFromPath(path, now))).then(addFiles);
        }
      })
      .then(
        (off) => {
          if (ended) off();
          else offDrag = off;
        },
        (error) => console.error('Could not listen to file drops:', error),
      );
    const timer = window.setTimeout(() => {
      if (!detectingRef.current) void runDetection(false);
    }, AUTO_DETECT_DELAY_MS);
    return () => {
      ended = true;
      mounted.current = false;
      offDrag?.();
      window.clearTimeout(timer);
      // the host finishes a run under way and caches it; this screen stops listening
      runListeners.current.forEach((off) => off());
    };
  }, [addFiles, runDetection]);

  const importFiles = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setPickerBusy(true);
    try {
      const picked = await dialog.open({
        multiple: true,
        filters: [{ name: PICKER_FILTER_NAME, extensions: [...IMPORT_EXTENSIONS] }],
      });
      if (picked !== null && picked !== undefined) {
        const paths = Array.isArray(picked) ? picked : [picked];
        const now = Date.now();
        const files: IncomingFile[] = [];
        for (const path of paths) files.push(await incomingFromPath(path, now));
        addFiles(files);
      }
    } catch (error) {
      console.error('Error selecting files:', error);
    } finally {
      busyRef.current = false;
      whileShown(setPickerBusy)(false);
    }
  };

  const addFolder = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setPickerBusy(true);
    try {
      const picked = await dialog.open({ directory: true });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (folder) {
        const found = await scanFolder(folder);
        const now = Date.now();
        if (found.length > 0) addFiles(found.map((info) => incomingFromScan(info, now)));
      }
    } catch (error) {
      window.alert(`Error scanning folder: ${errorText(error)}`);
    } finally {
      busyRef.current = false;
      whileShown(setPickerBusy)(false);
    }
  };

  const cancelDetection = async () => {
    const id = currentDetection.current;
    if (!id) return;
    try {
      await callHost('cancel_detection', { detectionId: id });
    } catch (error) {
      console.error('Error cancelling detection:', error);
    }
    if (mounted.current && currentDetection.current === id) setDetectedFiles([...runBuffer.current]);
  };

  const rescan = async () => {
    try {
      await callHost('clear_pst_cache');
    } catch (error) {
      window.alert(`Error clearing cache: ${errorText(error)}`);
      return;
    }
    if (!mounted.current) return;
    setDetectedFiles([]);
    void runDetection(true);
  };

  const shownDetected = useMemo(() => {
    const needle = search.toLowerCase();
    if (!needle) return detectedFiles;
    return detectedFiles.filter(
      (f) =>
        String(f.name ?? '')
          .toLowerCase()
          .includes(needle) ||
        String(f.path ?? '')
          .toLowerCase()
          .includes(needle),
    );
  }, [detectedFiles, search]);

  const toggleSelected = (path: string) =>
    setSelectedPaths((paths) => (paths.includes(path) ? paths.filter((p) => p !== path) : [...paths, path]));

  const importSelected = () => {
    const now = Date.now();
    const files: IncomingFile[] = [];
    for (const path of selectedPaths) {
      const info = detectedFiles.find((f) => f.path === path);
      if (info) files.push(incomingFromDetected(info, now));
    }
    addFiles(files);
    setSelectedPaths([]);
  };

  const removeAll = () => {
    for (const entry of [...importMirror.files]) store.removePstFile(entry.id);
  };

  const startResize = (event: ReactMouseEvent) => {
    event.preventDefault();
    const startY = event.clientY;
    const startHeight = listHeight;
    const onMove = (e: MouseEvent) => {
      const next = startHeight + (e.clientY - startY);
      setListHeight(Math.min(LIST_HEIGHT.max, Math.max(LIST_HEIGHT.min, next)));
    };
    const onUp = () => {
      document.removeEventListener('mousemove', onMove);
      document.removeEventListener('mouseup', onUp);
    };
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
  };

  const hasReadyFile = pstFiles.some((file) => file.status === 'ready');
  const showWaiting = mode === 'detection' && detecting && detectedFiles.length === 0;
  const detectingText = t('import_screen.detecting');
  const percent = progress.total > 0 ? Math.round((progress.current / progress.total) * 100) : 0;

  return (
    <div className="relative flex h-full flex-col" data-testid="import-screen">
      {dragging && (
        <div
          data-testid="drop-overlay"
          className="pointer-events-none absolute inset-0 z-40 flex flex-col items-center justify-center gap-2 rounded-lg border-4 border-dashed border-blue-500 bg-blue-50/90 dark:bg-blue-900/20"
        >
          <img src="./icon/upload.svg" alt="Drag and Drop Icon" className="svg-icon h-16 w-16" />
          <p className="text-lg font-semibold text-blue-700 dark:text-blue-300">{t('import_screen.drop_pst_files')}</p>
          <p className="text-sm text-blue-600 dark:text-blue-400">{t('import_screen.release_to_import')}</p>
        </div>
      )}

      <div className="flex flex-1 flex-col gap-3 overflow-y-auto p-4">
        {/* mode bar */}
        <div className="flex items-center justify-between rounded-lg bg-white px-4 py-2 shadow-sm dark:bg-gray-800">
          <div className="flex items-center gap-6 text-sm text-gray-800 dark:text-gray-200">
            <label className="flex cursor-pointer items-center gap-2">
              <input
                type="checkbox"
                id="manualImport"
                checked={mode === 'manual'}
                onChange={(e) => setMode(e.target.checked ? 'manual' : 'detection')}
              />
              {t('import_screen.manual_import')}
            </label>
            <label className="flex cursor-pointer items-center gap-2">
              <input
                type="checkbox"
                id="detectConfigured"
                checked={mode === 'detection'}
                onChange={(e) => setMode(e.target.checked ? 'detection' : 'manual')}
              />
              {t('import_screen.detect_configured')}
            </label>
            {mode === 'manual' && detectedFiles.length > 0 && (
              <span
                data-testid="detected-badge"
                className="-ml-4 rounded-full bg-blue-100 px-2 py-0.5 text-xs font-medium text-blue-800 dark:bg-blue-900/20 dark:text-blue-300"
              >
                {detectedFiles.length} {t('import_screen.file_found')}
              </span>
            )}
          </div>
          <div className="flex items-center gap-2 text-xs text-gray-600 dark:text-gray-400">
            <img src="./icon/upload.svg" alt="Drag and Drop Icon" className="svg-icon h-4 w-4" />
            {t('import_screen.drag_drop_hint')}
          </div>
        </div>

        {mode === 'manual' && (
          <div className="flex flex-col gap-1">
            <div className="flex gap-2">
              <button
                type="button"
                data-screen-focus
                className="btn-primary flex items-center gap-2"
                onClick={importFiles}
                disabled={pickerBusy}
              >
                <img src="./icon/file.svg" alt="Upload Icon" className="svg-icon h-4 w-4 brightness-0 invert" />
                {pickerBusy ? t('import_screen.processing') : t('import_screen.import_files')}
              </button>
              <button type="button" className="btn-secondary flex items-center gap-2" onClick={addFolder} disabled={pickerBusy}>
                <img src="./icon/folder.svg" alt="Folder Plus Icon" className="svg-icon h-4 w-4" />
                {pickerBusy ? t('import_screen.processing') : t('import_screen.add_folder')}
              </button>
            </div>
            {dragging && <p className="text-xs text-blue-600 dark:text-blue-400">{t('import_screen.drop_to_import')}</p>}
          </div>
        )}

        {showWaiting && (
          <div
            data-testid="detection-waiting"
            className="flex flex-col items-center gap-3 rounded-lg bg-white p-8 text-center shadow-sm dark:bg-gray-800"
          >
            <div className="relative flex h-20 w-20 items-center justify-center">
              <SpinnerIcon className="absolute h-20 w-20 animate-spin text-blue-500" strokeWidth={1} />
              <DatabaseIcon className="h-8 w-8 text-blue-600 dark:text-blue-400" />
            </div>
            <p className="text-base font-semibold text-gray-900 dark:text-gray-100">{t('import_screen.detecting_files')}</p>
            {progress.total > 0 && (
              <div className="w-full max-w-md space-y-1">
                <div className="flex justify-between text-xs text-gray-600 dark:text-gray-300">
                  <span>{`Scanning ${progress.current} of ${progress.total} locations`}</span>
                  <span>{`${percent}%`}</span>
                </div>
                <div className="h-2 overflow-hidden rounded bg-gray-200 dark:bg-gray-700">
                  <div className="h-full bg-blue-600" style={{ width: `${Math.min(100, percent)}%` }} />
                </div>
                <p className="truncate text-xs text-gray-600 dark:text-gray-400" title={progress.message}>
                  {progress.message}
                </p>
              </div>
            )}
            <p className="text-xs text-gray-600 dark:text-gray-400">Please wait while we scan for configured Outlook PST files...</p>
            <button type="button" className="btn-secondary" onClick={cancelDetection}>
              Cancel Detection
            </button>
          </div>
        )}

        {mode === 'detection' && !showWaiting && (
          <div className="flex flex-col gap-2 rounded-lg bg-white p-3 shadow-sm dark:bg-gray-800">
            <div className="flex flex-wrap items-center gap-2">
              <h2 className="flex items-center gap-2 text-sm font-semibold text-gray-900 dark:text-gray-100">
                {t('import_screen.detect_outlook')}
                {detecting && (
                  <span className="flex items-center gap-1 text-xs font-normal text-gray-600 dark:text-gray-400">
                    <SpinnerIcon className="h-3 w-3 animate-spin" />
                    {detectingText.endsWith('...') ? detectingText : `${detectingText}...`}
                  </span>
                )}
              </h2>
              <div className="flex flex-1 justify-end">
                {detectedFiles.length > 0 && (
                  <SearchField grow value={search} onChange={setSearch} placeholder={t('import_screen.search_files')} />
                )}
              </div>
              <button
                type="button"
                className="btn-primary flex items-center gap-1"
                onClick={() => void runDetection(true)}
                disabled={detecting}
              >
                <RefreshIcon className={`h-3.5 w-3.5 ${detecting ? 'animate-spin' : ''}`} />
                {detecting ? detectingText : t('import_screen.detect_files')}
              </button>
              {!detecting && (answeredOnce || detectedFiles.length > 0) && (
                <button type="button" className="btn-secondary" title="Clear cache and re-scan" onClick={rescan}>
                  Rescan
                </button>
              )}
              {detecting && (
                <button type="button" className="btn-secondary" onClick={cancelDetection}>
                  Cancel
                </button>
              )}
              {detectedFiles.length > 0 && (
                <>
                  <button type="button" className="btn-secondary" onClick={() => setSelectedPaths(detectedFiles.map((f) => f.path))}>
                    {t('import_screen.select_all')}
                  </button>
                  <button type="button" className="btn-secondary" onClick={() => setSelectedPaths([])}>
                    {t('import_screen.clear')}
                  </button>
                  <button
                    type="button"
                    className="btn-primary disabled:cursor-not-allowed disabled:opacity-50"
                    onClick={importSelected}
                    disabled={selectedPaths.length === 0}
                  >
                    {`${t('import_screen.import_selected')} (${selectedPaths.length})`}
                  </button>
                </>
              )}
            </div>
            {dragging && <p className="text-xs text-blue-600 dark:text-blue-400">{t('import_screen.drop_to_import')}</p>}

            {detectedFiles.length > 0 ? (
              <div data-testid="detected-list" className="flex flex-col gap-1">
                <p className="text-xs text-gray-600 dark:text-gray-300">
                  {fillPlaceholders(t('import_screen.found_files'), { count: shownDetected.length })}
                  {search !== '' && ` ${fillPlaceholders(t('import_screen.filtered_from'), { total: detectedFiles.length })}`}
                </p>
                <div className="overflow-y-auto rounded border border-gray-200 dark:border-gray-700" style={{ height: listHeight }}>
                  <table className="w-full table-fixed text-left text-xs">
                    <thead className="sticky top-0 bg-gray-100 text-gray-700 dark:bg-gray-700 dark:text-gray-200">
                      <tr>
                        <th className="w-24 px-2 py-1">{t('import_screen.select')}</th>
                        <th className="w-48 px-2 py-1">{t('import_screen.file')}</th>
                        <th className="px-2 py-1">{t('import_screen.path')}</th>
                        <th className="w-24 px-2 py-1">{t('import_screen.size')}</th>
                      </tr>
                    </thead>
                    <tbody className="text-gray-800 dark:text-gray-200">
                      {shownDetected.map((f) => {
                        const checked = selectedPaths.includes(f.path);
                        return (
                          <tr
                            key={f.path}
                            onClick={() => toggleSelected(f.path)}
                            className={`cursor-pointer border-t border-gray-100 dark:border-gray-700 ${
                              checked ? 'bg-blue-50 dark:bg-blue-900/20' : 'hover:bg-gray-50 dark:hover:bg-gray-700'
                            }`}
                          >
                            <td className="px-2 py-1">
                              <input
                                type="checkbox"
                                aria-label={f.name}
                                checked={checked}
                                onClick={(e) => e.stopPropagation()}
                                onChange={() => toggleSelected(f.path)}
                              />
                            </td>
                            <td className="truncate px-2 py-1">{f.name}</td>
                            <td className="truncate px-2 py-1" title={f.path}>
                              {f.path}
                            </td>
                            <td className="px-2 py-1">{formatFileSize(f.size)}</td>
                          </tr>
                        );
                      })}
                    </tbody>
                  </table>
                </div>
              </div>
            ) : (
              !detecting && (
                <div className="py-6 text-center">
                  <p className="text-sm text-gray-700 dark:text-gray-300">{t('import_screen.no_outlook_files_found')}</p>
                  <p className="text-xs text-gray-600 dark:text-gray-400">{t('import_screen.ensure_outlook_installed')}</p>
                </div>
              )
            )}
          </div>
        )}

        {mode === 'detection' && pstFiles.length > 0 && (
          <div
            role="separator"
            aria-orientation="horizontal"
            aria-label="Resize the detected list"
            data-testid="height-handle"
            onMouseDown={startResize}
            className="flex h-2 cursor-row-resize items-center justify-center"
          >
            <div className="h-1 w-12 rounded bg-gray-300 dark:bg-gray-600" />
          </div>
        )}

        {refused.length > 0 && <RefusedNote refused={refused} onDismiss={() => setRefused([])} />}

        {pstFiles.length > 0 ? (
          <ImportedFiles files={pstFiles} dragging={dragging} onRemove={store.removePstFile} onRemoveAll={removeAll} />
        ) : (
          mode === 'manual' && (
            <div
              data-testid="empty-drop-zone"
              className={`flex flex-1 flex-col items-center justify-center gap-2 rounded-lg p-10 ${
                dragging ? 'bg-white dark:bg-gray-800' : 'border-2 border-dashed border-gray-300 dark:border-gray-600'
              }`}
            >
              {!dragging && (
                <>
                  <img src="./icon/upload.svg" alt="Drag and Drop Icon" className="svg-icon h-12 w-12" />
                  <p className="text-sm font-medium text-gray-700 dark:text-gray-300">{t('import_screen.no_files_imported')}</p>
                  <p className="text-xs text-gray-600 dark:text-gray-400">{t('import_screen.drag_drop_or_use_buttons')}</p>
                </>
              )}
            </div>
          )
        )}
      </div>
      <StepBar
        current={1}
        section="import_screen"
        previousDisabled
        nextDisabled={!hasReadyFile}
        onNext={() => {
          if (hasReadyFile) setScreen('explorer');
        }}
      />
    </div>
  );
}

/** What the last drop left out, and why. */
function RefusedNote({ refused, onDismiss }: { refused: RefusedDrop[]; onDismiss: () => void }) {
  return (
    <div
      role="status"
      data-testid="drop-refused"
      className="flex items-start gap-2 rounded-lg bg-yellow-50 px-3 py-2 text-xs text-yellow-800 dark:bg-yellow-900/20 dark:text-yellow-300"
    >
      <AlertCircleIcon className="mt-0.5 h-4 w-4 shrink-0" />
      <div className="min-w-0 flex-1">
        <p className="font-semibold">{refused.length === 1 ? 'This dropped item was not added:' : 'These dropped items were not added:'}</p>
        <ul>
          {refused.map((item, i) => (
            <li key={`${item.name}-${i}`} className="break-words">
              <span className="font-medium">{item.name}</span>
              {` is ${item.reason}.`}
            </li>
          ))}
        </ul>
      </div>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={onDismiss}
        className="shrink-0 rounded p-0.5 hover:bg-yellow-100 dark:hover:bg-yellow-900/40"
      >
        <CrossIcon className="h-3.5 w-3.5" />
      </button>
    </div>
  );
}

interface ImportedFilesProps {
  files: PstFileEntry[];
  dragging: boolean;
  onRemove: (id: string) => void;
  onRemoveAll: () => void;
}

function ImportedFiles({ files, dragging, onRemove, onRemoveAll }: ImportedFilesProps) {
  const { t } = useLanguage();
  const badge: Record<string, string> = {
    ready: 'bg-green-100 text-green-800 dark:bg-green-900/20 dark:text-green-300',
    error: 'bg-red-100 text-red-800 dark:bg-red-900/20 dark:text-red-300',
    validating: 'bg-yellow-100 text-yellow-800 dark:bg-yellow-900/20 dark:text-yellow-300',
  };
  return (
    <section data-testid="imported-files" className="flex flex-col gap-2 rounded-lg bg-white p-3 shadow-sm dark:bg-gray-800">
      <div className="flex items-center gap-3">
        <h2 className="text-sm font-semibold text-gray-900 dark:text-gray-100">
          {fillPlaceholders(t('import_screen.imported_files'), { count: files.length })}
        </h2>
        {dragging && <span className="text-xs text-blue-600 dark:text-blue-400">{t('import_screen.drop_to_add_more')}</span>}
        <div className="flex-1" />
        <button type="button" className="btn-danger flex items-center gap-1" onClick={onRemoveAll}>
          <TrashIcon className="h-3.5 w-3.5" />
          {t('import_screen.remove_all')}
        </button>
      </div>
      <table className="w-full table-fixed text-left text-xs">
        <thead className="sticky top-0 bg-gray-100 text-gray-700 dark:bg-gray-700 dark:text-gray-200">
          <tr>
            <th className="px-2 py-1">{t('import_screen.file')}</th>
            <th className="w-28 px-2 py-1">{t('import_screen.status')}</th>
            <th className="w-24 px-2 py-1">{t('import_screen.size')}</th>
            <th className="w-20 px-2 py-1">{t('import_screen.folders')}</th>
            <th className="w-20 px-2 py-1 text-right">{t('import_screen.actions')}</th>
          </tr>
        </thead>
        <tbody className="text-gray-800 dark:text-gray-200">
          {files.map((entry) => {
            const folders = entry.folderTree
              ? String(Array.isArray(entry.folderTree.Folders) ? entry.folderTree.Folders.length : 0)
              : 'N/A';
            return (
              <tr
                key={entry.id}
                data-testid="imported-row"
                data-status={entry.status}
                className={`border-t border-gray-100 dark:border-gray-700 ${
                  entry.status === 'error' ? 'bg-red-50 dark:bg-red-900/20' : ''
                }`}
              >
                <td className="px-2 py-1.5">
                  <div className="flex items-center gap-2">
                    {entry.status === 'validating' && <SpinnerIcon className="h-4 w-4 shrink-0 animate-spin text-yellow-600" />}
                    {entry.status === 'ready' && <CheckSquareIcon className="h-4 w-4 shrink-0 text-green-600" />}
                    {entry.status === 'error' && <AlertCircleIcon className="h-4 w-4 shrink-0 text-red-700 dark:text-red-400" />}
                    <span className="truncate font-medium" title={entry.path}>
                      {entry.name}
                    </span>
                  </div>
                  {entry.status === 'error' && entry.error && <p className="mt-0.5 pl-6 text-red-700 dark:text-red-400">{entry.error}</p>}
                  {entry.status === 'validating' && (
                    <p className="mt-0.5 pl-6 text-gray-600 dark:text-gray-400">{t('import_screen.processing')}</p>
                  )}
                </td>
                <td className="px-2 py-1.5">
                  <span className={`rounded-full px-2 py-0.5 font-medium ${badge[entry.status] ?? ''}`}>{statusLabel(entry.status)}</span>
                </td>
                <td className="px-2 py-1.5">{formatFileSize(entry.size)}</td>
                <td className="px-2 py-1.5">{folders}</td>
                <td className="px-2 py-1.5 text-right">
                  <button
                    type="button"
                    aria-label={`Remove ${entry.name}`}
                    className="rounded p-1 text-gray-600 hover:bg-red-100 hover:text-red-700 dark:text-gray-400 dark:hover:bg-red-900/20"
                    onClick={() => onRemove(entry.id)}
                  >
                    <TrashIcon className="h-4 w-4" />
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}
