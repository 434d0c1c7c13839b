import { invoke } from './core';

/** The user folders the host resolves, by the names it knows them by. */
export type BaseDirectory = 'Desktop' | 'Document' | 'Download' | 'Home';

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory });
}

export function desktopDir(): Promise<string> {
  return resolveDirectory('Desktop');
}
