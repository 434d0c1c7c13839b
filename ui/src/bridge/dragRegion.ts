// The host's bridge script makes an element carrying this attribute a window
// drag region: a press on the element itself moves the window, a double
// press toggles maximised (`plugin:window|start_dragging`,
// `plugin:window|internal_toggle_maximize`). Presses on its children are not
// taken, so children that should drag carry the attribute too.
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

/** Spread onto an element to make it part of the drag region. */
export const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' } as const;
