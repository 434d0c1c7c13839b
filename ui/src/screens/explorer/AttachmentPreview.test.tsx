import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installMockHost, type MockHost } from '../../bridge/mockHost';
import { LanguageProvider } from '../../state/LanguageProvider';
import { ThemeProvider } from '../../state/ThemeProvider';
import { AttachmentPreview, copyAttachment, type AttachmentTarget } from './AttachmentPreview';
import { decodeBase64, downloadMediaType, latin1, previewKind } from './AttachmentPreviewRules';

const TARGET: AttachmentTarget = { path: '/m/a.mbox', messageId: 'msg-7', index: 1 };
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

let saved: Array<{ name: string; type: string }> = [];
let revoked: string[] = [];

// the machine may be busy: these tests click through whole screens
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  saved = [];
  revoked = [];
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(window, 'alert').mockImplementation(() => {});
  // the web view's download: a link with a download name, clicked
  let n = 0;
  const blobs = new Map<string, Blob>();
  URL.createObjectURL = vi.fn((blob: Blob) => {
    const url = `blob:test/${++n}`;
    blobs.set(url, blob);
    return url;
  });
  URL.revokeObjectURL = vi.fn((url: string) => {
    revoked.push(url);
  });
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    const blob = blobs.get(this.href)!;
    saved.push({ name: this.download, type: blob.type });
  });
});
afterEach(() => {
  vi.useRealTimers();
});

function open(prepare: (host: MockHost) => void) {
  const host = installMockHost();
  prepare(host);
  const view = render(
    <ThemeProvider>
      <LanguageProvider>
        <AttachmentPreview target={TARGET} opening={1} onClose={() => {}} />
      </LanguageProvider>
    </ThemeProvider>,
  );
  return { host, ...view };
}

const b64 = (s: string) => btoa(s);

describe('what the preview shows', () => {
  test.each([
    ['image/png', 'x.png', 'image'],
    ['', 'photo.PNG', 'image'],
    ['text/plain', 'notes', 'text'],
    ['application/octet-stream', 'data.CSV', 'text'],
    ['application/octet-stream', 'report.PDF', 'pdf'],
    ['application/pdf', 'x', 'pdf'],
    ['application/octet-stream', 'letter.docx', 'word'],
    ['application/octet-stream', 'README', 'other'],
    ['application/octet-stream', 'csv', 'other'],
    [undefined, undefined, 'other'],
  ])('%s named %s is %s', (type, name, kind) => {
    expect(previewKind(type, name)).toBe(kind);
  });

  test.each([
    ['application/octet-stream', 'report.PDF', 'application/pdf'],
    ['application/octet-stream', 'README', 'application/octet-stream'],
    ['application/octet-stream', 'csv', 'text/csv'],
    [undefined, 'sheet.xlsx', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'],
    ['image/png', 'misnamed.pdf', 'image/png'],
    ['application/octet-stream', undefined, 'application/octet-stream'],
    ['application/octet-stream', 'x.constructor', 'application/octet-stream'],
  ])('a download of %s named %s is %s', (type, name, want) => {
    expect(downloadMediaType(type, name)).toBe(want);
  });

  test('text is shown byte by byte as Latin-1', () => {
    expect(latin1(decodeBase64(b64('Gr\xfc\xdfe\n')))).toBe('Grüße\n');
    expect(() => decodeBase64('not base64 !!')).toThrow();
  });
});

describe('the dialog', () => {
  test('a PNG without a type is shown as an image, with its size and type lines', async () => {
    const { host } = open((h) => h.handle('pst_extract_attachment', () => ({ Content: PNG, FileName: 'Bild.png', Size: 70 })));
    expect(screen.getByText('Loading attachment...')).toBeInTheDocument();
    const image = await screen.findByRole('img', { name: 'Bild.png' });
    expect(image.getAttribute('src')).toBe(`data:image/*;base64,${PNG}`);
    expect(screen.getByText('Image Preview')).toBeInTheDocument();
    expect(screen.getByText('Size: 70 Bytes')).toBeInTheDocument();
    expect(screen.getByText('Type:')).toBeInTheDocument();
    expect(host.callsOf('pst_extract_attachment')).toEqual([{ pstFilePath: '/m/a.mbox', messageId: 'msg-7', attachmentIndex: 1 }]);
  });

  test('an image that cannot be shown is replaced by the failed-image box', async () => {
    open((h) => h.handle('pst_extract_attachment', () => ({ Content: 'AAAA', FileName: 'broken.jpg', MediaType: 'image/jpeg', Size: 3 })));
    const image = await screen.findByRole('img', { name: 'broken.jpg' });
    image.dispatchEvent(new Event('error'));
    expect(await screen.findByText('Image failed to load')).toBeInTheDocument();
    expect(screen.queryByRole('img', { name: 'broken.jpg' })).toBeNull();
  });

  test.each([
    ['report.PDF', 'application/octet-stream', 'PDF Document'],
    ['letter.doc', 'application/msword', 'Word Document'],
    ['README', 'application/octet-stream', 'Preview not available for this file type'],
  ])('%s shows %s', async (name, type, shown) => {
    open((h) => h.handle('pst_extract_attachment', () => ({ Content: b64('x'), FileName: name, MediaType: type, Size: 1 })));
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });

  test('a failed read offers Download Anyway, named after the new reply, else by position', async () => {
    let calls = 0;
    open((h) =>
      h.handle('pst_extract_attachment', () => {
        calls += 1;
        if (calls === 1) return { error: 'The item has no attachment 1' };
        if (calls === 2) return { Content: b64('pdf!'), FileName: 'report.PDF', MediaType: 'application/octet-stream' };
        return { Content: b64('raw') };
      }),
    );
    expect(await screen.findByText('Error Previewing Attachment')).toBeInTheDocument();
    expect(screen.getByText('The item has no attachment 1')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Download Anyway' }));
    await waitFor(() => expect(window.alert).toHaveBeenCalledWith('Attachment downloaded successfully: report.PDF'));
    expect(saved[0]).toMatchObject({ name: 'report.PDF', type: 'application/pdf' });
    await userEvent.click(screen.getByRole('button', { name: 'Download Anyway' }));
    await waitFor(() => expect(window.alert).toHaveBeenCalledWith('Attachment downloaded successfully: attachment_1'));
    expect(saved[1]).toMatchObject({ name: 'attachment_1', type: 'application/octet-stream' });
  });

  test('Download reads the attachment again, keeps the preview name, and releases the object URL', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = open((h) =>
      h.handle('pst_extract_attachment', () => ({ Content: b64('a,b\n1,2\n'), FileName: 'table.csv', MediaType: 'text/csv', Size: 8 })),
    );
    expect(await screen.findByText('Text Preview')).toBeInTheDocument();
    expect(screen.getByText(/a,b/)).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Download' }));
    await waitFor(() => expect(window.alert).toHaveBeenCalledWith('Attachment downloaded successfully: table.csv'));
    expect(host.callsOf('pst_extract_attachment')).toHaveLength(2);
    expect(saved[0]).toMatchObject({ name: 'table.csv', type: 'text/csv' });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(revoked).toEqual(['blob:test/1']);

    host.fail('pst_extract_attachment', 'Failed to execute backend: gone');
    await userEvent.click(screen.getByRole('button', { name: 'Download' }));
    await waitFor(() => expect(window.alert).toHaveBeenCalledWith('Error downloading attachment: Failed to execute backend: gone'));
  });

  test('only the cross closes it', async () => {
    installMockHost().handle('pst_extract_attachment', () => ({ Content: b64('x'), FileName: 'a.txt' }));
    const onClose = vi.fn();
    render(
      <ThemeProvider>
        <LanguageProvider>
          <AttachmentPreview target={TARGET} opening={1} onClose={onClose} />
        </LanguageProvider>
      </ThemeProvider>,
    );
    await screen.findByText('Text Preview');
    await userEvent.keyboard('{Escape}');
    await userEvent.click(screen.getByTestId('attachment-preview'));
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('copying', () => {
  const reply = { Content: b64('hello'), FileName: 'a.txt', MediaType: 'text/plain' };

  afterEach(() => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    delete (globalThis as { ClipboardItem?: unknown }).ClipboardItem;
  });

  function withClipboard(write: (items: unknown[]) => Promise<void>) {
    Object.defineProperty(navigator, 'clipboard', { value: { write: vi.fn(write) }, configurable: true });
    (globalThis as { ClipboardItem?: unknown }).ClipboardItem = class {
      constructor(readonly items: Record<string, Blob>) {}
    };
  }

  test.each([
    ['a written clipboard', () => Promise.resolve(), 'File copied to clipboard.'],
    [
      'a refused clipboard',
      () => Promise.reject(new Error('NotAllowedError')),
      'Failed to copy file to clipboard. Try downloading instead.',
    ],
  ])('%s', async (_name, write, message) => {
    withClipboard(write);
    await copyAttachment(reply);
    expect(window.alert).toHaveBeenCalledWith(message);
    expect(saved).toEqual([]);
  });

  test('without the clipboard the file is downloaded instead, without reading it again', async () => {
    const host = installMockHost();
    await copyAttachment(reply);
    expect(window.alert).toHaveBeenCalledWith('Clipboard API not supported. Downloading file instead.');
    expect(saved[0]).toMatchObject({ name: 'a.txt', type: 'text/plain' });
    expect(host.callsOf('pst_extract_attachment')).toEqual([]);
    expect(window.alert).toHaveBeenCalledTimes(1);
  });

  test('content that is not base64 cannot be copied', async () => {
    withClipboard(() => Promise.resolve());
    await copyAttachment({ ...reply, Content: '%%%' });
    expect(window.alert).toHaveBeenCalledWith('Error copying file to clipboard. Try downloading instead.');
  });
});
