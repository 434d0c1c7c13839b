import { de } from './tables/de';
import { en, type PartialTextTable } from './tables/en';
import { es } from './tables/es';
import { fr } from './tables/fr';
import { it } from './tables/it';
import { nl } from './tables/nl';
import { ru } from './tables/ru';

export type LanguageCode = 'en' | 'es' | 'fr' | 'de' | 'it' | 'ru' | 'nl';

/** The languages in the order of the language menu, with the key of each one's name. */
export const LANGUAGES: ReadonlyArray<{ code: LanguageCode; nameKey: string }> = [
  { code: 'en', nameKey: 'header.english' },
  { code: 'es', nameKey: 'header.spanish' },
  { code: 'fr', nameKey: 'header.french' },
  { code: 'de', nameKey: 'header.german' },
  { code: 'it', nameKey: 'header.italian' },
  { code: 'ru', nameKey: 'header.russian' },
  { code: 'nl', nameKey: 'header.dutch' },
];

export const TABLES: Record<LanguageCode, PartialTextTable> = { en, es, fr, de, it, ru, nl };

export const DEFAULT_LANGUAGE: LanguageCode = 'en';
