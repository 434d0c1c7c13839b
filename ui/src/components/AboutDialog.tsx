import { APP_VERSION, MAKER, useSiteLinks } from '../config/site';
import { DialogOverlay } from './DialogOverlay';
import { CrossIcon } from './Icons';

interface AboutDialogProps {
  isOpen: boolean;
  onClose: () => void;
}

const label = 'text-[10px] font-semibold uppercase tracking-wider text-gray-600 dark:text-gray-400';
const link = 'break-all text-sm text-blue-600 hover:underline dark:text-blue-400';

export function AboutDialog({ isOpen, onClose }: AboutDialogProps) {
  const site = useSiteLinks();
  if (!isOpen) return null;
  const year = new Date().getFullYear();
  return (
    <DialogOverlay onDismiss={onClose} labelledBy="about-title">
      <div className="flex max-h-[90vh] w-full max-w-3xl flex-col overflow-hidden rounded-2xl border border-gray-200 bg-white/95 shadow-2xl dark:border-gray-700 dark:bg-gray-900/90">
        <div className="flex items-start justify-between border-b border-gray-200 px-6 py-4 dark:border-gray-700">
          <div>
            <h2 id="about-title" className="text-lg font-semibold text-gray-900 dark:text-gray-100">
              About {MAKER}
            </h2>
            <p className="text-xs text-gray-600 dark:text-gray-400">Company &amp; product information</p>
          </div>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="rounded-md p-1 text-gray-600 hover:bg-gray-100 hover:text-gray-700 dark:hover:bg-gray-800 dark:hover:text-gray-200 dark:text-gray-400"
          >
            <CrossIcon className="h-5 w-5" />
          </button>
        </div>
        <div className="flex-1 space-y-5 overflow-y-auto px-6 py-5">
          <div>
            <div className="flex items-center gap-3">
              <img src="./logo.svg" alt="Quillane Logo" className="svg-icon h-14 w-14" />
              <span className="text-2xl font-bold tracking-tight text-gray-900 dark:text-gray-100">{MAKER}</span>
            </div>
            <p className="mt-2 text-sm text-gray-600 dark:text-gray-400">Dependable tools for the mail and calendars you keep.</p>
          </div>
          <div className="grid grid-cols-2 gap-4">
            <div>
              <div className={label}>Product</div>
              <div className="text-sm font-medium text-gray-900 dark:text-gray-100">Tessaline</div>
              <div className="text-xs text-gray-600 dark:text-gray-400">Version {APP_VERSION}</div>
            </div>
            {site && (
              <div>
                <div className={label}>Support</div>
                <a className={link} href={`mailto:${site.supportEmail}`}>
                  {site.supportEmail}
                </a>
              </div>
            )}
          </div>
          {site && (
            <div className="grid grid-cols-2 gap-4">
              <div>
                <div className={label}>Blog</div>
                <a className={link} href={site.blog} target="_blank" rel="noopener noreferrer">
                  {site.blog}
                </a>
              </div>
              <div>
                <div className={label}>Support</div>
                <a className={link} href={site.support} target="_blank" rel="noopener noreferrer">
                  {site.support}
                </a>
              </div>
            </div>
          )}
          <div className="rounded-lg bg-gray-100 p-3 text-xs text-gray-600 dark:bg-gray-800 dark:text-gray-400">
            This software is protected by copyright. Copying, redistributing or modifying it without the written permission of {MAKER} is
            not allowed.
          </div>
          <p className="text-center text-xs text-gray-600 dark:text-gray-400">
            Made by {MAKER}, {year}.{' '}
            {site && (
              <a className="text-blue-600 hover:underline dark:text-blue-400" href={site.home} target="_blank" rel="noopener noreferrer">
                {site.home}
              </a>
            )}
          </p>
        </div>
        <div className="flex justify-end border-t border-gray-200 px-6 py-3 dark:border-gray-700">
          <button type="button" onClick={onClose} className="btn-primary">
            OK
          </button>
        </div>
      </div>
    </DialogOverlay>
  );
}
