import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { LanguageProvider } from '../state/LanguageProvider';
import { DateField } from './DateField';
import { monthToOpen, monthWeeks, parseTypedDate } from './dateText';

describe('typed dates', () => {
  it.each([
    ['2024-01-31', '2024-01-31'],
    ['20240131', '2024-01-31'],
    ['2024/1/5', '2024-01-05'],
    [' 2024.12.01 ', '2024-12-01'],
    ['2024-02-29', '2024-02-29'],
    ['', ''],
    ['2023-02-29', null],
    ['2024-13-01', null],
    ['2024-00-10', null],
    ['2024-01-32', null],
    ['31.01.2024', null],
    ['2024013', null],
    ['0999-01-01', null],
    ['yesterday', null],
  ])('%j reads as %j', (typed, date) => {
    expect(parseTypedDate(typed)).toBe(date);
  });

  it('a calendar opens at its own date, else at the date beside it, else at today', () => {
    const today = new Date(2026, 11, 17);
    expect(monthToOpen('2019-03-15', '2024-01-01', today)).toEqual({ year: 2019, month: 3 });
    expect(monthToOpen('', '2024-01-01', today)).toEqual({ year: 2024, month: 1 });
    expect(monthToOpen(null, null, today)).toEqual({ year: 2026, month: 12 });
  });

  it('a month is laid out in weeks from Monday', () => {
    // 1 February 2024 was a Thursday; the month has 29 days
    const weeks = monthWeeks({ year: 2024, month: 2 });
    expect(weeks[0]).toEqual([null, null, null, 1, 2, 3, 4]);
    expect(weeks.flat().filter((d) => d !== null)).toHaveLength(29);
    expect(weeks.every((w) => w.length === 7)).toBe(true);
  });
});

function Field({ initial = '', near }: { initial?: string; near?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <LanguageProvider>
      <DateField testId="d" value={value} near={near} onChange={setValue} />
      <output data-testid="stored">{value}</output>
    </LanguageProvider>
  );
}

describe('DateField', () => {
  it('takes typed digits, and gives back what names no date with a hint', () => {
    render(<Field initial="2024-05-01" />);
    const input = screen.getByTestId('d');
    fireEvent.change(input, { target: { value: '20240131' } });
    expect(screen.getByTestId('stored')).toHaveTextContent('2024-01-31');
    fireEvent.blur(input);
    expect(input).toHaveValue('2024-01-31');

    fireEvent.change(input, { target: { value: '2024-02-30' } });
    expect(screen.getByTestId('stored')).toHaveTextContent('2024-01-31');
    fireEvent.blur(input);
    expect(input).toHaveValue('2024-01-31');
    expect(screen.getByTestId('d-note')).toHaveTextContent('Type a date as YYYY-MM-DD.');

    fireEvent.change(input, { target: { value: '' } });
    expect(screen.getByTestId('stored')).toBeEmptyDOMElement();
    expect(screen.queryByTestId('d-note')).toBeNull();
  });

  it('opens its calendar at the chosen month, or near the other date, and a picked day is stored', () => {
    const { unmount } = render(<Field initial="2019-03-15" />);
    fireEvent.click(screen.getByTestId('d-calendar'));
    expect(screen.getByTestId('d-month-name')).toHaveTextContent('March 2019');
    expect(document.activeElement).toHaveAttribute('data-date', '2019-03-15');
    fireEvent.click(screen.getByLabelText('Next month'));
    expect(screen.getByTestId('d-month-name')).toHaveTextContent('April 2019');
    fireEvent.click(screen.getByText('9'));
    expect(screen.getByTestId('stored')).toHaveTextContent('2019-04-09');
    expect(screen.getByTestId('d')).toHaveValue('2019-04-09');
    expect(screen.queryByTestId('d-month')).toBeNull();
    unmount();

    render(<Field near="2021-07-04" />);
    fireEvent.click(screen.getByTestId('d-calendar'));
    expect(screen.getByTestId('d-month-name')).toHaveTextContent('July 2021');
    fireEvent.keyDown(screen.getByTestId('d-month'), { key: 'Escape' });
    expect(screen.queryByTestId('d-month')).toBeNull();
  });
});
