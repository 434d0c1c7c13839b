// Loaded lazily by the title bar. The host has no operating-system plugin,
// so this call is refused and the title bar falls back to the user agent.
import { invoke } from './core';

export function platform(): Promise<string> {
  return invoke<string>('plugin:os|platform', {});
}
