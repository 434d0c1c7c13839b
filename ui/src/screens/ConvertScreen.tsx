// The convert screen. Its body (export to files, export to mail services)
// is built on this frame; `busy` is true while a conversion or a send runs.
import { useState } from 'react';
import { StepBar } from '../components/StepBar';
import { useApp } from '../state/AppProvider';

export function ConvertScreen() {
  const { setScreen } = useApp();
  const [busy] = useState(false);
  return (
    <div className="flex h-full flex-col" data-testid="convert-screen">
      <div className="flex-1 overflow-y-auto p-4" />
      <StepBar
        current={3}
        section="explorer_screen"
        onPrevious={() => setScreen('explorer')}
        previousDisabled={busy}
        nextDisabled
      />
    </div>
  );
}
