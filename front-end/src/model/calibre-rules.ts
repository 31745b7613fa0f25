// The Calibre dialog's rules that need no page: the shelf of top tags, the filter, the sorts, the
// year and size texts, and the description reduced to a few harmless elements.

export interface CalibreBook {
  id: unknown;
  title: string;
  authors: string;
  series: string;
  series_index: number;
  /** Books of this series in the whole library. */
  series_count?: number;
  tags: string[];
  custom: Record<string, number | boolean>;
  added: string;
  pubdate: string;
  formats: string[];
  chosen_format: string;
  file_path: string;
  cover_path: string;
  size: number;
  comments: string;
  translations_count: number;
}

export interface CustomColumn {
  label: string;
  name: string;
  datatype: string;
}

export interface Shelf {
  top: string[];
  others: string[];
  flat: boolean;
}

/** The shelf: two or three tags that split the library into exclusive groups, else one flat row. */
export function deriveShelf(books: readonly CalibreBook[]): Shelf {
  const tagged = books.filter((b) => (b.tags ?? []).length > 0).map((b) => b.tags);
  const all = new Set<string>(tagged.flat());
  if (all.size === 0) return { top: [], others: [], flat: true };
  const byCount = (a: string, b: string) => (count.get(b) ?? 0) - (count.get(a) ?? 0) || a.localeCompare(b);
  const count = new Map<string, number>();
  const mates = new Map<string, Set<string>>();
  for (const tags of tagged)
    for (const tag of tags) {
      count.set(tag, (count.get(tag) ?? 0) + 1);
      const m = mates.get(tag) ?? new Set<string>();
      for (const o of tags) if (o !== tag) m.add(o);
      mates.set(tag, m);
    }
  const flat = (): Shelf => ({ top: [], others: [...all].sort(byCount), flat: true });
  if (all.size < 3) return flat();
  const n = tagged.length;
  const candidates = [...all].filter((tag) => (count.get(tag) ?? 0) >= 0.15 * n && (mates.get(tag)?.size ?? 0) >= 0.3 * (all.size - 1));
  if (candidates.length < 2 || candidates.length > 3) return flat();
  for (let i = 0; i < candidates.length; i++)
    for (let j = i + 1; j < candidates.length; j++) {
      const both = tagged.filter((tags) => tags.includes(candidates[i]) && tags.includes(candidates[j])).length;
      if (both > 0.01 * n) return flat();
    }
  const top = candidates.sort(byCount);
  return { top, others: [...all].filter((x) => !top.includes(x)).sort(byCount), flat: false };
}

export interface Filter {
  search: string;
  topTag: string | null;
  tag: string | null;
  flag: string | null;
  series: string | null;
}

export function matches(b: CalibreBook, f: Filter): boolean {
  if (f.topTag && !(b.tags ?? []).includes(f.topTag)) return false;
  if (f.tag && !(b.tags ?? []).includes(f.tag)) return false;
  if (f.flag && b.custom?.[f.flag] !== true) return false;
  if (f.series && b.series !== f.series) return false;
  const words = f.search.trim().toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (!words.length) return true;
  const text = [b.title, b.authors, b.series, ...(b.tags ?? [])].join(" ").toLowerCase();
  return words.every((w) => text.includes(w));
}

/** The first "int" column, taken as the page count. */
export function pageColumn(columns: readonly CustomColumn[]): CustomColumn | null {
  return columns.find((c) => c.datatype === "int") ?? null;
}

export function sortBooks(books: readonly CalibreBook[], sort: string, pages: CustomColumn | null): CalibreBook[] {
  const out = books.slice();
  const num = (b: CalibreBook) => (pages && typeof b.custom?.[pages.label] === "number" ? (b.custom[pages.label] as number) : null);
  if (sort === "added") out.sort((a, b) => (b.added > a.added ? 1 : b.added < a.added ? -1 : 0));
  else if (sort === "pub") out.sort((a, b) => (b.pubdate > a.pubdate ? 1 : b.pubdate < a.pubdate ? -1 : 0));
  else if ((sort === "short" || sort === "long") && pages) {
    const dir = sort === "short" ? 1 : -1;
    out.sort((a, b) => {
      const x = num(a);
      const y = num(b);
      if (x === null && y === null) return a.title.localeCompare(b.title);
      if (x === null) return 1;
      if (y === null) return -1;
      return (x - y) * dir || a.title.localeCompare(b.title);
    });
  }
  return out;
}

export function yearOf(pubdate: string | null | undefined): number | null {
  const y = Number((pubdate ?? "").slice(0, 4));
  return Number.isInteger(y) && y >= 1400 ? y : null;
}

export function sizeText(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return "—";
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}

/** HTML parsed into a document that has no window: nothing in it runs or loads. */
export function inertDocument(html: string): Document {
  const doc = document.implementation.createHTMLDocument("");
  doc.body.innerHTML = html;
  return doc;
}

/** Calibre's description rebuilt: text and p, br, em, i, strong, b only, without attributes. */
export function descriptionNodes(html: string, doc: Document = document): DocumentFragment {
  const parsed = inertDocument(html);
  const keep = new Set(["P", "BR", "EM", "I", "STRONG", "B"]);
  const out = doc.createDocumentFragment();
  const walk = (from: Node, into: Node) => {
    for (const c of [...from.childNodes]) {
      if (c.nodeType === Node.TEXT_NODE) into.appendChild(doc.createTextNode(c.textContent ?? ""));
      else if (c.nodeType === Node.ELEMENT_NODE) {
        const name = (c as Element).tagName;
        if (name === "SCRIPT" || name === "STYLE") continue;
        if (keep.has(name)) {
          const e = doc.createElement(name.toLowerCase());
          walk(c, e);
          into.appendChild(e);
        } else walk(c, into);
      }
    }
  };
  walk(parsed.body, out);
  return out;
}
