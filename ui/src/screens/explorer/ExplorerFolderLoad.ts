// Loading one folder's items: listen first, then ask the engine; items show
// as they arrive, and a cancel ends the engine run once its id is known.
// A large folder streams tens of thousands of items (the host sends them in
// batches): they are gathered into one list that is never copied, and the
// screen hears of them at most once a frame, so the page stays free to answer
// clicks while the folder streams in. An item comes without its body, which the
// host keeps until the item is opened (a large folder's bodies are hundreds of
// MB that the page would parse before it could list one item).
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, listen, type UnlistenFn } from '../../bridge/core';
import { cancelConversion, extractFolderMessages, itemBody } from '../../services/pstEngine';
import type { PstFileEntry } from '../../state/appState';
import { beginRunningWork } from '../../state/runningWork';
import { writeSetting } from '../../state/storage';
import {
  CANCEL_GRACE_MS,
  countOf,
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
  folder: FolderNode;
  /** The folder's size as the engine last reported it; 0 until it has. */
  total: number;
  extractionId: string | null;
  /** Grows in place; the store holds this very list. */
  received: MessageRecord[];
  /** How many of them the store was last told of, and when. */
  shown: number;
  shownAt: number;
  withOverlay: boolean;
  /** The latest progress not yet shown, and when progress was last shown. */
  progress: LoadProgress | null;
  progressAt: number;
  frame: FrameBatch;
  /** Cancel came before the host named the run: it is ended as soon as it is named. */
  cancelWanted: boolean;
  /** The run's start is heard until its command returns, so a late name still gets the cancel. */
  startedOff: UnlistenFn | null;
  offs: UnlistenFn[];
  timer: number | undefined;
  ended: boolean;
}

export interface FrameBatch {
  /** Asks for one run at the next frame, however often it is asked before. */
  request: () => void;
  /** Runs now what was asked for. */
  now: () => void;
  cancel: () => void;
}

/** A timer stands in for frames that do not come (a hidden window draws none). */
const FRAME_FALLBACK_MS = 100;
/**
 * Behind the overlay the list is drawn again at most this often: every drawing
 * of the screen holds the page for a while, and nobody sees the list until
 * the overlay has gone (the counter moves more often).
 */
const LIST_UNDER_OVERLAY_MS = 250;
/**
 * The overlay's counter moves at most this often: each move draws the screen again, and at every
 * frame that took the page a good share of a core while the engine needed it.
 */
const PROGRESS_EVERY_MS = 100;

export function frameBatch(run: () => void): FrameBatch {
  let frame: number | undefined;
  let timer: number | undefined;
  const cancel = () => {
    if (frame !== undefined) window.cancelAnimationFrame(frame);
    window.clearTimeout(timer);
    frame = undefined;
    timer = undefined;
  };
  const now = () => {
    cancel();
    run();
  };
  return {
    request: () => {
      if (frame !== undefined || timer !== undefined) return;
      frame = window.requestAnimationFrame(now);
      timer = window.setTimeout(now, FRAME_FALLBACK_MS);
    },
    now,
    cancel,
  };
}

type Payload = Record<string, unknown> | null | undefined;

/** Where the host keeps the body of an item it sent without one. */
interface HeldBody {
  extractionId: string;
  index: number;
}

const heldBodies = new WeakMap<MessageRecord, HeldBody>();
const fetchedBodies = new WeakMap<MessageRecord, Promise<string | undefined>>();

/** Whether the item's body is still with the host. */
export function bodyHeld(item: MessageRecord): boolean {
  return heldBodies.has(item);
}

/**
 * The item's body: its own `Body`, else the one the host kept for it (asked
 * for once per item). A failure is logged and gives no body.
 */
export function fetchBody(item: MessageRecord): Promise<string | undefined> {
  const held = heldBodies.get(item);
  if (!held) return Promise.resolve(typeof item.Body === 'string' ? item.Body : undefined);
  let body = fetchedBodies.get(item);
  if (!body) {
    body = itemBody(held.extractionId, held.index).then(
      (answer) => (typeof answer?.Body === 'string' ? answer.Body : undefined),
      (failure) => {
        console.error('Reading the message body failed:', failure);
        fetchedBodies.delete(item);
        return undefined;
      },
    );
    fetchedBodies.set(item, body);
  }
  return body;
}

// Bumped whenever something else takes over the item list (a newer load, a
// folder chosen without a load, another file), also across visits of the
// screen, so an old run's late answer never overwrites the list.
let generation = 0;

/** What a cancelled load left in the list: that very list, of one folder, and how many it has. */
export interface PartialList {
  list: MessageRecord[];
  path: string;
  folderId: string;
  /** null when neither the engine nor the folder tree said how many items the folder holds */
  expected: number | null;
}

// Outlives the screen as the store's list does; whatever takes the list over ends it.
let partial: PartialList | null = null;

/** The cancelled load whose items `messages` are, if they are such; null for a whole list. */
export function partialListOf(messages: MessageRecord[], folder: FolderNode | null): PartialList | null {
  return partial && partial.list === messages && partial.folderId === folderKey(folder) ? partial : null;
}

function expectedCount(load: Load): number | null {
  if (load.total > 0) return load.total;
  const counted = countOf(load.folder);
  return counted !== undefined && counted >= 0 ? counted : null;
}

const numberOr0 = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function endLoad(load: Load | null): void {
  if (!load || load.ended) return;
  load.ended = true;
  load.frame.cancel();
  window.clearTimeout(load.timer);
  load.offs.splice(0).forEach((off) => off());
}

export interface FolderLoadStore {
  currentFile: PstFileEntry | null;
  selectedFolder: FolderNode | null;
  messages: MessageRecord[];
  selectFolder: (folder: FolderNode | null) => void;
  /** Also called again with the same list once it has grown: readers go by its length. */
  setMessages: (messages: MessageRecord[]) => void;
  /** Called when a load starts: the selected item goes. */
  onStart: () => void;
}

async function stopRun(extractionId: string): Promise<void> {
  try {
    await cancelConversion(extractionId);
  } catch (failure) {
    console.error('Cancelling the folder load failed:', failure);
  }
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
    partial = null;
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
    // a folder whose load was cancelled can be loaded whole again
    if (folderKey(selectedFolder) === folderId && messages.length > 0 && !partialListOf(messages, selectedFolder)) return;

    cancelled.current = false;
    window.clearTimeout(cancelTimer.current);
    generation += 1;
    partial = null;
    const mine = generation;
    setRunningBoth(true);
    const withOverlay = loadsOnClick(folder);
    setOverlay(withOverlay);
    latest.current.onStart();
    setProgress({ current: 0, total: 0, message: 'Initializing...' });
    setError(null);
    if (withOverlay) latest.current.setMessages([]);

    endLoad(current.current);
    const isCurrent = () => generation === mine;
    const load: Load = {
      generation: mine,
      path: currentFile.path,
      folderId,
      folder,
      total: 0,
      extractionId: null,
      received: [],
      shown: 0,
      shownAt: 0,
      withOverlay,
      progress: null,
      progressAt: 0,
      frame: frameBatch(() => {
        if (!isCurrent()) return;
        const now = performance.now();
        if (load.received.length !== load.shown) {
          if (load.withOverlay && load.shown > 0 && now - load.shownAt < LIST_UNDER_OVERLAY_MS) {
            load.frame.request();
          } else {
            load.shown = load.received.length;
            load.shownAt = now;
            latest.current.setMessages(load.received);
          }
        }
        if (load.progress) {
          if (load.withOverlay && now - load.progressAt < PROGRESS_EVERY_MS) {
            load.frame.request();
          } else {
            load.progressAt = now;
            setProgress(load.progress);
            load.progress = null;
          }
        }
      }),
      cancelWanted: false,
      startedOff: null,
      offs: [],
      timer: undefined,
      ended: false,
    };
    current.current = load;

    latest.current.selectFolder(folder);
    writeSetting(STORAGE.folderId, folderId);
    writeSetting(STORAGE.filePath, currentFile.path);

    const takes = (payload: Payload) =>
      !cancelled.current && isCurrent() && !(load.extractionId !== null && payload?.extractionId !== load.extractionId);
    const keep = (off: UnlistenFn) => {
      if (load.ended) off();
      else load.offs.push(off);
    };

    // the run counts as going until its command answers, also after a cancel or a newer load
    const ended = beginRunningWork('folder_load');
    try {
      load.startedOff = await listen<Payload>('extract-started', ({ payload }) => {
        if (typeof payload?.extractionId !== 'string' || load.extractionId !== null) return;
        if (load.ended && !load.cancelWanted) return;
        // another file's or folder's run is not ours
        if (typeof payload.pstFilePath === 'string' && payload.pstFilePath !== load.path) return;
        if (payload.folderId !== undefined && payload.folderId !== null && String(payload.folderId) !== load.folderId) return;
        load.extractionId = payload.extractionId;
        if (load.cancelWanted) void stopRun(payload.extractionId);
      });
      keep(
        // one event per item, in order, the item without its body; several
        // may come in one host call, so the list is set once per frame, not
        // once per item
        await listen<Payload>('extract-item-head', ({ payload }) => {
          if (load.ended || !takes(payload)) return;
          const item = payload?.item;
          if (item === undefined || item === null || typeof item !== 'object') return;
          if (payload?.body === true && typeof payload.extractionId === 'string' && typeof payload.index === 'number') {
            heldBodies.set(item as MessageRecord, { extractionId: payload.extractionId, index: payload.index });
          }
          load.received.push(item as MessageRecord);
          load.frame.request();
        }),
      );
      keep(
        await listen<Payload>('extract-progress', ({ payload }) => {
          if (load.ended || !takes(payload)) return;
          load.total = numberOr0(payload?.total);
          load.progress = {
            current: numberOr0(payload?.current),
            total: load.total,
            message: typeof payload?.message === 'string' ? payload.message : '',
          };
          load.frame.request();
        }),
      );
      // cancelled while the listeners were being set up: no engine run at all
      if (load.ended) return;
      load.timer = window.setTimeout(() => {
        if (!cancelled.current && isCurrent()) setError(LONG_LOAD_WARNING);
      }, LONG_LOAD_MS);

      const reply = (await extractFolderMessages(load.path, folderId)) as Record<string, unknown>;
      if (!isCurrent() || cancelled.current) return;
      const failure = reply?.Error || reply?.error;
      if (failure) throw new Error(String(failure));
      // the host relays every item and may leave them out of its answer
      if (load.received.length === 0 && Array.isArray(reply?.Messages)) latest.current.setMessages(reply.Messages as MessageRecord[]);
      setError(null);
    } catch (failure) {
      if (isCurrent() && !cancelled.current) setError(errorText(failure) || LOAD_FAILED);
    } finally {
      ended();
      // what arrived is shown, also when the run failed
      load.withOverlay = false;
      if (isCurrent() && !cancelled.current) load.frame.now();
      endLoad(load);
      load.startedOff?.();
      load.startedOff = null;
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
    // what arrived so far stays listed, marked as part of the folder; nothing after this point is taken
    if (load) load.withOverlay = false;
    load?.frame.now();
    cancelled.current = true;
    endLoad(load);
    if (load && load.generation === generation) {
      latest.current.setMessages(load.received);
      partial = { list: load.received, path: load.path, folderId: load.folderId, expected: expectedCount(load) };
    }
    // the screen is free at once; the host is asked after
    setProgress((p) => ({ ...p, message: 'Cancelling...' }));
    setRunningBoth(false);
    setOverlay(false);
    setError(null);
    const id = load?.extractionId ?? null;
    if (load) load.extractionId = null;
    if (id) await stopRun(id);
    else if (load?.startedOff) load.cancelWanted = true;
    window.clearTimeout(cancelTimer.current);
    cancelTimer.current = window.setTimeout(() => {
      cancelled.current = false;
    }, CANCEL_GRACE_MS);
  }, []);

  // Leaving the screen leaves the run going: its items still fill the store's
  // list (the host's answer does not repeat them), until its answer ends it.
  useEffect(() => () => window.clearTimeout(cancelTimer.current), []);

  return { loadFolder, cancel, abandon, running, runningRef, overlay, progress, error };
}
