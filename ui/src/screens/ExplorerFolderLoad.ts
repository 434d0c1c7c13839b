// Loading one folder's items: listen first, then ask the engine; items show
// as they arrive, and a cancel ends the engine run once its id is known.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, listen, type UnlistenFn } from '../bridge/core';
import { cancelConversion, extractFolderMessages } from '../services/pstEngine';
import type { PstFileEntry } from '../state/appState';
import { writeSetting } from '../state/storage';
import {
  CANCEL_GRACE_MS,
  folderKey,
  loadsOnClick,
  LOAD_FAILED,
  LONG_LOAD_MS,
  LONG_LOAD_WARNING,
  STORAGE,
  type FolderNode,
  type MessageRecord,
} from './ExplorerRules';

export interface LoadProgress {
  current: number;
  total: number;
  message: string;
}

interface Load {
  generation: number;
  path: string;
  folderId: string;
  extractionId: string | null;
  received: MessageRecord[];
  offs: UnlistenFn[];
  timer: number | undefined;
  ended: boolean;
}

type Payload = Record<string, unknown> | null | undefined;

// Bumped whenever something else takes over the item list (a newer load, a
// folder chosen without a load, another file), also across visits of the
// screen, so an old run's late answer never overwrites the list.
let generation = 0;

const numberOr0 = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function endLoad(load: Load | null): void {
  if (!load || load.ended) return;
  load.ended = true;
  window.clearTimeout(load.timer);
  load.offs.splice(0).forEach((off) => off());
}

export interface FolderLoadStore {
  currentFile: PstFileEntry | null;
  selectedFolder: FolderNode | null;
  messages: MessageRecord[];
  selectFolder: (folder: FolderNode | null) => void;
  setMessages: (messages: MessageRecord[]) => void;
  /** Called when a load starts: the selected item goes. */
  onStart: () => void;
}

export function useFolderLoad(store: FolderLoadStore) {
  const [running, setRunning] = useState(false);
  const [overlay, setOverlay] = useState(false);
  const [progress, setProgress] = useState<LoadProgress>({ current: 0, total: 0, message: '' });
  const [error, setError] = useState<string | null>(null);

  const latest = useRef(store);
  latest.current = store;
  const runningRef = useRef(false);
  const current = useRef<Load | null>(null);
  const cancelled = useRef(false);
  const cancelTimer = useRef<number | undefined>(undefined);

  const setRunningBoth = (value: boolean) => {
    runningRef.current = value;
    setRunning(value);
  };

  /** Something else now owns the item list: an answer still on its way is dropped. */
  const abandon = useCallback(() => {
    generation += 1;
    endLoad(current.current);
    current.current = null;
    cancelled.current = false;
    runningRef.current = false;
    setRunning(false);
    setOverlay(false);
    setError(null);
  }, []);

  const loadFolder = useCallback(async (folder: FolderNode) => {
    const { currentFile, selectedFolder, messages } = latest.current;
    if (!currentFile) return;
    const folderId = folderKey(folder);
    if (folderId === null) return;
    if (folderKey(selectedFolder) === folderId && messages.length > 0) return;

    cancelled.current = false;
    window.clearTimeout(cancelTimer.current);
    generation += 1;
    const mine = generation;
    setRunningBoth(true);
    const withOverlay = loadsOnClick(folder);
    setOverlay(withOverlay);
    latest.current.onStart();
    setProgress({ current: 0, total: 0, message: 'Initializing...' });
    setError(null);
    if (withOverlay) latest.current.setMessages([]);

    endLoad(current.current);
    const load: Load = {
      generation: mine,
      path: currentFile.path,
      folderId,
      extractionId: null,
      received: [],
      offs: [],
      timer: undefined,
      ended: false,
    };
    current.current = load;

    latest.current.selectFolder(folder);
    writeSetting(STORAGE.folderId, folderId);
    writeSetting(STORAGE.filePath, currentFile.path);

    const isCurrent = () => generation === mine;
    const takes = (payload: Payload) =>
      !cancelled.current && isCurrent() && !(load.extractionId !== null && payload?.extractionId !== load.extractionId);
    const keep = (off: UnlistenFn) => {
      if (load.ended) off();
      else load.offs.push(off);
    };

    try {
      keep(
        await listen<Payload>('extract-started', ({ payload }) => {
          if (load.ended || typeof payload?.extractionId !== 'string') return;
          // another file's or folder's run is not ours
          if (typeof payload.pstFilePath === 'string' && payload.pstFilePath !== load.path) return;
          if (payload.folderId !== undefined && payload.folderId !== null && String(payload.folderId) !== load.folderId) return;
          load.extractionId = payload.extractionId;
        }),
      );
      keep(
        await listen<Payload>('extract-item', ({ payload }) => {
          if (load.ended || !takes(payload) || payload?.item === undefined || payload.item === null) return;
          load.received.push(payload.item as MessageRecord);
          latest.current.setMessages([...load.received]);
        }),
      );
      keep(
        await listen<Payload>('extract-progress', ({ payload }) => {
          if (load.ended || !takes(payload)) return;
          setProgress({
            current: numberOr0(payload?.current),
            total: numberOr0(payload?.total),
            message: typeof payload?.message === 'string' ? payload.message : '',
          });
        }),
      );
      // cancelled while the listeners were being set up: no engine run at all
      if (load.ended) return;
      load.timer = window.setTimeout(() => {
        if (!cancelled.current && isCurrent()) setError(LONG_LOAD_WARNING);
      }, LONG_LOAD_MS);

      const reply = (await extractFolderMessages(load.path, folderId)) as Record<string, unknown>;
      endLoad(load);
      if (!isCurrent()) return;
      if (cancelled.current) {
        latest.current.setMessages([...load.received]);
        return;
      }
      const failure = reply?.Error || reply?.error;
      if (failure) throw new Error(String(failure));
      const items = load.received.length > 0 ? load.received : Array.isArray(reply?.Messages) ? (reply.Messages as MessageRecord[]) : [];
      latest.current.setMessages([...items]);
      setError(null);
    } catch (failure) {
      if (isCurrent() && !cancelled.current) setError(errorText(failure) || LOAD_FAILED);
    } finally {
      endLoad(load);
      if (isCurrent()) {
        if (!cancelled.current) {
          setRunningBoth(false);
          setOverlay(false);
        }
        load.extractionId = null;
        if (current.current === load) current.current = null;
      }
    }
  }, []);

  const cancel = useCallback(async () => {
    const load = current.current;
    cancelled.current = true;
    setProgress((p) => ({ ...p, message: 'Cancelling...' }));
    const id = load?.extractionId ?? null;
    if (id) {
      try {
        await cancelConversion(id);
      } catch (failure) {
        console.error('Cancelling the folder load failed:', failure);
      }
    }
    endLoad(load);
    setRunningBoth(false);
    setOverlay(false);
    setError(null);
    if (load) load.extractionId = null;
    window.clearTimeout(cancelTimer.current);
    cancelTimer.current = window.setTimeout(() => {
      cancelled.current = false;
    }, CANCEL_GRACE_MS);
  }, []);

  // Leaving the screen stops listening; the engine run goes on and its answer
  // still fills the store's list.
  useEffect(
    () => () => {
      endLoad(current.current);
      window.clearTimeout(cancelTimer.current);
    },
    [],
  );

  return { loadFolder, cancel, abandon, running, runningRef, overlay, progress, error };
}
