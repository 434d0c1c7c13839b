import { useEffect, useState } from 'react';
import type { UnlistenFn } from '../bridge/core';
import { dragRegion } from '../bridge/dragRegion';
import { getCurrentWindow } from '../bridge/window';
import { CrossIcon, MaximizeIcon, MinimizeIcon, RestoreIcon } from './Icons';
import { platformFromUserAgent, titleBarStyle } from './titleBarPlatform';

export function TitleBar() {
  const [platform, setPlatform] = useState('windows');
  const [isMaximized, setIsMaximized] = useState(false);

  useEffect(() => {
    let gone = false;
    let unlisten: UnlistenFn | undefined;
    const win = getCurrentWindow();
    const fallBack = (error: unknown) => {
      console.error('Failed to initialize title bar:', error);
      if (!gone) setPlatform(platformFromUserAgent(navigator.userAgent));
    };

    (async () => {
      try {
        const { platform: askPlatform } = await import('../bridge/os');
        const name = await askPlatform();
        if (!gone) setPlatform(name);
      } catch (error) {
        fallBack(error);
      }
      try {
        const maximized = await win.isMaximized();
        if (!gone) setIsMaximized(maximized);
        const off = await win.onResized(() => {
          win.isMaximized().then(
            (m) => !gone && setIsMaximized(m),
            (error) => console.error('Failed to initialize title bar:', error),
          );
        });
        if (gone) off();
        else unlisten = off;
      } catch (error) {
        fallBack(error);
      }
    })();

    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const minimize = () => {
    getCurrentWindow()
      .minimize()
      .catch((error) => console.error('Failed to minimize window:', error));
  };

  const toggleMaximize = async () => {
    const win = getCurrentWindow();
    try {
      if (await win.isMaximized()) {
        await win.unmaximize();
        setIsMaximized(false);
      } else {
        await win.maximize();
        setIsMaximized(true);
      }
    } catch (error) {
      console.error('Failed to maximize/unmaximize window:', error);
    }
  };

  // The host turns this into the close confirmation; the window stays open.
  const close = () => {
    getCurrentWindow()
      .close()
      .catch((error) => console.error('Failed to close window:', error));
  };

  const style = titleBarStyle(platform);
  const maximizeLabel = isMaximized ? 'Restore' : 'Maximize';
  const radius = platform === 'windows' ? 'rounded-t-[12px]' : 'rounded-t-[8px]';

  return (
    <div
      {...dragRegion}
      data-testid="title-bar"
      data-platform={platform}
      className={`drag flex h-8 w-full shrink-0 select-none items-center justify-between border-b border-gray-200 bg-white dark:border-gray-700 dark:bg-gray-800 ${radius}`}
    >
      {style === 'mac' ? (
        <div className="no-drag flex items-center gap-2 pl-3">
          <button
            type="button"
            aria-label="Close"
            onClick={close}
            className="no-drag group flex h-3 w-3 items-center justify-center rounded-full bg-red-500 text-[8px] text-red-900"
          >
            <CrossIcon className="hidden h-2 w-2 group-hover:block" />
          </button>
          <button
            type="button"
            aria-label="Minimize"
            onClick={minimize}
            className="no-drag group flex h-3 w-3 items-center justify-center rounded-full bg-yellow-400 text-yellow-900"
          >
            <MinimizeIcon className="hidden h-2 w-2 group-hover:block" strokeWidth={3} />
          </button>
          <button
            type="button"
            aria-label={maximizeLabel}
            onClick={toggleMaximize}
            className="no-drag group flex h-3 w-3 items-center justify-center rounded-full bg-green-500 text-green-900"
          >
            <MaximizeIcon className="hidden h-2 w-2 group-hover:block" strokeWidth={3} />
          </button>
        </div>
      ) : null}
      <div {...dragRegion} className="h-full flex-1" />
      {style === 'windows' && (
        <div className="no-drag flex h-full items-stretch">
          <button
            type="button"
            aria-label="Minimize"
            onClick={minimize}
            className="no-drag flex h-8 w-12 items-center justify-center text-gray-700 hover:bg-gray-200 dark:text-gray-200 dark:hover:bg-gray-700"
          >
            <MinimizeIcon className="h-4 w-4" />
          </button>
          <button
            type="button"
            aria-label={maximizeLabel}
            onClick={toggleMaximize}
            className="no-drag flex h-8 w-12 items-center justify-center text-gray-700 hover:bg-gray-200 dark:text-gray-200 dark:hover:bg-gray-700"
          >
            {isMaximized ? <RestoreIcon className="h-3.5 w-3.5" /> : <MaximizeIcon className="h-3.5 w-3.5" />}
          </button>
          <button
            type="button"
            aria-label="Close"
            onClick={close}
            className={`no-drag flex h-8 w-12 items-center justify-center text-gray-700 hover:bg-red-600 hover:text-white dark:text-gray-200 ${
              platform === 'windows' ? 'rounded-tr-[12px]' : 'rounded-tr-[8px]'
            }`}
          >
            <CrossIcon className="h-4 w-4" strokeWidth={1.5} />
          </button>
        </div>
      )}
    </div>
  );
}
