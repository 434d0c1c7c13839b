import type { PartialTextTable } from './tables/en';

export type TextSection = { [key: string]: string | TextSection };
export type TextValue = string | TextSection;

function walk(table: unknown, parts: string[], stopOnEmpty: boolean): { value: unknown; complete: boolean } {
  let node: unknown = table;
  for (const part of parts) {
    if (node === null || typeof node !== 'object' || !Object.prototype.hasOwnProperty.call(node, part)) {
      return { value: node, complete: false };
    }
    node = (node as Record<string, unknown>)[part];
    if (stopOnEmpty && node === '') return { value: node, complete: false };
  }
  return { value: node, complete: true };
}

/**
 * Finds the text under a dotted key: in the current language's table (the
 * English one when the code has none), else in English, else the key itself.
 * A key that names a section gives the section.
 */
export function lookupText(tables: Record<string, PartialTextTable>, language: string, key: string): TextValue {
  const parts = key.split('.');
  const english = tables.en;
  const own = Object.prototype.hasOwnProperty.call(tables, language) ? tables[language] : english;
  const first = walk(own, parts, true);
  if (first.complete) return first.value as TextValue;
  const second = walk(english, parts, false);
  if (second.complete) {
    const value = second.value;
    if (typeof value === 'string' && value !== '') return value;
    if (value !== null && typeof value === 'object') return value as TextSection;
  }
  return key;
}

/**
 * Puts values into a text's placeholders: for each name, the first `{name}`
 * is replaced with the value as plain text.
 */
export function fillPlaceholders(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    out = out.replace(`{${name}}`, () => String(value));
  }
  return out;
}
