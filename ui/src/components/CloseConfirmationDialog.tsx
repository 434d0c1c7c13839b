import { useEffect, useRef, useState } from 'react';
import { callHost } from '../bridge/commands';
import { loadSiteLinks } from '../config/site';
import { useLanguage } from '../state/LanguageProvider';
import { useRunningWork } from '../state/runningWork';
import { DialogOverlay } from './DialogOverlay';

interface CloseConfirmationDialogProps {
  isOpen: boolean;
  /** Returns once the close has failed; the dialog then offers Close again. */
  onConfirm: () => Promise<void> | void;
  onCancel: () => void;
}

/** How long the browser gets to take the product page before the app ends. */
export const CLOSE_DELAY_MS = 500;

export function CloseConfirmationDialog({ isOpen, onConfirm, onCancel }: CloseConfirmationDialogProps) {
  const { t } = useLanguage();
  // a confirmed close ends these runs: the user is told before choosing
  const running = useRunningWork();
  const [closing, setClosing] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();

  // a cancel within the wait keeps the app running
  useEffect(() => {
    if (isOpen) return;
    clearTimeout(timer.current);
    setClosing(false);
  }, [isOpen]);
  useEffect(() => () => clearTimeout(timer.current), []);

  if (!isOpen) return null;

  const confirm = async () => {
    await onConfirm();
    setClosing(false);
  };

  const close = async () => {
    if (closing) return;
    setClosing(true);
    const site = await loadSiteLinks();
    // without a site there is no page to show first
    if (!site) {
      await confirm();
      return;
    }
    try {
      await callHost('open_url', { url: site.product });
    } catch (error) {
      console.error('Failed to open URL:', error);
      await confirm();
      return;
    }
    timer.current = setTimeout(() => void confirm(), CLOSE_DELAY_MS);
  };

  return (
    <DialogOverlay onDismiss={onCancel} labelledBy="close-confirmation-title">
      <div className="w-full max-w-sm rounded-lg bg-white p-6 shadow-2xl dark:border-2 dark:border-gray-700 dark:bg-gray-800">
        <div className="mx-auto flex h-10 w-10 items-center justify-center rounded-full bg-red-100 dark:bg-red-900/20">
          <img src="./icon/close.svg" alt="" className="svg-icon h-6 w-6" />
        </div>
        <h3 id="close-confirmation-title" className="mt-4 text-center text-lg font-bold text-gray-900 dark:text-gray-100">
          {t('close_confirmation.title')}
        </h3>
        <p className="mt-2 text-center text-sm text-gray-600 dark:text-gray-400">{t('close_confirmation.message')}</p>
        {running.map((kind) => (
          <p
            key={kind}
            data-testid="close-running-work"
            className="mt-2 rounded border border-yellow-300 bg-yellow-50 p-2 text-sm text-yellow-900 dark:border-yellow-800 dark:bg-yellow-900/20 dark:text-yellow-200"
          >
            {t(`close_confirmation.${kind}_running`)}
          </p>
        ))}
        <div className="mt-6 flex justify-end gap-3">
          <button type="button" onClick={onCancel} className="btn-secondary">
            {t('close_confirmation.cancel')}
          </button>
          <button type="button" onClick={close} disabled={closing} className="btn-danger disabled:opacity-75">
            {t('close_confirmation.close')}
          </button>
        </div>
      </div>
    </DialogOverlay>
  );
}
