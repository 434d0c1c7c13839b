import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, test } from 'vitest';
import { installMockHost } from '../../bridge/mockHost';
import { LanguageProvider } from '../../state/LanguageProvider';
import { ExplorerMailBody, framePolicy, inlineImageParts, sanitiseMailBody } from './ExplorerMailBody';

const HOSTILE = `
<html><head><style>body { background: red !important } .app { display: none }</style>
<base href="https://evil.example/"><meta http-equiv="refresh" content="0;url=https://evil.example/"></head>
<body>
<p>Hello <b>team</b></p>
<script>window.parent.pwned = true</script>
<img src="x" onerror="window.parent.pwned = true">
<a href="javascript:window.parent.pwned=true">click</a>
<a href="https://example.org/page" target="_top">a real link</a>
<form action="https://evil.example/steal" method="post"><input name="password"><button>Send</button></form>
<iframe src="https://evil.example/"></iframe>
<svg><script>alert(1)</script><a xlink:href="javascript:alert(1)">x</a></svg>
<img src="https://tracker.example/pixel.gif" width="1">
<table><tr><td style="color: blue">cell</td></tr></table>
</body></html>`;

function frameDocument(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

describe('sanitising a mail body', () => {
  test('nothing that runs, submits, frames or navigates survives; text, formatting, tables and links stay', () => {
    const { document: doc, blockedRemote } = sanitiseMailBody(HOSTILE, false);
    const parsed = frameDocument(doc);
    expect(parsed.querySelectorAll('script, iframe, form, input, button, base')).toHaveLength(0);
    expect(doc).not.toMatch(/onerror|javascript:|pwned\s*=\s*true"|http-equiv="refresh"/i);
    expect(parsed.querySelector('b')?.textContent).toBe('team');
    expect(parsed.querySelector('td')?.getAttribute('style')).toBe('color: blue');
    const link = parsed.querySelector('a[href="https://example.org/page"]');
    expect(link).not.toBeNull();
    expect(link?.hasAttribute('target')).toBe(false);
    expect(link?.getAttribute('rel')).toBe('noopener noreferrer');
    // the remote pixel is not fetched, and the user is told
    expect(blockedRemote).toBe(true);
    expect(parsed.querySelector('img[width="1"]')?.hasAttribute('src')).toBe(false);
  });

  test('the policy comes first in the frame and fetches nothing from elsewhere', () => {
    const parsed = frameDocument(sanitiseMailBody(HOSTILE, false).document);
    const first = parsed.head.firstElementChild;
    expect(first?.getAttribute('http-equiv')).toBe('Content-Security-Policy');
    expect(first?.getAttribute('content')).toBe(framePolicy(false));
    expect(framePolicy(false)).toContain("default-src 'none'");
    expect(framePolicy(false)).not.toMatch(/https?:/);
    expect(framePolicy(true)).toContain('img-src data: cid: https: http:');
    expect(parsed.querySelectorAll('meta[http-equiv="Content-Security-Policy"]')).toHaveLength(1);
  });

  test('remote images load once the user asks', () => {
    const { document: doc, blockedRemote } = sanitiseMailBody('<p>x</p><img src="https://cdn.example/a.png">', true);
    expect(blockedRemote).toBe(false);
    expect(frameDocument(doc).querySelector('img')?.getAttribute('src')).toBe('https://cdn.example/a.png');
  });

  test.each([
    ['an image elsewhere', '<img src="//cdn.example/a.png">', true],
    ['a background in a style', '<div style="background:url(https://t.example/a)">x</div>', true],
    ['a srcset', '<img src="data:image/png;base64,AA==" srcset="https://cdn.example/2x.png 2x">', true],
    ['an inline picture', '<img src="data:image/png;base64,AA==">', false],
    ['plain text', '<p>no images</p>', false],
  ])('%s counts as remote: %s', (_name, html, want) => {
    expect(sanitiseMailBody(html, false).blockedRemote).toBe(want);
  });
});

describe('the mail body frame', () => {
  test('is sandboxed with every permission withheld, and the mail style stays out of the page', async () => {
    render(
      <LanguageProvider>
        <ExplorerMailBody body={HOSTILE} />
      </LanguageProvider>,
    );
    const frame = screen.getByTitle('Message body');
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.getAttribute('srcdoc')).toContain('Hello');
    // the page's own document gained no style or script of the mail
    expect([...document.querySelectorAll('style')].some((s) => s.textContent?.includes('background: red'))).toBe(false);
    expect((window as unknown as { pwned?: boolean }).pwned).toBeUndefined();

    expect(screen.getByTestId('remote-images-bar')).toHaveTextContent('Remote images in this message were not loaded');
    await userEvent.click(screen.getByRole('button', { name: 'Load images' }));
    expect(screen.queryByTestId('remote-images-bar')).toBeNull();
    expect(screen.getByTitle('Message body').getAttribute('srcdoc')).toContain('https://tracker.example/pixel.gif');
  });
});

describe('pictures the mail carries in its own parts', () => {
  const PNG = 'iVBORw0KGgo=';
  const BODY = '<p>Hi</p><img src="cid:logo1" alt="Logo"><img src="cid:logo%202" alt="Second"><img src="cid:gone" alt="Gone">';
  const ATTACHMENTS = [
    { Id: '0', FileName: 'logo.png', MediaType: 'image/png', ContentId: 'logo1' },
    { Id: '1', FileName: 'report.pdf', MediaType: 'application/pdf', ContentId: 'gone' },
    { Id: '2', FileName: 'two.gif', MediaType: 'image/gif', ContentId: 'logo 2' },
  ];

  test('the parts a cid: link names are the image parts of that id', () => {
    expect([...inlineImageParts(BODY, ATTACHMENTS)]).toEqual([
      ['logo1', 0],
      ['logo 2', 2],
    ]);
  });

  test('are read from the item and shown as data: addresses, nothing fetched from elsewhere', async () => {
    const host = installMockHost();
    host.handle('pst_extract_attachment', (args) =>
      args.attachmentIndex === 0
        ? { Success: true, MediaType: 'image/png', Content: PNG }
        : { Success: true, MediaType: 'image/gif', Content: 'R0lGOD' },
    );
    render(
      <LanguageProvider>
        <ExplorerMailBody body={BODY} parts={{ path: '/m/a.mbox', messageId: 'm1', attachments: ATTACHMENTS }} />
      </LanguageProvider>,
    );
    const shown = () => frameDocument(screen.getByTitle('Message body').getAttribute('srcdoc') ?? '');
    await waitFor(() => expect(shown().querySelector('img[alt="Second"]')?.getAttribute('src')).toBe('data:image/gif;base64,R0lGOD'));
    expect(shown().querySelector('img[alt="Logo"]')?.getAttribute('src')).toBe(`data:image/png;base64,${PNG}`);
    // a cid: link to a part that is no picture stays a link to nothing
    expect(shown().querySelector('img[alt="Gone"]')?.getAttribute('src')).toBe('cid:gone');
    expect(host.callsOf('pst_extract_attachment').map((c) => [c.pstFilePath, c.messageId, c.attachmentIndex])).toEqual([
      ['/m/a.mbox', 'm1', 0],
      ['/m/a.mbox', 'm1', 2],
    ]);
    expect(shown().querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content')).toContain('img-src data: cid:');
  });
});
