// A mail's HTML body is someone else's content: it is sanitised, then shown
// in a frame that runs no script, has no origin of its own, submits no form
// and cannot navigate the app. Remote images stay unloaded until the user
// asks; a link the user clicks leaves the frame, and the host hands web and
// mail links to the system's browser. Pictures the mail carries in its own
// parts (cid: links) are shown from those parts, as data: addresses.
import DOMPurify from 'dompurify';
import { useEffect, useMemo, useState } from 'react';
import { extractAttachment } from '../../services/pstEngine';
import { text } from '../../services/values';
import { useLanguage } from '../../state/LanguageProvider';
import { imageDataUrl } from './AttachmentPreviewRules';

const FORBID_TAGS = [
  'script',
  'iframe',
  'frame',
  'frameset',
  'object',
  'embed',
  'applet',
  'portal',
  'base',
  'link',
  'meta',
  'form',
  'input',
  'button',
  'select',
  'option',
  'optgroup',
  'textarea',
  'datalist',
  'output',
  'dialog',
];
const FORBID_ATTR = ['target', 'action', 'formaction', 'ping', 'srcdoc'];

const REMOTE = /^\s*(https?:)?\/\//i;
const REMOTE_IN_CSS = /url\(\s*['"]?\s*(https?:)?\/\//i;

/** Nothing of the mail may fetch from elsewhere unless remote images were allowed, and then only images. */
export function framePolicy(allowRemoteImages: boolean): string {
  const images = allowRemoteImages ? 'data: cid: https: http:' : 'data: cid:';
  return [
    "default-src 'none'",
    `img-src ${images}`,
    "style-src 'unsafe-inline'",
    'font-src data:',
    'media-src data:',
    "form-action 'none'",
    "base-uri 'none'",
  ].join('; ');
}

const FRAME_STYLE =
  'html,body{margin:0;background:#fff;color:#111827}body{padding:12px;font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;overflow-wrap:anywhere}img{max-width:100%;height:auto}';

export interface SanitisedBody {
  /** The whole document for the frame's `srcdoc`. */
  document: string;
  /** The mail refers to images elsewhere, which were not loaded. */
  blockedRemote: boolean;
}

let purifier: ReturnType<typeof DOMPurify> | null = null;

const CID = /^\s*cid:(.+?)\s*$/i;

/** The part id a `cid:` address names (percent escapes undone), or null. */
export function contentIdOf(address: string): string | null {
  const found = CID.exec(address);
  if (!found) return null;
  try {
    return decodeURIComponent(found[1]);
  } catch {
    return found[1];
  }
}

/** The positions of the item's image parts that the body shows through `cid:` links, by part id. */
export function inlineImageParts(html: string, attachments: Array<Record<string, unknown>>): Map<string, number> {
  const named = new Set<string>();
  for (const match of html.matchAll(/\bcid:([^"'\s>)]+)/gi)) {
    const id = contentIdOf(`cid:${match[1]}`);
    if (id) named.add(id);
  }
  const parts = new Map<string, number>();
  attachments.forEach((attachment, index) => {
    const id = text(attachment.ContentId);
    const type = text(attachment.MediaType) ?? '';
    if (id && named.has(id) && type.startsWith('image/') && !parts.has(id)) parts.set(id, index);
  });
  return parts;
}

export function sanitiseMailBody(
  html: string,
  allowRemoteImages: boolean,
  inlineImages: ReadonlyMap<string, string> = new Map(),
): SanitisedBody {
  purifier ??= DOMPurify(window);
  let remote = false;
  purifier.removeAllHooks();
  purifier.addHook('afterSanitizeAttributes', (node) => {
    const element = node as Element;
    if (typeof element.getAttribute !== 'function') return;
    const tag = element.tagName?.toLowerCase();
    if (tag === 'a' || tag === 'area') element.setAttribute('rel', 'noopener noreferrer');
    if (tag === 'img') {
      const id = contentIdOf(element.getAttribute('src') ?? '');
      const shown = id === null ? undefined : inlineImages.get(id);
      if (shown) element.setAttribute('src', shown);
    }
    for (const name of ['src', 'srcset', 'background', 'poster']) {
      const value = element.getAttribute(name);
      if (value === null) continue;
      const isRemote = name === 'srcset' ? value.split(',').some((part) => REMOTE.test(part)) : REMOTE.test(value);
      if (!isRemote) continue;
      remote = true;
      if (!allowRemoteImages) element.removeAttribute(name);
    }
    const style = element.getAttribute('style');
    if (style !== null && REMOTE_IN_CSS.test(style)) remote = true;
  });
  purifier.addHook('uponSanitizeElement', (node, data) => {
    if (data.tagName === 'style' && REMOTE_IN_CSS.test(node.textContent ?? '')) remote = true;
  });
  let root: Element;
  try {
    root = purifier.sanitize(html, {
      WHOLE_DOCUMENT: true,
      RETURN_DOM: true,
      FORBID_TAGS,
      FORBID_ATTR,
      ALLOW_DATA_ATTR: false,
    }) as unknown as Element;
  } finally {
    purifier.removeAllHooks();
  }

  // The policy and the base look go first in the head, before anything of the mail.
  const doc = root.ownerDocument;
  let head = root.querySelector('head');
  if (!head) {
    head = doc.createElement('head');
    root.insertBefore(head, root.firstChild);
  }
  const policy = doc.createElement('meta');
  policy.setAttribute('http-equiv', 'Content-Security-Policy');
  policy.setAttribute('content', framePolicy(allowRemoteImages));
  const charset = doc.createElement('meta');
  charset.setAttribute('charset', 'utf-8');
  const look = doc.createElement('style');
  look.textContent = FRAME_STYLE;
  head.insertBefore(look, head.firstChild);
  head.insertBefore(charset, look);
  head.insertBefore(policy, charset);
  return { document: `<!DOCTYPE html>${root.outerHTML}`, blockedRemote: remote && !allowRemoteImages };
}

/** The sandbox of the frame: every permission withheld. */
export const FRAME_SANDBOX = '';

/** Where the item's own parts are read from. */
export interface ItemParts {
  path: string;
  messageId: string;
  attachments: Array<Record<string, unknown>>;
}

/** The data: addresses of the body's inline pictures, by part id, filled in as the engine reads them. */
function useInlineImages(body: string, parts: ItemParts | undefined): Map<string, string> {
  const [images, setImages] = useState<Map<string, string>>(new Map());
  const wanted = useMemo(() => (parts ? inlineImageParts(body, parts.attachments) : new Map<string, number>()), [body, parts]);
  useEffect(() => {
    if (!parts || wanted.size === 0) return;
    let live = true;
    for (const [id, index] of wanted) {
      extractAttachment(parts.path, parts.messageId, index).then(
        (reply) => {
          const type = text(reply?.MediaType) ?? '';
          if (!live || reply?.Error || reply?.error || !type.startsWith('image/') || typeof reply.Content !== 'string') return;
          setImages((before) => new Map(before).set(id, imageDataUrl(type, reply.Content)));
        },
        () => {
          // the picture stays unshown; its alternative text stands in
        },
      );
    }
    return () => {
      live = false;
    };
  }, [parts, wanted]);
  return images;
}

export function ExplorerMailBody({ body, parts }: { body: string; parts?: ItemParts }) {
  const { t } = useLanguage();
  const [allowRemote, setAllowRemote] = useState(false);
  const inlineImages = useInlineImages(body, parts);
  const sanitised = useMemo(() => sanitiseMailBody(body, allowRemote, inlineImages), [body, allowRemote, inlineImages]);
  return (
    <div className="flex min-h-[320px] flex-1 flex-col gap-1">
      {sanitised.blockedRemote && (
        <div
          data-testid="remote-images-bar"
          className="flex items-center justify-between gap-2 rounded bg-yellow-50 px-2 py-1 text-xs text-yellow-800 dark:bg-yellow-900/20 dark:text-yellow-300"
        >
          <span>{t('explorer_screen.remote_images_blocked')}</span>
          <button type="button" className="btn-secondary" onClick={() => setAllowRemote(true)}>
            {t('explorer_screen.load_remote_images')}
          </button>
        </div>
      )}
      <iframe
        title="Message body"
        data-testid="mail-body-frame"
        sandbox={FRAME_SANDBOX}
        srcDoc={sanitised.document}
        referrerPolicy="no-referrer"
        className="min-h-[300px] w-full flex-1 rounded border border-gray-200 bg-white dark:border-gray-700"
      />
    </div>
  );
}
