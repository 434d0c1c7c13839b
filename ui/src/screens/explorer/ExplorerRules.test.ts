import { describe, expect, test, vi } from 'vitest';
import {
  countLine,
  countText,
  filterItems,
  findFolder,
  fitPanes,
  visibleRows,
  folderIcon,
  formatItemDate,
  isCalendarPath,
  loadsOnClick,
  overlayPercent,
  readExpanded,
  shortId,
  type FolderNode,
} from './ExplorerRules';

const f = (extra: Partial<FolderNode>): FolderNode => ({ Id: 'x', ...extra });

describe('folder records', () => {
  test.each([
    ['unknown count', f({ ContentCount: -1 }), '?', true],
    ['no items', f({ ContentCount: 0 }), '0', false],
    ['no count at all', f({}), '', false],
    ['some items', f({ ContentCount: 3 }), '3', true],
  ])('%s: shows "%s" and loads on click: %s', (_name, folder, shown, loads) => {
    expect(countText(folder)).toBe(shown);
    expect(loadsOnClick(folder)).toBe(loads);
  });

  test.each([
    ['children, open', f({ SubFolders: [f({ Id: 'c' })] }), true, './icon/open-folder.svg'],
    ['children, closed', f({ SubFolders: [f({ Id: 'c' })] }), false, './icon/sub-folder.svg'],
    ['HasSubFolders without a list', f({ HasSubFolders: true }), false, './icon/sub-folder.svg'],
    ['empty', f({ ContentCount: 0, SubFolders: [] }), false, './icon/empty-folder.svg'],
    ['no count, no children', f({}), false, './icon/empty-folder.svg'],
    ['items, no children', f({ ContentCount: 4 }), false, './icon/folder.svg'],
    ['unknown count', f({ ContentCount: -1 }), false, './icon/folder.svg'],
  ])('%s', (_name, folder, open, icon) => {
    expect(folderIcon(folder, open)).toBe(icon);
  });

  test('the stored folder is found depth first, ids as texts', () => {
    const tree = [
      f({ Id: 'a', SubFolders: [f({ Id: 'a1', SubFolders: [f({ Id: '7', DisplayName: 'deep' })] })] }),
      f({ Id: '7', DisplayName: 'later' }),
    ];
    expect(findFolder(tree, '7')?.DisplayName).toBe('deep');
    expect(findFolder(tree, 'none')).toBeNull();
    expect(findFolder([{ Id: 12 as unknown as string }], '12')).not.toBeNull();
  });

  test.each([
    ['/a/Cal.ICS', true],
    ['/a/cal.ics', true],
    ['/a/inbox.mbox', false],
    ['/a/ics', false],
  ])('%s is a calendar file: %s', (path, want) => {
    expect(isCalendarPath(path)).toBe(want);
  });
});

describe('the item list', () => {
  const items = [{ Subject: 'ABC report', From: 'x@y' }, { Subject: 'Other', To: 'abc@team' }, { From: 'nobody' }];

  test.each([
    ['abc', 2],
    ['ABC', 2],
    ['', 3],
    ['nobody', 1],
    ['zzz', 0],
  ])('searching %j keeps %i', (search, kept) => {
    expect(filterItems(items, search)).toHaveLength(kept);
  });

  test.each([
    [1, 3, '1 of 3 messages (filtered)'],
    [1, 1, '1 of 1 message'],
    [0, 0, '0 of 0 messages'],
    [3, 3, '3 of 3 messages'],
  ])('%i of %i reads %s', (kept, total, want) => {
    expect(countLine(kept, total, '(filtered)')).toBe(want);
  });

  test.each([
    [undefined, 'Unknown'],
    ['', 'Unknown'],
    ['not a date', 'not a date'],
  ])('a date of %j shows %s', (date, want) => {
    expect(formatItemDate(date, 'Unknown')).toBe(want);
  });

  test('a readable date is shown in local form', () => {
    const iso = '2024-02-20T14:00:00Z';
    expect(formatItemDate(iso, 'Unknown')).toBe(new Date(iso).toLocaleString());
  });

  test.each([
    ['abc', 'abc...'],
    ['0123456789', '01234567...'],
  ])('the id %s shows as %s', (id, want) => {
    expect(shortId(id)).toBe(want);
  });
});

describe('panes and progress', () => {
  test.each([
    ['default widths at 900 px', 240, 450, 900, { folder: 240, list: 428 }],
    ['room enough', 240, 450, 1400, { folder: 240, list: 450 }],
    ['both wide at 900 px, from the old widths', 300, 500, 900, { folder: 200, list: 368 }],
    ['a very narrow window keeps the floors', 400, 800, 300, { folder: 200, list: 250 }],
  ])('%s', (_name, folder, list, width, want) => {
    expect(fitPanes(folder, list, width)).toEqual(want);
  });

  test.each([
    [0, 0, 0],
    [1, 3, 33],
    [1, 200, 1],
    [1, 8, 13],
    [5, 4, 100],
  ])('%i of %i is %i %%', (current, total, want) => {
    expect(overlayPercent(current, total)).toBe(want);
  });

  test.each([
    ['["a","b"]', ['a', 'b']],
    ['{"a":1}', []],
    ['not json', []],
  ])('a stored expanded set of %s', (stored, want) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    window.localStorage.setItem('explorer_expanded_folders', stored);
    expect([...readExpanded()]).toEqual(want);
  });
});

describe('visibleRows', () => {
  // rows of 28 px, 10 drawn beyond each side of the view
  test.each([
    ['the top of a long list', 0, 280, 100_000, { first: 0, end: 20 }],
    ['scrolled into the middle', 28 * 5000, 280, 100_000, { first: 4990, end: 5020 }],
    ['the bottom stops at the last row', 28 * 99_990, 280, 100_000, { first: 99_980, end: 100_000 }],
    ['a short list is drawn whole', 0, 600, 3, { first: 0, end: 3 }],
    ['an empty list draws nothing', 0, 600, 0, { first: 0, end: 0 }],
    ['an unmeasured view takes a screenful', 0, 0, 1000, { first: 0, end: 32 }],
    ['a list shorter than the old scroll position', 28 * 500, 280, 10, { first: 9, end: 10 }],
    ['without rows beyond the view', 28 * 5000, 280, 100_000, { first: 5000, end: 5010 }, 0],
  ])('%s', (_name, scrollTop, height, count, want, overscan?: number) => {
    expect(visibleRows(scrollTop, height, count, overscan)).toEqual(want);
  });
});
