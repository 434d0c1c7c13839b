// The state and the runs of the file-export pane. A run converts the ready
// files one after another (or merges several calendar files); every run has
// its own cancel mark, so cancelling one never stops a run started later.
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

export const CHECKPOINT_KEYS = {
  checkpointPath: 'lastConversionCheckpointPath',
  pstPath: 'lastConversionPstPath',
} as const;

const NO_PROGRESS: ConversionProgress = { current: 0, total: 0, file: '' };

interface RunMark {
  cancelled: boolean;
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

const readyFiles = (files: PstFileEntry[]) => files.filter((f) => f.status === 'ready');

export function useFileExport() {
  const { pstFiles, exportSettings, updateExportSettings } = useApp();
  const [isConverting, setIsConverting] = useState(false);
  const [conversionProgress, setConversionProgress] = useState<ConversionProgress>(NO_PROGRESS);
  const [conversionResults, setConversionResults] = useState<ConversionResultEntry[]>([]);
  const [conversionError, setConversionError] = useState<string | null>(null);
  const [conversionCancelled, setConversionCancelled] = useState(false);
  const [resumeAvailable, setResumeAvailable] = useState(false);
  const [isResuming, setIsResuming] = useState(false);
  const [isPaused, setIsPaused] = useState(false);
  const [currentConversionId, setCurrentConversionId] = useState<string | null>(null);

  // Live values for event handlers and the running sequence.
  const idRef = useRef<string | null>(null);
  const labelRef = useRef('');
  const runRef = useRef<RunMark | null>(null);
  const filesRef = useRef(pstFiles);
  filesRef.current = pstFiles;
  const settingsRef = useRef(exportSettings);
  settingsRef.current = exportSettings;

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
      labelRef.current = progressLabel(payload?.filePath);
      setConversionProgress({ current: 0, total: 0, file: labelRef.current });
    }).then(keep, (error) => console.error('Failed to listen for convert-started', error));
    listen<ProgressPayload>('convert-progress', ({ payload }) => {
      if (idRef.current !== null && payload?.conversionId !== idRef.current) return;
      setConversionProgress({
        current: typeof payload?.current === 'number' ? payload.current : 0,
        total: typeof payload?.total === 'number' ? payload.total : 0,
        file: labelRef.current,
      });
    }).then(keep, (error) => console.error('Failed to listen for convert-progress', error));
    return () => {
      gone = true;
      offs.forEach((off) => off());
    };
  }, []);

  const checkResumeAvailability = useCallback(async () => {
    try {
      const logs = await readEngineLogs();
      const files = filesRef.current;
      const entry = files.find((f) => f.status === 'ready') ?? files[0];
      if (entry) {
        setResumeAvailable(entry.path ? (await getResumeCheckpoint(entry.path)).available : false);
      } else {
        setResumeAvailable(logs.length > 0);
      }
    } catch (error) {
      console.error('Failed to load logs:', error);
      setResumeAvailable(false);
    }
  }, []);

  useEffect(() => {
    void checkResumeAvailability();
  }, [checkResumeAvailability]);

  const convertReady = useCallback(async (resume: boolean) => {
    const settings = settingsRef.current;
    const files = readyFiles(filesRef.current);
    if (dateOrderWrong(settings)) {
      setConversionError(DATE_ORDER_TEXT);
      setIsConverting(false);
      return;
    }
    const format = engineFormat(settings.format);
    const options = runOptions(settings, resume);
    const mark: RunMark = { cancelled: false };
    runRef.current = mark;
    setIsConverting(true);
    setConversionError(null);
    setConversionCancelled(false);
    setConversionResults([]);

    const paths = files.map((f) => f.path);
    if (isMergeRun(format, paths)) {
      const name = mergedFileName(new Date());
      labelRef.current = `Merging ${files.length} MBOX files into ${name}...`;
      setConversionProgress({ current: 0, total: 100, file: labelRef.current });
      try {
        await mergeFiles(paths, mergedFilePath(settings.outputPath, name));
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

    const entries: ConversionResultEntry[] = [];
    for (let i = 0; i < files.length; i += 1) {
      const file = files[i];
      labelRef.current = `File ${i + 1}/${files.length}: ${file.name}`;
      setConversionProgress({ current: 0, total: 100, file: labelRef.current });
      let entry: ConversionResultEntry;
      try {
        const reply = await convertFile(file.path, format, settings.outputPath, 'all', options);
        if (mark.cancelled) return;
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
      entries.push(entry);
    }
    setConversionResults(entries);
    const failed = entries.filter((e) => !e.success).length;
    const summary = runSummary(failed, entries.length);
    if (summary) setConversionError(summary);
    else clearCheckpoint();
    setIsConverting(false);
  }, []);

  // the run counts as going until the engine has answered: a cancelled run is over only then
  const runConversion = useCallback(
    async (resume: boolean) => {
      const ended = beginRunningWork('conversion');
      try {
        await convertReady(resume);
      } finally {
        ended();
      }
    },
    [convertReady],
  );

  const start = useCallback(
    (firstLabel: string, resume: boolean) => {
      setIsConverting(true);
      setConversionResults([]);
      setConversionError(null);
      labelRef.current = firstLabel;
      setConversionProgress({ current: 0, total: 100, file: firstLabel });
      void runConversion(resume);
    },
    [runConversion],
  );

  const exportFiles = useCallback(() => {
    const ready = readyFiles(filesRef.current);
    start(ready.length === 1 ? ready[0].name : 'Starting conversion...', false);
  }, [start]);

  const resumeLastConversion = useCallback(() => {
    if (settingsRef.current.outputPath === '') {
      setConversionError('Please select an output directory');
      return;
    }
    if (readyFiles(filesRef.current).length === 0) {
      setConversionError('No valid PST files selected for conversion');
      return;
    }
    setIsResuming(true);
    start('Resuming conversion...', true);
  }, [start]);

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
    if (runRef.current) runRef.current.cancelled = true;
    setIsConverting(false);
    setIsPaused(false);
    labelRef.current = '';
    setConversionProgress(NO_PROGRESS);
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
    setConversionProgress(NO_PROGRESS);
    setConversionResults([]);
    setConversionError(null);
    setConversionCancelled(false);
  }, []);

  return {
    isConverting,
    conversionProgress,
    conversionResults,
    conversionError,
    conversionCancelled,
    resumeAvailable,
    isResuming,
    isPaused,
    currentConversionId,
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
