import { useEffect, useRef, useState } from 'react';
import { callHost } from '../bridge/commands';
import { useSiteLinks } from '../config/site';
import { LANGUAGES } from '../i18n/languages';
import { useLanguage } from '../state/LanguageProvider';
import { useTheme } from '../state/ThemeProvider';
import { AboutDialog } from './AboutDialog';
import { HelpSupportDialog } from './HelpSupportDialog';
import { HelpIcon, MenuIcon, MoonIcon, SunIcon } from './Icons';

const iconButton =
  'flex h-9 items-center justify-center gap-1.5 rounded-lg px-2 text-gray-600 transition-colors hover:bg-gray-100 hover:text-gray-900 dark:text-gray-300 dark:hover:bg-gray-700 dark:hover:text-white';

function capitalised(code: string): string {
  return code ? code.charAt(0).toUpperCase() + code.slice(1) : code;
}

/** Closes a list when the mouse is pressed anywhere outside its container. */
function useOutsidePress(open: boolean, close: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) close();
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open, close]);
  return ref;
}

export function HeaderBar() {
  const { t, language, changeLanguage } = useLanguage();
  const { isDark, toggleTheme } = useTheme();
  const [languageOpen, setLanguageOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  // the privacy row only opens the site: without one it is not offered
  const site = useSiteLinks();

  const closeLanguage = useRef(() => setLanguageOpen(false)).current;
  const closeMenu = useRef(() => setMenuOpen(false)).current;
  const languageRef = useOutsidePress(languageOpen, closeLanguage);
  const menuRef = useOutsidePress(menuOpen, closeMenu);

  const themeLabel = isDark ? 'Switch to light mode' : 'Switch to dark mode';

  return (
    <header className="flex shrink-0 items-center justify-between border-b border-gray-200 bg-white px-4 py-2 dark:border-gray-700 dark:bg-gray-800">
      <div className="flex items-center gap-3">
        <img src="./logo.svg" alt="Quillane Logo" className="svg-icon h-10 w-10" />
        <div>
          <h1 className="text-lg font-semibold leading-tight text-gray-900 dark:text-gray-100">Tessaline</h1>
          <p className="text-xs text-gray-600 dark:text-gray-400">{t('header.subtitle')}</p>
        </div>
      </div>

      <div className="flex items-center gap-1">
        <div className="relative" ref={languageRef}>
          <button
            type="button"
            title="Change language"
            aria-label="Change language"
            aria-haspopup="menu"
            aria-expanded={languageOpen}
            onClick={() => setLanguageOpen((open) => !open)}
            className={iconButton}
          >
            <img src="./icon/language.svg" alt="" className="svg-icon h-5 w-5" />
            <span className="text-sm font-medium">{capitalised(language)}</span>
          </button>
          {languageOpen && (
            <ul
              role="menu"
              className="absolute right-0 z-40 mt-1 w-32 overflow-hidden rounded-lg border border-gray-200 bg-white py-1 shadow-lg dark:border-gray-700 dark:bg-gray-800"
            >
              {LANGUAGES.map(({ code, nameKey }) => (
                <li key={code} role="none">
                  <button
                    type="button"
                    role="menuitemradio"
                    aria-checked={code === language}
                    onClick={() => {
                      changeLanguage(code);
                      setLanguageOpen(false);
                    }}
                    className={`block w-full px-3 py-1.5 text-left text-sm ${
                      code === language
                        ? 'bg-blue-50 font-medium text-blue-600 dark:bg-blue-900/20 dark:text-blue-400'
                        : 'text-gray-700 hover:bg-gray-100 dark:text-gray-200 dark:hover:bg-gray-700'
                    }`}
                  >
                    {t(nameKey)}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>

        <button type="button" title={themeLabel} aria-label={themeLabel} onClick={toggleTheme} className={iconButton}>
          {isDark ? <SunIcon className="h-5 w-5" /> : <MoonIcon className="h-5 w-5" />}
        </button>

        <button type="button" title="Help" aria-label="Help" onClick={() => setHelpOpen(true)} className={iconButton}>
          <HelpIcon className="h-5 w-5" />
        </button>

        <div className="relative" ref={menuRef}>
          <button
            type="button"
            title="Menu"
            aria-label="Menu"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
            className={iconButton}
          >
            <MenuIcon className="h-5 w-5" />
          </button>
          {menuOpen && (
            <ul
              role="menu"
              className="absolute right-0 z-40 mt-1 w-48 overflow-hidden rounded-lg border border-gray-200 bg-white py-1 shadow-lg dark:border-gray-700 dark:bg-gray-800"
            >
              <li role="none">
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setMenuOpen(false);
                    setAboutOpen(true);
                  }}
                  className="block w-full px-3 py-1.5 text-left text-sm text-gray-700 hover:bg-gray-100 dark:text-gray-200 dark:hover:bg-gray-700"
                >
                  {t('header.menu.about')}
                </button>
              </li>
              {site && (
                <li role="none">
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      setMenuOpen(false);
                      // the host hands it to the browser, as every other site link
                      callHost('open_url', { url: site.privacy }).catch((error) => console.error('Failed to open external link:', error));
                    }}
                    className="block w-full px-3 py-1.5 text-left text-sm text-gray-700 hover:bg-gray-100 dark:text-gray-200 dark:hover:bg-gray-700"
                  >
                    {t('header.menu.privacy_policy')}
                  </button>
                </li>
              )}
            </ul>
          )}
        </div>
      </div>

      <HelpSupportDialog isOpen={helpOpen} onClose={() => setHelpOpen(false)} />
      <AboutDialog isOpen={aboutOpen} onClose={() => setAboutOpen(false)} />
    </header>
  );
}
