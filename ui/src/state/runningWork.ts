// The engine runs the page has going, for the close dialog: a confirmed close
// ends them. A run holds its entry from its host call until the call answers
// (a paused conversion and a send that is stopping included), so an entry
// outlives the screen that started it, as the run itself does.
import { useSyncExternalStore } from 'react';

export type RunningWork = 'conversion' | 'send' | 'folder_load';

/** The order in which the dialog names them. */
const KINDS: readonly RunningWork[] = ['conversion', 'send', 'folder_load'];

const entries = new Map<number, RunningWork>();
const listeners = new Set<() => void>();
let nextEntry = 0;
let shown: readonly RunningWork[] = [];

function changed(): void {
  const kinds = new Set(entries.values());
  shown = KINDS.filter((kind) => kinds.has(kind));
  listeners.forEach((listener) => listener());
}

/** Marks a run as going; the returned function ends the mark (once, however often it is called). */
export function beginRunningWork(kind: RunningWork): () => void {
  const entry = nextEntry++;
  entries.set(entry, kind);
  changed();
  return () => {
    if (entries.delete(entry)) changed();
  };
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The kinds of run going now, each once. */
export function useRunningWork(): readonly RunningWork[] {
  return useSyncExternalStore(subscribe, () => shown);
}
