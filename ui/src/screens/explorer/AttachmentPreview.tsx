// The preview of one attachment: read from the engine, shown as an image or
// text where that is possible, and offered for copying or download.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge/core';
import { CopyIcon, CrossIcon, DownloadIcon, SpinnerIcon } from '../../components/Icons';
import { useDialogFocus } from '../../components/useDialogFocus';
import { extractAttachment, formatFileSize } from '../../services/pstEngine';
import { text } from '../../services/values';
import { useLanguage } from '../../state/LanguageProvider';
import { useTheme } from '../../state/ThemeProvider';
import { decodeBase64, downloadMediaType, downloadName, imageDataUrl, latin1, previewKind, saveBytes } from './AttachmentPreviewRules';

export interface AttachmentTarget {
  path: string;
  messageId: string;
  index: number;
}

type Reply = Record<string, unknown>;

type PreviewData =
  { kind: 'reply'; reply: Reply; messageId: string; index: number } | { kind: 'failure'; text: string; messageId: string; index: number };

/** Reads the attachment; an answer carrying `Error` or `error` is a failure. */
async function readAttachment(target: AttachmentTarget): Promise<Reply> {
  const reply = (await extractAttachment(target.path, target.messageId, target.index)) as Reply;
  const failure = reply?.Error || reply?.error;
  if (failure) throw new Error(String(failure));
  return reply;
}

/** Reads the attachment again and hands it to the web view as a file. */
export async function downloadAttachment(target: AttachmentTarget, previewName?: string): Promise<void> {
  try {
    const reply = await readAttachment(target);
    const bytes = decodeBase64(reply.Content);
    const name = downloadName(previewName, reply.FileName, target.index);
    const known = previewName || text(reply.FileName) || undefined;
    saveBytes(bytes, downloadMediaType(reply.MediaType, known), name);
    window.alert(`Attachment downloaded successfully: ${name}`);
  } catch (failure) {
    window.alert(`Error downloading attachment: ${errorText(failure) || 'Unknown error'}`);
  }
}

/** Puts the attachment on the clipboard, or downloads it where the web view has no clipboard writing. */
export async function copyAttachment(reply: Reply): Promise<void> {
  let bytes: Uint8Array<ArrayBuffer>;
  let blob: Blob;
  const type = text(reply.MediaType);
  try {
    bytes = decodeBase64(reply.Content);
    blob = new Blob([bytes], { type });
  } catch {
    window.alert('Error copying file to clipboard. Try downloading instead.');
    return;
  }
  const clipboard = navigator.clipboard as Clipboard | undefined;
  if (!clipboard || typeof clipboard.write !== 'function' || typeof ClipboardItem === 'undefined') {
    window.alert('Clipboard API not supported. Downloading file instead.');
    const name = text(reply.FileName) || 'attachment';
    saveBytes(bytes, downloadMediaType(type, name), name);
    return;
  }
  let item: ClipboardItem;
  try {
    item = new ClipboardItem({ [type]: blob });
  } catch {
    window.alert('Error copying file to clipboard. Try downloading instead.');
    return;
  }
  try {
    await clipboard.write([item]);
    window.alert('File copied to clipboard.');
  } catch {
    window.alert('Failed to copy file to clipboard. Try downloading instead.');
  }
}

interface AttachmentPreviewProps {
  /** What to show; each new value is a new opening, read afresh. */
  target: AttachmentTarget | null;
  opening: number;
  onClose: () => void;
}

export function AttachmentPreview({ target, opening, onClose }: AttachmentPreviewProps) {
  const { t } = useLanguage();
  const [data, setData] = useState<PreviewData | null>(null);
  const reading = useRef(0);
  const root = useRef<HTMLDivElement>(null);
  // it closes only by its cross: Escape is not wired
  useDialogFocus(root, target !== null);

  useEffect(() => {
    if (!target) return;
    const mine = ++reading.current;
    setData(null);
    readAttachment(target).then(
      (reply) => {
        if (reading.current === mine) setData({ kind: 'reply', reply, messageId: target.messageId, index: target.index });
      },
      (failure) => {
        if (reading.current !== mine) return;
        const message = errorText(failure);
        setData({
          kind: 'failure',
          text: message || 'Failed to preview attachment',
          messageId: target.messageId,
          index: target.index,
        });
      },
    );
  }, [target, opening]);

  if (!target) return null;
  return (
    <div
      ref={root}
      tabIndex={-1}
      role="dialog"
      aria-modal="true"
      aria-labelledby="attachment-preview-title"
      data-testid="attachment-preview"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4 outline-none backdrop-blur-sm"
    >
      <div className="flex max-h-full w-full max-w-2xl flex-col overflow-hidden rounded-lg bg-white shadow-xl dark:bg-gray-800">
        <div className="flex items-center justify-between border-b border-gray-200 px-4 py-2 dark:border-gray-700">
          <h2 id="attachment-preview-title" className="text-sm font-semibold text-gray-900 dark:text-gray-100">
            {t('explorer_screen.attachment_preview')}
          </h2>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="rounded p-1 text-gray-600 hover:bg-gray-100 hover:text-gray-900 dark:text-gray-400 dark:hover:bg-gray-700"
          >
            <CrossIcon className="h-4 w-4" />
          </button>
        </div>
        <div className="overflow-y-auto p-4">
          {data === null && (
            <div className="flex flex-col items-center gap-2 py-8 text-sm text-gray-600 dark:text-gray-300">
              <SpinnerIcon className="h-8 w-8 animate-spin text-blue-600 dark:text-blue-400" />
              {t('explorer_screen.loading_attachment')}
            </div>
          )}
          {data?.kind === 'failure' && (
            <div className="flex flex-col items-center gap-3 py-6 text-center">
              <p className="text-sm font-semibold text-red-700 dark:text-red-400">{t('explorer_screen.error_previewing_attachment')}</p>
              <p className="text-xs text-gray-600 dark:text-gray-300">{data.text}</p>
              <button
                type="button"
                className="btn-primary flex items-center gap-1"
                onClick={() => void downloadAttachment({ ...target, messageId: data.messageId, index: data.index })}
              >
                <DownloadIcon className="h-3.5 w-3.5" />
                {t('explorer_screen.download_anyway')}
              </button>
            </div>
          )}
          {data?.kind === 'reply' && (
            <PreviewBody
              reply={data.reply}
              onCopy={() => void copyAttachment(data.reply)}
              onDownload={() =>
                void downloadAttachment({ ...target, messageId: data.messageId, index: data.index }, text(data.reply.FileName) || undefined)
              }
            />
          )}
        </div>
      </div>
    </div>
  );
}

function PreviewBody({ reply, onCopy, onDownload }: { reply: Reply; onCopy: () => void; onDownload: () => void }) {
  const { t } = useLanguage();
  const { isDark } = useTheme();
  const [imageFailed, setImageFailed] = useState(false);
  const name = text(reply.FileName);
  const mediaType = text(reply.MediaType);
  const kind = previewKind(mediaType, name);
  const iconFilter = 'invert brightness-200';

  let shownText: string | null = null;
  if (kind === 'text') {
    try {
      shownText = latin1(decodeBase64(reply.Content));
    } catch {
      shownText = null;
    }
  }

  return (
    <div className="flex flex-col gap-3">
      <div>
        <p className="break-all text-sm font-semibold text-gray-900 dark:text-gray-100">{name}</p>
        <p className="text-xs text-gray-600 dark:text-gray-300">{`Size: ${formatFileSize(reply.Size as number)}`}</p>
        <p className="text-xs text-gray-600 dark:text-gray-300">{`Type: ${mediaType}`}</p>
      </div>
      <div data-testid="preview-box" data-kind={kind} className="rounded border border-gray-200 p-3 dark:border-gray-700">
        {kind === 'image' &&
          (imageFailed ? (
            <div className="flex flex-col items-center gap-2 py-6">
              <img src="./icon/attachments.svg" alt="Image" className={`svg-icon h-10 w-10 ${iconFilter}`} />
              <p className="text-xs text-gray-600 dark:text-gray-300">{t('explorer_screen.image_failed_to_load')}</p>
            </div>
          ) : (
            <figure className="flex flex-col items-center gap-1">
              <img
                src={imageDataUrl(mediaType, reply.Content)}
                alt={name}
                className="max-h-64 max-w-full object-contain"
                onError={() => setImageFailed(true)}
              />
              <figcaption className="text-xs text-gray-600 dark:text-gray-400">{t('explorer_screen.image_preview')}</figcaption>
            </figure>
          ))}
        {kind === 'text' &&
          (shownText !== null ? (
            <figure className="flex flex-col gap-1">
              <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words text-xs text-gray-800 dark:text-gray-200">
                {shownText}
              </pre>
              <figcaption className="text-xs text-gray-600 dark:text-gray-400">{t('explorer_screen.text_preview')}</figcaption>
            </figure>
          ) : (
            <OtherFile name={name} inverted={isDark} />
          ))}
        {kind === 'pdf' && (
          <div className="flex flex-col items-center gap-2 py-6">
            <img src="./icon/pdf.svg" alt="PDF" className="svg-icon h-10 w-10" />
            <p className="text-sm font-medium text-gray-800 dark:text-gray-200">{t('explorer_screen.pdf_document')}</p>
            <p className="text-xs text-gray-600 dark:text-gray-400">{t('explorer_screen.preview_not_available_download')}</p>
          </div>
        )}
        {kind === 'word' && (
          <div className="flex flex-col items-center gap-2 py-6">
            <img src="./icon/file.svg" alt="Document" className="svg-icon h-10 w-10" />
            <p className="text-sm font-medium text-gray-800 dark:text-gray-200">{t('explorer_screen.word_document')}</p>
            <p className="text-xs text-gray-600 dark:text-gray-400">{t('explorer_screen.preview_not_available_download')}</p>
          </div>
        )}
        {kind === 'other' && <OtherFile name={name} inverted={isDark} />}
      </div>
      <div className="flex justify-end gap-2">
        <button type="button" className="btn-secondary flex items-center gap-1" onClick={onCopy}>
          <CopyIcon className="h-3.5 w-3.5" />
          {t('explorer_screen.copy_file')}
        </button>
        <button type="button" className="btn-primary flex items-center gap-1" onClick={onDownload}>
          <DownloadIcon className="h-3.5 w-3.5" />
          {t('explorer_screen.download')}
        </button>
      </div>
    </div>
  );
}

function OtherFile({ name, inverted }: { name: string; inverted: boolean }) {
  const { t } = useLanguage();
  return (
    <div className="flex flex-col items-center gap-2 py-6">
      <img src="./icon/attachments.svg" alt="File" className={`svg-icon h-10 w-10 ${inverted ? 'invert brightness-200' : ''}`} />
      <p className="break-all text-sm font-medium text-gray-800 dark:text-gray-200">{name}</p>
      <p className="text-xs text-gray-600 dark:text-gray-400">{t('explorer_screen.preview_not_available_file_type')}</p>
    </div>
  );
}
