import { render } from '@testing-library/react';
import { installMockHost, type MockHost } from '../bridge/mockHost';
import { Root } from '../Root';
import type { AppState } from '../state/appState';

/** Renders the whole page over a fresh mock host, its store at `initialState` when given. */
export function renderApp(prepare?: (host: MockHost) => void, initialState?: AppState) {
  const host = installMockHost();
  prepare?.(host);
  const view = render(<Root initialState={initialState} />);
  return { host, ...view };
}
