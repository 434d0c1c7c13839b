// The explorer screen. Its body (folder tree, message list, preview) is
// built on this frame; the step bar rule is already the final one.
import { StepBar } from '../components/StepBar';
import { useApp } from '../state/AppProvider';

export function ExplorerScreen() {
  const { setScreen } = useApp();
  return (
    <div className="flex h-full flex-col" data-testid="explorer-screen">
      <div className="flex-1 overflow-y-auto p-4" />
      <StepBar
        current={2}
        section="explorer_screen"
        onPrevious={() => setScreen('add_pst')}
        onNext={() => setScreen('convert')}
      />
    </div>
  );
}
