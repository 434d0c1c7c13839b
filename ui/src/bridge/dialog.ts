import { invoke } from './core';

export interface DialogFilter {
  name: string;
  /** Extensions without the dot, such as "ics". */
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

/**
 * Shows the system's file or folder picker. Resolves with null when the
 * user cancels, one path, or a list of paths when `multiple` is set.
 */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const args: Record<string, unknown> = {
    multiple: options.multiple === true,
    directory: options.directory === true,
    filters: options.filters ?? [],
  };
  if (options.title !== undefined) args.title = options.title;
  if (options.defaultPath !== undefined) args.defaultPath = options.defaultPath;
  return invoke<string | string[] | null>('plugin:dialog|open', args);
}
