import { invoke } from './core';

export type BaseDirectory = 'desktop' | 'document' | 'download' | 'home';

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory });
}

export function desktopDir(): Promise<string> {
  return resolveDirectory('desktop');
}
