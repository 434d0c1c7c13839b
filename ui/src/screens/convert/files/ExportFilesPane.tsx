// The file-export pane: options, filters, output folder, the start buttons,
// the progress of a run and its outcome.
import { useRef } from 'react';
import { useFocusWhenDone } from '../../../components/moveFocus';
import { useApp } from '../../../state/AppProvider';
import { useLanguage } from '../../../state/LanguageProvider';
import type { ExportFilters, ExportOptions } from '../../../state/appState';
import { CircularArrowsIcon, CrossCircleIcon, TickCircleIcon } from '../../../components/Icons';
import {
  DATE_ORDER_TEXT,
  dateOrderWrong,
  isNothingInRange,
  parseMaxSize,
  progressCount,
  progressWidth,
  runOutcome,
  successLabel,
  type ConversionResultEntry,
} from './ConvertRules';
import type { FileExport, StoppedSummary } from './ConvertRun';
import { resumeDescription, stoppedAt } from './stoppedRuns';
import { ActionRow } from '../../../components/ActionRow';
import { DateField } from '../../../components/DateField';

const box = 'rounded-lg border border-gray-200 bg-white p-4 dark:border-gray-700 dark:bg-gray-800';
const heading = 'mb-3 text-sm font-semibold text-gray-800 dark:text-gray-100';
const checkRow = 'flex items-center gap-2 text-sm text-gray-700 dark:text-gray-200';

function Check({
  label,
  checked,
  disabled,
  onChange,
  testId,
}: {
  label: string;
  checked: boolean;
  disabled: boolean;
  onChange: (value: boolean) => void;
  testId: string;
}) {
  return (
    <label className={checkRow}>
      <input type="checkbox" data-testid={testId} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

type FlagOption = { [K in keyof ExportOptions]: ExportOptions[K] extends boolean ? K : never }[keyof ExportOptions];

const RESULT_TONES = {
  success: 'border-green-300 bg-green-50 dark:border-green-800 dark:bg-green-900/20',
  partial: 'border-yellow-300 bg-yellow-50 dark:border-yellow-800 dark:bg-yellow-900/20',
  nothing: 'border-gray-300 bg-gray-50 dark:border-gray-600 dark:bg-gray-800',
} as const;

const TITLE_TONES = {
  success: 'text-green-800 dark:text-green-300',
  partial: 'text-yellow-900 dark:text-yellow-200',
  nothing: 'text-gray-800 dark:text-gray-100',
} as const;

function ResultRow({ entry }: { entry: ConversionResultEntry }) {
  let shown;
  if (!entry.success) {
    // the reason is shown, not only in a tooltip
    shown = (
      <span className="text-red-700 dark:text-red-300" title={entry.error} data-testid="result-failed">
        Failed: {entry.error}
      </span>
    );
  } else if (isNothingInRange(entry)) {
    shown = (
      <span className="text-gray-700 dark:text-gray-200" data-testid="result-nothing">
        {String(entry.result.Message ?? '') || 'No messages in the chosen dates'}
      </span>
    );
  } else {
    shown = <span className="text-green-800 dark:text-green-300">{successLabel(entry.result)}</span>;
  }
  return (
    <li className="flex justify-between gap-4" data-testid="result-row">
      <span className="truncate text-gray-800 dark:text-gray-100">{entry.fileName}</span>
      {shown}
    </li>
  );
}

function ResultsBox({ run, outputPath }: { run: FileExport; outputPath: string }) {
  const { t } = useLanguage();
  const outcome = runOutcome(run.conversionResults);
  const firstMessage = run.conversionResults[0]?.success ? String(run.conversionResults[0].result.Message ?? '') : '';
  const title =
    outcome === 'success'
      ? t('conversion_screen.status_conversion_completed')
      : outcome === 'partial'
        ? t('conversion_screen.status_conversion_completed_with_errors')
        : run.conversionResults.every((e) => e.success && e.result.Message === firstMessage) && firstMessage !== ''
          ? firstMessage
          : t('conversion_screen.status_no_messages_in_range');
  return (
    <section className={`rounded-lg border p-4 ${RESULT_TONES[outcome]}`} data-testid="conversion-results" data-tone={outcome}>
      <h3 className={`mb-2 flex items-center gap-2 text-sm font-semibold ${TITLE_TONES[outcome]}`}>
        {outcome === 'success' ? (
          <TickCircleIcon className="h-5 w-5" />
        ) : outcome === 'partial' ? (
          <CrossCircleIcon className="h-5 w-5" />
        ) : null}
        {title}
      </h3>
      <ul className="flex flex-col gap-1 text-sm">
        {run.conversionResults.map((entry, i) => (
          <ResultRow key={`${entry.fileName}-${i}`} entry={entry} />
        ))}
      </ul>
      {outcome !== 'nothing' && (
        <p className="mt-2 text-xs text-gray-700 dark:text-gray-200" data-testid="saved-to">
          Files saved to: {outputPath}
        </p>
      )}
    </section>
  );
}

/** What a cancelled run wrote and where, as a stopped send says it. */
function StoppedLines({ summary, resumable }: { summary: StoppedSummary; resumable: boolean }) {
  const stopped = summary.stoppedFile;
  let where = '';
  if (stopped) {
    where =
      stopped.written !== null
        ? `stopped; ${stopped.written}${stopped.items ? ` of ${stopped.items}` : ''} items written`
        : stopped.current > 0
          ? `stopped at ${stoppedAt(stopped.current, stopped.total)}`
          : 'stopped before its first item';
  }
  return (
    <div className="mt-2 flex flex-col gap-1 text-xs text-gray-800 dark:text-gray-100" data-testid="stopped-summary">
      <ul className="flex flex-col gap-0.5">
        {summary.done.map((entry, i) => (
          <li key={`done-${i}`} data-testid="stopped-row">
            {entry.fileName}: {entry.success ? successLabel(entry.result) : `Failed: ${entry.error}`}
          </li>
        ))}
        {stopped && (
          <li data-testid="stopped-row">
            {stopped.name}: {where}
          </li>
        )}
        {summary.notStarted.map((name, i) => (
          <li key={`later-${i}`} data-testid="stopped-row">
            {name}: not started
          </li>
        ))}
      </ul>
      <p data-testid="stopped-saved-to">Files saved to: {summary.outputPath}</p>
      {resumable && <p>&quot;Resume Conversion&quot; goes on from where it stopped.</p>}
    </div>
  );
}

export function ExportFilesPane({ run, onReset }: { run: FileExport; onReset: () => void }) {
  const { t } = useLanguage();
  const { pstFiles, exportSettings, updateExportSettings } = useApp();
  const { options, filters, format, outputPath } = exportSettings;
  const busy = run.isConverting;
  const ready = pstFiles.filter((f) => f.status === 'ready');

  const setOption = <K extends keyof ExportOptions>(key: K, value: ExportOptions[K]) =>
    updateExportSettings({ options: { ...options, [key]: value } });
  // One flag of the options as a tick box; `fallback` while the saved settings lack it.
  const optionCheck = (option: FlagOption, testId: string, label: string, fallback = false) => (
    <Check testId={testId} label={label} checked={options[option] ?? fallback} disabled={busy} onChange={(v) => setOption(option, v)} />
  );
  const setFilters = (change: Partial<ExportFilters>) => updateExportSettings({ filters: { ...filters, ...change } });
  const setDate = (which: 'start' | 'end', value: string) => setFilters({ dateRange: { ...filters.dateRange, [which]: value } });

  const pane = useRef<HTMLDivElement>(null);
  useFocusWhenDone(busy, pane, [
    '[data-testid="conversion-results"] h3',
    '[data-testid="conversion-error"]',
    '[data-testid="convert-more"]',
  ]);

  const showStart = !busy && run.conversionResults.length === 0;
  const showMore = !busy && (run.conversionResults.length > 0 || run.conversionError !== null);
  const datesReversed = dateOrderWrong(exportSettings);
  // a run with the dates the wrong way round could only fail
  const startDisabled = format === '' || outputPath === '' || datesReversed;
  const width = progressWidth(run.conversionProgress);
  const dateFieldsOff = !filters.useDateFilter || busy;

  return (
    <div ref={pane} className="flex flex-col gap-4" data-testid="export-files-pane">
      <section className={box}>
        <h3 className={heading}>{t('conversion_screen.conversion_options')}</h3>
        <div className="flex flex-col gap-2">
          {optionCheck('includeAttachments', 'opt-include-attachments', t('conversion_screen.include_attachments'), true)}
          {optionCheck('removeDuplicateMessages', 'opt-remove-duplicates', t('conversion_screen.remove_duplicate_messages'))}
          {optionCheck('migrateWithoutAttachments', 'opt-without-attachments', t('conversion_screen.migrate_without_attachments'))}
          {format === 'pst' && optionCheck('splitResultantPst', 'opt-split-pst', t('conversion_screen.split_resultant_pst'))}
          {format === 'pst' && options.splitResultantPst && (
            <label className="ml-6 flex flex-col gap-1 text-sm text-gray-700 dark:text-gray-200">
              {t('conversion_screen.max_size_mb')}
              <input
                type="number"
                min={1}
                data-testid="opt-max-size"
                className="w-48 rounded border border-gray-300 px-2 py-1 dark:border-gray-600 dark:bg-gray-900"
                placeholder={t('conversion_screen.enter_max_size')}
                value={options.maxPstSize}
                disabled={busy}
                onChange={(e) => setOption('maxPstSize', parseMaxSize(e.target.value))}
              />
            </label>
          )}
          {optionCheck('saveAttachmentsSeparately', 'opt-attachments-separately', t('conversion_screen.save_attachments_separately'))}
          {format === 'pdf' && optionCheck('createSinglePdfPerFolder', 'opt-single-pdf', t('conversion_screen.create_single_pdf'))}
        </div>
      </section>

      <section className={box}>
        <h3 className={heading}>{t('conversion_screen.filters')}</h3>
        <Check
          testId="date-filter"
          label={t('conversion_screen.apply_date_filters')}
          checked={filters.useDateFilter}
          disabled={busy}
          onChange={(v) => setFilters({ useDateFilter: v })}
        />
        <div className={`mt-2 grid grid-cols-2 gap-3 ${filters.useDateFilter ? '' : 'opacity-50'}`}>
          {(['start', 'end'] as const).map((which) => (
            <label key={which} className="flex flex-col gap-1 text-sm text-gray-700 dark:text-gray-200">
              {t(which === 'start' ? 'conversion_screen.start_date' : 'conversion_screen.end_date')}
              <DateField
                testId={`date-${which}`}
                value={filters.dateRange[which]}
                near={filters.dateRange[which === 'start' ? 'end' : 'start']}
                disabled={dateFieldsOff}
                onChange={(value) => setDate(which, value)}
              />
            </label>
          ))}
        </div>
        {datesReversed && (
          <p className="mt-2 text-sm text-red-700 dark:text-red-400" data-testid="date-order">
            {DATE_ORDER_TEXT}
          </p>
        )}
      </section>

      <section className={box}>
        <h3 className={heading}>Output Directory</h3>
        <div className="flex gap-2">
          <input
            readOnly
            data-testid="output-path"
            className="flex-1 rounded border border-gray-300 bg-gray-50 px-2 py-1 text-sm dark:border-gray-600 dark:bg-gray-900"
            placeholder={t('conversion_screen.select_output_directory')}
            value={outputPath}
          />
          <button
            type="button"
            data-testid="browse"
            className="btn-secondary flex items-center gap-2 disabled:opacity-50"
            disabled={busy}
            onClick={() => void run.browse()}
          >
            <img src="/icon/folder.svg" alt="" className="h-4 w-4" />
            {t('conversion_screen.browse')}
          </button>
        </div>
      </section>

      <ActionRow>
        {showStart &&
          run.resumeOffers.map((offer, i) => (
            <div key={offer.checkpointPath} className="flex basis-full flex-wrap items-center justify-center gap-2">
              <button
                type="button"
                data-testid="resume-conversion"
                aria-describedby={`resume-what-${i}`}
                className="btn-secondary flex items-center gap-2 disabled:opacity-50"
                disabled={run.isResuming}
                onClick={() => run.resumeLastConversion(offer)}
              >
                <CircularArrowsIcon className="h-4 w-4" />
                Resume Conversion
              </button>
              <span
                id={`resume-what-${i}`}
                data-testid="resume-conversion-what"
                className="break-all text-xs text-gray-700 dark:text-gray-200"
              >
                {resumeDescription(offer)}
              </span>
            </div>
          ))}
        {showStart && ready.length > 0 && (
          <button
            type="button"
            data-testid="start-export"
            className="btn-primary flex items-center gap-2 disabled:cursor-not-allowed disabled:opacity-50"
            disabled={startDisabled}
            onClick={run.exportFiles}
          >
            <img src="/icon/conversion.svg" alt="" className="h-4 w-4" />
            {ready.length === 1 ? 'Export File' : 'Export All Files'}
          </button>
        )}
        {showStart && ready.length === 0 && (
          <button type="button" data-testid="start-export" className="btn-primary opacity-50" disabled>
            Start Conversion
          </button>
        )}
        {showMore && (
          <button type="button" data-testid="convert-more" className="btn-secondary" onClick={onReset}>
            Convert More Files
          </button>
        )}
      </ActionRow>

      {busy && (
        <section className={box} data-testid="conversion-progress">
          <div className="flex justify-between text-sm text-gray-700 dark:text-gray-200">
            <span data-testid="progress-label">
              {run.isPaused ? `Paused: ${run.conversionProgress.file}` : `Converting ${run.conversionProgress.file}...`}
            </span>
            <span data-testid="progress-count">{progressCount(run.conversionProgress)}</span>
          </div>
          <div className="mt-2 h-2 overflow-hidden rounded bg-gray-200 dark:bg-gray-700">
            {width === null ? (
              <div className="h-full w-1/3 animate-pulse rounded bg-blue-600" />
            ) : (
              <div className="h-full rounded bg-blue-600" style={{ width: `${width}%` }} />
            )}
          </div>
          <div className="mt-3 flex justify-center gap-3">
            {run.isPaused ? (
              <button
                type="button"
                data-testid="resume-run"
                className="btn-primary flex items-center gap-2"
                onClick={() => void run.resume()}
              >
                <CircularArrowsIcon className="h-4 w-4" />
                Resume
              </button>
            ) : (
              <button
                type="button"
                data-testid="pause-run"
                className="flex items-center gap-2 rounded bg-yellow-700 px-3 py-1.5 text-sm font-medium text-white hover:bg-yellow-800"
                onClick={() => void run.pause()}
              >
                <CircularArrowsIcon className="h-4 w-4" />
                Pause
              </button>
            )}
            <button type="button" data-testid="cancel-run" className="btn-danger flex items-center gap-2" onClick={() => void run.cancel()}>
              <CrossCircleIcon className="h-4 w-4" />
              Cancel
            </button>
          </div>
        </section>
      )}

      {run.conversionResults.length > 0 && !run.conversionCancelled && (
        <ResultsBox run={run} outputPath={run.runOutputPath || outputPath} />
      )}

      {run.conversionError !== null && (
        <div
          role="alert"
          data-testid="conversion-error"
          className="flex items-center gap-2 rounded-lg border border-red-300 bg-red-50 p-3 text-sm text-red-700 dark:border-red-800 dark:bg-red-900/20 dark:text-red-300"
        >
          <CrossCircleIcon className="h-5 w-5 shrink-0" />
          <div>
            {run.conversionError}
            {run.conversionCancelled && run.stoppedSummary && (
              <StoppedLines
                summary={run.stoppedSummary}
                resumable={run.resumeOffers.some((o) => o.files[0].path === run.stoppedSummary?.stoppedFile?.path)}
              />
            )}
          </div>
        </div>
      )}
    </div>
  );
}
