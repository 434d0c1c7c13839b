import { desktopDir } from '../bridge/path';
import { exists, mkdir } from '../bridge/fs';

export const DEFAULT_OUTPUT_FOLDER = 'ics-export';

/**
 * The default export folder, `<Desktop>/ics-export`, created when missing.
 * A folder that cannot be created is still offered; without a Desktop the
 * answer is empty.
 */
export async function getDefaultOutputPath(): Promise<string> {
  let desktop: string;
  try {
    desktop = await desktopDir();
  } catch (error) {
    console.error('Error getting default output path:', error);
    return '';
  }
  // always a forward slash, whatever the platform's separator
  const path = `${desktop.replace(/[\\/]+$/, '')}/${DEFAULT_OUTPUT_FOLDER}`;
  try {
    if (!(await exists(path))) await mkdir(path, { recursive: true });
  } catch (error) {
    console.warn('Could not create default directory, will use path anyway:', error);
  }
  return path;
}
