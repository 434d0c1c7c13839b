import { getCurrentWebviewWindow, getCurrentWindow, type WindowHandle } from './bridge/window';

export const WINDOW_SETUP_DELAY_MS = 200;
export const MAIN_WIDTH = 1200;
export const MAIN_HEIGHT = 700;

async function applyMainSize(win: WindowHandle): Promise<void> {
  await win.setSize(MAIN_WIDTH, MAIN_HEIGHT);
  await win.setMinSize(MAIN_WIDTH, MAIN_HEIGHT);
  await win.setResizable(true);
  await win.center();
}

/** Gives the main window its working size; one retry through the second window handle. */
export async function sizeMainWindow(): Promise<void> {
  try {
    await applyMainSize(getCurrentWebviewWindow());
    console.log(`✅ Window smoothly resized to main app size: ${MAIN_WIDTH}x${MAIN_HEIGHT}`);
  } catch (error) {
    console.error('❌ Failed to resize window to main app:', error);
    try {
      await applyMainSize(getCurrentWindow());
      console.log(`✅ Window resized with fallback API: ${MAIN_WIDTH}x${MAIN_HEIGHT}`);
    } catch (fallbackError) {
      console.error('❌ Fallback resize also failed:', fallbackError);
    }
  }
}
