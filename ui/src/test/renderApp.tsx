import { render } from '@testing-library/react';
import { installMockHost, type MockHost } from '../bridge/mockHost';
import { Root } from '../Root';

/** Renders the whole page over a fresh mock host. */
export function renderApp(prepare?: (host: MockHost) => void) {
  const host = installMockHost();
  prepare?.(host);
  const view = render(<Root />);
  return { host, ...view };
}
