// The page's own window, through the framework's `plugin:window|...` commands.
import { currentWindowLabel, invoke, listen, type UnlistenFn } from './core';

export interface PhysicalSize {
  width: number;
  height: number;
}

export type DragDropEvent =
  | { type: 'over'; paths: string[]; position: { x: number; y: number } }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[]; position: { x: number; y: number } };

/** Events the host sends to the page of the window they happened in. */
export const WINDOW_EVENTS = {
  resized: 'window:resized',
  dragOver: 'window:drag-over',
  dragLeave: 'window:drag-leave',
  drop: 'window:drop',
} as const;

export class WindowHandle {
  constructor(readonly label: string) {}

  private call<T = null>(command: string, extra: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, { label: this.label, ...extra });
  }

  minimize(): Promise<null> {
    return this.call('minimize');
  }
  maximize(): Promise<null> {
    return this.call('maximize');
  }
  unmaximize(): Promise<null> {
    return this.call('unmaximize');
  }
  isMaximized(): Promise<boolean> {
    return this.call<boolean>('is_maximized');
  }
  /** Asks to close, as the system's own close would; the host may refuse. */
  close(): Promise<null> {
    return this.call('close');
  }
  startDragging(): Promise<null> {
    return this.call('start_dragging');
  }
  toggleMaximize(): Promise<null> {
    return this.call('internal_toggle_maximize');
  }
  /** Sizes are logical pixels. */
  setSize(width: number, height: number): Promise<null> {
    return this.call('set_size', { width, height });
  }
  setMinSize(width: number, height: number): Promise<null> {
    return this.call('set_min_size', { width, height });
  }
  setResizable(value: boolean): Promise<null> {
    return this.call('set_resizable', { value });
  }
  center(): Promise<null> {
    return this.call('center');
  }

  onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
    return listen<PhysicalSize>(WINDOW_EVENTS.resized, (e) => handler(e.payload));
  }

  /** Files dragged over, out of, or dropped on the window, with their paths. */
  async onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
    type Drop = { paths?: string[]; position?: { x: number; y: number } };
    const position = (p: Drop) => p?.position ?? { x: 0, y: 0 };
    const paths = (p: Drop) => (Array.isArray(p?.paths) ? p.paths : []);
    const offs = await Promise.all([
      listen<Drop>(WINDOW_EVENTS.dragOver, (e) => handler({ type: 'over', paths: paths(e.payload), position: position(e.payload) })),
      listen(WINDOW_EVENTS.dragLeave, () => handler({ type: 'leave' })),
      listen<Drop>(WINDOW_EVENTS.drop, (e) => handler({ type: 'drop', paths: paths(e.payload), position: position(e.payload) })),
    ]);
    return () => offs.forEach((off) => off());
  }
}

/** The window of this page. */
export function getCurrentWindow(): WindowHandle {
  return new WindowHandle(currentWindowLabel());
}

/**
 * The same window reached as the web view's window. Both end at the same
 * host commands; the page keeps the two ways because its start-up retries a
 * failed resize through the second.
 */
export function getCurrentWebviewWindow(): WindowHandle {
  return new WindowHandle(currentWindowLabel());
}
