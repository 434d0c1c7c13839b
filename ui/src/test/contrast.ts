// The colours a user sees, worked out from the page's real style sheet: the
// test compiles index.css with the page's own Tailwind set-up (the classes
// the sources use, the theme's colour table, the component classes), then
// for each element that shows text takes the rules that apply to it in the
// current theme, inherits the text colour, stacks the backgrounds with their
// alpha and the opacity of every layer, and measures the contrast.
import postcss, { type Rule } from 'postcss';
import tailwindcss from 'tailwindcss';
import { readFileSync } from 'node:fs';

export type Rgba = [number, number, number, number];

interface StyleRule {
  selector: string;
  dark: boolean;
  /** The rule styles the element's placeholder text. */
  placeholder: boolean;
  /** The rule applies only to a ticked check box or chosen radio button. */
  checked: boolean;
  decls: Record<string, string>;
}

// how Tailwind writes the dark variant of the class strategy
const DARK = ':is(.dark *)';

let compiled: Promise<StyleRule[]> | null = null;

/** The page's style sheet as rules of one plain selector each; rules for hover, focus and the like are left out. */
export function pageRules(): Promise<StyleRule[]> {
  compiled ??= postcss([tailwindcss({ config: 'tailwind.config.js' })])
    .process(readFileSync('src/styles/index.css', 'utf8'), { from: 'src/styles/index.css' })
    .then((result) => {
      const rules: StyleRule[] = [];
      result.root.walkRules((rule: Rule) => {
        if (rule.parent?.type === 'atrule' && (rule.parent as { name?: string }).name !== 'layer') return;
        const decls: Record<string, string> = {};
        rule.walkDecls((d) => {
          decls[d.prop] = d.value;
        });
        for (const raw of rule.selectors) {
          let selector = raw.trim();
          const placeholder = selector.endsWith('::placeholder');
          if (placeholder) selector = selector.slice(0, -'::placeholder'.length);
          const dark = selector.endsWith(DARK);
          if (dark) selector = selector.slice(0, -DARK.length);
          const checked = selector.endsWith(':checked');
          if (checked) selector = selector.slice(0, -':checked'.length);
          // states a still page is not in: hover, focus, disabled, ...
          if (selector === '' || selector.replace(/\\./g, '').includes(':')) continue;
          rules.push({ selector, dark, placeholder, checked, decls });
        }
      });
      return rules;
    });
  return compiled;
}

const clamp01 = (n: number) => Math.min(1, Math.max(0, n));

/** A CSS colour as Tailwind writes it (`#rrggbb`, `rgb(r g b / a)`, `transparent`), with the rule's opacity variables filled in. */
export function parseColour(value: string, decls: Record<string, string>): Rgba | null {
  const v = value
    .replace(/var\((--[\w-]+)(?:,\s*([^)]+))?\)/g, (_m, name: string, fallback?: string) => decls[name] ?? fallback ?? '1')
    .trim();
  if (v === 'transparent') return [0, 0, 0, 0];
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
    return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16), 1];
  }
  const rgb = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)\s*(?:[/,]\s*([\d.]+%?))?\s*\)$/.exec(v);
  if (rgb) {
    const alpha = rgb[4] === undefined ? 1 : rgb[4].endsWith('%') ? parseFloat(rgb[4]) / 100 : parseFloat(rgb[4]);
    return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), clamp01(alpha)];
  }
  return null;
}

/** `top` laid over an opaque `under`. */
export function over(top: Rgba, under: Rgba): Rgba {
  const a = top[3];
  return [top[0] * a + under[0] * (1 - a), top[1] * a + under[1] * (1 - a), top[2] * a + under[2] * (1 - a), 1];
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** The contrast ratio of two opaque colours, 1 to 21. */
export function contrastRatio(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

interface Styled {
  color: string | null;
  background: string | null;
  opacity: number;
  fontSize: string | null;
  fontWeight: string | null;
  decls: Record<string, string>;
}

/** The element ticked or chosen, as the style sheet's `:checked` rules see it. */
const isChecked = (el: Element) => el instanceof HTMLInputElement && el.checked;

function ownStyle(el: Element, rules: StyleRule[], dark: boolean, placeholder = false, checked = isChecked(el)): Styled {
  const out: Styled = { color: null, background: null, opacity: 1, fontSize: null, fontWeight: null, decls: {} };
  const take = (decls: Record<string, string>) => {
    if (decls.color) {
      out.color = decls.color;
      out.decls = { ...out.decls, ...decls };
    }
    const bg = decls['background-color'] ?? (decls.background && parseColour(decls.background, decls) ? decls.background : undefined);
    if (bg) {
      out.background = bg;
      out.decls = { ...out.decls, ...decls };
    }
    if (decls.opacity) out.opacity = parseFloat(decls.opacity);
    if (decls.appearance) out.decls = { ...out.decls, appearance: decls.appearance };
    if (decls['border-color']) out.decls = { ...out.decls, 'border-color': decls['border-color'], ...borderOpacity(decls) };
    if (decls['font-size']) out.fontSize = decls['font-size'];
    if (decls['font-weight']) out.fontWeight = decls['font-weight'];
  };
  for (const rule of rules) {
    if ((rule.dark && !dark) || rule.placeholder !== placeholder || (rule.checked && !checked)) continue;
    let applies = false;
    try {
      applies = el.matches(rule.selector);
    } catch {
      applies = false;
    }
    if (applies) take(rule.decls);
  }
  const inline = (el as HTMLElement).style;
  if (placeholder) return out;
  if (inline?.color) out.color = inline.color;
  if (inline?.backgroundColor) out.background = inline.backgroundColor;
  if (inline?.opacity) out.opacity = parseFloat(inline.opacity);
  return out;
}

export interface ContrastFinding {
  text: string;
  where: string;
  ratio: number;
  needed: number;
  colour: string;
  background: string;
}

const hexOf = ([r, g, b]: Rgba) => `#${[r, g, b].map((c) => Math.round(c).toString(16).padStart(2, '0')).join('')}`;

function describe(el: Element): string {
  const id = el.closest('[data-testid]')?.getAttribute('data-testid');
  const cls = (el.getAttribute('class') ?? '').split(/\s+/).slice(0, 6).join('.');
  return `${el.tagName.toLowerCase()}${cls ? '.' + cls : ''}${id ? ` in [${id}]` : ''}`;
}

/** A field that shows its placeholder: it is empty and has one. */
function showsPlaceholder(el: Element): boolean {
  return (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) && el.value === '' && el.placeholder !== '';
}

/** The text shown by the element itself (not its children's). */
function ownText(el: Element): string {
  if (el instanceof HTMLInputElement) {
    if (['checkbox', 'radio', 'hidden', 'range', 'file', 'color', 'date'].includes(el.type)) return '';
    return el.value || el.placeholder;
  }
  if (el instanceof HTMLSelectElement) return el.selectedOptions[0]?.textContent ?? '';
  if (el instanceof HTMLTextAreaElement) return el.value || el.placeholder;
  return Array.from(el.childNodes)
    .filter((n) => n.nodeType === Node.TEXT_NODE)
    .map((n) => n.textContent ?? '')
    .join('')
    .trim();
}

/** Inactive controls are exempt from the contrast rule, and what is hidden is not seen. */
function skipped(el: Element): boolean {
  for (let e: Element | null = el; e; e = e.parentElement) {
    if (e.hasAttribute('disabled') || e.getAttribute('aria-disabled') === 'true') return true;
    if (e.getAttribute('aria-hidden') === 'true' || e.hasAttribute('hidden')) return true;
    if (e.tagName === 'OPTION' || e.tagName === 'SCRIPT' || e.tagName === 'STYLE') return true;
    // the label of a switched-off field is part of that field
    if (e.tagName === 'LABEL' && e.querySelector('input:disabled, select:disabled, textarea:disabled')) return true;
  }
  return false;
}

function px(size: string | null): number {
  if (!size) return 16;
  const m = /^([\d.]+)(rem|px)$/.exec(size.trim());
  if (!m) return 16;
  return m[2] === 'rem' ? parseFloat(m[1]) * 16 : parseFloat(m[1]);
}

function borderOpacity(decls: Record<string, string>): Record<string, string> {
  return decls['--tw-border-opacity'] ? { '--tw-border-opacity': decls['--tw-border-opacity'] } : {};
}

interface Resolved {
  colour: Rgba;
  background: Rgba;
  opacity: number;
  size: number;
  weight: number;
}

/** The colours of each element as the style sheet gives them, inherited and stacked, in one theme. */
function resolver(rules: StyleRule[], dark: boolean, page: Rgba): (el: Element | null) => Resolved {
  const cache = new Map<Element, Resolved>();
  const resolve = (el: Element | null): Resolved => {
    if (!el) return { colour: [0, 0, 0, 1], background: page, opacity: 1, size: 16, weight: 400 };
    const hit = cache.get(el);
    if (hit) return hit;
    const parent = resolve(el.parentElement);
    const own = ownStyle(el, rules, dark);
    let bg = own.background ? parseColour(own.background, own.decls) : null;
    // the host's web view draws a select with the toolkit's own light field unless the page takes over its drawing
    if (el.tagName === 'SELECT' && own.decls.appearance !== 'none') bg = [255, 255, 255, 1];
    const background = bg && bg[3] > 0 ? over(bg, parent.background) : parent.background;
    let colour = parent.colour;
    if (own.color && own.color !== 'inherit') {
      colour = own.color === 'currentColor' ? parent.colour : (parseColour(own.color, own.decls) ?? parent.colour);
    }
    const weight = own.fontWeight ? Number(own.fontWeight) || 400 : parent.weight;
    const value = {
      colour,
      background,
      opacity: parent.opacity * own.opacity,
      size: own.fontSize ? px(own.fontSize) : parent.size,
      weight,
    };
    cache.set(el, value);
    return value;
  };
  return resolve;
}

export interface ControlFinding {
  where: string;
  state: 'on' | 'off';
  problem: string;
}

const round2 = (n: number) => Math.round(n * 100) / 100;

/**
 * Every check box and radio button under `root` whose two states a user cannot tell apart: one
 * the toolkit draws (its look is not the page's to choose), an unticked one whose ring is under
 * 3:1 against what lies around it, or a ticked one whose fill is under 3:1 against what lies
 * around it or against the unticked look (WCAG's rule for the parts of a control).
 */
export async function unclearControls(root: Element, dark: boolean, page: Rgba): Promise<ControlFinding[]> {
  const rules = await pageRules();
  const resolve = resolver(rules, dark, page);
  const findings: ControlFinding[] = [];
  const controls = Array.from(root.querySelectorAll('input[type="checkbox"], input[type="radio"]'));
  for (const el of controls) {
    if (skipped(el) || el.classList.contains('sr-only')) continue;
    const where = describe(el);
    const around = resolve(el.parentElement).background;
    const look = (checked: boolean) => {
      const own = ownStyle(el, rules, dark, false, checked);
      const fill = own.background ? parseColour(own.background, own.decls) : null;
      const ring = own.decls['border-color'] ? parseColour(own.decls['border-color'], own.decls) : null;
      return {
        drawnByToolkit: own.decls.appearance !== 'none',
        fill: fill ? over(fill, around) : around,
        ring: ring ? over(ring, around) : null,
      };
    };
    const off = look(false);
    const on = look(true);
    if (off.drawnByToolkit) {
      findings.push({ where, state: 'off', problem: 'drawn by the toolkit' });
      continue;
    }
    const offRing = off.ring ? contrastRatio(off.ring, around) : 1;
    if (offRing < 3) findings.push({ where, state: 'off', problem: `ring ${round2(offRing)}:1 against ${hexOf(around)}` });
    const onAround = contrastRatio(on.fill, around);
    if (onAround < 3) findings.push({ where, state: 'on', problem: `fill ${round2(onAround)}:1 against ${hexOf(around)}` });
    const apart = contrastRatio(on.fill, off.fill);
    if (apart < 3) findings.push({ where, state: 'on', problem: `fill ${round2(apart)}:1 against the unticked ${hexOf(off.fill)}` });
  }
  return findings;
}

/**
 * Every element under `root` that shows text, with a contrast below WCAG AA:
 * 4.5:1, or 3:1 for large text (24 px, or 18.66 px in bold). `page` is what
 * lies under everything (the window's own background in the theme).
 */
export async function lowContrast(root: Element, dark: boolean, page: Rgba): Promise<ContrastFinding[]> {
  const rules = await pageRules();
  const resolve = resolver(rules, dark, page);
  const findings: ContrastFinding[] = [];
  for (const el of [root, ...Array.from(root.querySelectorAll('*'))]) {
    const text = ownText(el);
    if (!text || skipped(el)) continue;
    const style = { ...resolve(el) };
    if (showsPlaceholder(el)) {
      const own = ownStyle(el, rules, dark, true);
      const colour = own.color ? parseColour(own.color, own.decls) : null;
      if (colour) style.colour = colour;
    }
    // a translucent layer shows its text over what lies beneath it
    const shown = over([style.colour[0], style.colour[1], style.colour[2], style.colour[3] * style.opacity], style.background);
    const ratio = contrastRatio(shown, style.background);
    const large = style.size >= 24 || (style.size >= 18.66 && style.weight >= 700);
    const needed = large ? 3 : 4.5;
    if (ratio + 1e-9 < needed) {
      findings.push({
        text: text.slice(0, 40),
        where: describe(el),
        ratio: Math.round(ratio * 100) / 100,
        needed,
        colour: hexOf(shown),
        background: hexOf(style.background),
      });
    }
  }
  return findings;
}
