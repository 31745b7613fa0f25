// Compare & Edit's shapes, constants and its one state object, with the small readers of it that
// every part uses (the pairing's sides, the status line, language names and direction).
import { languageDisplayName, revealLabelKey, revealPath, t } from "../../shell-api";
import type { LibraryEntry } from "../../model/library-model";
import { type RewriteMeasure } from "../../model/compare-text";
import { type GlossaryScore } from "./compare-glossary";

export type Pairing = "source_translation" | "source_polished" | "translation_polished";
export type Pass = "translate" | "polish";
export interface SavedEdit { was: string; html: string; occurrence?: number }
type SavedEdits = Record<string, Record<string, SavedEdit>>;
/** What the engine's summary says of a chapter before its text is read (block numbers of rows). */
interface ChapterFigures {
  source_blocks: number | null; translated_blocks: number | null; polished_blocks: number | null; rows: number;
  source_words: number; translated_words: number | null; polished_words: number | null;
  echo_translated: number[] | null; echo_polished: number[] | null; changed_polished: number[] | null;
  /** How much the polish rewrote (null when the translation and the polish do not line up). */
  rewrite: (RewriteMeasure & { unmeasured_rows: number[] }) | null;
}
export interface Chapter {
  name: string; chapter_id: string; safe_id: string; state?: string | null;
  unchanged_blocks?: number | null; total_blocks?: number | null; source_blocks: number;
  source_html: string | null; translated_html: string | null; polished_html: string | null;
  has_translated?: boolean; has_polished?: boolean; figures?: ChapterFigures | null;
  /** The three versions' XHTML are here (the opening reads only the summary). */
  loaded?: boolean;
  /** Each version's block texts, read for the glossary check. */
  texts?: { source: string[] | null; translated: string[] | null; polished: string[] | null } | null;
}
export interface Run { model?: string; mode?: string; intensity?: string; cost_usd?: number; started_at?: number; finished_at?: number;
  translatable_chapters?: number; total_chapters?: number }
export interface Comparison {
  ok: boolean; error?: string; translated: boolean; polished: boolean; chapters: Chapter[];
  edits?: { translate?: SavedEdits; polish?: SavedEdits }; source_language?: string | null; target_language?: string | null;
  run?: Run | null; polish_run?: Run | null;
}
export interface BlockEdit { was: string; html: string; occurrence: number }
export interface Reply { ok?: boolean; error?: string | null; [k: string]: unknown }
/** What the right column remembers of each numbered block. */
export interface BlockState { el: HTMLElement; machineHtml: string; machineText: string; occurrence: number; lastSaved: string }
interface Hit { chapter: number; block: number; matches: number; text: string }

export const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
export const PAIRING_LABEL: Record<Pairing, string> = {
  source_translation: "compare.pairing.sourceTranslation",
  source_polished: "compare.pairing.sourcePolished",
  translation_polished: "compare.pairing.translationPolished",
};
export const MODE_KEY: Record<string, string> = {
  standard: "bookdetails.mode.realtime", batch: "bookdetails.mode.batch", polish: "bookdetails.mode.standalone_polish",
  "polish-source-aware": "bookdetails.mode.source_aware_polish", "polish-batch": "bookdetails.mode.batch_polish",
};
export const STATE_KEY: Record<string, string> = {
  missing: "chapterState.missing", unchanged_selected: "chapterState.unchangedSelected",
  unchanged_skipped: "chapterState.unchangedSkipped", unchanged_unknown: "chapterState.unchangedUnknown",
  no_text: "chapterState.noText", unknown: "chapterState.unknown", gaps: "chapterState.gaps",
};
export const UNCHANGED = new Set(["unchanged_selected", "unchanged_skipped", "unchanged_unknown"]);
export const GLOSS_MARK = "§";
const RTL = new Set(["ar", "he", "iw", "fa", "ur"]);

export const s = {
  book: null as LibraryEntry | null,
  chapters: [] as Chapter[],
  polished: false,
  pairing: "source_translation" as Pairing,
  edits: { translate: {} as SavedEdits, polish: {} as SavedEdits },
  source: "", target: "",
  current: 0,
  editing: false,
  filter: "all" as "all" | "marked" | "edited",
  blocks: [] as BlockState[],
  unsaved: false,
  autosave: 0 as number | ReturnType<typeof setTimeout>,
  echoCache: new Map<string, number[]>(),
  hits: [] as Hit[], hit: -1, matches: 0,
  undo: null as null | { pass: Pass; chapters: { chapter_id: string; blocks: BlockEdit[] }[]; count: number },
  actionRunning: false,
  wired: false,
  syncing: false,
  runModels: { translate: "", polish: "" },
  lastReply: null as Comparison | null,
  /** Counts the openings, so that a chapter read for an earlier one is dropped. */
  opening: 0,
  loading: new Map<string, Promise<boolean>>(),
  /** The finding being walked through the book, and where the walk stands. */
  walk: null as null | { kind: "echo" | "untranslated"; items: { chapter: number; block?: number }[]; pos: number },
  /** The book's glossary document (null: none to be had) and the runs' prompts, lower-cased. */
  glossary: null as Record<string, unknown> | null,
  prompts: { translate: null as string | null, polish: null as string | null },
  /** Every chapter's block texts have arrived. */
  textsRead: false,
  /** Glossary scores per pairing (null: nothing to score); a pending entry is being computed. */
  scores: new Map<Pairing, GlossaryScore | null>(),
  scoring: new Map<Pairing, Promise<void>>(),
  glossOpen: false,
  /** The glossary was saved from this screen (the review underneath reloads it on leaving). */
  glossSaved: false,
  /** Counts the glossary's changes from this screen, so that a score of the old one is dropped. */
  glossVersion: 0,
  /** The keyboard strip was dismissed (a durable view setting). */
  keysSeen: false,
};

export const pass = (): Pass => (s.pairing === "source_translation" ? "translate" : "polish");
export const original = (): boolean => s.pairing !== "translation_polished";
export const leftHtml = (c: Chapter) => (s.pairing === "translation_polished" ? c.translated_html : c.source_html);
export const rightHtml = (c: Chapter) => (s.pairing === "source_translation" ? c.translated_html : c.polished_html);
/** Whether the pairing's right side exists, also for a chapter not read yet. */
export const hasRight = (c: Chapter) => (c.loaded ? rightHtml(c) !== null : s.pairing === "source_translation" ? !!c.has_translated : !!c.has_polished);
export const passEdits = (): SavedEdits => s.edits[pass()];
export const textOf = (el: Element) => (el.textContent ?? "").trim();

export function setStatus(text: string, path?: string): void {
  const line = $("compare-export-status");
  line.textContent = text;
  line.hidden = !text;
  if (path) {
    const a = document.createElement("a");
    a.href = "#";
    a.className = "compare-reveal";
    a.textContent = t(revealLabelKey());
    a.addEventListener("click", (e) => { e.preventDefault(); void revealPath(path); });
    line.append(" ", a);
  }
}

function langName(value: string): string {
  if (!value) return "";
  // A tag or one of the pickers' English names, in the interface language; else the catalogue's name.
  const name = languageDisplayName(value);
  if (name !== value) return name;
  return t(`lang.name.${value}`, { defaultValue: value });
}

export function isRtl(lang: string): boolean {
  const l = lang.toLowerCase();
  return RTL.has(l.split(/[-_]/)[0]) || ["arabic", "hebrew", "persian", "urdu"].includes(l);
}

export function headings(): { left: string; right: string } {
  const side = (key: string, lang: string) => (lang ? `${t(key)} · ${langName(lang)}` : t(key));
  return {
    left: original() ? side("compare.side.original", s.source) : side("compare.side.translation", s.target),
    right: s.pairing === "source_translation" ? side("compare.side.translation", s.target) : side("compare.side.polished", s.target),
  };
}

// ---- helpers every part uses ----

/** The next moment the page is idle (scrolling and stepping go first), at the latest in 500 ms. */
export const nextTask = () => new Promise<void>((resolve) => {
  const idle = (window as unknown as { requestIdleCallback?: (f: () => void, o: { timeout: number }) => number }).requestIdleCallback;
  if (idle) idle(() => resolve(), { timeout: 500 });
  else setTimeout(resolve, 0);
});

export function span(cls: string, text: string, title = ""): HTMLElement {
  const el = document.createElement("span");
  el.className = cls;
  el.textContent = text;
  if (title) el.title = title;
  return el;
}

/** Scrolls both columns so that a row is centred and marks its two blocks. */
export function centreRow(block: number): void {
  document.querySelectorAll(".cmp-find-target").forEach((e) => e.classList.remove("cmp-find-target"));
  for (const col of ["compare-col-left", "compare-col-right"]) {
    const el = document.querySelector<HTMLElement>(`#${col} [data-cmp-block="${block}"]`);
    if (!el) continue;
    el.classList.add("cmp-find-target");
    const c = $(col);
    c.scrollTop = Math.max(0, el.offsetTop - (c.clientHeight - el.offsetHeight) / 2);
  }
}

/** The block's inner HTML without what the screen adds to it. */
export function savedForm(el: HTMLElement): string {
  const copy = el.cloneNode(true) as HTMLElement;
  copy.querySelectorAll(".cmp-echo-badge, .cmp-gloss-warn, .cmp-blockbar").forEach((n) => n.remove());
  copy.querySelectorAll("ins.cmp-ins").forEach((n) => n.replaceWith(...Array.from(n.childNodes)));
  return copy.innerHTML;
}

/** The row under the pointer, or holding the focus in the right column, and the one drawn paired. */
export const paired = { hover: null as string | null, focus: null as string | null, shown: null as string | null };

// ---- the screen's own seams ----

/**
 * What the lower files ask of the higher ones, which those put in when they load (until then each
 * does nothing). The files stand in this order, each importing only those before it:
 * compare-state, compare-view (loading and drawing), compare-edit (editing and saving),
 * compare-find (find and replace, the term sweep), compare-findings (glossary adherence and the
 * walks), compare-level (levelling, marks, summary), compare.ts (opening, export, wiring).
 */
export const compareHooks = {
  // compare-edit.ts: a drawn chapter gets its saved edits and the edited-rows filter.
  applySavedEdits: (): void => {},
  applyEditedFilter: (): void => {},
  // compare-find.ts: the find's marks on a drawn chapter, the replace's undo button, the edits read again.
  highlightFind: (): void => {},
  clearHighlight: (): void => {},
  refreshUndo: (): void => {},
  reloadEdits: (): Promise<void> => Promise.resolve(),
  // compare-findings.ts: the glossary's term marks and warnings, the walk, the scores of a pairing.
  clearTermHighlight: (): void => {},
  refreshGlossWarnings: (): void => {},
  drawWalk: (): void => {},
  scoreFor: (_p: Pairing): Promise<void> => Promise.resolve(),
  // compare-level.ts: the rows levelled, the marks beside them, the summary.
  levelSoon: (): void => {},
  drawMarks: (): void => {},
  renderSummary: (): void => {},
};
