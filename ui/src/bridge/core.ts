// The one place that talks to the host's page bridge. Every other module of
// the page goes through these functions, so tests can put the mock host
// behind the same interface.

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => void;
export type InvokeArgs = Record<string, unknown>;

export interface HostInternals {
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
  /** The label of the window this page runs in, when the host tells it. */
  label?: string;
}

declare global {
  interface Window {
    __TESSALINE_INTERNALS__?: HostInternals;
  }
}

export const BRIDGE_MISSING = 'The host bridge is not available';

function internals(): HostInternals | undefined {
  return typeof window === 'undefined' ? undefined : window.__TESSALINE_INTERNALS__;
}

export function hasHost(): boolean {
  return internals() !== undefined;
}

/** The label of the page's own window; the page only ever runs in `main`. */
export function currentWindowLabel(): string {
  const label = internals()?.label;
  return typeof label === 'string' && label !== '' ? label : 'main';
}

/**
 * Calls a host command. Resolves with the reply value; rejects with the
 * host's error text, a plain string.
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const host = internals();
  if (!host) return Promise.reject(BRIDGE_MISSING);
  try {
    return host.invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

/**
 * Subscribes to a host event. Resolves with a function that ends the
 * subscription; calling it more than once is harmless.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const host = internals();
  if (!host) throw BRIDGE_MISSING;
  const unlisten = await host.listen(event, handler as EventHandler);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten();
  };
}

/** The text of a failure: the host's plain string, or an error's message. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}

/**
 * Subscribes for the lifetime of a component: the returned cleanup ends the
 * subscription even when it is still being set up.
 */
export function subscribe<T>(event: string, handler: EventHandler<T>, onError?: (error: unknown) => void): () => void {
  let unlisten: UnlistenFn | undefined;
  let ended = false;
  listen<T>(event, handler).then(
    (fn) => {
      if (ended) fn();
      else unlisten = fn;
    },
    (error) => onError?.(error),
  );
  return () => {
    ended = true;
    unlisten?.();
  };
}
