/**
 * Opens an address in a new browsing context. `window.open` with `noopener`
 * gives no window back even when it worked, so the link fall-back is only
 * used when the call itself fails; otherwise the page would open twice.
 */
export function openInNewContext(url: string): void {
  try {
    window.open(url, '_blank', 'noopener,noreferrer');
    return;
  } catch {
    // fall through to the link
  }
  try {
    const anchor = document.createElement('a');
    anchor.href = url;
    anchor.target = '_blank';
    anchor.rel = 'noopener noreferrer';
    document.body.appendChild(anchor);
    anchor.click();
    anchor.remove();
  } catch {
    // nothing more to try; the link fails silently
  }
}
