// A modal dialog owns the keyboard while it is open: focus moves into it,
// Tab and Shift+Tab go round its own controls, Escape closes it, and focus
// goes back to what opened it when it closes.
import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])';

/** The controls Tab can reach inside `root`, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((e) => !e.hidden && e.getAttribute('aria-hidden') !== 'true');
}

/** `open`: the dialog is shown (a dialog that stays mounted while closed passes its state). */
export function useDialogFocus(root: RefObject<HTMLElement>, open: boolean, onEscape?: () => void): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const dialog = root.current;
    if (!open || !dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // the dialog's own initial focus (autoFocus) wins; else its first control, else the dialog itself
    if (!dialog.contains(document.activeElement)) (focusableIn(dialog)[0] ?? dialog).focus();

    const onKey = (event: KeyboardEvent) => {
      // only the topmost dialog answers
      const dialogs = document.querySelectorAll('[aria-modal="true"]');
      if (dialogs[dialogs.length - 1] !== dialog) return;
      if (event.key === 'Escape' && escape.current) {
        event.preventDefault();
        escape.current();
        return;
      }
      // a synthesised Shift+Tab may name no key, only the Tab key's place
      if (event.key !== 'Tab' && event.code !== 'Tab') return;
      const controls = focusableIn(dialog);
      if (controls.length === 0) {
        event.preventDefault();
        dialog.focus();
        return;
      }
      const first = controls[0];
      const last = controls[controls.length - 1];
      const inside = dialog.contains(document.activeElement);
      if (event.shiftKey && (!inside || document.activeElement === first || document.activeElement === dialog)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      // back to the opener when it is still there, and only when focus was ours to give
      if (
        opener &&
        opener.isConnected &&
        (document.activeElement === document.body || dialog.contains(document.activeElement) || !document.activeElement)
      ) {
        opener.focus();
      }
    };
  }, [root, open]);
}
