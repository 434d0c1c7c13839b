import { useEffect, type MouseEvent, type ReactNode } from 'react';

interface DialogOverlayProps {
  onDismiss: () => void;
  children: ReactNode;
  /** Stacking level; the services dialog sits above every other overlay. */
  layer?: 'dialog' | 'top';
  labelledBy?: string;
}

/** The dimmed, blurred backdrop of a dialog; a click on it (not on the card) or Escape dismisses. */
export function DialogOverlay({ onDismiss, children, layer = 'dialog', labelledBy }: DialogOverlayProps) {
  // Escape dismisses, as a click beside the card does
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onDismiss();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onDismiss]);

  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onDismiss();
  };
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby={labelledBy}
      data-testid="dialog-overlay"
      onClick={onClick}
      className={`fixed inset-0 flex items-center justify-center bg-black/50 p-4 backdrop-blur-sm ${layer === 'top' ? 'z-[100]' : 'z-50'}`}
    >
      {children}
    </div>
  );
}
