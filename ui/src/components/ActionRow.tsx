import type { ReactNode } from 'react';

/**
 * The row of a pane's main buttons. It sticks to the bottom of the scrolling
 * pane, so the way to start stays in view however long the settings above it
 * grow, at the window's smallest size too.
 */
export function ActionRow({ children }: { children: ReactNode }) {
  return (
    <div
      data-testid="action-row"
      className="sticky bottom-0 z-10 flex flex-wrap items-center justify-center gap-3 border-t border-gray-200 bg-gray-100/95 py-2 dark:border-gray-700 dark:bg-gray-950/95"
    >
      {children}
    </div>
  );
}
