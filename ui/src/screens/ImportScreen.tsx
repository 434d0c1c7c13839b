// The import screen. Its body (pickers, drop zone, detection, imported list)
// is built on this frame; the step bar rule is already the final one.
import { StepBar } from '../components/StepBar';
import { useApp } from '../state/AppProvider';

export function ImportScreen() {
  const { pstFiles, setScreen } = useApp();
  const hasReadyFile = pstFiles.some((file) => file.status === 'ready');
  return (
    <div className="flex h-full flex-col" data-testid="import-screen">
      <div className="flex-1 overflow-y-auto p-4" />
      <StepBar
        current={1}
        section="import_screen"
        previousDisabled
        nextDisabled={!hasReadyFile}
        onNext={() => setScreen('explorer')}
      />
    </div>
  );
}
