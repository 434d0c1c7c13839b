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

/**
 * Focuses the new screen's main control. A screen may draw it a moment after
 * it first shows (the explorer's tree once its file is chosen): until the user
 * moves the focus, it goes on to that control when it appears.
 */
export function focusScreen(root: HTMLElement | null): () => void {
  const first = moveFocusTo(root, SCREEN_FOCUS);
  if (first?.hasAttribute('data-screen-focus')) return () => {};
  let tries = 0;
  const timer = window.setInterval(() => {
    tries += 1;
    const untouched = document.activeElement === first || document.activeElement === document.body;
    const control = root?.querySelector<HTMLElement>('[data-screen-focus]');
    if (untouched && control) control.focus();
    if (!untouched || control || tries >= 20) window.clearInterval(timer);
  }, 50);
  return () => window.clearInterval(timer);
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
