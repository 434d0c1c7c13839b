// The mail-export pane's right column: the sign-in view until the chosen
// service is signed in, then the destination, the filters, the send with its
// progress and its outcome.
import { useRef } from 'react';
import { useFocusWhenDone } from '../../../components/moveFocus';
import { fillPlaceholders } from '../../../i18n/lookup';
import { useApp } from '../../../state/AppProvider';
import { useLanguage } from '../../../state/LanguageProvider';
import { CircularArrowsIcon, CrossCircleIcon, TickCircleIcon } from '../../../components/Icons';
import type { MailSend } from './MailSend';
import type { MailSignIn } from './MailSignIn';
import { MailSignInView } from './MailSignInViews';
import { DESTINATION_FOLDERS, countOf, outcomeLine, type SentFileEntry } from './SendRules';
import { DATE_ORDER_TEXT } from '../files/ConvertRules';
import { ActionRow } from '../../../components/ActionRow';
import { DateField } from '../../../components/DateField';

const box = 'rounded-lg border border-gray-200 bg-white p-4 dark:border-gray-700 dark:bg-gray-800';
const heading = 'mb-2 text-sm font-semibold text-gray-800 dark:text-gray-100';

function SignedInView({ pane, send }: { pane: MailSignIn; send: MailSend }) {
  const { t } = useLanguage();
  const { exportSettings, updateExportSettings } = useApp();
  const busy = send.isSending || send.stopping !== null;
  const range = exportSettings.filters.sendDateRange;
  const setDate = (which: 'start' | 'end', value: string) =>
    updateExportSettings({
      filters: { ...exportSettings.filters, sendDateRange: { ...range, [which]: value } },
    });
  const note =
    pane.emailService === 'gmail'
      ? t('conversion_screen.note_gmail_folder_support')
      : pane.emailService === 'office365'
        ? t('conversion_screen.note_office365_folder_support')
        : pane.emailService === 'imap'
          ? t('conversion_screen.note_imap_folder_support')
          : null;
  return (
    <div className="flex flex-col gap-4">
      <div
        data-testid="signed-in"
        className="flex items-center justify-between rounded-lg border border-green-300 bg-green-50 p-3 text-sm text-green-800 dark:border-green-800 dark:bg-green-900/20 dark:text-green-300"
      >
        <span data-testid="signed-in-name">
          {fillPlaceholders(t('conversion_screen.authenticated_as'), { username: pane.credentials.username })}
        </span>
        <button
          type="button"
          data-testid="sign-out"
          className="btn-secondary px-2 py-1 text-xs disabled:opacity-50"
          disabled={busy}
          onClick={() => void pane.signOut()}
        >
          Sign Out
        </button>
      </div>

      <section className={box}>
        <h3 className={heading}>{t('conversion_screen.destination_folder')}</h3>
        <div className="flex flex-wrap gap-2">
          {DESTINATION_FOLDERS.map((folder) => (
            <button
              key={folder}
              type="button"
              data-testid={`destination-${folder}`}
              aria-pressed={send.destinationFolder === folder}
              disabled={busy}
              onClick={() => send.setDestinationFolder(folder)}
              className={`rounded border px-3 py-1 text-sm disabled:opacity-50 ${
                send.destinationFolder === folder
                  ? 'border-blue-600 bg-blue-600 text-white'
                  : 'border-gray-300 text-gray-700 dark:border-gray-600 dark:text-gray-200'
              }`}
            >
              {folder}
            </button>
          ))}
        </div>
        {send.destinationFolder === 'Custom' && (
          <input
            data-testid="custom-folder"
            className="mt-2 w-full rounded border border-gray-300 px-2 py-1.5 text-sm dark:border-gray-600 dark:bg-gray-900"
            placeholder={t('conversion_screen.custom_folder_placeholder')}
            value={send.customFolder}
            disabled={busy}
            onChange={(e) => send.setCustomFolder(e.target.value)}
          />
        )}
        {note && <p className="mt-2 text-xs text-gray-600 dark:text-gray-400">{note}</p>}
      </section>

      <section className={box}>
        <h3 className={heading}>Send Filters</h3>
        {(
          [
            ['removeDuplicateMessages', 'send-remove-duplicates', 'conversion_screen.label_remove_duplicates'],
            ['sendWithoutAttachments', 'send-no-attachments', 'conversion_screen.label_send_no_attachments'],
          ] as const
        ).map(([key, testId, text]) => (
          <label key={key} className="flex items-center gap-2 text-sm text-gray-700 dark:text-gray-200">
            <input
              type="checkbox"
              data-testid={testId}
              checked={send.sendOptions[key]}
              disabled={busy}
              onChange={(e) => send.setSendOptions({ ...send.sendOptions, [key]: e.target.checked })}
            />
            {t(text)}
          </label>
        ))}
      </section>

      <section className={box}>
        <h3 className={heading}>{t('conversion_screen.date_filters')}</h3>
        <div className="flex flex-wrap gap-4 text-sm text-gray-700 dark:text-gray-200">
          {(['start', 'end'] as const).map((which) => (
            <label key={which} className="flex items-center gap-2">
              {t(`conversion_screen.${which}`)}:
              <DateField
                testId={`send-date-${which}`}
                className="w-40"
                value={range[which]}
                near={range[which === 'start' ? 'end' : 'start']}
                disabled={busy}
                onChange={(value) => setDate(which, value)}
              />
            </label>
          ))}
        </div>
        {send.datesReversed && (
          <p className="mt-2 text-sm text-red-700 dark:text-red-400" role="alert" data-testid="send-date-error">
            {DATE_ORDER_TEXT}
          </p>
        )}
        <p className="mt-2 text-xs text-gray-600 dark:text-gray-400">{t('conversion_screen.leave_dates_empty')}</p>
      </section>
    </div>
  );
}

function FileLine({ entry }: { entry: SentFileEntry }) {
  const { t } = useLanguage();
  // what the account holds of the file: sent now, and what was there before
  const counts = `${(entry.sentCount ?? 0) + (entry.alreadyThere ?? 0)}/${entry.totalCount ?? 0}`;
  const refusedSome = Array.isArray(entry.result?.Errors) && entry.result.Errors.length > 0;
  // a stopped file and one the dates left empty are neither sent in full nor failed
  const [mark, tone, shown] = !entry.success
    ? ['✗', 'text-red-700 dark:text-red-300', 'Failed']
    : entry.nothingInRange
      ? ['–', 'text-gray-700 dark:text-gray-200', t('conversion_screen.status_no_messages_in_range')]
      : entry.stopped
        ? ['■', 'text-yellow-800 dark:text-yellow-200', `${counts} (${t('conversion_screen.status_file_stopped')})`]
        : refusedSome
          ? ['!', 'text-yellow-800 dark:text-yellow-200', counts]
          : ['✓', 'text-green-700 dark:text-green-300', counts];
  return (
    <li className="flex items-center justify-between gap-3" data-testid="sent-file">
      <span className="flex min-w-0 items-center gap-2">
        <span className={tone}>{mark}</span>
        <span className="truncate" title={entry.fileName}>
          {entry.fileName}
        </span>
      </span>
      <span className={entry.success ? '' : tone} title={entry.error}>
        {shown}
      </span>
    </li>
  );
}

const RESULT_TONES = {
  success: 'border-green-300 bg-green-50 text-green-900 dark:border-green-800 dark:bg-green-900/20 dark:text-green-200',
  partial: 'border-yellow-300 bg-yellow-50 text-yellow-900 dark:border-yellow-800 dark:bg-yellow-900/20 dark:text-yellow-200',
  neutral: 'border-gray-300 bg-gray-50 text-gray-900 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-100',
} as const;

function ResultBox({ result }: { result: Record<string, unknown> }) {
  const { t } = useLanguage();
  const cancelled = result.Cancelled === true;
  const failed = !cancelled && result.Success === false;
  const files = Array.isArray(result.ProcessedFiles) ? (result.ProcessedFiles as SentFileEntry[]) : [];
  const errors = Array.isArray(result.Errors) ? result.Errors.map(String) : [];
  const nothing = !cancelled && !failed && result.NothingInRange === true;
  const stoppedFile = cancelled ? files.find((f) => f.stopped) : undefined;
  const tone = cancelled || failed ? 'partial' : nothing ? 'neutral' : 'success';
  const already = countOf(result, 'AlreadyThereCount', 'alreadyThereCount');
  const outcome = outcomeLine(result);
  const title = cancelled
    ? t('conversion_screen.status_send_cancelled')
    : failed
      ? t('conversion_screen.status_send_completed_with_errors')
      : nothing
        ? t('conversion_screen.status_no_messages_in_range')
        : t('conversion_screen.status_messages_sent');
  return (
    <section className={`rounded-lg border p-4 text-sm ${RESULT_TONES[tone]}`} data-testid="send-result" data-tone={tone}>
      <h3 className="mb-2 flex items-center gap-2 font-semibold">
        {tone === 'success' ? <TickCircleIcon className="h-5 w-5" /> : tone === 'partial' ? <CrossCircleIcon className="h-5 w-5" /> : null}
        {title}
      </h3>
      <dl className="grid grid-cols-2 gap-1">
        <dt>{t('conversion_screen.status_total_processed')}</dt>
        <dd data-testid="send-total">
          {typeof result.ProcessedCount === 'number' ? result.ProcessedCount : countOf(result, 'TotalCount', 'totalCount')}
        </dd>
        <dt>{t('conversion_screen.status_messages_sent_count')}</dt>
        <dd data-testid="send-sent">{countOf(result, 'SentCount', 'sentCount')}</dd>
        {already > 0 && (
          <>
            <dt>{t('conversion_screen.status_already_there')}</dt>
            <dd data-testid="send-already-there">{already}</dd>
          </>
        )}
      </dl>
      {outcome && (
        <p className="mt-2" data-testid="send-outcome">
          {outcome}
        </p>
      )}
      {stoppedFile && (
        <p className="mt-2" data-testid="send-resume-hint">
          {fillPlaceholders(t('conversion_screen.status_resume_hint'), { file: stoppedFile.fileName })}
        </p>
      )}
      {files.length > 0 && (
        <div className="mt-3">
          <p className="font-medium">{`Processed Files (${files.length}):`}</p>
          <ul className="mt-1 flex flex-col gap-0.5">
            {files.map((entry, i) => (
              <FileLine key={`${entry.fileName}-${i}`} entry={entry} />
            ))}
          </ul>
        </div>
      )}
      {errors.length > 0 && (
        <div className="mt-3" data-testid="send-errors">
          <p className="font-medium">{`Errors (${errors.length}):`}</p>
          <ul className="mt-1 list-disc pl-5">
            {errors.slice(0, 3).map((error, i) => (
              <li key={i}>{error}</li>
            ))}
          </ul>
          {errors.length > 3 && <p className="mt-1">{`...and ${errors.length - 3} more errors`}</p>}
        </div>
      )}
    </section>
  );
}

export function SendPane({ pane, send, onSendMore }: { pane: MailSignIn; send: MailSend; onSendMore: () => void }) {
  const { pstFiles } = useApp();
  const { t } = useLanguage();
  const signedIn = pane.isSignedIn;
  const anyReady = pstFiles.some((f) => f.status === 'ready');
  const { current, total, message } = send.sendProgress;
  const width = total > 0 ? Math.min(100, Math.max(0, (current / total) * 100)) : 0;
  const stopping = send.stopping;
  // nothing is offered while a stopped send winds down: its outcome is not known yet
  const idle = !send.isSending && stopping === null;
  const outcome = !send.readyToSend;
  const root = useRef<HTMLDivElement>(null);
  useFocusWhenDone(send.isSending, root, ['[data-testid="send-stopping"]']);
  useFocusWhenDone(!idle, root, ['[data-testid="send-result"] h3', '[data-testid="send-error"]', '[data-testid="send-more-files"]']);
  return (
    <div ref={root} className="flex flex-col gap-4" data-testid="export-send-pane">
      <h2 className="text-base font-semibold text-gray-800 dark:text-gray-100">Send Settings</h2>
      {signedIn ? <SignedInView pane={pane} send={send} /> : <MailSignInView pane={pane} />}

      <ActionRow>
        {signedIn && idle && send.readyToSend && (
          <button
            type="button"
            data-testid="send-messages"
            className="btn-primary disabled:cursor-not-allowed disabled:opacity-50"
            disabled={!anyReady || send.datesReversed}
            onClick={() => void send.sendMessages()}
          >
            Send Messages
          </button>
        )}
        {send.isSending && (
          <>
            {send.isSendPaused ? (
              <button
                type="button"
                data-testid="send-resume"
                className="btn-primary flex items-center gap-2"
                onClick={() => void send.resumeSending()}
              >
                <CircularArrowsIcon className="h-4 w-4" />
                Resume
              </button>
            ) : (
              <button
                type="button"
                data-testid="send-pause"
                className="rounded bg-yellow-700 px-3 py-1.5 text-sm font-medium text-white hover:bg-yellow-800"
                onClick={() => void send.pauseSending()}
              >
                Pause
              </button>
            )}
            <button type="button" data-testid="send-stop" className="btn-danger" onClick={() => void send.stopSending()}>
              Stop
            </button>
          </>
        )}
        {signedIn && idle && (
          <button
            type="button"
            data-testid="resume-last-send"
            // after a stopped send this is the way on that sends nothing twice
            className={send.sendResult?.Cancelled === true ? 'btn-primary' : 'btn-secondary'}
            onClick={() => void send.resumeLastSend()}
          >
            Resume Last Send
          </button>
        )}
        {signedIn && idle && send.lastSendText && (
          <span className="text-xs text-gray-700 dark:text-gray-300" data-testid="resume-last-send-info">
            {send.lastSendText}
          </span>
        )}
        {signedIn && outcome && idle && (
          <button type="button" data-testid="send-more-files" className="btn-secondary" onClick={onSendMore}>
            Send More Files
          </button>
        )}
      </ActionRow>

      {send.isSending && (
        <section className={box} data-testid="send-progress">
          <div className="flex justify-between gap-4 text-sm text-gray-700 dark:text-gray-200">
            <span className="truncate" data-testid="send-progress-message">
              {message}
            </span>
            <span data-testid="send-progress-count">{`${current} of ${total}`}</span>
          </div>
          <div className="mt-2 h-2 overflow-hidden rounded bg-gray-200 dark:bg-gray-700">
            <div className="h-full rounded bg-blue-600" style={{ width: `${width}%` }} />
          </div>
        </section>
      )}

      {stopping !== null && (
        <section className={box} role="status" data-testid="send-stopping">
          <div className="flex justify-between gap-4 text-sm text-gray-700 dark:text-gray-200">
            <span>{t('conversion_screen.status_send_stopping')}</span>
            {stopping.total > 0 && <span data-testid="send-stopping-count">{`${stopping.current} of ${stopping.total}`}</span>}
          </div>
        </section>
      )}

      {signedIn && idle && send.sendResult !== null && <ResultBox result={send.sendResult} />}

      {signedIn && send.sendError !== null && (
        <div
          role="alert"
          data-testid="send-error"
          className="rounded-lg border border-red-300 bg-red-50 p-3 text-sm text-red-700 dark:border-red-800 dark:bg-red-900/20 dark:text-red-300"
        >
          <p className="font-semibold">{t('conversion_screen.status_send_failed')}</p>
          <p>{send.sendError}</p>
          {send.resumeRefused && idle && (
            <>
              <p className="mt-2">{t('conversion_screen.status_send_checking_offer')}</p>
              <button
                type="button"
                data-testid="send-checking-server"
                className="btn-primary mt-2"
                onClick={() => void send.sendCheckingServer()}
              >
                {t('conversion_screen.button_send_checking_server')}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
