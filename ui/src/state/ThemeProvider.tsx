import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from 'react';
import { readSetting, writeSetting } from './storage';

export type ThemeName = 'dark' | 'light';

export interface ThemeValue {
  isDark: boolean;
  toggleTheme: () => void;
  theme: ThemeName;
}

const ThemeContext = createContext<ThemeValue | null>(null);

export const THEME_KEY = 'theme';

/** Only the exact text "dark" means dark; anything else is light. */
export function storedThemeIsDark(stored: string | null): boolean {
  return stored === 'dark';
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [isDark, setIsDark] = useState(() => storedThemeIsDark(readSetting(THEME_KEY)));

  // layout effect: the class is on the root before the first paint
  useLayoutEffect(() => {
    writeSetting(THEME_KEY, isDark ? 'dark' : 'light');
    document.documentElement.classList.toggle('dark', isDark);
  }, [isDark]);

  const toggleTheme = useCallback(() => setIsDark((dark) => !dark), []);
  const value = useMemo<ThemeValue>(() => ({ isDark, toggleTheme, theme: isDark ? 'dark' : 'light' }), [isDark, toggleTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}
