import { useRef, type MouseEvent, type ReactNode } from 'react';
import { useDialogFocus } from './useDialogFocus';

interface DialogOverlayProps {
  onDismiss: () => void;
  children: ReactNode;
  /** Stacking level; the services dialog sits above every other overlay. */
  layer?: 'dialog' | 'top';
  labelledBy?: string;
}

/** The dimmed, blurred backdrop of a dialog; a click on it (not on the card) or Escape dismisses. */
export function DialogOverlay({ onDismiss, children, layer = 'dialog', labelledBy }: DialogOverlayProps) {
  const root = useRef<HTMLDivElement>(null);
  // Escape dismisses, as a click beside the card does
  useDialogFocus(root, true, onDismiss);

  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onDismiss();
  };
  return (
    <div
      ref={root}
      tabIndex={-1}
      role="dialog"
      aria-modal="true"
      aria-labelledby={labelledBy}
      data-testid="dialog-overlay"
      onClick={onClick}
      className={`fixed inset-0 flex items-center justify-center bg-black/50 p-4 backdrop-blur-sm outline-none ${layer === 'top' ? 'z-[100]' : 'z-50'}`}
    >
      {children}
    </div>
  );
}
