// The state and the runs of the file-export pane. A run converts the ready
// files one after another (or merges several calendar files); every run has
// its own cancel mark, so cancelling one never stops a run started later.
// A run that stops before its end is kept (stoppedRuns) with everything it was
// started with, and "Resume Conversion" runs exactly that again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listen, type UnlistenFn } from '../../../bridge/core';
import { open } from '../../../bridge/dialog';
import {
  cancelConversion,
  convertFile,
  getResumeCheckpoint,
  mergeFiles,
  pauseConversion,
  readEngineLogs,
  resumeConversion,
} from '../../../services/pstEngine';
import { useApp } from '../../../state/AppProvider';
import type { PstFileEntry } from '../../../state/appState';
import { beginRunningWork } from '../../../state/runningWork';
import { removeSetting, writeSetting } from '../../../state/storage';
import {
  CANCELLED_TEXT,
  DATE_ORDER_TEXT,
  MERGE_SUCCESS,
  dateOrderWrong,
  engineFormat,
  failureMessage,
  failureTextOr,
  isMergeRun,
  isSuccessReply,
  mergedFileName,
  mergedFilePath,
  progressLabel,
  replyFailureText,
  runOptions,
  runSummary,
  type ConversionProgress,
  type ConversionResultEntry,
} from './ConvertRules';
import { forgetStoppedRun, keepStoppedRun, readStoppedRuns, stoppedRunOf, type RunFile, type StoppedRun } from './stoppedRuns';

export const CHECKPOINT_KEYS = {
  checkpointPath: 'lastConversionCheckpointPath',
  pstPath: 'lastConversionPstPath',
} as const;

const NO_PROGRESS: ConversionProgress = { current: 0, total: 0, file: '' };
/** How long a stopped file's progress may wait before it is kept: a closed app keeps what it had by then. */
const KEEP_PROGRESS_MS = 500;

/** What one run does: the files, the format, the folder and the options, fixed when it starts. */
interface RunPlan {
  files: RunFile[];
  format: string;
  outputPath: string;
  /** Without `resume`, which the plan says itself. */
  options: Record<string, unknown>;
  resume: boolean;
}

interface RunMark {
  cancelled: boolean;
  plan: RunPlan;
  /** The file being converted, in `plan.files`. */
  index: number;
  entries: ConversionResultEntry[];
  /** The host has announced the file being converted: its progress is the engine's. */
  fileStarted: boolean;
  /** The kept record of the file being converted, from its start on. */
  record: StoppedRun | null;
  keepTimer: number | undefined;
}

/** What a cancelled run did: the files it finished, where it stopped, what it never reached. */
export interface StoppedSummary {
  outputPath: string;
  done: ConversionResultEntry[];
  stoppedFile: { name: string; path: string; current: number; total: number; written: number | null; items: number | null } | null;
  notStarted: string[];
}

interface StartedPayload {
  conversionId?: string;
  filePath?: string;
  checkpointPath?: string;
}

interface ProgressPayload {
  conversionId?: string;
  current?: number;
  total?: number;
}

function storeCheckpoint(checkpointPath: string, pstPath: string): void {
  if (!writeSetting(CHECKPOINT_KEYS.checkpointPath, checkpointPath) || !writeSetting(CHECKPOINT_KEYS.pstPath, pstPath)) {
    console.error('Failed to save checkpoint path to localStorage:', 'storage refused the value');
  }
}

function clearCheckpoint(): void {
  const a = removeSetting(CHECKPOINT_KEYS.checkpointPath);
  const b = removeSetting(CHECKPOINT_KEYS.pstPath);
  if (!a || !b) console.error('Failed to clear checkpoint path from localStorage:', 'storage refused the removal');
}

function keepNow(mark: RunMark): void {
  window.clearTimeout(mark.keepTimer);
  mark.keepTimer = undefined;
  if (mark.record) keepStoppedRun({ ...mark.record, savedAt: Date.now() });
}

function keepSoon(mark: RunMark): void {
  if (mark.keepTimer === undefined) mark.keepTimer = window.setTimeout(() => keepNow(mark), KEEP_PROGRESS_MS);
}

const readyFiles = (files: PstFileEntry[]) => files.filter((f) => f.status === 'ready');
const numberOrNull = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export function useFileExport() {
  const { pstFiles, exportSettings, updateExportSettings } = useApp();
  const [isConverting, setIsConverting] = useState(false);
  const [conversionProgress, setConversionProgress] = useState<ConversionProgress>(NO_PROGRESS);
  const [conversionResults, setConversionResults] = useState<ConversionResultEntry[]>([]);
  const [conversionError, setConversionError] = useState<string | null>(null);
  const [conversionCancelled, setConversionCancelled] = useState(false);
  const [resumeOffers, setResumeOffers] = useState<StoppedRun[]>([]);
  const [isResuming, setIsResuming] = useState(false);
  const [isPaused, setIsPaused] = useState(false);
  const [currentConversionId, setCurrentConversionId] = useState<string | null>(null);
  /** The folder of the last run, which a resumed run takes from its record, not from the screen. */
  const [runOutputPath, setRunOutputPath] = useState('');
  const [stoppedSummary, setStoppedSummary] = useState<StoppedSummary | null>(null);

  // Live values for event handlers and the running sequence.
  const idRef = useRef<string | null>(null);
  const labelRef = useRef('');
  const progressRef = useRef<ConversionProgress>(NO_PROGRESS);
  const runRef = useRef<RunMark | null>(null);
  const summaryRunRef = useRef<RunMark | null>(null);
  const filesRef = useRef(pstFiles);
  filesRef.current = pstFiles;
  const settingsRef = useRef(exportSettings);
  settingsRef.current = exportSettings;

  const showProgress = (progress: ConversionProgress) => {
    progressRef.current = progress;
    setConversionProgress(progress);
  };

  useEffect(() => {
    let gone = false;
    const offs: UnlistenFn[] = [];
    const keep = (off: UnlistenFn) => (gone ? off() : offs.push(off));
    listen<StartedPayload>('convert-started', ({ payload }) => {
      if (payload?.conversionId) {
        idRef.current = payload.conversionId;
        setCurrentConversionId(payload.conversionId);
      }
      if (payload?.checkpointPath) storeCheckpoint(payload.checkpointPath, payload.filePath ?? '');
      // from here on a stop of this file is kept with the run's settings
      const mark = runRef.current;
      const file = mark?.plan.files[mark.index];
      if (mark && !mark.cancelled && file && payload?.filePath === file.path) mark.fileStarted = true;
      if (mark && !mark.cancelled && file && payload?.checkpointPath && payload.filePath === file.path) {
        const earlier = readStoppedRuns().find((r) => r.checkpointPath === payload.checkpointPath);
        const { plan } = mark;
        mark.record = {
          checkpointPath: payload.checkpointPath,
          files: plan.files.slice(mark.index),
          format: plan.format,
          outputPath: plan.outputPath,
          options: plan.options,
          current: earlier?.current ?? 0,
          total: earlier?.total ?? 0,
          savedAt: Date.now(),
        };
        keepNow(mark);
      }
      labelRef.current = progressLabel(payload?.filePath);
      showProgress({ current: 0, total: 0, file: labelRef.current });
    }).then(keep, (error) => console.error('Failed to listen for convert-started', error));
    listen<ProgressPayload>('convert-progress', ({ payload }) => {
      if (idRef.current !== null && payload?.conversionId !== idRef.current) return;
      const progress = {
        current: typeof payload?.current === 'number' ? payload.current : 0,
        total: typeof payload?.total === 'number' ? payload.total : 0,
        file: labelRef.current,
      };
      showProgress(progress);
      const mark = runRef.current;
      if (mark?.record && !mark.cancelled) {
        mark.record = { ...mark.record, current: progress.current, total: progress.total };
        keepSoon(mark);
      }
    }).then(keep, (error) => console.error('Failed to listen for convert-progress', error));
    return () => {
      gone = true;
      offs.forEach((off) => off());
    };
  }, []);

  // "Resume Conversion" is offered for a checkpoint of a ready file only when it is the checkpoint
  // of a kept stopped run: any other checkpoint would be resumed with settings nobody chose for it.
  const checkResumeAvailability = useCallback(async () => {
    try {
      // the check starts with the engine's newest log as it always has, but a log alone, with no
      // file to take up, no longer offers a resume that could only fail
      await readEngineLogs();
      const runs = readStoppedRuns();
      const offers: StoppedRun[] = [];
      for (const file of readyFiles(filesRef.current)) {
        if (!runs.some((r) => r.files[0].path === file.path)) continue;
        const { checkpointPath } = await getResumeCheckpoint(file.path);
        const run = stoppedRunOf(runs, file.path, checkpointPath);
        if (run && !offers.includes(run)) offers.push(run);
      }
      setResumeOffers(offers);
    } catch (error) {
      console.error('Failed to load logs:', error);
      setResumeOffers([]);
    }
  }, []);

  useEffect(() => {
    void checkResumeAvailability();
  }, [checkResumeAvailability]);

  /** The answer of a cancelled run's file, when it comes: what it says was written replaces the guess. */
  const settleCancelled = useCallback((mark: RunMark, reply: unknown) => {
    if (summaryRunRef.current !== mark || reply === null || typeof reply !== 'object') return;
    const written = numberOrNull((reply as Record<string, unknown>).TotalConverted);
    const items = numberOrNull((reply as Record<string, unknown>).TotalItems);
    if (written === null) return;
    setStoppedSummary((summary) =>
      summary?.stoppedFile ? { ...summary, stoppedFile: { ...summary.stoppedFile, written, items } } : summary,
    );
  }, []);

  const convertPlan = useCallback(
    async (plan: RunPlan) => {
      const { files, outputPath } = plan;
      const format = engineFormat(plan.format);
      const options = { ...plan.options, resume: plan.resume };
      const mark: RunMark = { cancelled: false, plan, index: 0, entries: [], fileStarted: false, record: null, keepTimer: undefined };
      runRef.current = mark;
      setIsConverting(true);
      setConversionError(null);
      setConversionCancelled(false);
      setConversionResults([]);
      setStoppedSummary(null);
      setRunOutputPath(outputPath);

      const paths = files.map((f) => f.path);
      // a merge keeps no checkpoint, so a resumed run never is one
      if (!plan.resume && isMergeRun(format, paths)) {
        const name = mergedFileName(new Date());
        labelRef.current = `Merging ${files.length} MBOX files into ${name}...`;
        showProgress({ current: 0, total: 100, file: labelRef.current });
        try {
          await mergeFiles(paths, mergedFilePath(outputPath, name));
          if (mark.cancelled) return;
          setConversionResults([{ fileName: name, success: true, result: { Message: MERGE_SUCCESS } }]);
          clearCheckpoint();
        } catch (error) {
          if (mark.cancelled) return;
          console.error('Merge error:', error);
          setConversionError(failureTextOr(error, 'Failed to merge MBOX files'));
        }
        setIsConverting(false);
        return;
      }

      const { entries } = mark;
      for (let i = 0; i < files.length; i += 1) {
        const file = files[i];
        mark.index = i;
        mark.fileStarted = false;
        mark.record = null;
        labelRef.current = `File ${i + 1}/${files.length}: ${file.name}`;
        showProgress({ current: 0, total: 100, file: labelRef.current });
        let entry: ConversionResultEntry;
        try {
          const reply = await convertFile(file.path, format, outputPath, 'all', options);
          if (mark.cancelled) {
            settleCancelled(mark, reply);
            return;
          }
          if (isSuccessReply(reply)) {
            entry = { fileName: file.name, success: true, result: reply };
          } else {
            entry = { fileName: file.name, success: false, error: replyFailureText(reply) };
            console.error(`Conversion error for ${file.name}:`, entry.error);
          }
        } catch (error) {
          if (mark.cancelled) return;
          entry = { fileName: file.name, success: false, error: failureTextOr(error, 'Conversion failed') };
          console.error(`Conversion error for ${file.name}:`, error);
        }
        const record = mark.record as StoppedRun | null;
        if (record) {
          window.clearTimeout(mark.keepTimer);
          mark.keepTimer = undefined;
          // a finished file has nothing left to resume; a failed one only itself, as this run goes on
          if (entry.success) forgetStoppedRun(record.checkpointPath);
          else keepStoppedRun({ ...record, files: [record.files[0]], savedAt: Date.now() });
          mark.record = null;
        }
        entries.push(entry);
      }
      setConversionResults([...entries]);
      const failed = entries.filter((e) => !e.success).length;
      const summary = runSummary(failed, entries.length);
      if (summary) setConversionError(summary);
      else clearCheckpoint();
      setIsConverting(false);
    },
    [settleCancelled],
  );

  // the run counts as going until the engine has answered: a cancelled run is over only then
  const runConversion = useCallback(
    async (plan: RunPlan) => {
      const ended = beginRunningWork('conversion');
      try {
        await convertPlan(plan);
      } finally {
        ended();
        // what is left to resume has changed: a finished run took its record, a stopped one left one
        setIsResuming(false);
        void checkResumeAvailability();
      }
    },
    [convertPlan, checkResumeAvailability],
  );

  const start = useCallback(
    (firstLabel: string, plan: RunPlan) => {
      setIsConverting(true);
      setConversionResults([]);
      setConversionError(null);
      labelRef.current = firstLabel;
      showProgress({ current: 0, total: 100, file: firstLabel });
      void runConversion(plan);
    },
    [runConversion],
  );

  const exportFiles = useCallback(() => {
    const settings = settingsRef.current;
    if (dateOrderWrong(settings)) {
      setConversionError(DATE_ORDER_TEXT);
      return;
    }
    const ready = readyFiles(filesRef.current);
    const { resume: _resume, ...options } = runOptions(settings, false);
    start(ready.length === 1 ? ready[0].name : 'Starting conversion...', {
      files: ready.map((f) => ({ path: f.path, name: f.name })),
      format: settings.format,
      outputPath: settings.outputPath,
      options,
      resume: false,
    });
  }, [start]);

  /** Takes up a stopped run with its own format, folder and options, whatever the screen shows now. */
  const resumeLastConversion = useCallback(
    (run: StoppedRun) => {
      if (run.outputPath === '') {
        setConversionError('Please select an output directory');
        return;
      }
      const ready = readyFiles(filesRef.current);
      const files = run.files.filter((f) => ready.some((r) => r.path === f.path));
      if (files.length === 0 || files[0].path !== run.files[0].path) {
        setConversionError('No valid PST files selected for conversion');
        return;
      }
      setIsResuming(true);
      start('Resuming conversion...', { files, format: run.format, outputPath: run.outputPath, options: run.options, resume: true });
    },
    [start],
  );

  const pause = useCallback(async () => {
    const id = idRef.current;
    if (!id) {
      window.alert('No active conversion to pause');
      return;
    }
    try {
      await pauseConversion(id);
      setIsPaused(true);
    } catch (error) {
      console.error('Error pausing conversion:', error);
      window.alert(`Failed to pause conversion: ${failureMessage(error)}`);
    }
  }, []);

  const resume = useCallback(async () => {
    const id = idRef.current;
    if (!id) {
      window.alert('No active conversion to resume');
      return;
    }
    try {
      await resumeConversion(id);
      setIsPaused(false);
    } catch (error) {
      console.error('Error resuming conversion:', error);
      window.alert(`Failed to resume conversion: ${failureMessage(error)}`);
    }
  }, []);

  const cancel = useCallback(async () => {
    const id = idRef.current;
    if (id) {
      try {
        await cancelConversion(id);
      } catch (error) {
        console.error('Error cancelling conversion:', error);
        setConversionError(`Failed to cancel conversion: ${failureMessage(error)}`);
        return;
      }
    }
    const mark = runRef.current;
    if (mark && !mark.cancelled) {
      mark.cancelled = true;
      keepNow(mark);
      // a merge has no files of its own to tell of
      const merging =
        !mark.plan.resume &&
        isMergeRun(
          engineFormat(mark.plan.format),
          mark.plan.files.map((f) => f.path),
        );
      const progress = progressRef.current;
      const engineCounted = mark.fileStarted;
      summaryRunRef.current = mark;
      setStoppedSummary(
        merging
          ? null
          : {
              outputPath: mark.plan.outputPath,
              done: [...mark.entries],
              stoppedFile: {
                name: mark.plan.files[mark.index].name,
                path: mark.plan.files[mark.index].path,
                current: engineCounted ? progress.current : 0,
                total: engineCounted ? progress.total : 0,
                written: null,
                items: null,
              },
              notStarted: mark.plan.files.slice(mark.index + 1).map((f) => f.name),
            },
      );
    }
    setIsConverting(false);
    setIsPaused(false);
    labelRef.current = '';
    showProgress(NO_PROGRESS);
    setConversionResults([]);
    setConversionCancelled(true);
    setConversionError(CANCELLED_TEXT);
  }, []);

  const browse = useCallback(async () => {
    try {
      const picked = await open({ directory: true, multiple: false });
      if (typeof picked === 'string' && picked !== '') updateExportSettings({ outputPath: picked });
    } catch (error) {
      console.error('Error selecting output directory:', error);
      setConversionError('Failed to select output directory');
    }
  }, [updateExportSettings]);

  const reset = useCallback(() => {
    setIsConverting(false);
    showProgress(NO_PROGRESS);
    setConversionResults([]);
    setConversionError(null);
    setConversionCancelled(false);
    setStoppedSummary(null);
    summaryRunRef.current = null;
  }, []);

  return {
    isConverting,
    conversionProgress,
    conversionResults,
    conversionError,
    conversionCancelled,
    resumeAvailable: resumeOffers.length > 0,
    resumeOffers,
    isResuming,
    isPaused,
    currentConversionId,
    runOutputPath,
    stoppedSummary,
    checkResumeAvailability,
    exportFiles,
    resumeLastConversion,
    pause,
    resume,
    cancel,
    browse,
    reset,
  };
}

export type FileExport = ReturnType<typeof useFileExport>;
