/** The platform name from the web view's user agent, when the host cannot tell. */
export function platformFromUserAgent(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes('mac')) return 'darwin';
  if (ua.includes('win')) return 'win32';
  return 'windows';
}

export type TitleBarStyle = 'mac' | 'windows' | 'none';

export function titleBarStyle(platform: string): TitleBarStyle {
  if (platform === 'darwin') return 'mac';
  if (platform === 'win32' || platform === 'windows') return 'windows';
  return 'none';
}
