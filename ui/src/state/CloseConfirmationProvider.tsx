import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { callHost } from '../bridge/commands';
import { subscribe } from '../bridge/core';

export interface CloseConfirmationValue {
  showCloseModal: boolean;
  /** Settles only when the close failed: on success the host ends the process. */
  handleConfirmClose: () => Promise<void>;
  handleCancelClose: () => void;
}

const CloseConfirmationContext = createContext<CloseConfirmationValue | null>(null);

export const SHOW_CLOSE_CONFIRMATION = 'show-close-confirmation';

export function CloseConfirmationProvider({ children }: { children: ReactNode }) {
  const [showCloseModal, setShowCloseModal] = useState(false);

  useEffect(
    () =>
      subscribe(
        SHOW_CLOSE_CONFIRMATION,
        () => {
          console.log('Close confirmation requested');
          setShowCloseModal(true);
        },
        (error) => console.error('Failed to listen for close requests:', error),
      ),
    [],
  );

  const handleConfirmClose = useCallback(() => {
    console.log('Confirming app close');
    // the host ends the process, so a reply never comes; only a failure does
    return callHost('confirm_close_app').then(
      () => undefined,
      (error) => console.error('Failed to close app:', error),
    );
  }, []);

  const handleCancelClose = useCallback(() => {
    console.log('Cancelling app close');
    setShowCloseModal(false);
    callHost('cancel_close_app').catch((error) => console.error('Failed to cancel close:', error));
  }, []);

  const value = useMemo(
    () => ({ showCloseModal, handleConfirmClose, handleCancelClose }),
    [showCloseModal, handleConfirmClose, handleCancelClose],
  );
  return <CloseConfirmationContext.Provider value={value}>{children}</CloseConfirmationContext.Provider>;
}

export function useCloseConfirmation(): CloseConfirmationValue {
  const value = useContext(CloseConfirmationContext);
  if (!value) throw new Error('useCloseConfirmation must be used within a CloseConfirmationProvider');
  return value;
}
