import { useEffect, useRef, type RefObject } from 'react';

// After the screen changes under the user (Previous/Next, a run that ended),
// focus goes to the new content instead of falling to the document body,
// where Tab would start again at the title bar.

/** Focuses the first element that matches one of `selectors`, in their order; a heading is made focusable for it. */
export function moveFocusTo(root: ParentNode | null, selectors: readonly string[]): HTMLElement | null {
  if (!root) return null;
  for (const selector of selectors) {
    const target = root.querySelector<HTMLElement>(selector);
    if (!target) continue;
    if (target.tabIndex < 0 && !target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    target.focus();
    if (document.activeElement === target) return target;
  }
  return null;
}

/** A screen's main control where it marks one, else its first heading, else its first control. */
export const SCREEN_FOCUS = [
  '[data-screen-focus]',
  'h1, h2, h3',
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex="0"]',
] as const;

/** When `busy` ends, focus moves to the run's outcome: the first of `selectors` found in `root`. */
export function useFocusWhenDone(busy: boolean, root: RefObject<HTMLElement>, selectors: readonly string[]): void {
  const was = useRef(busy);
  const wanted = useRef(selectors);
  wanted.current = selectors;
  useEffect(() => {
    const ended = was.current && !busy;
    was.current = busy;
    if (ended) moveFocusTo(root.current, wanted.current);
  }, [busy, root]);
}
