// Writes the page's icon set into public/icon/. Simple, flat artwork of our
// own on a 24 x 24 grid; run with `node scripts/make-icons.mjs`, the output
// is committed.
import { mkdirSync, writeFileSync } from 'node:fs';

const dir = new URL('../public/icon/', import.meta.url);
mkdirSync(dir, { recursive: true });

const svg = (body) => `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">${body}</svg>\n`;

// A sheet of paper with a folded corner and a coloured label with a short tag.
const doc = (color, tag) =>
  svg(
    `<path d="M5 2h9l5 5v15H5z" fill="#ffffff" stroke="#6b7280" stroke-width="1.2" stroke-linejoin="round"/>` +
      `<path d="M14 2v5h5" fill="#e5e7eb" stroke="#6b7280" stroke-width="1.2" stroke-linejoin="round"/>` +
      `<rect x="2" y="11" width="17" height="8" rx="1.5" fill="${color}"/>` +
      `<text x="10.5" y="17.2" text-anchor="middle" font-family="sans-serif" font-size="${tag.length > 3 ? 4.6 : 5.4}" font-weight="700" fill="#ffffff">${tag}</text>`,
  );

const folderBack = (fill) => `<path d="M2 6a1 1 0 0 1 1-1h6l2 2h10a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z" fill="${fill}"/>`;

// A tile with a letter, for mail services; deliberately generic, not any vendor's mark.
const badge = (color, letter, envelope = true) =>
  svg(
    `<rect x="1.5" y="1.5" width="21" height="21" rx="5" fill="${color}"/>` +
      (envelope
        ? `<path d="M5 8h14v9H5z" fill="none" stroke="#ffffff" stroke-width="1.4" stroke-linejoin="round"/><path d="M5 8l7 5 7-5" fill="none" stroke="#ffffff" stroke-width="1.4" stroke-linejoin="round"/>`
        : `<text x="12" y="16.5" text-anchor="middle" font-family="sans-serif" font-size="12" font-weight="700" fill="#ffffff">${letter}</text>`),
  );

const icons = {
  'upload.svg': svg(
    `<path d="M7 18a5 5 0 0 1-.6-9.96A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9" fill="none" stroke="#2563eb" stroke-width="1.6" stroke-linecap="round"/>` +
      `<path d="M12 12v9M8.5 15.5 12 12l3.5 3.5" fill="none" stroke="#2563eb" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>`,
  ),
  'upload-raktangle.svg': svg(
    `<rect x="2" y="2" width="20" height="20" rx="3" fill="none" stroke="#2563eb" stroke-width="1.4" stroke-dasharray="3 2"/>` +
      `<path d="M12 17V7M8 11l4-4 4 4" fill="none" stroke="#2563eb" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>`,
  ),
  'file.svg': svg(
    `<path d="M6 2h8l5 5v15H6z" fill="#dbeafe" stroke="#2563eb" stroke-width="1.3" stroke-linejoin="round"/>` +
      `<path d="M14 2v5h5" fill="#bfdbfe" stroke="#2563eb" stroke-width="1.3" stroke-linejoin="round"/>` +
      `<path d="M9 12h7M9 15h7M9 18h5" stroke="#2563eb" stroke-width="1.2" stroke-linecap="round"/>`,
  ),
  'folder.svg': svg(folderBack('#f59e0b') + `<path d="M2 9h20v10a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z" fill="#fcd34d"/>`),
  'open-folder.svg': svg(folderBack('#d97706') + `<path d="M4.5 10H23l-2.5 9.2a1 1 0 0 1-1 .8H2.8a.8.8 0 0 1-.8-1z" fill="#fcd34d"/>`),
  'sub-folder.svg': svg(
    folderBack('#f59e0b') +
      `<path d="M2 9h20v10a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z" fill="#fcd34d"/>` +
      `<path d="M8 12v4h7M13 14l2 2-2 2" fill="none" stroke="#b45309" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"/>`,
  ),
  'empty-folder.svg': svg(
    `<path d="M2 6a1 1 0 0 1 1-1h6l2 2h10a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z" fill="none" stroke="#9ca3af" stroke-width="1.4" stroke-linejoin="round"/>` +
      `<path d="M2 9h20" stroke="#9ca3af" stroke-width="1.2"/>`,
  ),
  'attachments.svg': svg(
    `<path d="M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7L9.6 17.3a1.7 1.7 0 0 1-2.4-2.4l7.6-7.6" fill="none" stroke="#4b5563" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>`,
  ),
  'calender.svg': svg(
    `<rect x="3" y="5" width="18" height="16" rx="2" fill="#ffffff" stroke="#dc2626" stroke-width="1.4"/>` +
      `<path d="M3 10h18" stroke="#dc2626" stroke-width="1.4"/><rect x="3" y="5" width="18" height="5" rx="2" fill="#dc2626"/>` +
      `<path d="M8 3v4M16 3v4" stroke="#7f1d1d" stroke-width="1.6" stroke-linecap="round"/>` +
      `<path d="M7 13h2M11 13h2M15 13h2M7 17h2M11 17h2" stroke="#6b7280" stroke-width="1.6" stroke-linecap="round"/>`,
  ),
  'pst.svg': doc('#1d4ed8', 'PST'),
  'eml.svg': doc('#059669', 'EML'),
  'emlx.svg': doc('#047857', 'EMLX'),
  'mbox.svg': doc('#7c2d12', 'MBOX'),
  'msg.svg': doc('#2563eb', 'MSG'),
  'pdf.svg': doc('#dc2626', 'PDF'),
  'csv.svg': doc('#16a34a', 'CSV'),
  'png.svg': doc('#9333ea', 'PNG'),
  'html.svg': doc('#ea580c', 'HTML'),
  'txt.svg': doc('#4b5563', 'TXT'),
  'vcf.svg': doc('#4338ca', 'VCF'),
  'conversion.svg': svg(
    `<path d="M4 9a8 8 0 0 1 14.5-3.5M20 15a8 8 0 0 1-14.5 3.5" fill="none" stroke="#ffffff" stroke-width="1.8" stroke-linecap="round"/>` +
      `<path d="M19 2v4h-4M5 22v-4h4" fill="none" stroke="#ffffff" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>`,
  ),
  'gmail.svg': badge('#dc2626', 'G'),
  'office365.svg': badge('#ea580c', 'O'),
  'thunderbird.svg': badge('#1d4ed8', 'T'),
  'imap.svg': svg(
    `<rect x="1.5" y="1.5" width="21" height="21" rx="5" fill="#4b5563"/>` +
      `<rect x="5" y="6" width="14" height="4" rx="1" fill="none" stroke="#ffffff" stroke-width="1.3"/>` +
      `<rect x="5" y="13" width="14" height="4" rx="1" fill="none" stroke="#ffffff" stroke-width="1.3"/>` +
      `<circle cx="8" cy="8" r=".9" fill="#ffffff"/><circle cx="8" cy="15" r=".9" fill="#ffffff"/>`,
  ),
  'google.svg': badge('#2563eb', 'G', false),
  'microsoft.svg': badge('#374151', 'M', false),
  'language.svg': svg(
    `<circle cx="12" cy="12" r="9.2" fill="none" stroke="currentColor" stroke-width="1.5"/>` +
      `<path d="M3 12h18M12 2.8c2.6 2.6 3.8 5.8 3.8 9.2s-1.2 6.6-3.8 9.2M12 2.8C9.4 5.4 8.2 8.6 8.2 12s1.2 6.6 3.8 9.2" fill="none" stroke="#2563eb" stroke-width="1.5"/>` +
      `<circle cx="12" cy="12" r="9.2" fill="none" stroke="#2563eb" stroke-width="1.5"/>`,
  ),
  'close.svg': svg(
    `<circle cx="12" cy="12" r="10" fill="#fee2e2"/><circle cx="12" cy="12" r="7" fill="#dc2626"/>` +
      `<path d="M9.2 9.2l5.6 5.6M14.8 9.2l-5.6 5.6" stroke="#ffffff" stroke-width="1.8" stroke-linecap="round"/>`,
  ),
};

for (const [name, text] of Object.entries(icons)) {
  writeFileSync(new URL(name, dir), text);
}
console.log(`${Object.keys(icons).length} icons written`);
