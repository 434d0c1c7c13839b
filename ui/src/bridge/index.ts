export {
  BRIDGE_MISSING,
  currentWindowLabel,
  errorText,
  hasHost,
  invoke,
  listen,
  subscribe,
  type EventHandler,
  type HostEvent,
  type InvokeArgs,
  type UnlistenFn,
} from './core';
export { getCurrentWebviewWindow, getCurrentWindow, WINDOW_EVENTS, WindowHandle, type DragDropEvent, type PhysicalSize } from './window';
export { desktopDir, resolveDirectory, type BaseDirectory } from './path';
export * as fs from './fs';
export * as dialog from './dialog';
export { DRAG_REGION_ATTRIBUTE, dragRegion } from './dragRegion';
