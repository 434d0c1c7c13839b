import { App } from './App';
import { AppProvider } from './state/AppProvider';
import type { AppState } from './state/appState';
import { CloseConfirmationProvider } from './state/CloseConfirmationProvider';
import { LanguageProvider } from './state/LanguageProvider';
import { ThemeProvider } from './state/ThemeProvider';

/** The providers in their order, outermost first, around the app; a test may start the store elsewhere. */
export function Root({ initialState }: { initialState?: AppState }) {
  return (
    <ThemeProvider>
      <LanguageProvider>
        <AppProvider initialState={initialState}>
          <CloseConfirmationProvider>
            <App />
          </CloseConfirmationProvider>
        </AppProvider>
      </LanguageProvider>
    </ThemeProvider>
  );
}
