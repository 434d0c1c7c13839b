// Dates as the date fields keep them: YYYY-MM-DD, read from what a user types.

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

export function isoDate(year: number, month: number, day: number): string {
  return `${pad(year, 4)}-${pad(month)}-${pad(day)}`;
}

export function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

/**
 * The date a typed text names: 2024-01-31, 2024/1/31, 2024.01.31 or the eight digits 20240131.
 * '' for an empty text (the date cleared), null for a text that names no day of the calendar.
 */
export function parseTypedDate(text: string): string | null {
  const typed = text.trim();
  if (typed === '') return '';
  const parts = /^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$/.exec(typed) ?? /^(\d{4})(\d{2})(\d{2})$/.exec(typed);
  if (!parts) return null;
  const [year, month, day] = parts.slice(1).map(Number);
  if (year < 1000 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  return isoDate(year, month, day);
}

export interface MonthShown {
  year: number;
  /** 1 to 12 */
  month: number;
}

/** The month a calendar opens at: the field's own date, else the date beside it, else today's. */
export function monthToOpen(value: string | null | undefined, near: string | null | undefined, today: Date): MonthShown {
  for (const date of [value, near]) {
    const parsed = date ? parseTypedDate(date) : null;
    if (parsed) return { year: Number(parsed.slice(0, 4)), month: Number(parsed.slice(5, 7)) };
  }
  return { year: today.getFullYear(), month: today.getMonth() + 1 };
}

export function shiftMonth({ year, month }: MonthShown, by: number): MonthShown {
  const index = year * 12 + (month - 1) + by;
  return { year: Math.floor(index / 12), month: (index % 12) + 1 };
}

/** The days of a month in weeks of seven from Monday; null before the first and after the last. */
export function monthWeeks({ year, month }: MonthShown): (number | null)[][] {
  const lead = (new Date(Date.UTC(year, month - 1, 1)).getUTCDay() + 6) % 7;
  const cells: (number | null)[] = Array.from({ length: lead }, () => null);
  for (let day = 1; day <= daysInMonth(year, month); day += 1) cells.push(day);
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: (number | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}
