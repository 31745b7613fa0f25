// A chapter's text as Proof & Fix reads it: the sanitized body, its blocks (the innermost
// elements of the block list), each block's text and kind, and the seams between blocks.
import { formatNumber } from "../../i18n/i18n";

export const BLOCK_SELECTOR = "p,h1,h2,h3,h4,h5,h6,li,blockquote,figcaption,dt,dd,td,th,pre,div,span[data-orvik-run]";
const DROP = "script,iframe,object,embed,link,meta,base,frame,frameset,style,noscript,template,xmp,plaintext,listing";
const URL_ATTRS = ["href", "src", "xlink:href", "data", "formaction"];

function sanitizeOnce(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  doc.body.querySelectorAll(DROP).forEach((n) => n.remove());
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_COMMENT);
  const comments: Node[] = [];
  while (walker.nextNode()) comments.push(walker.currentNode);
  comments.forEach((c) => c.parentNode?.removeChild(c));
  doc.body.querySelectorAll("*").forEach((e) => {
    for (const a of [...e.attributes]) {
      const v = a.value.replace(/\s+/g, "").toLowerCase();
      if (a.name.toLowerCase().startsWith("on")) e.removeAttribute(a.name);
      else if (URL_ATTRS.includes(a.name.toLowerCase()) && (v.startsWith("javascript:") || v.startsWith("vbscript:")))
        e.removeAttribute(a.name);
    }
  });
  return doc.body.innerHTML;
}

/** The page's HTML sanitizer: repeated until the text settles (at most three more rounds). */
export function sanitizeHtml(html: string): string {
  let cur = sanitizeOnce(html);
  for (let i = 0; i < 3; i++) {
    const next = sanitizeOnce(cur);
    if (next === cur) return cur;
    cur = next;
  }
  console.warn("[sanitize] fragment did not settle in 4 rounds");
  const d = new DOMParser().parseFromString(cur, "text/html");
  return (d.body.textContent ?? "").replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c] as string);
}

/** A chapter's XHTML as the screens show it. */
export function readChapterXhtml(xhtml: string): string {
  const doc = new DOMParser().parseFromString(xhtml, "application/xhtml+xml");
  const body = doc.getElementsByTagName("body")[0];
  if (!doc.getElementsByTagName("parsererror").length && body) return sanitizeHtml(body.innerHTML);
  const stripped = xhtml
    .replace(/<\?xml[^>]*\?>/gi, "")
    .replace(/<head[\s\S]*?<\/head>/gi, "")
    .replace(/<\/?(html|body)\b[^>]*>/gi, "")
    .trim();
  return sanitizeHtml(stripped);
}

export function blockElements(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(BLOCK_SELECTOR)].filter((e) => !e.querySelector(BLOCK_SELECTOR));
}

export type Kind = "para" | "quote" | "verse" | "listitem" | "caption";
export function kindOf(e: Element): Kind {
  if (e.closest("blockquote")) return "quote";
  for (const k of ["verse", "listitem", "caption"] as const) if (e.classList.contains(`orvik-${k}`)) return k;
  return "para";
}

export const isHeading = (e: Element) => /^h[1-6]$/i.test(e.tagName);

export interface BlockInfo {
  text: string;
  html: string;
  heading: boolean;
}

let inert: Document | null = null;
/** A document of its own for reading HTML: nothing parsed into it is fetched or run. */
export function inertDocument(): Document {
  inert ??= document.implementation.createHTMLDocument("");
  return inert;
}

const cache = new Map<string, BlockInfo[]>();
/** The blocks of a chapter's XHTML (kept for the last texts read). */
export function chapterBlocks(xhtml: string): BlockInfo[] {
  const hit = cache.get(xhtml);
  if (hit) return hit;
  const host = inertDocument().createElement("div");
  host.innerHTML = readChapterXhtml(xhtml);
  const out = blockElements(host).map((e) => ({ text: (e.textContent ?? "").trim(), html: e.innerHTML, heading: isHeading(e) }));
  if (cache.size > 200) cache.clear();
  cache.set(xhtml, out);
  return out;
}

const CLOSERS = new Set([".", "!", "?", ":", ";", "…", '"', "'", "”", "’", "»", "›", ")", "]", "}", "*"]);

/** Whether two consecutive blocks look like one paragraph cut in two. */
export function isSeam(upper: BlockInfo, lower: BlockInfo): boolean {
  if (upper.heading || lower.heading) return false;
  if (upper.text.length < 200) return false;
  if (CLOSERS.has(upper.text.slice(-1))) return false;
  const m = lower.text.match(/\p{L}/u);
  if (!m) return false;
  const c = m[0];
  return c === c.toLowerCase() && c !== c.toUpperCase();
}

/** The seam key the engine keeps: chapter id, U+001F, the upper text's last 120 units, U+001F, the lower's first 120. */
export function seamKey(chapterId: string, upper: string, lower: string): string {
  const collapse = (s: string) => s.replace(/\s+/gu, " ");
  return `${chapterId.trim()}\u001f${collapse(upper).slice(-120).trim()}\u001f${collapse(lower).slice(0, 120).trim()}`;
}

/** Words of a text: the web view's word segmentation (word-like segments), else runs between blanks. */
export function countWords(text: string): number {
  if (typeof Intl.Segmenter === "function") {
    let n = 0;
    for (const s of new Intl.Segmenter(undefined, { granularity: "word" }).segment(text)) if (s.isWordLike) n++;
    return n;
  }
  return text.split(/\s+/u).filter(Boolean).length;
}

/** The rail's foot figures: words grouped as the interface language groups them, and pages of 250 words (at least 1). */
export function wordFigures(words: number): { words: string; pages: number } {
  return { words: formatNumber(words), pages: Math.max(1, Math.round(words / 250)) };
}

const OUTSIDE = /^(data|https?|blob):/i;
/** Whether a picture reference points outside the book (and is shown as it is). */
export const isOutsideRef = (ref: string): boolean => OUTSIDE.test(ref.trim());

/** The path inside the book of a picture reference made in the chapter at `href`: "/" from the
 * book's root, anything else from the chapter's folder; "." and empty segments dropped, ".."
 * taking the segment before it away. */
export function picturePath(href: string, ref: string): string {
  let decoded = ref;
  try {
    decoded = decodeURIComponent(ref);
  } catch {
    /* kept as written */
  }
  const base = decoded.startsWith("/") ? [] : href.split("/").slice(0, -1);
  const out: string[] = [];
  for (const seg of [...base, ...decoded.split("/")]) {
    if (!seg || seg === ".") continue;
    if (seg === "..") out.pop();
    else out.push(seg);
  }
  return out.join("/");
}

/** A text cut round its first number (a digit, or digits with blanks, no-break spaces, commas and
 * full stops between them): before, the number ("" when none), after. */
export function firstNumber(text: string): [string, string, string] {
  const m = /\d(?:[\d \u00a0\u202f,.]*\d)?/u.exec(text);
  if (!m) return [text, "", ""];
  return [text.slice(0, m.index), m[0], text.slice(m.index + m[0].length)];
}
