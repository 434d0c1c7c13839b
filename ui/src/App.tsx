import { useEffect, useRef } from 'react';
import { focusScreen } from './components/moveFocus';
import { CloseConfirmationDialog } from './components/CloseConfirmationDialog';
import { HeaderBar } from './components/HeaderBar';
import { TitleBar } from './components/TitleBar';
import { ConvertScreen } from './screens/convert/ConvertScreen';
import { ExplorerScreen } from './screens/explorer/ExplorerScreen';
import { ImportScreen } from './screens/import/ImportScreen';
import { useApp } from './state/AppProvider';
import { useCloseConfirmation } from './state/CloseConfirmationProvider';
import { sizeMainWindow, WINDOW_SETUP_DELAY_MS } from './windowSetup';

function CurrentScreen({ screen }: { screen: string }) {
  switch (screen) {
    case 'explorer':
      return <ExplorerScreen />;
    case 'convert':
      return <ConvertScreen />;
    default:
      return <ImportScreen />;
  }
}

export function App() {
  const { currentScreen } = useApp();
  const { showCloseModal, handleConfirmClose, handleCancelClose } = useCloseConfirmation();
  const main = useRef<HTMLElement>(null);
  const shownScreen = useRef(currentScreen);

  // a new screen takes the focus (the first one leaves it where the page starts)
  useEffect(() => {
    if (shownScreen.current === currentScreen) return;
    shownScreen.current = currentScreen;
    return focusScreen(main.current);
  }, [currentScreen]);

  useEffect(() => {
    const block = (event: Event) => event.preventDefault();
    document.addEventListener('contextmenu', block);
    return () => document.removeEventListener('contextmenu', block);
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => void sizeMainWindow(), WINDOW_SETUP_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  return (
    <>
      <div className="flex h-screen flex-col overflow-hidden rounded-[8px] bg-gray-100 dark:bg-gray-950">
        <TitleBar />
        <HeaderBar />
        <main ref={main} className="min-h-0 flex-1 overflow-hidden">
          <CurrentScreen screen={currentScreen} />
        </main>
      </div>
      <CloseConfirmationDialog isOpen={showCloseModal} onConfirm={handleConfirmClose} onCancel={handleCancelClose} />
    </>
  );
}
