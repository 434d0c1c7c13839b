// The convert screen: two panes (export to files, export to mail services)
// in one frame with the format or service card, the selected files and the
// step bar. Its state ends when another screen is chosen.
import { useCallback, useRef, useState } from 'react';
import { StepBar } from '../../components/StepBar';
import { fillPlaceholders } from '../../i18n/lookup';
import { useApp } from '../../state/AppProvider';
import { useLanguage } from '../../state/LanguageProvider';
import { EmptyBoxIcon, TickedBoxIcon } from '../../components/Icons';
import { EXPORT_FORMATS } from './files/ConvertRules';
import { useFileExport } from './files/ConvertRun';
import { ExportFilesPane } from './files/ExportFilesPane';
import { useMailSend } from './mail/MailSend';
import { useMailSignIn, type MailSignIn } from './mail/MailSignIn';
import { MailServiceCards } from './mail/MailSignInViews';
import { SendPane } from './mail/SendPane';

type Pane = 'convert' | 'send';

function PaneTab({
  label,
  active,
  disabled,
  onClick,
  testId,
}: {
  label: string;
  active: boolean;
  disabled: boolean;
  onClick: () => void;
  testId: string;
}) {
  const Icon = active ? TickedBoxIcon : EmptyBoxIcon;
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      data-testid={testId}
      data-screen-focus={active ? '' : undefined}
      disabled={disabled}
      onClick={onClick}
      className={`flex items-center gap-2 border-b-2 px-4 py-2 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50 ${
        active ? 'border-blue-600 text-blue-600 dark:text-blue-400' : 'border-transparent text-gray-600 dark:text-gray-300'
      }`}
    >
      <Icon className="h-4 w-4" />
      {label}
    </button>
  );
}

function FormatCard({ disabled }: { disabled: boolean }) {
  const { t } = useLanguage();
  const { exportSettings, updateExportSettings } = useApp();
  return (
    <section className="rounded-lg border border-gray-200 bg-white p-4 dark:border-gray-700 dark:bg-gray-800">
      <h3 className="mb-3 text-sm font-semibold text-gray-800 dark:text-gray-100">{t('conversion_screen.output_format')}</h3>
      <div className={`grid grid-cols-2 gap-2 ${disabled ? 'opacity-50' : ''}`} role="radiogroup">
        {EXPORT_FORMATS.map((f) => {
          const chosen = exportSettings.format === f.id;
          const choose = () => {
            if (!disabled) updateExportSettings({ format: f.id });
          };
          return (
            <label
              key={f.id}
              data-testid={`format-${f.id}`}
              className={`flex cursor-pointer items-center gap-2 rounded border px-2 py-1.5 text-sm ${
                chosen
                  ? 'border-blue-600 bg-blue-50 text-blue-800 dark:bg-blue-900/20 dark:text-blue-200'
                  : 'border-gray-200 text-gray-700 dark:border-gray-700 dark:text-gray-200'
              }`}
            >
              <input type="radio" name="export-format" checked={chosen} disabled={disabled} onChange={choose} />
              <img src={f.icon} alt="" className="h-5 w-5" />
              {f.label}
            </label>
          );
        })}
      </div>
    </section>
  );
}

function SelectedFilesCard() {
  const { t } = useLanguage();
  const { pstFiles } = useApp();
  if (pstFiles.length === 0) return null;
  const ready = pstFiles.filter((f) => f.status === 'ready');
  return (
    <section className="rounded-lg border border-gray-200 bg-white p-4 dark:border-gray-700 dark:bg-gray-800" data-testid="selected-files">
      <h3 className="mb-2 text-sm font-semibold text-gray-800 dark:text-gray-100">
        {fillPlaceholders(t('conversion_screen.selected_files'), { count: ready.length })}
      </h3>
      <ul className="max-h-48 overflow-y-auto text-sm text-gray-700 dark:text-gray-200">
        {ready.map((f) => (
          <li key={f.path} className="flex items-center gap-2 py-0.5">
            <img src="/icon/file.svg" alt="" className="h-4 w-4" />
            <span className="truncate">{f.name}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ConvertScreen() {
  const { t } = useLanguage();
  const { setScreen } = useApp();
  const [activePane, setActivePane] = useState<Pane>('convert');
  const run = useFileExport();
  // the two halves of the mail pane refer to each other; the send half reads the sign-in half when it runs
  const signInRef = useRef<MailSignIn | null>(null);
  const send = useMailSend(useCallback(() => signInRef.current as MailSignIn, []));
  const signIn = useMailSignIn({
    clearSendOutcome: send.clearSendOutcome,
    onServiceChanged: () => void run.checkResumeAvailability(),
    showSendPane: () => setActivePane('send'),
    isSending: () => send.sendingRef.current || send.stoppingRef.current !== null,
  });
  signInRef.current = signIn;
  // a stopped send that is still winding down holds the screen as a running one does
  const isSending = send.isSending || send.stopping !== null;
  const busy = run.isConverting || isSending;
  // a tab click leaves the last send's outcome behind, so the pane offers a send again
  const showPane = (pane: Pane) => {
    setActivePane(pane);
    send.clearSendOutcome();
  };
  const resetConvertScreen = () => {
    run.reset();
    send.resetSend();
  };

  return (
    <div className="flex h-full flex-col" data-testid="convert-screen">
      <div className="flex shrink-0 border-b border-gray-200 bg-white px-4 dark:border-gray-700 dark:bg-gray-800" role="tablist">
        <PaneTab
          testId="tab-convert"
          label={t('conversion_screen.export_to_file')}
          active={activePane === 'convert'}
          disabled={busy}
          onClick={() => showPane('convert')}
        />
        <PaneTab
          testId="tab-send"
          label={t('conversion_screen.export_to_email')}
          active={activePane === 'send'}
          disabled={busy}
          onClick={() => showPane('send')}
        />
      </div>
      <div className="flex flex-1 gap-4 overflow-hidden p-4">
        <div className="flex w-1/3 flex-col gap-4 overflow-y-auto">
          {activePane === 'convert' && <FormatCard disabled={run.isConverting} />}
          {activePane === 'send' && <MailServiceCards pane={signIn} disabled={isSending} />}
          <SelectedFilesCard />
        </div>
        <div className="w-2/3 overflow-y-auto">
          {activePane === 'convert' ? (
            <ExportFilesPane run={run} onReset={resetConvertScreen} />
          ) : (
            <SendPane pane={signIn} send={send} onSendMore={resetConvertScreen} />
          )}
        </div>
      </div>
      <StepBar current={3} section="explorer_screen" onPrevious={() => setScreen('explorer')} previousDisabled={busy} nextDisabled />
    </div>
  );
}
