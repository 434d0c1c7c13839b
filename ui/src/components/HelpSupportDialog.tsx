import type { ComponentType, ReactNode, SVGProps } from 'react';
import { callHost } from '../bridge/commands';
import { useSiteLinks } from '../config/site';
import { DialogOverlay } from './DialogOverlay';
import { CrossIcon, ExternalLinkIcon, FilePlusIcon, HelpIcon, RefreshIcon, RocketIcon, SearchIcon } from './Icons';

interface HelpSupportDialogProps {
  isOpen: boolean;
  onClose: () => void;
}

interface HelpCard {
  colour: { tile: string; text: string };
  Icon: ComponentType<SVGProps<SVGSVGElement>>;
  title: string;
  body: [string, string, string];
}

const CARDS: HelpCard[] = [
  {
    colour: { tile: 'bg-blue-100 text-blue-600 dark:bg-blue-900/20 dark:text-blue-400', text: 'text-blue-600 dark:text-blue-400' },
    Icon: RocketIcon,
    title: 'Getting Started',
    body: ['To begin using the Tessaline, start by importing your ICS files. Click on the', ' Add ICS', ' button.'],
  },
  {
    colour: { tile: 'bg-green-100 text-green-600 dark:bg-green-900/20', text: 'text-green-700 dark:text-green-400' },
    Icon: FilePlusIcon,
    title: 'Adding ICS Files',
    body: ['Add ICS files using drag & drop or the ', 'Browse Files', ' option.'],
  },
  {
    colour: { tile: 'bg-purple-100 text-purple-600 dark:bg-purple-900/20', text: 'text-purple-600 dark:text-purple-300' },
    Icon: SearchIcon,
    title: 'Exploring ICS Data',
    body: ['Browse folders, preview messages, and search content using the integrated ', 'Explorer view', '.'],
  },
  {
    colour: { tile: 'bg-orange-100 text-orange-600 dark:bg-orange-900/20', text: 'text-orange-700 dark:text-orange-400' },
    Icon: RefreshIcon,
    title: 'Converting Files',
    body: ['Choose formats, apply date filters, and configure ', 'conversion options', ' easily.'],
  },
];

function Card({ card }: { card: HelpCard }): ReactNode {
  const { Icon } = card;
  return (
    <div className="flex gap-3 rounded-xl border border-gray-200 bg-white p-4 dark:border-gray-700 dark:bg-gray-800">
      <div className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-lg text-xl ${card.colour.tile}`}>
        <Icon />
      </div>
      <div>
        <h3 className="text-sm font-bold text-gray-900 dark:text-gray-100">{card.title}</h3>
        <p className="mt-1 text-[11px] leading-relaxed text-gray-600 dark:text-gray-400">
          {card.body[0]}
          <strong className={card.colour.text}>{card.body[1]}</strong>
          {card.body[2]}
        </p>
      </div>
    </div>
  );
}

export function HelpSupportDialog({ isOpen, onClose }: HelpSupportDialogProps) {
  const site = useSiteLinks();
  if (!isOpen) return null;

  const visitWebsite = () => {
    if (!site) return;
    callHost('open_url', { url: site.guide }).catch((error) => console.error('Failed to open external link:', error));
  };

  return (
    <DialogOverlay onDismiss={onClose} labelledBy="help-support-title">
      <div className="flex max-h-[90vh] w-full max-w-3xl flex-col overflow-hidden rounded-2xl border border-gray-200 bg-white/95 shadow-2xl dark:border-gray-700 dark:bg-gray-900/90">
        <div className="flex items-center justify-between px-6 pt-5">
          <h2 id="help-support-title" className="text-lg font-semibold text-gray-900 dark:text-gray-100">
            Help &amp; Support
          </h2>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="rounded-md p-1 text-gray-600 hover:bg-gray-100 hover:text-gray-700 dark:hover:bg-gray-800 dark:hover:text-gray-200 dark:text-gray-400"
          >
            <CrossIcon className="h-5 w-5" />
          </button>
        </div>
        <div className="mt-3 flex gap-4 border-b border-gray-200 px-6 dark:border-gray-700" role="tablist">
          <button
            type="button"
            role="tab"
            aria-selected="true"
            className="-mb-px border-b-2 border-blue-600 pb-2 text-sm font-medium text-blue-600 dark:text-blue-400"
          >
            General
          </button>
        </div>
        <div className="flex-1 overflow-y-auto px-6 py-5">
          <div className="grid gap-4 md:grid-cols-2">
            {CARDS.map((card) => (
              <Card key={card.title} card={card} />
            ))}
          </div>
          <div className="mt-5 flex items-center gap-4 rounded-xl border border-blue-200 bg-blue-50 p-4 dark:border-blue-800 dark:bg-blue-900/20">
            <HelpIcon className="h-8 w-8 shrink-0 text-blue-600 dark:text-blue-400" />
            <div className="flex-1">
              <h4 className="text-xs font-bold uppercase tracking-widest text-gray-900 dark:text-gray-100">Need Help?</h4>
              <p className="mt-1 text-xs text-gray-600 dark:text-gray-400">
                Our support team answers questions about importing, exploring and converting your files.
              </p>
            </div>
            {site && (
              <button type="button" onClick={visitWebsite} className="btn-primary flex items-center gap-1.5">
                Visit Website
                <ExternalLinkIcon className="h-3.5 w-3.5" />
              </button>
            )}
          </div>
        </div>
        <div className="flex justify-end border-t border-gray-200 px-6 py-3 dark:border-gray-700">
          <button type="button" onClick={onClose} className="btn-primary">
            Close
          </button>
        </div>
      </div>
    </DialogOverlay>
  );
}
