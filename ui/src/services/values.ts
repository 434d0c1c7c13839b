// Reading loosely typed answers and records: a field that is not text counts as empty.
export const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The first of the values that is a non-empty text, else the empty text. */
export const firstText = (...values: unknown[]): string => values.map(text).find((v) => v !== '') ?? '';

/** Not text, or only blanks. */
export const isBlank = (value: unknown): boolean => typeof value !== 'string' || value.trim() === '';
