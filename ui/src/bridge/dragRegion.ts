// Window dragging for elements marked with the drag-region attribute: a press
// moves the window, a double press toggles maximised. Buttons and other
// controls inside the region (class `no-drag`) keep their own clicks.
import { getCurrentWindow } from './window';

export const DRAG_REGION_ATTRIBUTE = 'data-tessaline-drag-region';

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"], .no-drag';

function onMouseDown(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !target.closest(`[${DRAG_REGION_ATTRIBUTE}]`)) return;
  if (target.closest(INTERACTIVE)) return;
  event.preventDefault();
  const win = getCurrentWindow();
  const done = event.detail === 2 ? win.toggleMaximize() : win.startDragging();
  done.catch((error) => console.error('Failed to move window:', error));
}

/** Installs the handler once for the document; returns its removal. */
export function installDragRegion(doc: Document = document): () => void {
  doc.addEventListener('mousedown', onMouseDown);
  return () => doc.removeEventListener('mousedown', onMouseDown);
}
