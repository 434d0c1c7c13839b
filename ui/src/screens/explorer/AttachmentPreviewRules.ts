// What an attachment preview shows, and how its bytes become a download.

export type PreviewKind = 'image' | 'text' | 'pdf' | 'word' | 'other';

const endsWithAny = (name: string, endings: string[]) => endings.some((e) => name.endsWith(e));

/** The first rule that matches: image, text, PDF, Word, anything else. */
export function previewKind(mediaType: unknown, fileName: unknown): PreviewKind {
  const type = typeof mediaType === 'string' ? mediaType : '';
  const name = typeof fileName === 'string' ? fileName.toLowerCase() : '';
  if (type.startsWith('image/') || endsWithAny(name, ['.png', '.jpg', '.jpeg', '.gif', '.bmp'])) return 'image';
  if (type === 'text/plain' || type === 'text/csv' || endsWithAny(name, ['.txt', '.csv'])) return 'text';
  if (type === 'application/pdf' || name.endsWith('.pdf')) return 'pdf';
  if (endsWithAny(name, ['.doc', '.docx'])) return 'word';
  return 'other';
}

export const DOWNLOAD_TYPES: Readonly<Record<string, string>> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  bmp: 'image/bmp',
  txt: 'text/plain',
  pdf: 'application/pdf',
  doc: 'application/msword',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xls: 'application/vnd.ms-excel',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  ppt: 'application/vnd.ms-powerpoint',
  pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  csv: 'text/csv',
};

const OCTET_STREAM = 'application/octet-stream';

/** The reply's type; a generic one is made specific by the name's ending where the table knows it. */
export function downloadMediaType(mediaType: unknown, fileName: string | undefined): string {
  const type = typeof mediaType === 'string' && mediaType !== '' ? mediaType : OCTET_STREAM;
  if (type !== OCTET_STREAM || !fileName) return type;
  const dot = fileName.lastIndexOf('.');
  const ending = (dot < 0 ? fileName : fileName.slice(dot + 1)).toLowerCase();
  return Object.prototype.hasOwnProperty.call(DOWNLOAD_TYPES, ending) ? DOWNLOAD_TYPES[ending] : type;
}

const nameText = (value: unknown) => (typeof value === 'string' && value !== '' ? value : undefined);

/** The preview's name, else the new reply's, else `attachment_<position>`. */
export function downloadName(previewName: unknown, replyName: unknown, index: number): string {
  return nameText(previewName) ?? nameText(replyName) ?? `attachment_${index}`;
}

/** Base64 to bytes; throws on text that is not base64. */
export function decodeBase64(content: unknown): Uint8Array<ArrayBuffer> {
  if (typeof content !== 'string') throw new Error('The attachment has no content');
  const binary = atob(content.replace(/\s+/g, ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Each byte as the character of that code. */
export function latin1(bytes: Uint8Array): string {
  let text = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    text += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return text;
}

export function imageDataUrl(mediaType: unknown, content: unknown): string {
  const type = typeof mediaType === 'string' && mediaType !== '' ? mediaType : 'image/*';
  return `data:${type};base64,${typeof content === 'string' ? content : ''}`;
}

/** How long a download's object URL outlives the click, so the web view can fetch it first. */
export const OBJECT_URL_LIFETIME_MS = 10_000;

/** Hands the bytes to the web view as a file download; the object URL is released afterwards. */
export function saveBytes(bytes: Uint8Array<ArrayBuffer>, mediaType: string, name: string): void {
  const url = URL.createObjectURL(new Blob([bytes], { type: mediaType }));
  try {
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.rel = 'noopener';
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
  } finally {
    window.setTimeout(() => URL.revokeObjectURL(url), OBJECT_URL_LIFETIME_MS);
  }
}
