// A date field that takes a typed date and has a calendar of its own. The
// web view's own date input opens its picker at today whatever date is set,
// and ignores digits typed into it.
import { useEffect, useId, useRef, useState } from 'react';
import { useLanguage } from '../state/LanguageProvider';
import { CalendarIcon } from './Icons';
import { isoDate, monthToOpen, monthWeeks, parseTypedDate, shiftMonth, type MonthShown } from './dateText';

const TYPE_HINT = 'Type a date as YYYY-MM-DD.';

export interface DateFieldProps {
  /** YYYY-MM-DD, or empty/null for no date */
  value: string | null | undefined;
  /** Called with YYYY-MM-DD, or '' when the date is cleared. */
  onChange: (date: string) => void;
  /** The date the calendar opens near when this field has none (the other end of a range). */
  near?: string | null;
  disabled?: boolean;
  testId: string;
  className?: string;
}

export function DateField({ value, onChange, near, disabled = false, testId, className = '' }: DateFieldProps) {
  const { language } = useLanguage();
  const stored = value ?? '';
  const [draft, setDraft] = useState(stored);
  const [note, setNote] = useState(false);
  const [shown, setShown] = useState<MonthShown | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  const noteId = useId();

  // a date set from elsewhere (the calendar, a reset) replaces what was typed
  useEffect(() => {
    setDraft((typed) => (parseTypedDate(typed) === stored ? typed : stored));
  }, [stored]);

  useEffect(() => {
    if (!shown) return undefined;
    const away = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setShown(null);
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [shown]);

  useEffect(() => {
    if (disabled) setShown(null);
  }, [disabled]);

  const opened = shown !== null;
  useEffect(() => {
    if (!opened) return;
    const target = grid.current?.querySelector<HTMLButtonElement>('[aria-pressed="true"]') ?? grid.current?.querySelector('button');
    target?.focus();
  }, [opened]);

  const type = (text: string) => {
    setDraft(text);
    setNote(false);
    const date = parseTypedDate(text);
    if (date !== null && date !== stored) onChange(date);
  };
  // what was typed is shown in the field's own form once the user moves on; what names no date goes back
  const leave = () => {
    const date = parseTypedDate(draft);
    setDraft(date ?? stored);
    if (date === null) setNote(true);
  };
  const pick = (date: string) => {
    setShown(null);
    setNote(false);
    setDraft(date);
    if (date !== stored) onChange(date);
  };

  const monthName = shown
    ? new Intl.DateTimeFormat(language, { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(
        new Date(Date.UTC(shown.year, shown.month - 1, 1)),
      )
    : '';
  // Monday first: 2024-01-01 was a Monday
  const weekdays = Array.from({ length: 7 }, (_, i) =>
    new Intl.DateTimeFormat(language, { weekday: 'narrow', timeZone: 'UTC' }).format(new Date(Date.UTC(2024, 0, 1 + i))),
  );

  return (
    <div ref={box} className={`relative ${className}`}>
      <div className="flex items-stretch">
        <input
          type="text"
          inputMode="numeric"
          autoComplete="off"
          data-testid={testId}
          placeholder="YYYY-MM-DD"
          aria-invalid={note}
          aria-describedby={note ? noteId : undefined}
          className="w-full min-w-0 rounded-l border border-gray-300 px-2 py-1 dark:border-gray-600 dark:bg-gray-900"
          value={draft}
          disabled={disabled}
          onChange={(e) => type(e.target.value)}
          onBlur={leave}
          onKeyDown={(e) => {
            if (e.key === 'Enter') leave();
          }}
        />
        <button
          type="button"
          data-testid={`${testId}-calendar`}
          aria-label="Choose a date"
          aria-expanded={opened}
          className="rounded-r border border-l-0 border-gray-300 px-2 text-gray-700 disabled:opacity-50 dark:border-gray-600 dark:text-gray-200"
          disabled={disabled}
          onClick={() => setShown(opened ? null : monthToOpen(stored, near, new Date()))}
        >
          <CalendarIcon className="h-4 w-4" />
        </button>
      </div>
      {note && (
        <p id={noteId} data-testid={`${testId}-note`} className="mt-1 text-xs text-red-700 dark:text-red-400">
          {TYPE_HINT}
        </p>
      )}
      {shown && (
        <div
          role="dialog"
          aria-label={monthName}
          data-testid={`${testId}-month`}
          className="absolute left-0 top-full z-30 mt-1 w-64 rounded-lg border border-gray-200 bg-white p-2 text-sm shadow-lg dark:border-gray-700 dark:bg-gray-800"
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.stopPropagation();
              setShown(null);
            }
          }}
        >
          <div className="mb-1 flex items-center justify-between">
            <button
              type="button"
              aria-label="Previous month"
              className="rounded px-2 py-0.5"
              onClick={() => setShown(shiftMonth(shown, -1))}
            >
              ‹
            </button>
            <span className="font-medium text-gray-800 dark:text-gray-100" data-testid={`${testId}-month-name`}>
              {monthName}
            </span>
            <button type="button" aria-label="Next month" className="rounded px-2 py-0.5" onClick={() => setShown(shiftMonth(shown, 1))}>
              ›
            </button>
          </div>
          <div ref={grid} className="grid grid-cols-7 gap-0.5 text-center">
            {weekdays.map((day, i) => (
              <span key={`w${i}`} className="text-xs text-gray-600 dark:text-gray-400">
                {day}
              </span>
            ))}
            {monthWeeks(shown)
              .flat()
              .map((day, i) => {
                if (day === null) return <span key={`e${i}`} />;
                const date = isoDate(shown.year, shown.month, day);
                const chosen = date === stored;
                return (
                  <button
                    key={date}
                    type="button"
                    data-date={date}
                    aria-pressed={chosen}
                    className={`rounded py-0.5 ${
                      chosen ? 'bg-blue-600 text-white' : 'text-gray-800 hover:bg-gray-100 dark:text-gray-100 dark:hover:bg-gray-700'
                    }`}
                    onClick={() => pick(date)}
                  >
                    {day}
                  </button>
                );
              })}
          </div>
        </div>
      )}
    </div>
  );
}
