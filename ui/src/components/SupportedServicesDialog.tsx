import { MAKER } from '../config/site';
import { DialogOverlay } from './DialogOverlay';
import { CrossIcon } from './Icons';

interface SupportedServicesDialogProps {
  isOpen: boolean;
  onClose: () => void;
}

const CATEGORIES: Array<{ title: string; services: string[] }> = [
  {
    title: 'Primary Services',
    services: ['Google Gmail (Google Mail)', 'Microsoft Outlook / Hotmail / Live', 'Microsoft Office 365 / Microsoft 365'],
  },
  {
    title: 'Cloud Platforms',
    services: [
      'Yahoo Mail',
      'Apple iCloud Mail',
      'AOL Mail',
      'Zoho Mail (including EU)',
      'GMX Mail',
      'Mail.com',
      'Yandex Mail',
      'Fastmail',
      'Web.de',
    ],
  },
  {
    title: 'Hosting & Business',
    services: ['IONOS', 'Rackspace Email', 'Bluehost', 'HostGator', 'GoDaddy Workspace', 'DreamHost', 'Namecheap'],
  },
  {
    title: 'Enterprise & Local',
    services: ['Dovecot', 'Cyrus IMAP', 'hMailServer (Windows)', 'Zimbra Mail Server', 'Kerio Connect', 'Roundcube Webmail'],
  },
];

export function SupportedServicesDialog({ isOpen, onClose }: SupportedServicesDialogProps) {
  if (!isOpen) return null;
  const year = new Date().getFullYear();
  return (
    <DialogOverlay onDismiss={onClose} layer="top" labelledBy="supported-services-title">
      <div className="flex max-h-[90vh] w-full max-w-3xl flex-col overflow-hidden rounded-2xl border border-gray-200 bg-white/95 shadow-2xl dark:border-gray-700 dark:bg-gray-900/90">
        <div className="flex items-start justify-between border-b border-gray-200 px-6 py-4 dark:border-gray-700">
          <div>
            <h2 id="supported-services-title" className="text-lg font-semibold text-gray-900 dark:text-gray-100">
              Supported Services
            </h2>
            <p className="text-xs text-gray-600 dark:text-gray-400">Compatible email platforms and services for MBOX import</p>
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
        <div className="flex-1 overflow-y-auto px-6 py-5">
          <div className="grid grid-cols-2 gap-6">
            {CATEGORIES.map((category) => (
              <section key={category.title}>
                <h3 className="mb-2 text-xs font-bold uppercase tracking-wider text-gray-600 dark:text-gray-400">{category.title}</h3>
                <ul className="space-y-1">
                  {category.services.map((service) => (
                    <li key={service} className="flex items-center gap-2 text-sm text-gray-700 dark:text-gray-300">
                      <span className="h-1.5 w-1.5 shrink-0 rounded-full bg-blue-500" />
                      {service}
                    </li>
                  ))}
                </ul>
              </section>
            ))}
          </div>
          <div className="mt-5 rounded-lg bg-gray-100 p-3 text-xs text-gray-600 dark:bg-gray-800 dark:text-gray-400">
            <strong>Note:</strong> Our migration engine is built on standard IMAP protocols. If your email service supports{' '}
            <strong>IMAP configuration</strong>, it is compatible with this software regardless of whether it&apos;s listed above.
          </div>
          <p className="mt-4 text-center text-xs text-gray-600 dark:text-gray-400">
            {MAKER}, {year}. Dependable tools for the mail and calendars you keep.
          </p>
        </div>
        <div className="flex justify-end border-t border-gray-200 px-6 py-3 dark:border-gray-700">
          <button type="button" onClick={onClose} className="btn-primary">
            Got it
          </button>
        </div>
      </div>
    </DialogOverlay>
  );
}
