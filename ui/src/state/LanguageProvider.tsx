import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from 'react';
import { DEFAULT_LANGUAGE, TABLES } from '../i18n/languages';
import { lookupText, type TextValue } from '../i18n/lookup';
import { readSetting, writeSetting } from './storage';

export interface LanguageValue {
  /** The current code; it may be one without a table, which then shows English. */
  language: string;
  changeLanguage: (code: string) => void;
  /** The text under a dotted key; a key that names a section gives the section (`t<TextSection>(key)`). */
  t: <T extends TextValue = string>(key: string) => NoInfer<T>;
}

const LanguageContext = createContext<LanguageValue | null>(null);

export const LANGUAGE_KEY = 'language';

export function initialLanguage(stored: string | null): string {
  return stored ? stored : DEFAULT_LANGUAGE;
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [language, setLanguage] = useState(() => initialLanguage(readSetting(LANGUAGE_KEY)));

  useLayoutEffect(() => {
    writeSetting(LANGUAGE_KEY, language);
    document.documentElement.lang = language;
  }, [language]);

  const changeLanguage = useCallback((code: string) => setLanguage(code), []);
  const t = useCallback(((key: string) => lookupText(TABLES, language, key)) as LanguageValue['t'], [language]);
  const value = useMemo(() => ({ language, changeLanguage, t }), [language, changeLanguage, t]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageValue {
  const value = useContext(LanguageContext);
  if (!value) throw new Error('useLanguage must be used within a LanguageProvider');
  return value;
}
