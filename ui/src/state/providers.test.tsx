import { act, render, renderHook, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { installMockHost, type MockHost } from '../bridge/mockHost';
import type { TextSection } from '../i18n/lookup';
import { AppProvider, useApp } from './AppProvider';
import { CloseConfirmationProvider, useCloseConfirmation } from './CloseConfirmationProvider';
import { LanguageProvider, useLanguage } from './LanguageProvider';
import { ThemeProvider, useTheme } from './ThemeProvider';

let host: MockHost;
beforeEach(() => {
  host = installMockHost();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('hooks outside their providers', () => {
  test.each([
    ['useTheme', useTheme, 'useTheme must be used within a ThemeProvider'],
    ['useLanguage', useLanguage, 'useLanguage must be used within a LanguageProvider'],
    ['useApp', useApp, 'useApp must be used within an AppProvider'],
    ['useCloseConfirmation', useCloseConfirmation, 'useCloseConfirmation must be used within a CloseConfirmationProvider'],
  ])('%s throws', (_name, hook, text) => {
    expect(() => renderHook(() => hook())).toThrow(text);
  });
});

describe('theme', () => {
  test.each([
    ['nothing stored', null, false, 'light'],
    ['"dark"', 'dark', true, 'dark'],
    ['"Dark"', 'Dark', false, 'light'],
    ['"true"', 'true', false, 'light'],
  ])('%s gives the right theme and is written back at once', (_name, stored, dark, written) => {
    if (stored !== null) localStorage.setItem('theme', stored);
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    expect(result.current.isDark).toBe(dark);
    expect(localStorage.getItem('theme')).toBe(written);
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
  });

  test('toggleTheme flips the class and the stored value', () => {
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    act(() => result.current.toggleTheme());
    expect([result.current.theme, localStorage.getItem('theme')]).toEqual(['dark', 'dark']);
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });
});

describe('language', () => {
  test('first start is English and "en" is stored at once', () => {
    const { result } = renderHook(() => useLanguage(), { wrapper: LanguageProvider });
    expect(result.current.language).toBe('en');
    expect(localStorage.getItem('language')).toBe('en');
    expect(document.documentElement.lang).toBe('en');
  });

  test('a stored code without a table stays and shows English', () => {
    localStorage.setItem('language', 'pt');
    const { result } = renderHook(() => useLanguage(), { wrapper: LanguageProvider });
    expect(result.current.language).toBe('pt');
    expect(result.current.t('close_confirmation.title')).toBe('Close Application?');
    // a section key gives the section, a missing key the key
    expect(result.current.t<TextSection>('header.menu')).toMatchObject({ about: 'About' });
    expect(result.current.t('header.nothing_here')).toBe('header.nothing_here');
    expect(localStorage.getItem('language')).toBe('pt');
  });

  test('changeLanguage relabels at once and is stored', () => {
    const { result } = renderHook(() => useLanguage(), { wrapper: LanguageProvider });
    act(() => result.current.changeLanguage('de'));
    expect(result.current.t('header.subtitle')).toBe('Professionelles MBOX-Umwandlungs-Tool');
    expect(result.current.t('header.english')).toBe('Englisch');
    expect(localStorage.getItem('language')).toBe('de');
  });
});

describe('default output folder', () => {
  const wrapper = ({ children }: { children: ReactNode }) => <AppProvider>{children}</AppProvider>;

  test('is <Desktop>/ics-export, created when missing', async () => {
    const { result } = renderHook(() => useApp(), { wrapper });
    await waitFor(() => expect(result.current.exportSettings.outputPath).toBe('/home/user/Desktop/ics-export'));
    expect(host.callsOf('plugin:fs|mkdir')).toEqual([{ path: '/home/user/Desktop/ics-export', recursive: true }]);
  });

  test('an existing folder is not created again', async () => {
    host.folders.add('/home/user/Desktop/ics-export');
    const { result } = renderHook(() => useApp(), { wrapper });
    await waitFor(() => expect(result.current.exportSettings.outputPath).toBe('/home/user/Desktop/ics-export'));
    expect(host.callsOf('plugin:fs|mkdir')).toEqual([]);
  });

  test('a folder that cannot be made is still used', async () => {
    host.fail('plugin:fs|mkdir', 'forbidden path: /home/user/Desktop/ics-export');
    const { result } = renderHook(() => useApp(), { wrapper });
    await waitFor(() => expect(result.current.exportSettings.outputPath).toBe('/home/user/Desktop/ics-export'));
    expect(console.warn).toHaveBeenCalledWith(
      'Could not create default directory, will use path anyway:',
      'forbidden path: /home/user/Desktop/ics-export',
    );
  });

  test('without a Desktop the folder stays empty', async () => {
    host.fail('plugin:path|resolve_directory', 'no desktop');
    const { result } = renderHook(() => useApp(), { wrapper });
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Error getting default output path:', 'no desktop'));
    expect(result.current.exportSettings.outputPath).toBe('');
  });

  test('resetState empties it and does not look it up again', async () => {
    const { result } = renderHook(() => useApp(), { wrapper });
    await waitFor(() => expect(result.current.exportSettings.outputPath).not.toBe(''));
    act(() => result.current.resetState());
    await new Promise((r) => setTimeout(r, 10));
    expect(result.current.exportSettings.outputPath).toBe('');
    expect(host.callsOf('plugin:path|resolve_directory')).toHaveLength(1);
  });
});

describe('close confirmation', () => {
  function Probe() {
    const { showCloseModal, handleCancelClose, handleConfirmClose } = useCloseConfirmation();
    return (
      <div>
        <span data-testid="shown">{String(showCloseModal)}</span>
        <button onClick={handleCancelClose}>cancel</button>
        <button onClick={handleConfirmClose}>confirm</button>
      </div>
    );
  }

  test('the event shows it, cancel hides it and clears the host flag, confirm asks the host', async () => {
    const { unmount } = render(
      <CloseConfirmationProvider>
        <Probe />
      </CloseConfirmationProvider>,
    );
    await waitFor(() => expect(host.listenerCount('show-close-confirmation')).toBe(1));
    act(() => host.emit('show-close-confirmation', {}));
    expect(screen.getByTestId('shown')).toHaveTextContent('true');
    act(() => screen.getByText('cancel').click());
    expect(screen.getByTestId('shown')).toHaveTextContent('false');
    expect(host.callsOf('cancel_close_app')).toEqual([{}]);
    act(() => screen.getByText('confirm').click());
    expect(host.callsOf('confirm_close_app')).toEqual([{}]);
    unmount();
    expect(host.listenerCount('show-close-confirmation')).toBe(0);
  });

  test('failing close commands are only logged', async () => {
    host.fail('confirm_close_app', 'no window');
    host.fail('cancel_close_app', 'gone');
    render(
      <CloseConfirmationProvider>
        <Probe />
      </CloseConfirmationProvider>,
    );
    await waitFor(() => expect(host.listenerCount('show-close-confirmation')).toBe(1));
    act(() => host.emit('show-close-confirmation', {}));
    await act(async () => screen.getByText('confirm').click());
    expect(console.error).toHaveBeenCalledWith('Failed to close app:', 'no window');
    expect(screen.getByTestId('shown')).toHaveTextContent('true');
    await act(async () => screen.getByText('cancel').click());
    expect(console.error).toHaveBeenCalledWith('Failed to cancel close:', 'gone');
  });
});
