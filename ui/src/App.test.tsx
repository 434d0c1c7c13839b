import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from './App';
import { installMockHost, type MockHost } from './bridge/mockHost';
import { platformFromUserAgent, titleBarStyle } from './components/titleBarPlatform';
import { AppProvider, useApp } from './state/AppProvider';
import { makeEntryId, type PstFileEntry } from './state/appState';
import { CloseConfirmationProvider } from './state/CloseConfirmationProvider';
import { LanguageProvider } from './state/LanguageProvider';
import { ThemeProvider } from './state/ThemeProvider';
import { forgetProviderSettings } from './signin/oauth';
import { renderApp } from './test/renderApp';

const last = <T,>(items: T[]): T => items[items.length - 1];

const SITE = 'https://maker.example.org';
/** A host whose settings name the maker's site. */
const withSite = (host: MockHost) =>
  host.handle('get_provider_settings', () => ({ gmail: {}, office365: {}, imapHosts: {}, siteUrl: SITE }));

beforeEach(() => {
  forgetProviderSettings();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe('title bar', () => {
  test.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'windows', 'windows'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'win32', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'darwin', 'mac'],
  ])('user agent %s gives %s', (ua, platform, style) => {
    expect(platformFromUserAgent(ua)).toBe(platform);
    expect(titleBarStyle(platform)).toBe(style);
  });

  test('another platform name has no buttons', () => {
    expect(titleBarStyle('linux')).toBe('none');
  });

  test('without the platform plugin, Linux gets the right-hand buttons', async () => {
    renderApp();
    const bar = screen.getByTestId('title-bar');
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith('Failed to initialize title bar:', 'Command plugin:os|platform not allowed by ACL'),
    );
    expect(bar).toHaveAttribute('data-platform', 'windows');
    const names = within(bar)
      .getAllByRole('button')
      .map((b) => b.getAttribute('aria-label'));
    expect(names).toEqual(['Minimize', 'Maximize', 'Close']);
    // the host's drag script takes presses on marked elements; buttons stay clickable
    expect(bar).toHaveAttribute('data-drag-region');
    for (const button of within(bar).getAllByRole('button')) {
      expect(button).not.toHaveAttribute('data-drag-region');
      expect(button).toHaveClass('no-drag');
    }
  });

  test.each([
    ['darwin', ['Close', 'Minimize', 'Maximize']],
    ['win32', ['Minimize', 'Maximize', 'Close']],
    ['linux', []],
  ])('a platform of %s shows %j', async (platform, names) => {
    renderApp((h) => h.handle('plugin:os|platform', () => platform));
    const bar = screen.getByTestId('title-bar');
    await waitFor(() => expect(bar).toHaveAttribute('data-platform', platform));
    expect(
      within(bar)
        .queryAllByRole('button')
        .map((b) => b.getAttribute('aria-label')),
    ).toEqual(names);
  });

  test('maximize toggles through the host and follows resizes made elsewhere', async () => {
    const { host } = renderApp();
    const bar = screen.getByTestId('title-bar');
    await waitFor(() => expect(host.listenerCount('window:resized')).toBe(1));
    await userEvent.click(within(bar).getByLabelText('Maximize'));
    expect(host.maximized).toBe(true);
    expect(within(bar).getByLabelText('Restore')).toBeInTheDocument();
    await userEvent.click(within(bar).getByLabelText('Restore'));
    expect(host.maximized).toBe(false);

    host.maximized = true;
    act(() => host.emit('window:resized', { width: 1920, height: 1080 }));
    await waitFor(() => expect(within(bar).getByLabelText('Restore')).toBeInTheDocument());
  });

  test('minimize and close go to the host; close never closes by itself', async () => {
    const { host } = renderApp();
    const bar = screen.getByTestId('title-bar');
    await userEvent.click(within(bar).getByLabelText('Minimize'));
    await userEvent.click(within(bar).getByLabelText('Close'));
    expect(host.callsOf('plugin:window|minimize')).toEqual([{ label: 'main' }]);
    expect(host.callsOf('plugin:window|close')).toEqual([{ label: 'main' }]);
    expect(host.callsOf('confirm_close_app')).toEqual([]);
  });

  test('window failures are only logged', async () => {
    const { host } = renderApp((h) => {
      h.fail('plugin:window|minimize', 'no window');
      h.fail('plugin:window|is_maximized', 'no window');
    });
    const bar = screen.getByTestId('title-bar');
    await userEvent.click(within(bar).getByLabelText('Minimize'));
    await userEvent.click(within(bar).getByLabelText('Maximize'));
    expect(console.error).toHaveBeenCalledWith('Failed to minimize window:', 'no window');
    expect(console.error).toHaveBeenCalledWith('Failed to maximize/unmaximize window:', 'no window');
    expect(host.callsOf('plugin:window|maximize')).toEqual([]);
  });
});

describe('header bar', () => {
  test('switching to German relabels the header and the language menu at once', async () => {
    renderApp();
    expect(screen.getByText('Professional ICS Conversion Tool')).toBeInTheDocument();
    const button = screen.getByLabelText('Change language');
    expect(button).toHaveTextContent('En');
    await userEvent.click(button);
    await userEvent.click(screen.getByRole('menuitemradio', { name: 'Deutsch' }));
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    expect(screen.getByText('Professionelles MBOX-Umwandlungs-Tool')).toBeInTheDocument();
    expect(button).toHaveTextContent('De');
    expect(localStorage.getItem('language')).toBe('de');
    await userEvent.click(button);
    const items = screen.getAllByRole('menuitemradio');
    expect(items.map((i) => i.textContent)).toEqual(['Englisch', 'Español', 'Français', 'Deutsch', 'Italiano', 'Русский', 'Nederlands']);
    expect(items[3]).toHaveAttribute('aria-checked', 'true');
  });

  test('a stored code without a table shows in the button and highlights nothing', async () => {
    localStorage.setItem('language', 'pt');
    renderApp();
    const button = screen.getByLabelText('Change language');
    expect(button).toHaveTextContent('Pt');
    await userEvent.click(button);
    expect(screen.getAllByRole('menuitemradio').filter((i) => i.getAttribute('aria-checked') === 'true')).toEqual([]);
  });

  test('the theme switch says what it will do and stores the choice', async () => {
    renderApp();
    await userEvent.click(screen.getByLabelText('Switch to dark mode'));
    expect(document.documentElement).toHaveClass('dark');
    expect(localStorage.getItem('theme')).toBe('dark');
    expect(screen.getByLabelText('Switch to light mode')).toBeInTheDocument();
  });

  test('pressing the Menu button closes the language list and opens the Menu', async () => {
    renderApp();
    await userEvent.click(screen.getByLabelText('Change language'));
    expect(screen.getByLabelText('Change language')).toHaveAttribute('aria-expanded', 'true');
    await userEvent.click(screen.getByLabelText('Menu'));
    expect(screen.getByLabelText('Change language')).toHaveAttribute('aria-expanded', 'false');
    expect(screen.getByLabelText('Menu')).toHaveAttribute('aria-expanded', 'true');
    expect(screen.getByRole('menuitem', { name: 'About' })).toBeInTheDocument();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menuitem', { name: 'About' })).not.toBeInTheDocument();
  });

  test('the privacy policy opens in the browser through open_url, once', async () => {
    // this web view gives window.open nothing back and opens no window for it
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const { host } = renderApp(withSite);
    await userEvent.click(screen.getByLabelText('Menu'));
    await userEvent.click(await screen.findByRole('menuitem', { name: 'Privacy Policy' }));
    await waitFor(() => expect(host.callsOf('open_url')).toEqual([{ url: `${SITE}/privacy-policy.html` }]));
    expect(open).not.toHaveBeenCalled();
    expect(screen.queryByRole('menuitem', { name: 'Privacy Policy' })).not.toBeInTheDocument();
  });

  test('help opens the guide through open_url; About shows the version; both close', async () => {
    const { host } = renderApp((h) => {
      withSite(h);
      h.fail('open_url', 'Failed to open URL: no browser');
    });
    await userEvent.click(screen.getByLabelText('Help'));
    expect(screen.getByText('Help & Support')).toBeInTheDocument();
    await userEvent.click(await screen.findByText('Visit Website'));
    expect(host.callsOf('open_url')[0].url).toBe(`${SITE}/tessaline/guide.html`);
    expect(console.error).toHaveBeenCalledWith('Failed to open external link:', 'Failed to open URL: no browser');
    await userEvent.click(last(within(screen.getByRole('dialog')).getAllByRole('button', { name: 'Close' })));
    expect(screen.queryByText('Help & Support')).not.toBeInTheDocument();

    await userEvent.click(screen.getByLabelText('Menu'));
    await userEvent.click(screen.getByRole('menuitem', { name: 'About' }));
    expect(screen.getByText('Version 1.1.0')).toBeInTheDocument();
    await userEvent.click(screen.getByText('OK'));
    expect(screen.queryByText('Version 1.1.0')).not.toBeInTheDocument();
  });

  test('without a site address no row, button or link leads to the site', async () => {
    const { host } = renderApp();
    await waitFor(() => expect(host.callsOf('get_provider_settings').length).toBeGreaterThan(0));
    await userEvent.click(screen.getByLabelText('Help'));
    expect(screen.getByText('Help & Support')).toBeInTheDocument();
    expect(screen.queryByText('Visit Website')).not.toBeInTheDocument();
    await userEvent.click(last(within(screen.getByRole('dialog')).getAllByRole('button', { name: 'Close' })));
    await userEvent.click(screen.getByLabelText('Menu'));
    expect(screen.queryByRole('menuitem', { name: 'Privacy Policy' })).not.toBeInTheDocument();
    await userEvent.click(screen.getByRole('menuitem', { name: 'About' }));
    expect(screen.getByText('Version 1.1.0')).toBeInTheDocument();
    expect(within(screen.getByRole('dialog')).queryAllByRole('link')).toEqual([]);
  });
});

describe('dialogs and the keyboard', () => {
  test.each([
    ['Help', () => screen.getByLabelText('Help')],
    ['close confirmation', null],
  ])('the %s dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async (_name, opener) => {
    const { host } = renderApp(withSite);
    await waitFor(() => expect(host.listenerCount('show-close-confirmation')).toBe(1));
    const behind = opener ? opener() : screen.getByLabelText('Help');
    behind.focus();
    if (opener) await userEvent.keyboard('{Enter}');
    else act(() => host.emit('show-close-confirmation', {}));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.contains(document.activeElement)).toBe(true);
    // round and round, never onto the page behind
    for (let i = 0; i < 12; i += 1) {
      await userEvent.tab({ shift: i % 3 === 2 });
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(behind);
  });
});

describe('close confirmation dialog', () => {
  async function openDialog(prepare?: (host: MockHost) => void) {
    const view = renderApp(prepare);
    await waitFor(() => expect(view.host.listenerCount('show-close-confirmation')).toBe(1));
    act(() => view.host.emit('show-close-confirmation', {}));
    return view;
  }

  test('Close opens the product page, then confirms 500 ms later', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = await openDialog(withSite);
    expect(screen.getByText('Do you really want to close the application?')).toBeInTheDocument();
    fireEvent.click(last(screen.getAllByRole('button', { name: 'Close' })));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(100);
    });
    expect(host.callsOf('open_url')[0].url).toBe(`${SITE}/tessaline/`);
    expect(host.callsOf('confirm_close_app')).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(450);
    });
    expect(host.callsOf('confirm_close_app')).toEqual([{}]);
  });

  test('when the browser cannot be opened, Close confirms at once', async () => {
    const view = await openDialog((h) => {
      withSite(h);
      h.fail('open_url', 'Failed to open URL: none');
    });
    fireEvent.click(last(screen.getAllByRole('button', { name: 'Close' })));
    await waitFor(() => expect(view.host.callsOf('confirm_close_app')).toEqual([{}]));
    expect(console.error).toHaveBeenCalledWith('Failed to open URL:', 'Failed to open URL: none');
  });

  test('without a site Close opens nothing; a failed close offers Close again', async () => {
    const { host } = await openDialog((h) => h.fail('confirm_close_app', 'no window'));
    const close = last(screen.getAllByRole('button', { name: 'Close' }));
    fireEvent.click(close);
    await waitFor(() => expect(host.callsOf('confirm_close_app')).toEqual([{}]));
    expect(host.callsOf('open_url')).toEqual([]);
    await waitFor(() => expect(close).toBeEnabled());
    fireEvent.click(close);
    await waitFor(() => expect(host.callsOf('confirm_close_app')).toHaveLength(2));
  });

  test('Cancel or a click beside the card keeps the app running and clears the flag', async () => {
    const { host } = await openDialog();
    await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByText('Close Application?')).not.toBeInTheDocument();
    act(() => host.emit('show-close-confirmation', {}));
    const overlay = screen.getByTestId('dialog-overlay');
    await userEvent.click(within(overlay).getByText('Close Application?'));
    expect(screen.getByText('Close Application?')).toBeInTheDocument();
    fireEvent.click(overlay);
    expect(screen.queryByText('Close Application?')).not.toBeInTheDocument();
    act(() => host.emit('show-close-confirmation', {}));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByText('Close Application?')).not.toBeInTheDocument();
    expect(host.callsOf('cancel_close_app')).toHaveLength(3);
    expect(host.callsOf('confirm_close_app')).toEqual([]);
  });

  test('the texts follow the language', async () => {
    localStorage.setItem('language', 'ru');
    await openDialog();
    expect(screen.getByText('Закрыть Приложение?')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Отмена' })).toBeInTheDocument();
  });
});

describe('app start', () => {
  test('200 ms after start the window is sized, made resizable and centred', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = renderApp();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(150);
    });
    expect(host.callsOf('plugin:window|set_size')).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(100);
    });
    const sizing = host.calls.filter((c) => /set_size|set_min_size|set_resizable|center/.test(c.cmd));
    expect(sizing.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:window|set_size', { label: 'main', width: 1200, height: 700 }],
      ['plugin:window|set_min_size', { label: 'main', width: 1200, height: 700 }],
      ['plugin:window|set_resizable', { label: 'main', value: true }],
      ['plugin:window|center', { label: 'main' }],
    ]);
    expect(console.log).toHaveBeenCalledWith('✅ Window smoothly resized to main app size: 1200x700');
  });

  test('a failed sizing is tried once more, and no third time', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = renderApp((h) => h.fail('plugin:window|set_min_size', 'no'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(300);
    });
    expect(host.callsOf('plugin:window|set_size')).toHaveLength(2);
    expect(console.error).toHaveBeenCalledWith('❌ Failed to resize window to main app:', 'no');
    expect(console.error).toHaveBeenCalledWith('❌ Fallback resize also failed:', 'no');
  });

  test('a right click shows no menu', () => {
    renderApp();
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    screen.getByTestId('import-screen').dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});

describe('screens and the step bar', () => {
  function entry(status: PstFileEntry['status'], path: string): PstFileEntry {
    return { id: makeEntryId('a.ics'), name: 'a.ics', path, size: 1, status, error: null, lastModified: 0, folderTree: null };
  }

  let store: ReturnType<typeof useApp> | undefined;
  function Spy() {
    const app = useApp();
    useEffect(() => {
      store = app;
    });
    return null;
  }

  function renderWithSpy() {
    installMockHost();
    render(
      <ThemeProvider>
        <LanguageProvider>
          <AppProvider>
            <CloseConfirmationProvider>
              <Spy />
              <App />
            </CloseConfirmationProvider>
          </AppProvider>
        </LanguageProvider>
      </ThemeProvider>,
    );
  }

  test('Import: Previous always off, Next only once a file is ready', async () => {
    renderWithSpy();
    const nav = () => within(screen.getByRole('navigation', { name: 'Steps' }));
    expect(nav().getByRole('button', { name: 'Previous' })).toBeDisabled();
    expect(nav().getByRole('button', { name: 'Next' })).toBeDisabled();
    act(() => store!.addPstFile(entry('validating', '/a.ics')));
    act(() => store!.addPstFile(entry('error', '/b.ics')));
    expect(nav().getByRole('button', { name: 'Next' })).toBeDisabled();
    act(() => store!.addPstFile(entry('ready', '/a.ics')));
    expect(nav().getByRole('button', { name: 'Next' })).toBeEnabled();
    expect(nav().getByText('Import').closest('li')).toHaveAttribute('aria-current', 'step');
    await userEvent.click(nav().getByRole('button', { name: 'Next' }));
    expect(screen.getByTestId('explorer-screen')).toBeInTheDocument();
  });

  test('Explorer goes both ways; Convert goes back only', async () => {
    renderWithSpy();
    act(() => store!.setScreen('explorer'));
    const nav = () => within(screen.getByRole('navigation', { name: 'Steps' }));
    expect(nav().getByText('Explorer').closest('li')).toHaveAttribute('aria-current', 'step');
    await userEvent.click(nav().getByRole('button', { name: 'Next' }));
    expect(screen.getByTestId('convert-screen')).toBeInTheDocument();
    expect(nav().getByRole('button', { name: 'Next' })).toBeDisabled();
    await userEvent.click(nav().getByRole('button', { name: 'Previous' }));
    await userEvent.click(nav().getByRole('button', { name: 'Previous' }));
    expect(screen.getByTestId('import-screen')).toBeInTheDocument();
  });

  test('after Previous or Next the new screen has the focus, not the document body', async () => {
    renderWithSpy();
    act(() => store!.setScreen('explorer'));
    const nav = () => within(screen.getByRole('navigation', { name: 'Steps' }));
    const cases: Array<[string, string]> = [
      ['Next', 'tab-convert'],
      ['Previous', 'explorer-screen'],
      ['Previous', 'import-screen'],
    ];
    for (const [button, inside] of cases) {
      await userEvent.click(nav().getByRole('button', { name: button }));
      const where = screen.queryByTestId(inside);
      expect([button, document.activeElement !== document.body, where?.contains(document.activeElement)]).toEqual([button, true, true]);
    }
  });

  test.each(['import', 'nowhere'])('an unknown screen id (%s) shows Import', (id) => {
    renderWithSpy();
    act(() => store!.setScreen(id));
    expect(screen.getByTestId('import-screen')).toBeInTheDocument();
  });
});
