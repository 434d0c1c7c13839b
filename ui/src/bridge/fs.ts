import { invoke } from './core';

export interface FileInfo {
  size: number;
  isFile: boolean;
  isDirectory: boolean;
  /** Last modification, milliseconds since 1970, or null when unknown. */
  mtime: number | null;
}

export function exists(path: string): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', { path });
}

export function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<null> {
  return invoke<null>('plugin:fs|mkdir', { path, recursive: options.recursive === true });
}

export function stat(path: string): Promise<FileInfo> {
  return invoke<FileInfo>('plugin:fs|stat', { path });
}
