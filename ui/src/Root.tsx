import { App } from './App';
import { AppProvider } from './state/AppProvider';
import { CloseConfirmationProvider } from './state/CloseConfirmationProvider';
import { LanguageProvider } from './state/LanguageProvider';
import { ThemeProvider } from './state/ThemeProvider';

/** The providers in their order, outermost first, around the app. */
export function Root() {
  return (
    <ThemeProvider>
      <LanguageProvider>
        <AppProvider>
          <CloseConfirmationProvider>
            <App />
          </CloseConfirmationProvider>
        </AppProvider>
      </LanguageProvider>
    </ThemeProvider>
  );
}
