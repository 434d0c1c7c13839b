import { describe, expect, it } from 'vitest';
import { createInitialState } from '../../../state/appState';
import {
  dateOrderWrong,
  engineFormat,
  isMergeRun,
  isSuccessReply,
  mergedFileName,
  mergedFilePath,
  parseMaxSize,
  progressCount,
  progressLabel,
  progressWidth,
  replyFailureText,
  runOptions,
  runSummary,
  successLabel,
} from './ConvertRules';

describe('the success rule', () => {
  it.each([
    [{ Success: false, ConvertedFiles: ['a'] }, true],
    [{ Success: true, Error: 'x' }, false],
    [{ PartialSuccess: true }, true],
    [{ Success: true }, true],
    [{ ConvertedFiles: [] }, false],
    [{}, false],
    [null, false],
  ])('%j succeeds: %s', (reply, expected) => {
    expect(isSuccessReply(reply)).toBe(expected);
  });

  it.each([
    [{ Error: 'disk full', Errors: ['other'] }, 'disk full'],
    [{ Errors: ['first', 'second'] }, 'first'],
    [{ Success: false }, 'Conversion failed - no files were created'],
    [{}, 'Conversion failed - no files were created'],
  ])('a failed reply %j reads %s', (reply, text) => {
    expect(replyFailureText(reply)).toBe(text);
  });
});

describe('merge or one by one', () => {
  it.each([
    ['MBOX', ['/a/x.ics', '/b/Y.ICS'], true],
    ['MBOX', ['/a/x.ics'], false],
    ['MBOX', ['/a/x.ics', '/a/y.mbox'], false],
    ['EML', ['/a/x.ics', '/a/y.ics'], false],
  ])('%s of %j merges: %s', (format, paths, expected) => {
    expect(isMergeRun(format, paths)).toBe(expected);
  });

  it('names the merged file by the UTC second and writes forward slashes only', () => {
    const name = mergedFileName(new Date(Date.UTC(2025, 2, 14, 9, 26, 53, 123)));
    expect(name).toBe('merged_2025-03-14T09-26-53.mbox');
    expect(mergedFilePath('C:\\Users\\me\\out', name)).toBe('C:/Users/me/out/merged_2025-03-14T09-26-53.mbox');
  });
});

describe('what a run sends', () => {
  it('sends the same fourteen keys for every format, hidden options and dates included', () => {
    const settings = createInitialState().exportSettings;
    settings.options.splitResultantPst = true;
    settings.filters.dateRange = { start: '2024-01-01', end: '2024-02-01' };
    const options = runOptions({ ...settings, format: 'pdf' }, false);
    expect(Object.keys(options).sort()).toEqual(
      [
        'includeAttachments',
        'removeDuplicateMessages',
        'migrateWithoutAttachments',
        'splitResultantPst',
        'maxPstSize',
        'splitByFolder',
        'saveAttachmentsSeparately',
        'createSinglePdfPerFolder',
        'dateFilterEnabled',
        'startDate',
        'endDate',
        'folderFilterEnabled',
        'folderName',
        'resume',
      ].sort(),
    );
    expect(options).toMatchObject({ splitResultantPst: true, dateFilterEnabled: false, startDate: '2024-01-01', resume: false });
    expect(engineFormat(' emlx ')).toBe('EMLX');
  });

  it.each([
    ['', ''],
    ['12.7', 12],
    ['0', 0],
    ['-3', -3],
    ['abc', ''],
  ])('the size field %j stores %j', (typed, stored) => {
    expect(parseMaxSize(typed)).toBe(stored);
  });

  it.each([
    [true, '2024-03-02', '2024-03-01', true],
    [true, '2024-03-01', '2024-03-01', false],
    [false, '2024-03-02', '2024-03-01', false],
    [true, '2024-03-02', '', false],
  ])('filter %s from %s to %s is out of order: %s', (on, start, end, expected) => {
    const settings = createInitialState().exportSettings;
    settings.filters.useDateFilter = on;
    settings.filters.dateRange = { start, end };
    expect(dateOrderWrong(settings)).toBe(expected);
  });
});

describe('texts of a run', () => {
  it.each([
    [0, 3, null],
    [1, 3, '1 of 3 file(s) failed to convert. See results for details.'],
    [2, 2, 'All 2 file(s) failed to convert. See results for details.'],
  ])('%i failed of %i', (failed, total, text) => {
    expect(runSummary(failed, total)).toBe(text);
  });

  it.each([
    [{ TotalConverted: 5, TotalExported: 9 }, '5'],
    [{ TotalConverted: 0, TotalExported: 9 }, '9'],
    [{ TotalConverted: 0, Message: 'Done' }, 'Done'],
    [{}, 'Success'],
  ])('a success row of %j shows %s', (result, text) => {
    expect(successLabel(result)).toBe(text);
  });

  it.each([
    ['/home/me/mail/inbox.mbox', 'inbox.mbox'],
    ['C:\\mail\\inbox.mbox', 'C:\\mail\\inbox.mbox'],
    [undefined, ''],
  ])('progress label of %s', (path, label) => {
    expect(progressLabel(path)).toBe(label);
  });

  // a mailbox is counted while it converts: a pause may come before the count is done
  it.each([
    ['a known total', 3, 10, '3 of 10', 30],
    ['the end', 10, 10, '10 of 10', 100],
    ['no total yet', 1234, 0, '1234 items', null],
    ['a total below the count done', 500, 120, '500 items', null],
    ['nothing yet', 0, 0, '0 items', null],
  ])('progress with %s', (_name, current, total, count, width) => {
    const progress = { current, total, file: 'a.mbox' };
    expect(progressCount(progress)).toBe(count);
    expect(progressWidth(progress)).toBe(width);
  });
});
