// The Collect view's rules that need no page: the link test of the intake field, Markdown
// detection, paragraphs from plain text, the reading time, the order after a drag, the shared
// language of kept articles and the chapter-id prefixes of a bound book; the answer of an
// article fetch.

/** What `fetch_article` answers for a web address. */
export interface ArticleReply {
  ok?: boolean;
  error?: string;
  html?: string;
  url?: string;
  title?: string;
  author?: string;
  language?: string;
  words?: number;
  pictures?: number;
}

/** The intake field's link test (a value that is not a link is composed as text). */
export function isLink(raw: string): boolean {
  const v = raw.trim();
  if (v === "" || /\s/.test(v)) return false;
  if (/^https?:\/\//i.test(v)) return true;
  if (/^[a-z][a-z0-9+.-]*:/i.test(v)) return false;
  return /^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\.[a-z]{2,}([/?#]\S*)?$/i.test(v);
}

/** The address fetched for a link of the intake field. */
export function linkAddress(raw: string): string {
  const v = raw.trim();
  return /^https?:\/\//i.test(v) ? v : `https://${v}`;
}

export function looksLikeMarkdown(text: string): boolean {
  const kinds = new Set<string>();
  let strong = false;
  for (const line of text.split(/\r?\n/)) {
    if (/^ {0,3}#{1,6}\s+\S/.test(line)) kinds.add("heading");
    else if (/^ {0,3}(```|~~~)/.test(line)) kinds.add("fence");
    else if (/^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?\s*$/.test(line)) kinds.add("table");
    else if (/^ {0,3}([-*+]|\d{1,3}[.)])\s+\S/.test(line)) kinds.add("list");
    else if (/^ {0,3}>\s/.test(line)) kinds.add("quote");
    if (/\*\*[^*\n]+\*\*|__[^_\n]+__/.test(line)) kinds.add("bold");
    if (/\[[^\]\n]+\]\([^)\s]+\)/.test(line)) kinds.add("link");
  }
  strong = kinds.has("heading") || kinds.has("fence") || kinds.has("table");
  return strong || kinds.size >= 2;
}

const escapeText = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

/** Paragraphs from plain text: cut at blank lines, trimmed, escaped, each in a p. */
export function paragraphsHtml(text: string): string {
  return text
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .map((p) => `<p>${escapeText(p)}</p>`)
    .join("");
}

/** An article-sized paste: a line break, or more than 300 characters once trimmed. */
export function articleSized(text: string): boolean {
  const v = text.trim();
  return v.includes("\n") || v.length > 300;
}

export function readingMinutes(words: number): number {
  return Math.max(1, Math.round(words / 230));
}

export function bookPages(words: number): number {
  return words > 0 ? Math.max(1, Math.round(words / 250)) : 0;
}

/** The ids after moving the row at `from` into the slot `slot` (0..n); null when nothing moves. */
export function reorder(ids: readonly string[], from: number, slot: number): string[] | null {
  const to = slot > from ? slot - 1 : slot;
  if (to === from || to < 0 || to >= ids.length || from < 0 || from >= ids.length) return null;
  const next = ids.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

/** The one language shared by kept articles (up to its first "-"), else "". */
export function sharedLanguage(languages: readonly string[]): string {
  const set = new Set(languages.map((l) => l.split("-")[0].toLowerCase()).filter((l) => l !== ""));
  return set.size === 1 ? [...set][0] : "";
}

/** The chapter-id prefix of the k-th article going into a bound book (from 1). */
export function articlePrefix(k: number): string {
  return `a${String(k).padStart(3, "0")}_`;
}

/** The source shown on a row: the host of its address less a first "www.", or null. */
export function sourceHost(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const h = new URL(url).hostname;
    if (!h) return null;
    return h.startsWith("www.") ? h.slice(4) : h;
  } catch {
    return null;
  }
}

/** A language tag's base compared with a target name: both without a parenthesised tail. */
export function plainLanguageName(name: string): string {
  return name.replace(/\s*\([^)]*\)\s*$/, "").trim();
}
