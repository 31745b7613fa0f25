// Which chapters a run translates: the user's departures from the assessment's defaults
// (overrides), the chapters of a translated book to translate again, and the texts that
// describe the choice. Pure functions over the report's chapter records; the panel and the
// picker (chapter-panel.ts) draw them.

export interface ChapterRecord {
  ids: string[];
  order: number;
  label: string;
  words?: number;
  chars?: number;
  section?: string;
  part?: string | null;
  preview?: string | null;
  default_skip?: boolean;
  skip_reason?: string | null;
  prior_state?: string | null;
  unchanged_blocks?: number;
  total_blocks?: number;
}

export interface ChapterChoices {
  overrides: Map<string, boolean>;
  retranslate: Set<string>;
  /** The file path, or for a library book its id, that the choices belong to. */
  owner: string | null;
}

export type Translate = (key: string, vars?: Record<string, unknown>) => string;

export function newChoices(): ChapterChoices {
  return { overrides: new Map(), retranslate: new Set(), owner: null };
}

export function clearChoices(c: ChapterChoices): void {
  c.overrides.clear();
  c.retranslate.clear();
  c.owner = null;
}

const firstId = (ch: ChapterRecord): string => ch.ids[0] ?? "";

export function isSelected(c: ChapterChoices, ch: ChapterRecord): boolean {
  const o = c.overrides.get(firstId(ch));
  return o !== undefined ? o : !ch.default_skip;
}

/** Ticks or unticks a chapter; a choice equal to the default is no override. */
export function setTick(c: ChapterChoices, ch: ChapterRecord, on: boolean): void {
  const isDefault = on === !ch.default_skip;
  for (const id of ch.ids) {
    if (isDefault) c.overrides.delete(id);
    else c.overrides.set(id, on);
  }
}

export function isMarked(c: ChapterChoices, ch: ChapterRecord): boolean {
  return ch.ids.some((id) => c.retranslate.has(id));
}

export function setMarked(c: ChapterChoices, ch: ChapterRecord, on: boolean): void {
  for (const id of ch.ids) {
    if (on) c.retranslate.add(id);
    else c.retranslate.delete(id);
  }
}

const hasPrior = (ch: ChapterRecord): boolean => !!ch.prior_state;
export const UNCHANGED_STATES: ReadonlySet<string> = new Set(["unchanged_skipped", "unchanged_selected", "unchanged_unknown"]);

export function toBeTranslated(c: ChapterChoices, ch: ChapterRecord): boolean {
  if (!isSelected(c, ch)) return false;
  return !ch.prior_state || ch.prior_state === "missing" || isMarked(c, ch);
}

export function isDiscarding(c: ChapterChoices, ch: ChapterRecord): boolean {
  return (ch.prior_state === "translated" || ch.prior_state === "gaps") && !isSelected(c, ch);
}

export function isRetranslationMode(chapters: readonly ChapterRecord[]): boolean {
  return chapters.some(hasPrior);
}

/** Reason label of a skip reason: [catalogue key, English]. */
const REASON_RULES: ReadonlyArray<[RegExp, string, string]> = [
  [/cover/, "reason.cover", "cover"],
  [/halftitle|titlepage|title page/, "reason.titlePage", "title page"],
  [/copyright/, "reason.copyright", "copyright"],
  [/\btoc\b|contents/, "reason.contents", "contents"],
  [/series/, "reason.seriesPage", "series page"],
  [/dedication/, "reason.dedication", "dedication"],
  [/epigraph/, "reason.epigraph", "epigraph"],
  [/image-only|image only/, "reason.image", "image"],
  [/endnotes|footnotes|rearnotes|\bnts\b|\bnotes\b/, "reason.notes", "notes"],
  [/index/, "reason.index", "index"],
  [/biblio/, "reason.bibliography", "bibliography"],
  [/afterword/, "reason.afterword", "afterword"],
  [/appendix/, "reason.appendix", "appendix"],
  [/colophon/, "reason.colophon", "colophon"],
  [/ackn/, "reason.acknowledgements", "acknowledgements"],
  [/about the author/, "reason.aboutTheAuthor", "about the author"],
  [/also by/, "reason.alsoBy", "also by"],
  [/user-skipped/, "reason.skipped", "skipped"],
];

/** The label of a skip reason, and whether it is the generic "skipped". */
export function reasonLabel(reason: string | null | undefined, tr: Translate): { text: string; generic: boolean } {
  const generic = { text: tr("reason.skipped"), generic: true };
  if (!reason) return generic;
  let rest = reason.toLowerCase();
  for (const prefix of ["boilerplate:title-prefix:", "boilerplate:title:", "boilerplate:", "filename:"])
    if (rest.startsWith(prefix)) rest = rest.slice(prefix.length);
  for (const [re, key] of REASON_RULES)
    if (re.test(rest)) return { text: tr(key), generic: key === "reason.skipped" };
  const plain = rest.replace(/[-_]+/g, " ").trim();
  return plain ? { text: plain, generic: false } : generic;
}

/** The title a chapter is shown with. */
export function chapterTitle(ch: ChapterRecord, tr: Translate): string {
  const title = ch.label || firstId(ch);
  if (!ch.default_skip) return title;
  const machine = title === "" || /\d{4,}/.test(title) || (!/\s/.test(title) && /^[a-z][a-z0-9-]*$/.test(title));
  if (!machine) return title;
  const r = reasonLabel(ch.skip_reason, tr).text;
  return r.charAt(0).toUpperCase() + r.slice(1);
}

/** The summary text of a chapter list. */
export function summaryText(c: ChapterChoices, chapters: readonly ChapterRecord[], tr: Translate): string {
  const total = chapters.length;
  const selected = chapters.filter((ch) => isSelected(c, ch));
  if (isRetranslationMode(chapters)) {
    const t = chapters.filter((ch) => toBeTranslated(c, ch)).length;
    const d = chapters.filter((ch) => isDiscarding(c, ch)).length;
    const reused = selected.length - t;
    let text =
      t === 0
        ? tr("chapterSelection.allReused", { count: reused })
        : reused > 0
          ? tr("chapterSelection.redoWithReuse", { count: t, total, reused })
          : tr("chapterSelection.redo", { count: t, total });
    if (d > 0) text += " · " + tr("chapterSelection.discarding", { count: d });
    return text;
  }
  let text = tr("chapterSelection.fresh", { count: selected.length, total });
  const labels: string[] = [];
  for (const ch of chapters) {
    if (isSelected(c, ch)) continue;
    const r = reasonLabel(ch.skip_reason, tr);
    if (!r.generic && !labels.includes(r.text)) labels.push(r.text);
  }
  if (labels.length > 3)
    text += " · " + tr("chapterSelection.skippingMore", { reasons: labels.slice(0, 3).join(", "), count: labels.length - 3 });
  else if (labels.length > 0) text += " · " + tr("chapterSelection.skipping", { reasons: labels.join(", ") });
  return text;
}

/** Share of the book's characters that the run translates (1 without chapters or characters). */
export function translatedShare(c: ChapterChoices, chapters: readonly ChapterRecord[]): number {
  const all = chapters.reduce((s, ch) => s + (ch.chars ?? 0), 0);
  if (chapters.length === 0 || all === 0) return 1;
  const part = chapters.filter((ch) => toBeTranslated(c, ch)).reduce((s, ch) => s + (ch.chars ?? 0), 0);
  return part / all;
}

/**
 * What a run starter sends: both null unless the choices belong to the book being started (the
 * same non-empty path, or with an empty path the same library book id).
 */
export function runChoices(
  c: ChapterChoices,
  book: { path: string; epubId: string | null; fileReady: boolean },
): { chapterOverrides: Record<string, boolean> | null; retranslateChapterIds: string[] | null } {
  const none = { chapterOverrides: null, retranslateChapterIds: null };
  if (!book.fileReady || c.owner === null) return none;
  const owned = book.path !== "" ? c.owner === book.path : book.epubId !== null && c.owner === book.epubId;
  if (!owned) return none;
  return {
    chapterOverrides: c.overrides.size ? Object.fromEntries(c.overrides) : null,
    retranslateChapterIds: c.retranslate.size ? [...c.retranslate] : null,
  };
}
