// Compare & Edit: a translated book read side by side with its original (or the translation with
// its polished text), chapter by chapter, with hand edits kept apart from the machine's text, a
// find and replace over the whole book, paid paragraph actions, the review file and a rebuilt EPUB.
// Book HTML reaches the page only through readChapter / cleanBookHtml; every other text is set as
// textContent.
import type { Screen } from "../../core/navigation";
import { callCommand, confirmDialog, debugLog, errorText, flagGet, openModal, revealLabelKey, revealPath, t } from "../../shell-api";
import type { LibraryEntry } from "../../model/library-model";
import { cleanBookHtml, readChapter } from "./compare-html";
import {
  addMeasure, alignedScroll, approxWords, blocksOf, clampRailWidth, countMatches, diffBlocks, emptyMeasure, findPattern, hasLetters, lengthChange,
  measurable, occurrences, paidMoney, replaceInTextNodes, rewrittenPct, rewrittenText, safeTitle, type RewriteMeasure,
} from "../../model/compare-text";
import {
  accounting, droppedTargets, FLAG_BELOW, MIN_PARAGRAPHS, probesOf, retarget, scoreSteps, sharePercent, STEADY_AT, stemWordRanges,
  type EntryResult, type GlossaryScore, type Probe, type ScoreRow,
} from "./compare-glossary";
import { wireResizeGrip } from "../../shell-ui/resize-grip";
import markup from "./compare.html";
import { providePorts } from "../../core/ports";
import { registerRoute } from "../../core/navigation";

export const compareScreen: Screen = { name: "compare", slot: "dialogs", markup };

type Pairing = "source_translation" | "source_polished" | "translation_polished";
type Pass = "translate" | "polish";
interface SavedEdit { was: string; html: string; occurrence?: number }
type SavedEdits = Record<string, Record<string, SavedEdit>>;
/** What the engine's summary says of a chapter before its text is read (block numbers of rows). */
interface ChapterFigures {
  source_blocks: number | null; translated_blocks: number | null; polished_blocks: number | null; rows: number;
  source_words: number; translated_words: number | null; polished_words: number | null;
  echo_translated: number[] | null; echo_polished: number[] | null; changed_polished: number[] | null;
  /** How much the polish rewrote (null when the translation and the polish do not line up). */
  rewrite: (RewriteMeasure & { unmeasured_rows: number[] }) | null;
}
interface Chapter {
  name: string; chapter_id: string; safe_id: string; state?: string | null;
  unchanged_blocks?: number | null; total_blocks?: number | null; source_blocks: number;
  source_html: string | null; translated_html: string | null; polished_html: string | null;
  has_translated?: boolean; has_polished?: boolean; figures?: ChapterFigures | null;
  /** The three versions' XHTML are here (the opening reads only the summary). */
  loaded?: boolean;
  /** Each version's block texts, read for the glossary check. */
  texts?: { source: string[] | null; translated: string[] | null; polished: string[] | null } | null;
}
interface Run { model?: string; mode?: string; intensity?: string; cost_usd?: number; started_at?: number; finished_at?: number;
  translatable_chapters?: number; total_chapters?: number }
interface Comparison {
  ok: boolean; error?: string; translated: boolean; polished: boolean; chapters: Chapter[];
  edits?: { translate?: SavedEdits; polish?: SavedEdits }; source_language?: string | null; target_language?: string | null;
  run?: Run | null; polish_run?: Run | null;
}
interface BlockEdit { was: string; html: string; occurrence: number }
interface Reply { ok?: boolean; error?: string | null; [k: string]: unknown }
/** What the right column remembers of each numbered block. */
interface BlockState { el: HTMLElement; machineHtml: string; machineText: string; occurrence: number; lastSaved: string }
interface Hit { chapter: number; block: number; matches: number; text: string }

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const PAIRING_LABEL: Record<Pairing, string> = {
  source_translation: "compare.pairing.sourceTranslation",
  source_polished: "compare.pairing.sourcePolished",
  translation_polished: "compare.pairing.translationPolished",
};
const MODE_KEY: Record<string, string> = {
  standard: "bookdetails.mode.realtime", batch: "bookdetails.mode.batch", polish: "bookdetails.mode.standalone_polish",
  "polish-source-aware": "bookdetails.mode.source_aware_polish", "polish-batch": "bookdetails.mode.batch_polish",
};
const STATE_KEY: Record<string, string> = {
  missing: "chapterState.missing", unchanged_selected: "chapterState.unchangedSelected",
  unchanged_skipped: "chapterState.unchangedSkipped", unchanged_unknown: "chapterState.unchangedUnknown",
  no_text: "chapterState.noText", unknown: "chapterState.unknown", gaps: "chapterState.gaps",
};
const UNCHANGED = new Set(["unchanged_selected", "unchanged_skipped", "unchanged_unknown"]);
const GLOSS_MARK = "§";
const RTL = new Set(["ar", "he", "iw", "fa", "ur"]);

const s = {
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
};

const pass = (): Pass => (s.pairing === "source_translation" ? "translate" : "polish");
const original = (): boolean => s.pairing !== "translation_polished";
const leftHtml = (c: Chapter) => (s.pairing === "translation_polished" ? c.translated_html : c.source_html);
const rightHtml = (c: Chapter) => (s.pairing === "source_translation" ? c.translated_html : c.polished_html);
/** Whether the pairing's right side exists, also for a chapter not read yet. */
const hasRight = (c: Chapter) => (c.loaded ? rightHtml(c) !== null : s.pairing === "source_translation" ? !!c.has_translated : !!c.has_polished);
const passEdits = (): SavedEdits => s.edits[pass()];
const textOf = (el: Element) => (el.textContent ?? "").trim();

function setStatus(text: string, path?: string): void {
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
  if (/^[a-z]{2,3}([-_][a-z0-9]{2,8})*$/i.test(value)) {
    try {
      const name = new Intl.DisplayNames([document.documentElement.lang || "en"], { type: "language" }).of(value.replace(/_/g, "-"));
      if (name && name.toLowerCase() !== value.toLowerCase()) return name;
    } catch { /* not a tag the platform knows */ }
  }
  return t(`lang.name.${value}`, { defaultValue: value });
}

function isRtl(lang: string): boolean {
  const l = lang.toLowerCase();
  return RTL.has(l.split(/[-_]/)[0]) || ["arabic", "hebrew", "persian", "urdu"].includes(l);
}

function headings(): { left: string; right: string } {
  const side = (key: string, lang: string) => (lang ? `${t(key)} · ${langName(lang)}` : t(key));
  return {
    left: original() ? side("compare.side.original", s.source) : side("compare.side.translation", s.target),
    right: s.pairing === "source_translation" ? side("compare.side.translation", s.target) : side("compare.side.polished", s.target),
  };
}

// ---- saved edits on blocks ---------------------------------------------------------------------

/** Which block each saved edit of a chapter stands for: its stored occurrence, else its rank
 *  among the chapter's edits of the same text. Key: "text\u0000occurrence". */
function placedEdits(chapterEdits: Record<string, SavedEdit> | undefined): Map<string, SavedEdit> {
  const out = new Map<string, SavedEdit>();
  if (!chapterEdits) return out;
  const rank = new Map<string, number>();
  for (const k of Object.keys(chapterEdits).sort((a, b) => Number(a) - Number(b))) {
    const e = chapterEdits[k];
    const r = rank.get(e.was) ?? 0;
    rank.set(e.was, r + 1);
    out.set(`${e.was}\u0000${typeof e.occurrence === "number" ? e.occurrence : r}`, e);
  }
  return out;
}

function editList(chapterEdits: Record<string, SavedEdit> | undefined): BlockEdit[] {
  const placed = placedEdits(chapterEdits);
  return Array.from(placed.entries()).map(([k, e]) => ({ was: e.was, html: e.html, occurrence: Number(k.split("\u0000")[1]) }));
}

/** The block's inner HTML without what the screen adds to it. */
function savedForm(el: HTMLElement): string {
  const copy = el.cloneNode(true) as HTMLElement;
  copy.querySelectorAll(".cmp-echo-badge, .cmp-gloss-warn, .cmp-blockbar").forEach((n) => n.remove());
  copy.querySelectorAll("ins.cmp-ins").forEach((n) => n.replaceWith(...Array.from(n.childNodes)));
  return copy.innerHTML;
}

function applySavedEdits(): void {
  const right = $("compare-col-right");
  right.classList.toggle("cmp-editing", s.editing);
  closeParaPanel();
  const ch = s.chapters[s.current];
  const placed = placedEdits(ch ? passEdits()[ch.safe_id] : undefined);
  for (const b of s.blocks) {
    const e = placed.get(`${b.machineText}\u0000${b.occurrence}`);
    if (e) {
      if (savedForm(b.el) !== e.html) b.el.innerHTML = cleanBookHtml(e.html);
      b.el.classList.add("cmp-edited");
    } else {
      if (savedForm(b.el) !== b.machineHtml) b.el.innerHTML = b.machineHtml;
      b.el.classList.remove("cmp-edited");
    }
    if (s.editing) {
      b.el.setAttribute("contenteditable", "plaintext-only");
      if (b.el.contentEditable !== "plaintext-only") b.el.setAttribute("contenteditable", "true");
      b.el.spellcheck = true;
    } else {
      b.el.removeAttribute("contenteditable");
    }
    b.lastSaved = savedForm(b.el);
  }
  refreshCounts();
  refreshGlossWarnings();
}

function bookEditCount(): { blocks: number; chapters: number } {
  let blocks = 0, chapters = 0;
  for (const c of s.chapters) {
    const n = Object.keys(passEdits()[c.safe_id] ?? {}).length;
    blocks += n;
    if (n) chapters++;
  }
  return { blocks, chapters };
}

function refreshCounts(): void {
  const ch = s.chapters[s.current];
  const own = ch ? Object.keys(passEdits()[ch.safe_id] ?? {}).length : 0;
  const book = bookEditCount();
  const edited = $<HTMLButtonElement>("compare-filter-edited");
  edited.hidden = book.blocks === 0;
  edited.disabled = own === 0;
  edited.textContent = t("compare.filterWithCount", { label: t("compare.filterEdited"), count: own });
  if (own === 0 && s.filter === "edited") setFilter("all", false);
  $("compare-build").hidden = false;
  renderSummary();
}

// ---- loading and rendering ---------------------------------------------------------------------

function pairings(): Pairing[] {
  return s.polished ? ["source_polished", "source_translation", "translation_polished"] : ["source_translation"];
}

function showFrame(on: boolean): void {
  document.querySelector<HTMLElement>(".compare-toolbar")!.hidden = !on;
  $("compare-body").hidden = !on;
  $("compare-keys").hidden = !on || keysSeen;
  $("compare-keys-show").hidden = !keysSeen;
  $("compare-empty").hidden = on;
  if (!on) $("compare-quality").hidden = true;
}

/** Opens the screen for a library book. */
export async function openCompare(book: LibraryEntry): Promise<void> {
  wire();
  s.book = book;
  const opening = ++s.opening;
  s.loading.clear();
  Object.assign(s, { chapters: [], current: 0, editing: false, filter: "all", blocks: [], unsaved: false, hits: [], hit: -1,
    matches: 0, undo: null, actionRunning: false, walk: null, glossary: null, prompts: { translate: null, polish: null },
    textsRead: false, glossOpen: false, glossSaved: false });
  s.scores.clear();
  s.scoring.clear();
  textsLoad = null;
  $("compare-signal-nav").hidden = true;
  s.edits = { translate: {}, polish: {} };
  s.echoCache.clear();
  textCache.clear();
  figures = null;
  clearTimeout(s.autosave);
  setStatus("");
  $<HTMLButtonElement>("compare-export").disabled = false;
  $("compare-build").hidden = true;
  $<HTMLInputElement>("compare-build-bilingual").checked = false;
  closeFind(true);
  $("compare-saved").hidden = true;
  $("compare-sub").textContent = book.title ?? "";
  $("compare-glossary-edit").textContent = t(book.has_glossary ? "library.action.edit_glossary" : "library.action.write_glossary");
  for (const id of ["compare-rail-list", "compare-chapter-select", "compare-col-left", "compare-col-right", "compare-stat"]) $(id).replaceChildren();
  $("compare-empty").textContent = t("compare.loadingComparison");
  showFrame(false);
  const dialog = $<HTMLDialogElement>("compare-dialog");
  if (!dialog.open) openModal(dialog);
  void callCommand<number>("ui_pref_get_num", { name: "compareRailWidth", fallback: 260 })
    .catch(() => 260).then((w) => setRailWidth(Number(w) || 260));
  void flagGet("compareRoomyRows").then(applyDensity);
  void flagGet("compareKeysSeen").then(applyKeysSeen);
  void flagGet("compareQualityCollapsed").then(applyQualityCollapsed);
  document.querySelector<HTMLElement>(".compare-inner")!.classList.remove("cmp-condensed");
  let reply: Comparison;
  try {
    reply = await callCommand<Comparison>("get_polish_comparison", { epubId: book.epub_id, summary: true });
  } catch (e) {
    if (opening === s.opening) $("compare-empty").textContent = t("compare.loadFailedWithError", { error: errorText(e) });
    return;
  }
  if (opening !== s.opening) return;
  if (!reply || !reply.ok) {
    $("compare-empty").textContent = reply?.error ? t("compare.loadFailedWithError", { error: reply.error }) : t("compare.loadFailed");
    return;
  }
  if (!reply.translated) {
    dialog.close();
    document.dispatchEvent(new CustomEvent("orvik:open-proof", { detail: { epubId: book.epub_id, title: book.title ?? "" } }));
    return;
  }
  s.chapters = reply.chapters.filter((c) => c.source_blocks !== 0);
  if (!s.chapters.length) {
    $("compare-empty").textContent = t("compare.noTranslation");
    return;
  }
  for (const c of s.chapters) c.loaded = false;
  if (!(await loadChapters([0]))) {
    if (opening === s.opening) $("compare-empty").textContent = t("compare.loadFailed");
    return;
  }
  if (opening !== s.opening) return;
  s.polished = reply.polished;
  s.runModels = { translate: reply.run?.model ?? "", polish: reply.polish_run?.model ?? "" };
  s.edits = { translate: reply.edits?.translate ?? {}, polish: reply.edits?.polish ?? {} };
  s.source = reply.source_language ?? book.language ?? "";
  s.target = reply.target_language ?? book.target_language ?? "";
  const sel = $<HTMLSelectElement>("compare-pairing-select");
  sel.replaceChildren(...pairings().map((p) => new Option(t(PAIRING_LABEL[p]), p)));
  s.pairing = pairings()[0];
  sel.value = s.pairing;
  $("compare-pairing-field").hidden = pairings().length === 1;
  fillModels();
  showFrame(true);
  s.lastReply = reply;
  computeFigures();
  writeMeta(reply);
  renderPairing();
  prefetchAround(0);
  void loadGlossary(opening);
}

/** Reads the three versions of the chapters given by index that are not read yet, in one engine
 *  run; false when that failed. Chapters already on their way are awaited, not asked again. */
async function loadChapters(indices: number[]): Promise<boolean> {
  const opening = s.opening, book = s.book;
  if (!book) return false;
  const wanted = indices.map((i) => s.chapters[i]).filter((c): c is Chapter => !!c && !c.loaded);
  const waits = wanted.filter((c) => s.loading.has(c.chapter_id)).map((c) => s.loading.get(c.chapter_id)!);
  const ask = wanted.filter((c) => !s.loading.has(c.chapter_id));
  if (ask.length) {
    const run = (async () => {
      try {
        const r = await callCommand<Comparison>("get_polish_comparison", { epubId: book.epub_id, chapterIds: ask.map((c) => c.chapter_id) });
        if (opening !== s.opening || !r?.ok) return false;
        const byId = new Map(r.chapters.map((c) => [c.chapter_id, c]));
        for (const c of ask) {
          const got = byId.get(c.chapter_id);
          if (!got) continue;
          Object.assign(c, { source_html: got.source_html, translated_html: got.translated_html, polished_html: got.polished_html, loaded: true });
        }
        return ask.every((c) => c.loaded);
      } catch (e) {
        debugLog(`[compare] reading chapters: ${errorText(e)}`);
        return false;
      } finally {
        for (const c of ask) s.loading.delete(c.chapter_id);
      }
    })();
    for (const c of ask) s.loading.set(c.chapter_id, run);
    waits.push(run);
  }
  const results = await Promise.all(waits);
  return opening === s.opening && results.every(Boolean);
}

/** Every chapter read (find and replace work on the whole book). */
const allLoaded = () => s.chapters.every((c) => c.loaded);
const loadAll = () => loadChapters(s.chapters.map((_, i) => i));

/** Reads the chapters beside the current one while the user reads it. */
function prefetchAround(i: number): void {
  const near = [i + 1, i - 1, i + 2].filter((n) => n >= 0 && n < s.chapters.length && !s.chapters[n].loaded);
  if (near.length) void loadChapters(near);
}

function writeMeta(r: Comparison): void {
  const meta = $("compare-meta");
  meta.replaceChildren();
  const line = (run: Run | null | undefined, polish: boolean) => {
    if (!run) return;
    const parts: string[] = [];
    if (run.model) parts.push(run.model);
    if (run.mode && MODE_KEY[run.mode]) parts.push(t(MODE_KEY[run.mode]));
    if (polish && run.intensity) parts.push(t(`bookdetails.intensity.${run.intensity}`));
    if (typeof run.cost_usd === "number") parts.push(`$${run.cost_usd.toFixed(run.cost_usd !== 0 && Math.abs(run.cost_usd) < 0.01 ? 4 : 2)}`);
    if (typeof run.started_at === "number" && typeof run.finished_at === "number")
      parts.push(t("compare.meta.minutes", { count: Math.max(1, Math.round((run.finished_at - run.started_at) / 60)) }));
    if (!polish && typeof run.translatable_chapters === "number" && typeof run.total_chapters === "number")
      parts.push(t("compare.meta.chapters", { count: run.translatable_chapters, total: run.total_chapters }));
    if (!polish && figures && figures.words > 0) parts.push(t("compare.meta.wordsApprox", { words: approxWords(figures.words) }));
    if (!parts.length) return;
    const row = document.createElement("div");
    if (polish) {
      const lab = document.createElement("span");
      lab.className = "compare-meta-label";
      lab.textContent = t("compare.meta.polishLabel");
      row.append(lab, " ");
    }
    const lead = document.createElement("span");
    lead.className = "compare-meta-lead";
    lead.textContent = parts.join(" · ");
    row.append(lead);
    meta.append(row);
  };
  line(r.run, false);
  line(r.polish_run, true);
  meta.hidden = meta.childElementCount === 0;
}

/** The model that wrote the text on screen: the polish model for the polish pass, else the
 *  translation's (the record's, else the one the comparison's run names). */
function bookModel(): string {
  const b = s.book;
  if (!b) return "";
  if (pass() === "polish" && (b.polish_model || s.runModels.polish)) return b.polish_model || s.runModels.polish;
  return b.model || b.translate_model || s.runModels.translate;
}

function fillModels(): void {
  const sel = $<HTMLSelectElement>("compare-model");
  const own = bookModel();
  sel.replaceChildren();
  const src = document.getElementById("model-select") as HTMLSelectElement | null;
  const values = new Set<string>();
  if (src) for (const child of Array.from(src.children)) {
    const copy = child.cloneNode(true) as HTMLElement;
    sel.append(copy);
    copy.querySelectorAll("option").forEach((o) => values.add(o.value));
    if (copy instanceof HTMLOptionElement) values.add(copy.value);
  }
  if (own && !values.has(own)) {
    const g = document.createElement("optgroup");
    g.label = t("compare.model.thisBook");
    g.append(new Option(own, own));
    sel.prepend(g);
  }
  sel.value = own;
  $("compare-model-field").hidden = !original();
}

/** The trimmed texts of a chapter version's blocks, read once per opening. Only counted, never
 *  shown, so the text is read without the cleaning that shown HTML goes through. */
const textCache = new Map<string, string[]>();
function blockTexts(xhtml: string | null, key: string): string[] | null {
  if (xhtml === null) return null;
  const hit = textCache.get(key);
  if (hit) return hit;
  let body: Element | null = null;
  const xml = new DOMParser().parseFromString(xhtml, "application/xhtml+xml");
  if (!xml.getElementsByTagName("parsererror").length) body = xml.getElementsByTagName("body")[0] ?? null;
  if (!body) body = new DOMParser().parseFromString(xhtml, "text/html").body;
  for (const el of Array.from(body.querySelectorAll("script,style,noscript,template"))) el.remove();
  const texts = blocksOf(body).map(textOf);
  textCache.set(key, texts);
  return texts;
}
const leftTexts = (i: number) => blockTexts(leftHtml(s.chapters[i]), `${i}:${s.pairing === "translation_polished" ? "t" : "s"}`);
const rightTexts = (i: number) => blockTexts(rightHtml(s.chapters[i]), `${i}:${s.pairing === "source_translation" ? "t" : "p"}`);

/** Block numbers of the echo rows of a chapter in the pairing (cached per pairing). */
function echoRows(i: number): number[] {
  const key = `${s.pairing}:${i}`;
  const hit = s.echoCache.get(key);
  if (hit) return hit;
  const c = s.chapters[i];
  let out: number[] = [];
  if (original() && !UNCHANGED.has(c.state ?? "")) {
    if (!c.loaded) {
      out = (s.pairing === "source_translation" ? c.figures?.echo_translated : c.figures?.echo_polished) ?? [];
    } else {
      const lb = leftTexts(i), rb = rightTexts(i);
      if (lb && rb && lb.length === rb.length) lb.forEach((tx, n) => { if (hasLetters(tx) && tx === rb[n]) out.push(n); });
    }
  }
  s.echoCache.set(key, out);
  return out;
}

/** Book-wide figures, from the summary the engine gave of every chapter. */
interface Figures { echo: number; rows: number; words: number; missing: number }
let figures: Figures | null = null;
function computeFigures(): void {
  const f: Figures = { echo: 0, rows: 0, words: 0, missing: 0 };
  s.chapters.forEach((c, i) => {
    if (!hasRight(c)) f.missing++;
    if (c.state === "translated" || c.state === "gaps") {
      f.rows += c.figures?.rows ?? 0;
      f.words += c.figures?.source_words ?? 0;
      if (original()) f.echo += echoRows(i).length;
    }
  });
  figures = f;
  tpFigures = original() ? null : computeTpFigures();
}

/** Book-wide figures of Translation ⇄ Polished, over the chapters that have both versions. */
interface TpFigures {
  measure: RewriteMeasure; changed: number; rows: number; unmeasured: number; notAligned: number; notPolished: number;
  most: { index: number; pct: number } | null;
}
let tpFigures: TpFigures | null = null;
function computeTpFigures(): TpFigures {
  const f: TpFigures = { measure: emptyMeasure(), changed: 0, rows: 0, unmeasured: 0, notAligned: 0, notPolished: 0, most: null };
  s.chapters.forEach((c, i) => {
    const g = c.figures;
    if (!g || g.translated_blocks === null || g.polished_blocks === null) { f.notPolished++; return; }
    if (!g.rewrite) { f.notAligned++; return; }
    f.rows += g.polished_blocks;
    f.changed += g.changed_polished?.length ?? 0;
    f.unmeasured += g.rewrite.unmeasured_rows.length;
    addMeasure(f.measure, g.rewrite);
    if (measurable(g.rewrite) && g.rewrite.measured_base + g.rewrite.measured_polished > 0) {
      const pct = rewrittenPct(g.rewrite);
      if (!f.most || pct > f.most.pct) f.most = { index: i, pct };
    }
  });
  return f;
}

/** A chapter's rewritten share as shown on the rail and in the chapter list: only for an aligned
 *  chapter that the polish changed. */
function chapterShare(c: Chapter): string {
  const g = c.figures;
  if (!g?.rewrite || !g.changed_polished?.length) return "";
  return rewrittenText(g.rewrite);
}

function renderPairing(): void {
  s.echoCache.clear();
  s.walk = null;
  s.glossOpen = false;
  drawWalk();
  computeFigures();
  $("compare-filter-marked").textContent = t(original() ? "compare.onlyIdentical" : "compare.onlyChanges");
  $("compare-legend").hidden = original();
  $("compare-term-door").hidden = !original();
  s.undo = null;
  refreshUndo();
  fillModels();
  rebuildChapterSelect();
  renderRail();
  renderChapter();
  void scoreFor(s.pairing);
}

function rebuildChapterSelect(): void {
  const sel = $<HTMLSelectElement>("compare-chapter-select");
  sel.replaceChildren(...s.chapters.map((c, i) => {
    const figure = original() ? (c.state ? stateLabel(c) : "") : chapterShare(c);
    return new Option(`${i + 1}. ${c.name}${figure ? `  ·  ${figure}` : ""}`, String(i));
  }));
  sel.value = String(s.current);
}

function stateLabel(c: Chapter): string {
  if (c.state && STATE_KEY[c.state]) return t(STATE_KEY[c.state]);
  if (c.unchanged_blocks && c.total_blocks) return t("chapterState.translatedPartial", { count: c.unchanged_blocks });
  return t("chapterState.translated");
}

function renderRail(): void {
  const list = $("compare-rail-list");
  const rows = s.chapters.map((c, i) => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "compare-rail-row";
    b.setAttribute("role", "option");
    b.dataset.index = String(i);
    const dot = document.createElement("span");
    dot.className = "compare-rail-dot " + (c.state === "gaps" || c.state === "missing" ? "cmp-dot-fault"
      : UNCHANGED.has(c.state ?? "") || c.state === "no_text" || c.state === "unknown" ? "cmp-dot-unchanged" : "cmp-dot-done");
    const name = document.createElement("span");
    name.className = "compare-rail-name";
    name.textContent = `${i + 1}. ${c.name}`;
    b.append(dot, name);
    const fig = railFigure(c, i);
    if (fig) b.append(fig);
    const edits = Object.keys(passEdits()[c.safe_id] ?? {}).length;
    if (edits) {
      const e = document.createElement("span");
      e.className = "compare-rail-edited";
      e.dataset.edited = "1";
      e.textContent = `✎ ${edits}`;
      e.title = t("compare.edit.railTitle", { count: edits });
      b.append(e);
    }
    const share = markedShare(c, i, edits);
    if (share > 0) {
      const bar = document.createElement("span");
      bar.className = "compare-rail-density";
      const pct = Math.round(share * 100);
      bar.style.setProperty("--fill", `${pct}%`);
      bar.title = t("compare.rail.density.title", { pct: Math.max(1, pct) });
      b.append(bar);
    }
    return b;
  });
  list.replaceChildren(...rows);
}

/** The rail's figure of a chapter: gaps, else the echo rows of an original pairing; the rewritten
 *  share in Translation ⇄ Polished. */
function railFigure(c: Chapter, i: number): HTMLElement | null {
  const fig = document.createElement("span");
  if (!original()) {
    const share = chapterShare(c);
    if (!share) return null;
    fig.className = "compare-rail-fig";
    fig.textContent = share;
    fig.title = t("compare.rail.rewritten.title", { pct: share });
    return fig;
  }
  if (UNCHANGED.has(c.state ?? "")) return null;
  if (c.state === "gaps") {
    fig.className = "compare-rail-fig cmp-fig-fault";
    fig.textContent = t("compare.rail.gaps");
    return fig;
  }
  const echo = echoRows(i).length;
  if (!echo) return null;
  fig.className = "compare-rail-fig cmp-fig-warn";
  fig.textContent = `≡ ${echo}`;
  fig.title = t("compare.rail.echoed.title", { count: echo });
  return fig;
}

/** How much of a chapter carries a marker (echo rows and saved edits), from 0 to 1. */
function markedShare(c: Chapter, i: number, edits: number): number {
  const f = c.figures;
  if (original()) {
    const counted = (c.state === "translated" || c.state === "gaps") && hasRight(c);
    const rows = f?.rows ?? 0;
    if (!counted || !rows) return 0;
    return Math.min(1, (echoRows(i).length + edits) / rows);
  }
  const total = f?.polished_blocks ?? 0;
  if (!total || f?.translated_blocks !== total) return 0;
  return Math.min(1, edits / total);
}

/** Marks the current chapter's rail row, touching only the rows whose mark changes, and brings it
 *  into view when it is outside the rail's visible part. */
function markRail(): void {
  const list = $("compare-rail-list");
  for (const row of Array.from(list.querySelectorAll<HTMLElement>('[aria-selected="true"]')))
    if (row.dataset.index !== String(s.current)) row.setAttribute("aria-selected", "false");
  const row = list.children[s.current] as HTMLElement | undefined;
  if (!row) return;
  if (row.getAttribute("aria-selected") !== "true") row.setAttribute("aria-selected", "true");
  // Measured in the next frame, whose layout is due anyway: measuring now would lay out the
  // screen once more before the chapter is drawn.
  requestAnimationFrame(() => {
    if (!row.isConnected) return;
    const rail = $("compare-rail");
    const top = row.offsetTop - list.offsetTop, bottom = top + row.offsetHeight;
    if (top < rail.scrollTop) rail.scrollTop = top;
    else if (bottom > rail.scrollTop + rail.clientHeight) rail.scrollTop = bottom - rail.clientHeight;
  });
}

function column(id: string, heading: string, lang: string): HTMLElement {
  const col = $(id);
  col.replaceChildren();
  const head = document.createElement("div");
  head.className = "compare-col-head";
  head.textContent = heading;
  col.append(head);
  col.dir = isRtl(lang) ? "rtl" : "auto";
  return col;
}

function numbered(el: Element, n: number, extra?: string): HTMLElement {
  const copy = document.importNode(el, true) as HTMLElement;
  copy.dataset.cmpBlock = String(n);
  copy.classList.add("cmp-block");
  if (extra) copy.classList.add(extra);
  return copy;
}

function renderChapter(): void {
  clearTermHighlight();
  const c = s.chapters[s.current];
  if (!c.loaded) {
    // Reached without reading it first (a jump): show the frame, read it, then draw it.
    const opening = s.opening;
    s.blocks = [];
    $("compare-stat").textContent = t("compare.loadingChapter");
    void loadChapters([s.current]).then((ok) => {
      if (opening !== s.opening || s.chapters[s.current] !== c) return;
      if (ok) renderChapter();
      else $("compare-stat").textContent = t("compare.loadFailed");
    });
    return;
  }
  // Both columns go to the top before anything is written: on a page laid out already that costs
  // nothing, while after the new rows are in it would lay the screen out at once.
  $("compare-col-left").scrollTop = 0;
  $("compare-col-right").scrollTop = 0;
  s.blocks = [];
  Object.assign(paired, { hover: null, focus: null, shown: null });
  $("compare-pos").textContent = `${s.current + 1} / ${s.chapters.length}`;
  $<HTMLButtonElement>("compare-prev").disabled = s.current === 0;
  $<HTMLButtonElement>("compare-next").disabled = s.current === s.chapters.length - 1;
  $<HTMLSelectElement>("compare-chapter-select").value = String(s.current);
  markRail();
  const pill = $("compare-chapter-state");
  pill.hidden = !c.state;
  pill.textContent = c.state ? stateLabel(c) : "";
  pill.classList.toggle("compare-pill-warn", c.state === "gaps" || c.state === "missing");
  const h = headings();
  const left = column("compare-col-left", h.left, original() ? s.source : s.target);
  const right = column("compare-col-right", h.right, s.target);
  const stat = $("compare-stat");
  stat.textContent = "";
  const lx = leftHtml(c), rx = rightHtml(c);
  const marked = $<HTMLButtonElement>("compare-filter-marked");
  if (!lx || !rx) {
    const only = blocksOf(readChapter((lx ?? rx)!));
    const col = lx ? left : right;
    only.forEach((b, n) => col.append(numbered(b, n)));
    if (!lx) recordBlocks(only.length);
    stat.textContent = t(!rx && c.state === "missing" ? "compare.chapterNotTranslated" : "compare.chapterSideMissing");
    marked.disabled = true;
  } else {
    const lb = blocksOf(readChapter(lx)), rb = blocksOf(readChapter(rx));
    if (lb.length !== rb.length) {
      lb.forEach((b) => left.append(document.importNode(b, true)));
      rb.forEach((b) => right.append(document.importNode(b, true)));
      stat.textContent = [t("compare.structureDiffers"), ...(original() ? [] : [chapterLength(c)])].filter(Boolean).join(" · ");
      marked.disabled = true;
      marked.textContent = t(original() ? "compare.onlyIdentical" : "compare.onlyChanges");
    } else {
      // The echo rows of the chapter on screen come from the blocks just read, not from reading
      // its two versions once more.
      const echoKey = `${s.pairing}:${s.current}`;
      if (original() && !s.echoCache.has(echoKey))
        s.echoCache.set(echoKey, UNCHANGED.has(c.state ?? "") ? []
          : lb.flatMap((b, n) => { const tx = textOf(b); return hasLetters(tx) && tx === textOf(rb[n]) ? [n] : []; }));
      const marks: number[] = original() ? echoRows(s.current)
        : rb.map((b, n) => ((b.textContent ?? "") !== (lb[n].textContent ?? "") ? n : -1)).filter((n) => n >= 0);
      const markedSet = new Set(marks);
      const filterOn = s.filter === "marked";
      let gap = false;
      lb.forEach((lbk, n) => {
        if (filterOn && !markedSet.has(n)) { gap = true; return; }
        if (gap) {
          for (const col of [left, right]) {
            const g = document.createElement("div");
            g.className = "cmp-gap";
            g.textContent = "· · ·";
            col.append(g);
          }
          gap = false;
        }
        const L = numbered(lbk, n), R = numbered(rb[n], n);
        if (markedSet.has(n) && original()) {
          L.classList.add("cmp-row-identical");
          R.classList.add("cmp-row-identical");
          const badge = document.createElement("span");
          badge.className = "cmp-echo-badge";
          badge.contentEditable = "false";
          badge.textContent = t("compare.echoBadge");
          badge.title = t("compare.echoBadge.title");
          R.prepend(badge);
        } else if (markedSet.has(n)) {
          L.classList.add("cmp-block-changed");
          R.classList.add("cmp-block-changed");
          diffInto(L, R, n);
        }
        left.append(L);
        right.append(R);
      });
      marked.disabled = marks.length === 0;
      marked.textContent = t("compare.filterWithCount", { label: t(original() ? "compare.onlyIdentical" : "compare.onlyChanges"), count: marks.length });
      if (marks.length === 0 && s.filter === "marked") s.filter = "all";
      if (original()) {
        const rows = lb.filter((b) => hasLetters(textOf(b))).length;
        if (marks.length) stat.textContent = t("compare.cross.identicalRows", { count: marks.length, total: rows });
        else if (filterOn) stat.textContent = t("compare.cross.noIdenticalRows");
      } else {
        stat.textContent = marks.length ? touchedLine(c, marks.length, rb.length)
          : t(filterOn ? "compare.noChangesInChapter" : "compare.polishUnchanged");
      }
      recordBlocks(rb.length);
    }
  }
  applySavedEdits();
  applyEditedFilter();
  levelSoon();
  highlightFind();
}

/** What a Translation ⇄ Polished chapter with changes says of itself: the rewritten share, the rows
 *  touched, the rows too long to measure and the change of length. */
function touchedLine(c: Chapter, changed: number, total: number): string {
  const w = c.figures?.rewrite;
  const share = w ? rewrittenText(w) : "";
  const far = w?.unmeasured_rows.length ?? 0;
  return [
    share ? t("compare.wordsChangedLead", { pct: share }) : "",
    t("compare.paragraphsTouched", { count: changed, total }),
    far ? t("compare.unmeasured", { count: far }) : "",
    chapterLength(c),
  ].filter(Boolean).join(" · ");
}

/** The change of length from the translation to the polish of one chapter, as a sentence. */
function chapterLength(c: Chapter): string {
  const f = c.figures;
  if (!f || f.translated_words === null || f.polished_words === null) return "";
  const ch = lengthChange(f.translated_words, f.polished_words);
  if (!ch) return "";
  return t(ch.kind === "same" ? "compare.sameLength" : ch.kind === "shorter" ? "compare.pctShorter" : "compare.pctLonger", { pct: ch.pct });
}

/** The numbered blocks of the right column as the machine wrote them. */
function recordBlocks(count: number): void {
  const els = Array.from($("compare-col-right").querySelectorAll<HTMLElement>("[data-cmp-block]"));
  if (els.length !== count && s.filter !== "marked") return;
  const texts = els.map((el) => textOf(machineCopy(el)));
  const occ = occurrences(texts);
  s.blocks = els.map((el, i) => ({ el, machineHtml: savedForm(el), machineText: texts[i], occurrence: occ[i], lastSaved: "" }));
  // Occurrences count every block of the chapter, also those a filter hides.
  if (s.filter === "marked") {
    const allOcc = occurrences(rightTexts(s.current) ?? []);
    for (const b of s.blocks) b.occurrence = allOcc[Number(b.el.dataset.cmpBlock)];
  }
}

function machineCopy(el: HTMLElement): HTMLElement {
  const copy = el.cloneNode(true) as HTMLElement;
  copy.querySelectorAll(".cmp-echo-badge, .cmp-gloss-warn").forEach((n) => n.remove());
  return copy;
}

function diffInto(L: HTMLElement, R: HTMLElement, row: number): void {
  const a = L.textContent ?? "", b = R.textContent ?? "";
  // Past the word cap a row is neither diffed nor measured; it is shown as plain text. The engine's
  // measure names those rows, so that what is shown plain is what the figures leave out.
  const far = s.chapters[s.current]?.figures?.rewrite?.unmeasured_rows;
  if (far ? far.includes(row) : a.split(/\s+/).length > 1500 || b.split(/\s+/).length > 1500) {
    L.textContent = a;
    R.textContent = b;
    return;
  }
  diffBlocks(L, R);
}

/** Levels the rows in the coming frame, before it is painted: measuring at once would lay the
 *  screen out an extra time inside the step that drew the chapter. */
let levelFrame = 0;
function levelSoon(): void {
  if (levelFrame) return;
  levelFrame = requestAnimationFrame(() => { levelFrame = 0; levelRows(); });
}

/** Tops of the right column's numbered rows in its content, as levelling left them, and the
 *  content's height: the gutter and the mark lane are placed from these without measuring again. */
let rowTops: { el: HTMLElement; top: number }[] = [];
let contentHeight = 0;

/** Both columns' tops of every numbered row (a filtered row takes the top of the row after it) and
 *  the ends of their content, for scrolling them together; null when the rows do not pair up. */
let offsets: { left: number[]; right: number[]; leftEnd: number; rightEnd: number } | null = null;

/** The fill a block carries now, in px (0 without one). */
const fillOf = (el: HTMLElement): number => parseFloat(el.style.getPropertyValue("--cmp-fill")) || 0;

function levelRows(): void {
  const l = Array.from($("compare-col-left").querySelectorAll<HTMLElement>("[data-cmp-block]"));
  const r = Array.from($("compare-col-right").querySelectorAll<HTMLElement>("[data-cmp-block]"));
  rowTops = [];
  offsets = null;
  if (l.length !== r.length) { drawMarks(); return; }
  // One layout: every height and top is read before anything is written. The fills already in
  // place are taken off the figures instead of off the blocks, so that reading does not wait for
  // a second layout.
  const col = $("compare-col-right"), lcol = $("compare-col-left");
  const base = col.getBoundingClientRect().top - col.scrollTop;
  const lbase = lcol.getBoundingClientRect().top - lcol.scrollTop;
  const lr = l.map((e) => e.getBoundingClientRect());
  const rr = r.map((e) => e.getBoundingClientRect());
  const lfill = l.map(fillOf), rfill = r.map(fillOf);
  const height = col.scrollHeight - rfill.reduce((a, b) => a + b, 0);
  const lheight = lcol.scrollHeight - lfill.reduce((a, b) => a + b, 0);
  // A fill pads the bottom of the shorter block, so it moves the rows after it on that side:
  // `old` is what the fills in place moved a row by, `shift` what the new ones will.
  let shift = 0, lshift = 0, old = 0, lold = 0;
  const lt: number[] = [], rt: number[] = [], lnext: string[] = [], rnext: string[] = [];
  l.forEach((_, i) => {
    lnext.push("");
    rnext.push("");
    const lh = lr[i].height - lfill[i], rh = rr[i].height - rfill[i];
    const ltop = lr[i].top - lbase - lold, rtop = rr[i].top - base - old;
    lold += lfill[i];
    old += rfill[i];
    if (r[i].classList.contains("cmp-row-filtered")) { lt.push(NaN); rt.push(NaN); return; }
    const top = rtop + shift;
    lt.push(ltop + lshift);
    rt.push(top);
    rowTops.push({ el: r[i], top });
    const d = rh - lh;
    if (d > 0.5) { lnext[i] = `${d}px`; lshift += d; }
    else if (d < -0.5) { rnext[i] = `${-d}px`; shift += -d; }
  });
  const write = (els: HTMLElement[], next: string[]) => els.forEach((e, i) => {
    if (next[i]) e.style.setProperty("--cmp-fill", next[i]);
    else if (e.style.getPropertyValue("--cmp-fill")) e.style.removeProperty("--cmp-fill");
  });
  write(l, lnext);
  write(r, rnext);
  contentHeight = height + shift;
  const leftEnd = lheight + lshift;
  for (let i = lt.length - 1; i >= 0; i--) {
    if (Number.isNaN(lt[i])) lt[i] = i + 1 < lt.length ? lt[i + 1] : leftEnd;
    if (Number.isNaN(rt[i])) rt[i] = i + 1 < rt.length ? rt[i + 1] : contentHeight;
  }
  if (lt.length) offsets = { left: lt, right: rt, leftEnd, rightEnd: contentHeight };
  drawMarks();
}

type MarkKind = "edited" | "echo" | "glossary" | "untranslated" | "skipped" | "fault" | "strip";
const MARKS: Record<MarkKind, string> = { edited: "✎", echo: "≡", glossary: GLOSS_MARK, untranslated: "○", skipped: "⤼", fault: "!", strip: "▍" };

/** The gutter beside the right column's rows and the mark lane beside the column. */
function drawMarks(): void {
  const col = $("compare-col-right");
  col.querySelector(":scope > .cmp-gutter")?.remove();
  const strip = $("compare-strip");
  strip.replaceChildren();
  const gutter = document.createElement("div");
  gutter.className = "cmp-gutter";
  gutter.setAttribute("aria-hidden", "true");
  const lane: HTMLElement[] = [];
  for (const { el, top } of rowTops) {
    if (!el.isConnected) continue;
    const kind: MarkKind | null = el.classList.contains("cmp-gloss-broken") ? "glossary" : el.classList.contains("cmp-edited") ? "edited"
      : el.classList.contains("cmp-row-identical") ? "echo" : null;
    if (kind) {
      const m = document.createElement(kind === "glossary" ? "span" : "button");
      m.className = `cmp-gutter-mark cmp-gutter-${kind}`;
      m.textContent = MARKS[kind];
      m.title = t(`compare.gutter.${kind}`);
      m.style.top = `${top}px`;
      if (m instanceof HTMLButtonElement) {
        m.type = "button";
        m.tabIndex = -1;
        m.addEventListener("click", () => {
          if (kind === "edited") { setFilter("edited", false); applyEditedFilter(); levelSoon(); }
          else if (s.walk?.kind !== "echo") void toggleWalk("echo");
        });
      }
      gutter.append(m);
    }
    const marked = original() ? el.classList.contains("cmp-row-identical") : el.classList.contains("cmp-block-changed");
    if (marked && contentHeight > 0) {
      const b = document.createElement("button");
      b.type = "button";
      b.className = `compare-strip-mark ${original() ? "cmp-mark-identical" : "cmp-mark-changed"}`;
      b.style.top = `${Math.min(100, (100 * top) / contentHeight)}%`;
      b.title = t("compare.strip.jump");
      const block = Number(el.dataset.cmpBlock);
      b.addEventListener("click", () => centreRow(block));
      lane.push(b);
    }
  }
  if (gutter.childElementCount) col.append(gutter);
  strip.append(...lane);
  strip.hidden = lane.length === 0;
  $("compare-columns").classList.toggle("cmp-no-strip", lane.length === 0);
}

/** The legend of the marks, filled once. */
function fillLegend(): void {
  const rows = $("compare-legend-rows");
  if (rows.childElementCount) return;
  for (const kind of Object.keys(MARKS) as MarkKind[]) {
    const row = document.createElement("div");
    row.className = "compare-legend-row";
    const cls = kind === "fault" ? "compare-legend-mark compare-chip-problem" : `compare-legend-mark cmp-gutter-mark cmp-gutter-${kind}`;
    row.append(span(cls, MARKS[kind]), span("compare-legend-text", t(`compare.legend.${kind}`)));
    rows.append(row);
  }
}

function toggleLegend(open = $("compare-legend-pop").hidden): void {
  if (open) fillLegend();
  $("compare-legend-pop").hidden = !open;
  $("compare-legend-btn").setAttribute("aria-expanded", String(open));
}

/** Puts a finding's mark before a chip's value. */
function markChip(c: HTMLElement, kind: MarkKind): void {
  const mark = document.createElement("span");
  mark.className = "compare-chip-mark";
  mark.setAttribute("aria-hidden", "true");
  mark.textContent = MARKS[kind];
  c.prepend(mark, " ");
}

function renderSummary(): void {
  const bar = $("compare-summary");
  bar.replaceChildren();
  const chip = (value: string, label: string, tone: string, action?: () => void, on = false, title = "") => {
    const c = document.createElement(action ? "button" : "span");
    c.className = `compare-chip ${tone}${action ? " compare-chip-action" : " compare-chip-stat"}${on ? " is-on" : ""}`;
    if (action) c.setAttribute("aria-pressed", String(on));
    if (title) c.title = title;
    const v = document.createElement("span");
    v.className = "compare-chip-value";
    v.textContent = value;
    const l = document.createElement("span");
    l.className = "compare-chip-label";
    l.textContent = label;
    c.append(v, " ", l);
    if (action) c.addEventListener("click", action);
    bar.append(c);
    return c;
  };
  if (original() && figures) {
    const { echo, rows, missing } = figures;
    if (rows) {
      const counted = s.chapters.filter((c) => (c.state === "translated" || c.state === "gaps") && hasRight(c)).length;
      const lead = chip(`${echo} / ${rows}`, t("compare.chip.rowsEcho"), echo ? "compare-chip-attention" : "compare-chip-ok",
        echo ? () => void toggleWalk("echo") : undefined, s.walk?.kind === "echo",
        echo ? t("compare.cross.identicalRows", { count: echo, total: rows }) : t("compare.cross.allTranslated.title", { count: counted }));
      lead.classList.remove("compare-chip-stat");
    } else chip("", t("compare.cross.nothingTranslated"), "");
    lengthChip(chip);
    const count = (state: string) => s.chapters.filter((c) => c.state === state).length;
    const selected = count("unchanged_selected");
    if (selected) markChip(chip(String(selected), t("compare.cross.unchangedSelected"), "", () => void toggleWalk("untranslated"),
      s.walk?.kind === "untranslated", t("compare.cross.unchangedSelected.title", { count: selected })), "untranslated");
    const plain: [number, string, string, MarkKind][] = [
      [count("unchanged_skipped"), "compare.cross.skipped", "", "skipped"],
      [count("unchanged_unknown"), "compare.cross.unchangedUnknown", "", "untranslated"],
      [count("gaps"), "compare.cross.gaps", "compare-chip-problem", "fault"],
      [missing, "compare.cross.missing", "compare-chip-problem", "fault"],
    ];
    for (const [n, key, tone, mark] of plain)
      if (n) markChip(chip(String(n), t(key), tone, undefined, false, t(`${key}.title`, { count: n })), mark);
  }
  if (!original() && tpFigures) {
    const f = tpFigures;
    const share = rewrittenText(f.measure);
    if (share) chip(share, t("compare.chip.wordsRewritten"), "", undefined, false, t("compare.chip.wordsRewritten.title", { pct: share }));
    chip(`${f.changed} / ${f.rows}`, t("compare.chip.paragraphsTouched"), "", f.changed ? () => setFilter("marked") : undefined,
      false, t("compare.paragraphsTouched", { count: f.changed, total: f.rows }));
    lengthChip(chip);
    if (f.unmeasured) chip(String(f.unmeasured), t("compare.chip.tooLong"), "");
    if (f.notAligned) chip(String(f.notAligned), t("compare.chip.notAligned"), "", undefined, false, t("compare.chip.notAligned.title", { count: f.notAligned }));
    if (f.notPolished) chip(String(f.notPolished), t("compare.chip.notPolished"), "", undefined, false, t("compare.chaptersNotPolished", { count: f.notPolished }));
    if (f.changed && f.most) {
      const most = f.most;
      const jump = document.createElement("button");
      jump.type = "button";
      jump.className = "compare-jump";
      jump.textContent = t("compare.mostChanged", { name: s.chapters[most.index].name, pct: Math.round(most.pct) });
      jump.addEventListener("click", () => void goTo(most.index));
      bar.append(jump);
    }
  }
  glossChip(chip);
  renderGlossPanel();
  const book = bookEditCount();
  const panel = $("compare-quality-panel");
  if (book.blocks) chip(String(book.blocks), t("compare.chip.edited"), "compare-chip-edited", () => { panel.hidden = !panel.hidden; });
  else panel.hidden = true;
  const ch = s.chapters[s.current];
  const own = ch ? Object.keys(passEdits()[ch.safe_id] ?? {}).length : 0;
  $("compare-edit-count").textContent = t("compare.edit.count", { book: book.blocks, chapters: book.chapters });
  $("compare-revert").hidden = own === 0;
  // Undoing the book is offered unless every edit lies in this chapter.
  $("compare-revert-all").hidden = book.blocks === 0 || (book.chapters <= 1 && own === book.blocks);
  $("compare-quality").hidden = bar.childElementCount === 0;
}

// ---- glossary adherence ----------------------------------------------------------------------


function parseObject(text: string | null): Record<string, unknown> | null {
  if (typeof text !== "string") return null;
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** Reads the glossary and the runs' prompts, then every chapter's block texts, and scores the
 *  pairing on screen. Runs beside the opening: the chip arrives when the figures are ready. */
async function loadGlossary(opening: number): Promise<void> {
  const book = s.book;
  if (!book) return;
  const text = (cmd: string) => callCommand<string | null>(cmd, { epubId: book.epub_id }).catch(() => null);
  const [g, tp, pp] = await Promise.all([text("get_glossary"), text("get_translate_prompt"), text("get_polish_prompt")]);
  if (opening !== s.opening) return;
  const doc = parseObject(g);
  if (!doc) return;
  const prompt = (raw: string | null) => {
    const o = parseObject(raw);
    return typeof o?.system_prompt === "string" ? o.system_prompt.toLowerCase() : null;
  };
  s.glossary = doc;
  s.prompts = { translate: prompt(tp), polish: prompt(pp) };
  if (!probesOf(doc, null).length || !(await ensureTexts()) || opening !== s.opening) return;
  void scoreFor(s.pairing);
}

/** The next moment the page is idle (scrolling and stepping go first), at the latest in 500 ms. */
const nextTask = () => new Promise<void>((resolve) => {
  const idle = (window as unknown as { requestIdleCallback?: (f: () => void, o: { timeout: number }) => number }).requestIdleCallback;
  if (idle) idle(() => resolve(), { timeout: 500 });
  else setTimeout(resolve, 0);
});

/** Scores a pairing once, in slices of a few milliseconds so that scrolling stays smooth. */
function scoreFor(p: Pairing): Promise<void> {
  const glossary = s.glossary;
  if (!glossary || !s.textsRead || s.scores.has(p)) return Promise.resolve();
  const pending = s.scoring.get(p);
  if (pending) return pending;
  const opening = s.opening, version = s.glossVersion;
  const stale = () => opening !== s.opening || s.glossary !== glossary || version !== s.glossVersion;
  const run = (async () => {
    const rows: ScoreRow[] = [];
    let t0 = performance.now();
    for (let i = 0; i < s.chapters.length; i++) {
      const c = s.chapters[i], tx = c.texts;
      if (!tx || (c.state !== "translated" && c.state !== "gaps")) continue;
      const l = p === "translation_polished" ? tx.translated : tx.source;
      const r = p === "source_translation" ? tx.translated : tx.polished;
      if (!l || !r || l.length !== r.length) continue;
      l.forEach((lt, n) => rows.push({ left: lt.toLowerCase(), right: r[n].toLowerCase(), chapter: i, block: n }));
      if (performance.now() - t0 > 12) { await nextTask(); if (stale()) return; t0 = performance.now(); }
    }
    const steps = scoreSteps(probesOf(glossary, p === "translation_polished" ? s.prompts.polish : s.prompts.translate), rows,
      p === "translation_polished");
    for (;;) {
      t0 = performance.now();
      let step = steps.next();
      while (!step.done && performance.now() - t0 < 12) step = steps.next();
      if (step.done) { if (!stale()) s.scores.set(p, step.value); break; }
      await nextTask();
      if (stale()) return;
    }
    if (p === s.pairing) {
      renderSummary();
      refreshGlossWarnings();
    }
  })().finally(() => { if (s.scoring.get(p) === run) s.scoring.delete(p); });
  s.scoring.set(p, run);
  return run;
}

const glossScore = (): GlossaryScore | null => (s.glossary ? s.scores.get(s.pairing) ?? null : null);
const belowFlag = (e: EntryResult) => e.hits / e.total < FLAG_BELOW;

function glossHead(sc: GlossaryScore): string[] {
  const tp = s.pairing === "translation_polished";
  const n = sc.entries.length;
  // An entry never sent to the model still comes out differently; the last sentence says how many.
  const off = sc.flagged + sc.untold;
  const out = [off === 0 ? t(tp ? "compare.gloss.noFlags.polish" : "compare.gloss.noFlags", { count: n })
    : t(tp ? "compare.gloss.flagged.polish" : "compare.gloss.flagged", { count: off, total: n })];
  if (sc.steady) out.push(t("compare.gloss.steady", { count: sc.steady }));
  if (sc.imperfect) out.push(t("compare.gloss.imperfect", { count: sc.imperfect }));
  if (sc.total) out.push(t("compare.gloss.match", { pct: Math.round((100 * sc.hits) / sc.total), count: sc.total }));
  if (sc.untold) out.push(t("compare.gloss.untold", { count: sc.untold }));
  return out;
}

/** The book's length change: the output's words against the source's (original pairings) or the
 *  polished text's against the translation's, over the chapters that have both. */
function lengthChip(chip: (value: string, label: string, tone: string) => HTMLElement): void {
  let base = 0, now = 0;
  for (const c of s.chapters) {
    const f = c.figures;
    if (!f) continue;
    const from = original() ? f.source_words : f.translated_words;
    const to = s.pairing === "source_translation" ? f.translated_words : f.polished_words;
    if (from === null || to === null || !hasRight(c)) continue;
    base += from;
    now += to;
  }
  const ch = lengthChange(base, now);
  if (!ch) return;
  const key = ch.kind === "same" ? "compare.sameLength" : ch.kind === "shorter" ? "compare.pctShorter" : "compare.pctLonger";
  chip(ch.value, t(key, { pct: ch.pct }), "compare-chip-length");
}

/** The glossary chip of the findings bar, when there is a score. */
function glossChip(chip: (value: string, label: string, tone: string, action?: () => void, on?: boolean, title?: string) => HTMLElement): void {
  const sc = glossScore();
  if (!sc) return;
  let c: HTMLElement;
  if (!sc.entries.length) {
    c = chip("—", t("compare.chip.glossary"), "compare-chip-glossary", undefined, false, t("compare.gloss.none.title", { min: MIN_PARAGRAPHS }));
  } else {
    const off = sc.flagged + sc.untold;
    c = chip(`${off} / ${sc.entries.length}`, t("compare.chip.glossary"), `compare-chip-glossary ${off ? "compare-chip-attention" : "compare-chip-ok"}`,
      () => { s.glossOpen = !s.glossOpen; renderSummary(); }, s.glossOpen, glossHead(sc).join(" · "));
  }
  const mark = document.createElement("span");
  mark.className = "compare-chip-mark";
  mark.setAttribute("aria-hidden", "true");
  mark.textContent = GLOSS_MARK;
  c.prepend(mark, " ");
}

function span(cls: string, text: string, title = ""): HTMLElement {
  const el = document.createElement("span");
  el.className = cls;
  el.textContent = text;
  if (title) el.title = title;
  return el;
}

function renderGlossPanel(): void {
  const body = $("compare-glossary-body");
  const sc = glossScore();
  body.replaceChildren();
  body.hidden = !s.glossOpen || !sc || !sc.entries.length;
  if (body.hidden || !sc || !s.glossary) return;
  const tp = s.pairing === "translation_polished";
  const head = document.createElement("div");
  head.className = "compare-gloss-head";
  for (const sentence of glossHead(sc)) head.append(span("compare-gloss-seg", sentence));
  const hint = document.createElement("p");
  hint.className = "compare-gloss-hint";
  hint.textContent = t(tp ? "compare.gloss.hint.polish" : "compare.gloss.hint.translate");
  body.append(head, hint);
  if (sc.total > 0) {
    const rates = document.createElement("p");
    rates.className = "compare-gloss-rates";
    rates.textContent = `${t("compare.gloss.rates", { paragraphs: sc.total, adherence: Math.round((100 * sc.hits) / sc.total),
      consistency: Math.round((100 * sc.consistencySum) / sc.total) })} ${t("compare.gloss.rates.caveat")}`;
    body.append(rates);
  }
  const acct = accounting(s.glossary);
  if (acct.bareNames || acct.keepAsIs || sc.notEnough) {
    const p = document.createElement("p");
    p.className = "compare-gloss-account";
    const parts = [t("compare.gloss.acct.checked", { count: sc.entries.length, total: acct.bareNames + acct.keepAsIs + sc.notEnough + sc.entries.length })];
    if (acct.bareNames) parts.push(t("compare.gloss.acct.bare", { count: acct.bareNames }));
    if (acct.keepAsIs) parts.push(t("compare.gloss.acct.keep", { count: acct.keepAsIs }));
    if (sc.notEnough) parts.push(t("compare.gloss.acct.rare", { count: sc.notEnough, min: MIN_PARAGRAPHS }));
    p.textContent = parts.join(" ");
    body.append(p);
  }
  for (const e of sc.entries) body.append(glossRow(e, tp));
}

function glossRow(e: EntryResult, tp: boolean): HTMLElement {
  const row = document.createElement("div");
  row.className = "compare-gloss-row";
  const missed = e.hits < e.total;
  row.classList.toggle("compare-gloss-row-off", missed);
  row.classList.toggle("compare-gloss-row-bad", belowFlag(e));
  row.append(span("compare-gloss-entry", tp ? e.probe.target : `${e.probe.source} → ${e.probe.target}`),
    span("compare-gloss-count", `${e.hits}/${e.total}`), span("compare-gloss-share", sharePercent(e.hits, e.total)),
    span("compare-gloss-chapters", t("compare.gloss.chapters", { count: e.chapters })));
  if (belowFlag(e)) row.append(e.consistency >= STEADY_AT
    ? span("compare-gloss-note", t("compare.gloss.ownWord", { pct: Math.round(100 * e.consistency) }), t("compare.gloss.ownWord.title"))
    : span("compare-gloss-note", t("compare.gloss.varies"), t("compare.gloss.varies.title")));
  if (e.drift) row.append(span("compare-gloss-note compare-gloss-drift", t("compare.gloss.drift", { word: e.drift.word, chapter: e.drift.chapter + 1 }),
    t("compare.gloss.drift.title", { before: e.drift.before, after: e.drift.after })));
  if (e.probe.told === false) row.append(span("compare-gloss-note", t("compare.gloss.notInPrompt"), t("compare.gloss.notInPrompt.title")));
  const button = (cls: string, text: string, title: string, act: () => void) => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = `btn ${cls}`;
    b.textContent = text;
    if (title) b.title = title;
    b.addEventListener("click", (ev) => { ev.stopPropagation(); act(); });
    row.append(b);
    return b;
  };
  if (e.firstMiss || e.firstHit) {
    row.classList.add("compare-gloss-row-go");
    row.addEventListener("click", () => void showEntry(e));
    button("compare-gloss-show", t("compare.gloss.show"), "", () => void showEntry(e));
  }
  if (missed && !tp) {
    const follow = button("compare-gloss-fix-book", t("compare.gloss.fixBook"), t("compare.gloss.fixBook.title", { target: e.probe.target }), () => followEntry(e));
    const own = e.ownWord;
    const list = own ? button("compare-gloss-fix-list", t("compare.gloss.fixList", { word: own.word }),
      t("compare.gloss.fixList.title", { from: e.probe.target, to: own.word }), () => void useOwnWord(e)) : null;
    (list && e.consistency >= STEADY_AT ? list : follow).classList.add("is-lead");
  }
  return row;
}

/** Opens the entry's first miss (else its first hit) as a find hit opens, and marks its words. */
async function showEntry(e: EntryResult): Promise<void> {
  const spot = e.firstMiss ?? e.firstHit;
  if (!spot) return;
  if (s.filter !== "all") setFilter("all", false);
  if (!(await goTo(spot.chapter))) return;
  if (!document.querySelector(`#compare-col-right [data-cmp-block="${spot.block}"]`)) renderChapter();
  centreRow(spot.block);
  const pair = ["compare-col-left", "compare-col-right"].map((col) => document.querySelector<HTMLElement>(`#${col} [data-cmp-block="${spot.block}"]`));
  for (const el of pair) if (el) {
    el.classList.add("cmp-block-focus");
    setTimeout(() => el.classList.remove("cmp-block-focus"), 2200);
  }
  const reg = (CSS as unknown as { highlights?: Map<string, unknown> }).highlights;
  const HighlightCtor = (window as unknown as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  if (!reg || !HighlightCtor) return;
  const left = s.pairing === "translation_polished" ? e.probe.target : e.probe.source;
  const ranges = [...(pair[0] ? textRanges(pair[0], left) : []), ...(pair[1] ? textRanges(pair[1], e.probe.target) : [])];
  reg.set("cmp-term", new HighlightCtor(...ranges));
}

/** Ranges over a block's text nodes for the whole words that carry a stem of the phrase. */
function textRanges(block: HTMLElement, phrase: string): Range[] {
  const nodes: Text[] = [];
  const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) if (!(walker.currentNode.parentElement?.closest(".cmp-echo-badge, .cmp-gloss-warn"))) nodes.push(walker.currentNode as Text);
  const starts: number[] = [];
  let text = "";
  for (const n of nodes) { starts.push(text.length); text += n.data; }
  const at = (offset: number): [Text, number] => {
    let k = nodes.length - 1;
    while (k > 0 && starts[k] > offset) k--;
    return [nodes[k], Math.min(offset - starts[k], nodes[k].data.length)];
  };
  return stemWordRanges(text, phrase).map(([a, b]) => {
    const r = document.createRange();
    r.setStart(...at(a));
    const [endNode, endOff] = at(b);
    r.setEnd(endNode, endOff);
    return r;
  });
}

function clearTermHighlight(): void {
  (CSS as unknown as { highlights?: Map<string, unknown> }).highlights?.delete("cmp-term");
}

/** "Make the book follow it": the term sweep set up for the entry; nothing is asked yet. */
function followEntry(e: EntryResult): void {
  if ($("compare-find").hidden) openFind();
  $<HTMLSelectElement>("compare-find-side").value = "left";
  $<HTMLInputElement>("compare-find-word").checked = !/\s/.test(e.probe.source);
  $<HTMLInputElement>("compare-find-q").value = e.probe.source;
  const target = $<HTMLInputElement>("compare-term-target");
  target.value = e.probe.target;
  runFind();
  target.focus();
  termNote(t("compare.gloss.fixBook.ready", { source: e.probe.source, target: e.probe.target }));
}

/** "Use … instead": the glossary follows the book; the book's text stays as it is. */
async function useOwnWord(e: EntryResult): Promise<void> {
  const word = e.ownWord?.word;
  if (!word || !s.book || !s.glossary) return;
  const ok = await confirmDialog(t("compare.gloss.fixList.confirm", { source: e.probe.source, to: word, from: e.probe.target,
    pct: Math.round(100 * e.consistency) }), { title: t("compare.gloss.fixList.confirmTitle"), kind: "warning" });
  if (!ok) return;
  if (!retarget(s.glossary, e.probe, word)) { setStatus(t("compare.gloss.fixList.gone")); return; }
  let reply: Reply;
  try {
    reply = await callCommand<Reply>("save_glossary", { epubId: s.book.epub_id, glossaryJson: JSON.stringify(s.glossary) });
  } catch (err) {
    reply = { ok: false, error: errorText(err) };
  }
  if (!reply || reply.ok !== true) {
    setStatus(t("compare.gloss.fixList.failed", { error: reply?.error || t("compare.unknown") }));
    return;
  }
  s.glossSaved = true;
  s.glossVersion++;
  s.scores.clear();
  s.scoring.clear();
  setStatus(t("compare.gloss.fixList.done", { source: e.probe.source, word }));
  await scoreFor(s.pairing);
}

/** Marks every edited block of the right column that lost a glossary word the machine used. */
function refreshGlossWarnings(): void {
  const entries = glossScore()?.entries ?? [];
  for (const b of s.blocks) {
    const edited = savedForm(b.el) !== b.machineHtml;
    const dropped = edited && entries.length ? droppedTargets(entries, b.machineText, textOf(machineCopy(b.el))) : [];
    const label = dropped.length === 1 ? t("compare.gloss.warn", { terms: dropped[0] })
      : dropped.length ? t("compare.gloss.warnMany", { count: dropped.length }) : "";
    b.el.classList.toggle("cmp-gloss-broken", !!label);
    const have = Array.from(b.el.querySelectorAll<HTMLElement>(".cmp-gloss-warn"));
    if (label && have.length === 1 && have[0].dataset.label === label && b.el.lastChild === have[0]) continue;
    for (const w of have) w.remove();
    if (!label) continue;
    const warn = span("cmp-gloss-warn", `${GLOSS_MARK} ${label}`, t("compare.gloss.warn.title", { terms: dropped.join(", ") }));
    warn.contentEditable = "false";
    warn.dataset.label = label;
    b.el.append(warn);
  }
  drawMarks();
}

// ---- walking a finding through the book ------------------------------------------------------------

function walkItems(kind: "echo" | "untranslated"): { chapter: number; block?: number }[] {
  const out: { chapter: number; block?: number }[] = [];
  s.chapters.forEach((c, i) => {
    if (kind === "untranslated") { if (c.state === "unchanged_selected") out.push({ chapter: i }); return; }
    if (c.state === "translated" || c.state === "gaps") for (const block of echoRows(i)) out.push({ chapter: i, block });
  });
  return out;
}

/** Starts walking a finding (or stops when it is the one walked); a walk with items moves to the first. */
async function toggleWalk(kind: "echo" | "untranslated"): Promise<void> {
  if (s.walk?.kind === kind) { stopWalk(); return; }
  const items = walkItems(kind);
  s.walk = { kind, items, pos: -1 };
  renderSummary();
  if (items.length) await stepWalk(1);
  else drawWalk();
}

function stopWalk(): void {
  const wasFiltered = s.filter === "marked";
  s.walk = null;
  drawWalk();
  renderSummary();
  if (wasFiltered) setFilter("all");
}

function drawWalk(): void {
  const w = s.walk;
  $("compare-signal-nav").hidden = !w || w.items.length === 0;
  if (!w) return;
  $("compare-signal-pos").textContent = t(w.kind === "echo" ? "compare.signal.echo" : "compare.signal.untranslated",
    { i: Math.max(1, w.pos + 1), count: w.items.length });
}

/** One step forward or back, cyclic; an echo row opens with the filters off, centred and marked. */
async function stepWalk(dir: 1 | -1): Promise<void> {
  const w = s.walk;
  if (!w || !w.items.length) return;
  const pos = w.pos < 0 ? (dir === 1 ? 0 : w.items.length - 1) : (w.pos + dir + w.items.length) % w.items.length;
  const item = w.items[pos];
  if (item.block !== undefined && s.filter !== "all") setFilter("all", false);
  if (!(await goTo(item.chapter))) return;
  if (s.walk !== w) return;
  w.pos = pos;
  drawWalk();
  if (item.block === undefined) return;
  if (!document.querySelector(`#compare-col-right [data-cmp-block="${item.block}"]`)) renderChapter();
  centreRow(item.block);
}

/** Scrolls both columns so that a row is centred and marks its two blocks. */
function centreRow(block: number): void {
  document.querySelectorAll(".cmp-find-target").forEach((e) => e.classList.remove("cmp-find-target"));
  for (const col of ["compare-col-left", "compare-col-right"]) {
    const el = document.querySelector<HTMLElement>(`#${col} [data-cmp-block="${block}"]`);
    if (!el) continue;
    el.classList.add("cmp-find-target");
    const c = $(col);
    c.scrollTop = Math.max(0, el.offsetTop - (c.clientHeight - el.offsetHeight) / 2);
  }
}

// ---- navigation and the leave guard ------------------------------------------------------------

async function goTo(i: number): Promise<boolean> {
  if (i < 0 || i >= s.chapters.length) return false;
  if (i === s.current) return true;
  if (!(await leaveGuard())) {
    $<HTMLSelectElement>("compare-chapter-select").value = String(s.current);
    return false;
  }
  const opening = s.opening;
  await loadChapters([i]);
  if (opening !== s.opening) return false;
  s.current = i;
  renderChapter();
  prefetchAround(i);
  return true;
}

async function leaveGuard(): Promise<boolean> {
  if (!s.editing) return true;
  if (await saveChapter()) return true;
  const d = $<HTMLDialogElement>("compare-unsaved-dialog");
  if (d.open) return false;
  return new Promise<boolean>((resolve) => {
    const done = (v: boolean) => { d.close(); cleanup(); resolve(v); };
    const discard = () => { s.unsaved = false; showSaved("hidden"); renderChapter(); done(true); };
    const stay = () => done(false);
    const retry = async () => {
      const b = $<HTMLButtonElement>("compare-unsaved-save");
      b.disabled = true;
      const ok = await saveChapter();
      b.disabled = false;
      if (ok) done(true);
    };
    const cancel = (e: Event) => { e.preventDefault(); stay(); };
    const ids = ["compare-unsaved-discard", "compare-unsaved-stay", "compare-unsaved-save"];
    const handlers = [discard, stay, retry];
    ids.forEach((id, n) => $(id).addEventListener("click", handlers[n]));
    d.addEventListener("cancel", cancel);
    const cleanup = () => { ids.forEach((id, n) => $(id).removeEventListener("click", handlers[n])); d.removeEventListener("cancel", cancel); };
    openModal(d);
  });
}

async function closeScreen(): Promise<void> {
  if (!(await leaveGuard())) return;
  closeParaPanel();
  $<HTMLDialogElement>("compare-dialog").close();
}

// ---- editing and saving ------------------------------------------------------------------------

/** The fade of the last "Saved", dropped when the indicator changes again: an earlier save's fade
 *  would otherwise cut a later "Saved" short. */
let savedFade: ReturnType<typeof setTimeout> | number = 0;
function showSaved(look: "hidden" | "unsaved" | "saved"): void {
  clearTimeout(savedFade);
  const el = $("compare-saved");
  el.hidden = look === "hidden";
  el.classList.toggle("is-unsaved", look === "unsaved");
  el.classList.toggle("is-on", look !== "hidden");
  el.textContent = look === "unsaved" ? t("compare.edit.unsaved") : look === "saved" ? t("compare.edit.saved") : "";
  if (look === "saved") savedFade = setTimeout(() => { if (!s.unsaved) el.classList.remove("is-on"); }, 1600);
}

async function setEditMode(on: boolean): Promise<void> {
  if (on !== s.editing) {
    if (!on && !(await leaveGuard())) return;
    s.editing = on;
    if (on && s.filter === "marked") setFilter("all", false);
  }
  const e = $("compare-edit-toggle"), r = $("compare-read-toggle");
  e.setAttribute("aria-pressed", String(s.editing));
  e.classList.toggle("compare-seg-on", s.editing);
  e.classList.toggle("is-on", s.editing);
  r.setAttribute("aria-pressed", String(!s.editing));
  r.classList.toggle("compare-seg-on", !s.editing);
  $<HTMLButtonElement>("compare-filter-all").disabled = s.editing;
  $<HTMLButtonElement>("compare-filter-marked").disabled = s.editing || $<HTMLButtonElement>("compare-filter-marked").disabled;
  document.querySelectorAll<HTMLElement>("#compare-keys [data-keys]").forEach((k) => { k.hidden = k.dataset.keys !== (s.editing ? "edit" : "read"); });
  if (!s.editing) hideBlockBar();
  if (!s.editing && !on) renderChapter();
  else applySavedEdits();
}

/** Saves the chapter on screen: every edited block, named by machine text and occurrence. */
async function saveChapter(): Promise<boolean> {
  clearTimeout(s.autosave);
  const c = s.chapters[s.current];
  if (!s.book || !c) { s.unsaved = false; return true; }
  const list: BlockEdit[] = [];
  for (const b of s.blocks) {
    const html = savedForm(b.el);
    if (html !== b.machineHtml) list.push({ was: b.machineText, html, occurrence: b.occurrence });
  }
  const previous = passEdits()[c.safe_id];
  const before = JSON.stringify(editList(previous));
  let reply: Reply;
  try {
    reply = await callCommand<Reply>("save_chapter_edits", {
      epubId: s.book.epub_id, passKind: pass(), chapterId: c.chapter_id, editsJson: JSON.stringify({ blocks: list }),
    });
  } catch (e) {
    reply = { ok: false, error: errorText(e) };
  }
  if (!reply || reply.ok === false) {
    setStatus(t("compare.edit.saveFailed", { error: reply?.error || t("compare.unknown") }));
    s.unsaved = true;
    showSaved("unsaved");
    return false;
  }
  const accepted = Array.isArray(reply.accepted) ? (reply.accepted as number[]) : list.map((_, i) => i);
  const kept: Record<string, SavedEdit> = {};
  for (const i of accepted) if (list[i]) kept[String(i)] = { ...list[i] };
  if (Object.keys(kept).length) passEdits()[c.safe_id] = kept;
  else delete passEdits()[c.safe_id];
  s.unsaved = false;
  for (const b of s.blocks) b.lastSaved = savedForm(b.el);
  const unmatched = Array.isArray(reply.unmatched) ? reply.unmatched.length : 0;
  setStatus(unmatched ? t("compare.edit.unmatched", { count: unmatched }) : "");
  const changed = JSON.stringify(editList(passEdits()[c.safe_id])) !== before;
  if (changed) {
    showSaved("saved");
    s.undo = null;
    refreshUndo();
  } else showSaved("hidden");
  refreshCounts();
  renderRail();
  markRail();
  if (changed && !unmatched) void offerPropagation(list, previous);
  return true;
}

function blockStateOf(el: Element | null): BlockState | undefined {
  const block = el?.closest<HTMLElement>("#compare-col-right [data-cmp-block]");
  return s.blocks.find((b) => b.el === block);
}

function onTyping(): void {
  if (!s.editing) return;
  if (!s.unsaved) showSaved("unsaved");
  s.unsaved = true;
  clearHighlight();
  clearTimeout(s.autosave);
  s.autosave = setTimeout(() => void saveChapter(), 1000);
  for (const b of s.blocks) b.el.classList.toggle("cmp-edited", savedForm(b.el) !== b.machineHtml);
  refreshGlossWarnings();
}

// ---- the same edit elsewhere in the book ------------------------------------------------------

/** Every chapter's block texts (the glossary check reads them too); false when they cannot be had.
 *  They come in batches of chapters, one after the other, so that no reply is large enough to make
 *  reading it a long task. */
let textsLoad: Promise<boolean> | null = null;
const TEXT_BATCH = 25;
function ensureTexts(): Promise<boolean> {
  if (s.textsRead) return Promise.resolve(true);
  if (textsLoad) return textsLoad;
  const opening = s.opening, book = s.book;
  if (!book) return Promise.resolve(false);
  const run = (async () => {
    try {
      for (let at = 0; at < s.chapters.length; at += TEXT_BATCH) {
        await nextTask();
        const part = s.chapters.slice(at, at + TEXT_BATCH);
        const r = await callCommand<Comparison>("get_polish_comparison", { epubId: book.epub_id, texts: true, chapterIds: part.map((c) => c.chapter_id) });
        if (opening !== s.opening || !r?.ok) return false;
        const byId = new Map(r.chapters.map((c) => [c.chapter_id, c.texts ?? null]));
        for (const c of part) c.texts = byId.get(c.chapter_id) ?? null;
      }
      s.textsRead = true;
      return true;
    } catch (e) {
      debugLog(`[compare] reading the block texts: ${errorText(e)}`);
      return false;
    }
  })();
  textsLoad = run;
  void run.then(() => { if (textsLoad === run) textsLoad = null; });
  return run;
}

/** After a save that changed the chapter's edits: the same machine paragraph, unedited elsewhere,
 *  is offered the new text too. Paragraphs under 12 characters are too common to offer. */
async function offerPropagation(sent: BlockEdit[], previous: Record<string, SavedEdit> | undefined): Promise<void> {
  const had = new Map<string, string>();
  for (const e of editList(previous)) had.set(e.was, e.html);
  const candidates = new Map<string, string>();
  for (const e of sent) if (e.was.trim().length >= 12 && had.get(e.was) !== e.html) candidates.set(e.was, e.html);
  if (!candidates.size || !(await ensureTexts())) return;
  const p = pass();
  const offers: { chapter: number; edit: BlockEdit }[] = [];
  s.chapters.forEach((c, ci) => {
    const texts = p === "translate" ? c.texts?.translated : c.texts?.polished;
    if (!texts) return;
    const named = placedEdits(s.edits[p][c.safe_id]);
    const occ = occurrences(texts);
    texts.forEach((tx, n) => {
      const html = candidates.get(tx);
      if (html !== undefined && !named.has(`${tx}\u0000${occ[n]}`)) offers.push({ chapter: ci, edit: { was: tx, html, occurrence: occ[n] } });
    });
  });
  if (!offers.length || p !== pass()) return;
  const chapters = new Set(offers.map((o) => o.chapter));
  setStatus(t("compare.edit.propagateOffer", { count: offers.length, chapters: chapters.size }));
  const link = document.createElement("a");
  link.href = "#";
  link.id = "compare-propagate";
  link.textContent = t("compare.edit.propagateApply");
  link.addEventListener("click", (ev) => { ev.preventDefault(); void propagate(p, offers); });
  $("compare-export-status").append(" ", link);
}

/** A chapter's new edits with its saved edits that they do not replace: a book save replaces each
 *  chapter's whole list, so the others go along. */
function withSaved(fresh: BlockEdit[], saved: BlockEdit[]): BlockEdit[] {
  const named = new Set(fresh.map((e) => `${e.was}\u0000${e.occurrence}`));
  return [...fresh, ...saved.filter((e) => !named.has(`${e.was}\u0000${e.occurrence}`))];
}

/** Saves the edits of several chapters at once; a refusal comes back as a failed reply. */
async function saveBookEdits(p: Pass, chapters: { chapter_id: string; blocks: BlockEdit[] }[]): Promise<Reply> {
  if (!s.book) return { ok: false };
  try {
    return (await callCommand<Reply>("save_book_edits", { epubId: s.book.epub_id, passKind: p, editsJson: JSON.stringify({ chapters }) })) ?? { ok: false };
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
}

async function propagate(p: Pass, offers: { chapter: number; edit: BlockEdit }[]): Promise<void> {
  if (!s.book || p !== pass()) return;
  const doc: { chapters: { chapter_id: string; blocks: BlockEdit[] }[] } = { chapters: [] };
  for (const ci of new Set(offers.map((o) => o.chapter))) {
    const c = s.chapters[ci];
    const fresh = offers.filter((o) => o.chapter === ci).map((o) => o.edit);
    doc.chapters.push({ chapter_id: c.chapter_id, blocks: withSaved(fresh, editList(s.edits[p][c.safe_id])) });
  }
  const reply = await saveBookEdits(p, doc.chapters);
  if (reply.ok === false) { setStatus(t("compare.edit.saveFailed", { error: reply?.error || t("compare.unknown") })); return; }
  await reloadEdits();
  setStatus(t("compare.edit.propagated", { count: offers.length }));
}

// ---- the block bar and paragraph actions -------------------------------------------------------

let barFor: BlockState | undefined;

function blockBar(): HTMLElement {
  let bar = document.getElementById("cmp-blockbar");
  if (bar) return bar;
  bar = document.createElement("div");
  bar.id = "cmp-blockbar";
  bar.className = "cmp-blockbar";
  bar.setAttribute("aria-hidden", "true");
  bar.contentEditable = "false";
  const btn = (glyph: string, title: string, act: () => void, paid = false) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = glyph;
    b.title = title;
    b.className = paid ? "cmp-blockbar-paid" : "";
    b.addEventListener("pointerdown", (e) => { e.preventDefault(); act(); });
    bar!.append(b);
  };
  btn("↺", t("compare.edit.revertBlock"), () => {
    if (!barFor) return;
    barFor.el.innerHTML = barFor.machineHtml;
    barFor.el.classList.remove("cmp-edited");
    hideBlockBar();
    void saveChapter();
  });
  btn("⧉", t("compare.edit.copyOriginal"), () => {
    const left = barFor && document.querySelector(`#compare-col-left [data-cmp-block="${barFor.el.dataset.cmpBlock}"]`);
    if (left) void navigator.clipboard?.writeText(textOf(left)).catch(() => undefined);
  });
  btn("⟳", `${t("compare.para.retranslate")} — ${t("compare.para.costHint")}`, () => void paragraphAction("retranslate"), true);
  btn("✦", `${t("compare.para.alternatives")} — ${t("compare.para.costHint")}`, () => void paragraphAction("alternatives"), true);
  btn("?", `${t("compare.para.explain")} — ${t("compare.para.costHint")}`, () => void paragraphAction("explain"), true);
  $("compare-columns").append(bar);
  return bar;
}

function showBlockBar(b: BlockState): void {
  if (!s.editing) return;
  barFor = b;
  const bar = blockBar();
  const col = $("compare-columns");
  const top = b.el.getBoundingClientRect().top - col.getBoundingClientRect().top + col.scrollTop;
  bar.style.top = `${Math.max(0, top)}px`;
  bar.classList.add("is-on");
  bar.classList.toggle("has-edit", b.el.classList.contains("cmp-edited"));
  const pair = original() && !!document.querySelector(`#compare-col-left [data-cmp-block="${b.el.dataset.cmpBlock}"]`);
  bar.classList.toggle("has-pair", pair);
  bar.querySelectorAll(".cmp-blockbar-paid").forEach((x) => x.classList.toggle("btn-paid", pair));
}

function hideBlockBar(): void {
  if (document.getElementById("cmp-parapanel")) return;
  document.getElementById("cmp-blockbar")?.classList.remove("is-on");
}

function closeParaPanel(): void {
  document.getElementById("cmp-parapanel")?.remove();
}

function paraPanel(b: BlockState, note: string): HTMLElement {
  closeParaPanel();
  const panel = document.createElement("div");
  panel.id = "cmp-parapanel";
  panel.className = "cmp-parapanel";
  panel.contentEditable = "false";
  const close = document.createElement("button");
  close.type = "button";
  close.textContent = "✕";
  close.title = t("common.close");
  close.addEventListener("pointerdown", (e) => { e.preventDefault(); closeParaPanel(); });
  const n = document.createElement("p");
  n.className = "cmp-parapanel-note";
  n.textContent = note;
  panel.append(close, n);
  b.el.after(panel);
  return panel;
}

/** The paid engine run under way, which closing the screen stops, and a count of those stops, so
 *  that a sweep still going learns it was stopped and asks for nothing more. */
const paid = { runId: "", stops: 0 };
const STOPPED = Symbol("stopped");

async function paidAction(epubId: string, payload: Record<string, unknown>): Promise<Reply> {
  const runId = `para-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  paid.runId = runId;
  try {
    return (await callCommand<Reply>("paragraph_action", { epubId, payloadJson: JSON.stringify(payload), runId })) ?? { ok: false };
  } finally {
    if (paid.runId === runId) paid.runId = "";
  }
}

function stopPaidRuns(): void {
  paid.stops++;
  if (paid.runId) void callCommand("cancel_oneshot_run", { runId: paid.runId }).catch(() => undefined);
}

async function paragraphAction(action: "retranslate" | "alternatives" | "explain"): Promise<void> {
  const b = barFor;
  if (!s.book || !b || s.actionRunning) return;
  if (!original()) { paraPanel(b, t("compare.para.needsOriginal")); return; }
  const c = s.chapters[s.current];
  const srcBlocks = c.source_html ? blocksOf(readChapter(c.source_html)) : [];
  const src = srcBlocks[Number(b.el.dataset.cmpBlock)];
  if (!src || srcBlocks.length !== (rightTexts(s.current)?.length ?? -1)) { paraPanel(b, t("compare.para.noPair")); return; }
  s.actionRunning = true;
  const panel = paraPanel(b, t("compare.para.busy"));
  const note = panel.querySelector(".cmp-parapanel-note")!;
  const model = $<HTMLSelectElement>("compare-model").value.trim() || bookModel();
  const payload = { action, source_html: src.innerHTML, current_html: b.lastSaved, model,
    target_language: s.book.target_language ?? "", source_language: s.book.language ?? "" };
  let reply: Reply;
  try {
    reply = await paidAction(s.book.epub_id, payload);
  } catch (e) {
    reply = { ok: false, error: errorText(e) };
  } finally {
    s.actionRunning = false;
  }
  const cost = typeof reply?.cost_usd === "number" ? (reply.cost_usd as number) : null;
  if (!reply || reply.ok === false) {
    note.textContent = reply?.error || t("compare.para.failed");
  } else {
    note.textContent = "";
    if (typeof reply.explanation === "string" && reply.explanation) {
      const prose = document.createElement("p");
      prose.className = "cmp-parapanel-prose";
      prose.textContent = reply.explanation;
      panel.append(prose);
    }
    for (const sug of Array.isArray(reply.suggestions) ? (reply.suggestions as string[]) : []) {
      const opt = document.createElement("div");
      opt.className = "cmp-parapanel-option";
      const text = document.createElement("span");
      text.className = "cmp-parapanel-text";
      text.textContent = readChapter(`<p>${cleanBookHtml(sug)}</p>`).textContent ?? "";
      const use = document.createElement("button");
      use.type = "button";
      use.className = "btn";
      use.textContent = t("compare.para.use");
      use.addEventListener("pointerdown", (e) => {
        e.preventDefault();
        b.el.innerHTML = cleanBookHtml(sug);
        b.el.classList.add("cmp-edited");
        closeParaPanel();
        void saveChapter();
      });
      opt.append(text, use);
      panel.append(opt);
    }
  }
  if (cost !== null) {
    const line = document.createElement("p");
    line.className = "cmp-parapanel-cost";
    line.textContent = t("compare.para.cost", { cost: paidMoney(cost) });
    panel.append(line);
  }
}

// ---- reverts -----------------------------------------------------------------------------------

async function revertChapter(): Promise<void> {
  for (const b of s.blocks) {
    b.el.innerHTML = b.machineHtml;
    b.el.classList.remove("cmp-edited");
  }
  if (await saveChapter()) applySavedEdits();
}

async function revertBook(): Promise<void> {
  const count = bookEditCount();
  if (!s.book || !count.blocks) return;
  const ok = await confirmDialog(t("compare.edit.revertBookConfirm", { count: count.blocks, chapters: count.chapters }),
    { title: t("compare.edit.revertBookTitle"), kind: "warning" });
  if (!ok) return;
  let reply: Reply;
  try {
    reply = await callCommand<Reply>("clear_book_edits", { epubId: s.book.epub_id, passKind: pass() });
  } catch (e) {
    reply = { ok: false, error: errorText(e) };
  }
  if (!reply || reply.ok === false) { setStatus(t("compare.edit.saveFailed", { error: reply?.error || t("compare.unknown") })); return; }
  s.edits[pass()] = {};
  s.undo = null;
  refreshUndo();
  renderChapter();
  rebuildChapterSelect();
  renderRail();
  markRail();
  setStatus(t("compare.edit.revertedBook", { count: typeof reply.blocks === "number" ? reply.blocks : count.blocks }));
}

// ---- row filters -------------------------------------------------------------------------------

function setFilter(f: "all" | "marked" | "edited", render = true): void {
  s.filter = f;
  for (const [id, on] of [["compare-filter-all", f === "all"], ["compare-filter-marked", f === "marked"], ["compare-filter-edited", f === "edited"]] as const) {
    $(id).setAttribute("aria-pressed", String(on));
    $(id).classList.toggle("compare-seg-on", on);
  }
  $<HTMLInputElement>("compare-only-changes").checked = f === "marked";
  if (render) renderChapter();
}

function applyEditedFilter(): void {
  const on = s.filter === "edited";
  $("compare-col-right").classList.toggle("cmp-filter-edited", on);
  const edited = new Set(s.blocks.filter((b) => b.el.classList.contains("cmp-edited")).map((b) => b.el.dataset.cmpBlock));
  document.querySelectorAll<HTMLElement>("#compare-columns [data-cmp-block]").forEach((el) => {
    el.classList.toggle("cmp-row-filtered", on && !edited.has(el.dataset.cmpBlock));
  });
}

// ---- find and replace --------------------------------------------------------------------------

function findOptions() {
  return {
    query: $<HTMLInputElement>("compare-find-q").value,
    side: $<HTMLSelectElement>("compare-find-side").value as "left" | "right",
    matchCase: $<HTMLInputElement>("compare-find-case").checked,
    wholeWord: $<HTMLInputElement>("compare-find-word").checked,
  };
}

/** The searched blocks of a chapter: the right side with saved edits placed, or the left side. */
function searchedBlocks(i: number, side: "left" | "right"): { el: Element; machine: string; occurrence: number }[] {
  const c = s.chapters[i];
  const html = side === "left" ? leftHtml(c) : rightHtml(c);
  if (!html) return [];
  const blocks = blocksOf(readChapter(html));
  const machine = blocks.map(textOf);
  const occ = occurrences(machine);
  if (side === "right") {
    const placed = placedEdits(passEdits()[c.safe_id]);
    blocks.forEach((b, n) => {
      const e = placed.get(`${machine[n]}\u0000${occ[n]}`);
      if (e) b.innerHTML = cleanBookHtml(e.html);
    });
  }
  return blocks.map((el, n) => ({ el, machine: machine[n], occurrence: occ[n] }));
}

let findTimer: ReturnType<typeof setTimeout> | number = 0;

function runFind(): void {
  if (!allLoaded() && findOptions().query.trim()) {
    note(t("compare.find.reading"));
    const opening = s.opening;
    void loadAll().then((ok) => {
      if (opening !== s.opening) return;
      if (ok) { note(""); runFind(); } else note(t("compare.loadFailed"), true);
    });
    return;
  }
  const o = findOptions();
  const keep = s.hits[s.hit];
  s.hits = [];
  s.matches = 0;
  const re = findPattern(o.query, o.matchCase, o.wholeWord);
  if (re) s.chapters.forEach((_, ci) => {
    searchedBlocks(ci, o.side).forEach((b, n) => {
      const text = textOf(b.el);
      if (!text) return;
      const m = countMatches(text, re);
      if (m) { s.hits.push({ chapter: ci, block: n, matches: m, text }); s.matches += m; }
    });
  });
  s.hit = keep ? s.hits.findIndex((h) => h.chapter === keep.chapter && h.block === keep.block) : -1;
  const chapters = new Set(s.hits.map((h) => h.chapter)).size;
  $("compare-find-count").textContent = !o.query.trim() ? "" : s.hits.length ? t("compare.find.count", { matches: s.matches, chapters }) : t("compare.find.none");
  $("compare-find-nav").hidden = s.hits.length === 0;
  updateStepper();
  $("compare-find-replace-row").hidden = o.side !== "right";
  const apply = $<HTMLButtonElement>("compare-find-apply");
  apply.textContent = s.matches ? t("compare.find.replaceAllN", { count: s.matches }) : t("compare.find.replaceEverywhere");
  apply.disabled = !(o.side === "right" && s.matches && $<HTMLInputElement>("compare-find-r").value.trim());
  if (o.side === "left") note(t("compare.find.originalReadOnly"));
  else if ($("compare-find-note").textContent === t("compare.find.originalReadOnly")) note("");
  const list = $("compare-find-results");
  list.replaceChildren(...s.hits.slice(0, 300).map((h, n) => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "compare-find-hit";
    const head = document.createElement("strong");
    head.textContent = `${h.chapter + 1}. ${s.chapters[h.chapter].name}`;
    b.append(head, " ", snippet(h.text, re!));
    b.addEventListener("click", () => void goToHit(n));
    return b;
  }));
  if (s.hits.length > 300) note(t("compare.find.listTruncated", { shown: 300 }));
  highlightFind();
  refreshTermRow();
}

function snippet(text: string, re: RegExp): HTMLElement {
  const span = document.createElement("span");
  re.lastIndex = 0;
  const m = re.exec(text);
  if (!m) { span.textContent = text.slice(0, 140); return span; }
  const from = Math.max(0, m.index - 45), to = Math.min(text.length, m.index + m[0].length + 75);
  const mark = document.createElement("mark");
  mark.textContent = m[0];
  span.append((from > 0 ? "…" : "") + text.slice(from, m.index), mark, text.slice(m.index + m[0].length, to) + (to < text.length ? "…" : ""));
  return span;
}

function note(text: string, warn = false): void {
  const n = $("compare-find-note");
  n.textContent = text;
  n.classList.toggle("is-warn", warn);
}

function updateStepper(): void {
  $("compare-find-pos").textContent = s.hit < 0 ? t("compare.find.stepReady", { count: s.hits.length })
    : t("compare.find.stepAt", { i: s.hit + 1, count: s.hits.length });
}

async function goToHit(n: number): Promise<void> {
  const h = s.hits[n];
  if (!h) return;
  if (s.filter !== "all") setFilter("all", false);
  if (!(await goTo(h.chapter))) return;
  if (s.filter !== "all" || !document.querySelector(`#compare-col-right [data-cmp-block="${h.block}"]`)) renderChapter();
  s.hit = n;
  updateStepper();
  centreRow(h.block);
}

function highlightFind(): void {
  const reg = (CSS as unknown as { highlights?: Map<string, unknown> }).highlights;
  const HighlightCtor = (window as unknown as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  if (!reg || !HighlightCtor) return;
  reg.delete("cmp-find");
  const o = findOptions();
  if ($("compare-find").hidden) return;
  const re = findPattern(o.query, o.matchCase, o.wholeWord);
  if (!re) return;
  const ranges: Range[] = [];
  const col = $(o.side === "left" ? "compare-col-left" : "compare-col-right");
  for (const block of Array.from(col.querySelectorAll("[data-cmp-block]"))) {
    const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode as Text;
      re.lastIndex = 0;
      for (let m = re.exec(node.data); m; m = re.exec(node.data)) {
        const r = document.createRange();
        r.setStart(node, m.index);
        r.setEnd(node, m.index + m[0].length);
        ranges.push(r);
        if (!m[0].length) break;
      }
    }
  }
  reg.set("cmp-find", new HighlightCtor(...ranges));
}

function clearHighlight(): void {
  (CSS as unknown as { highlights?: Map<string, unknown> }).highlights?.delete("cmp-find");
}

function openFind(): void {
  $("compare-find").hidden = false;
  $("compare-find-toggle").setAttribute("aria-expanded", "true");
  const q = $<HTMLInputElement>("compare-find-q");
  q.focus();
  q.select();
  runFind();
}

function closeFind(reset = false): void {
  $("compare-find").hidden = true;
  $("compare-term-row").hidden = true;
  $("compare-find-toggle").setAttribute("aria-expanded", "false");
  s.hit = -1;
  clearHighlight();
  if (reset) {
    for (const id of ["compare-find-q", "compare-find-r"]) $<HTMLInputElement>(id).value = "";
    for (const id of ["compare-find-count", "compare-find-note", "compare-find-pos"]) $(id).textContent = "";
    $("compare-find-results").replaceChildren();
    $("compare-find-nav").hidden = true;
    s.hits = [];
    s.undo = null;
    refreshUndo();
    $<HTMLInputElement>("compare-term-target").value = "";
    termNote("");
    review = null;
    drawReview();
  }
}

function refreshUndo(): void {
  const b = $<HTMLButtonElement>("compare-find-undo");
  b.hidden = !s.undo;
  if (s.undo) b.textContent = t("compare.find.undo", { count: s.undo.count });
}

async function reloadEdits(): Promise<void> {
  if (!s.book) return;
  try {
    // One chapter's text comes along; the saved edits of the whole book are what is wanted.
    const ids = s.chapters[s.current] ? [s.chapters[s.current].chapter_id] : [];
    const r = await callCommand<Comparison>("get_polish_comparison", { epubId: s.book.epub_id, chapterIds: ids });
    if (r?.ok) s.edits = { translate: r.edits?.translate ?? {}, polish: r.edits?.polish ?? {} };
  } catch { /* the old edits stay */ }
  renderChapter();
  rebuildChapterSelect();
  renderRail();
  markRail();
}

async function replaceEverywhere(): Promise<void> {
  const o = findOptions();
  const to = $<HTMLInputElement>("compare-find-r").value.trim();
  const re = findPattern(o.query, o.matchCase, o.wholeWord);
  if (!s.book || !re || !to || o.side !== "right" || !(await loadAll())) return;
  const chapters = new Set(s.hits.map((h) => h.chapter)).size;
  const ok = await confirmDialog(t("compare.find.confirmBody", { from: o.query.trim(), to, count: s.matches, chapters }),
    { title: t("compare.find.confirmTitle"), kind: "warning" });
  if (!ok) return;
  const doc: { chapters: { chapter_id: string; blocks: BlockEdit[] }[] } = { chapters: [] };
  const snapshot: { chapter_id: string; blocks: BlockEdit[] }[] = [];
  let replaced = 0, paragraphs = 0;
  s.chapters.forEach((c, ci) => {
    const fresh: BlockEdit[] = [];
    for (const b of searchedBlocks(ci, "right")) {
      const n = replaceInTextNodes(b.el, re, to, o.matchCase);
      if (!n) continue;
      replaced += n;
      paragraphs++;
      fresh.push({ was: b.machine, html: b.el.innerHTML, occurrence: b.occurrence });
    }
    if (!fresh.length) return;
    const existing = editList(passEdits()[c.safe_id]);
    doc.chapters.push({ chapter_id: c.chapter_id, blocks: withSaved(fresh, existing) });
    snapshot.push({ chapter_id: c.chapter_id, blocks: existing });
  });
  if (!replaced) return;
  const apply = $<HTMLButtonElement>("compare-find-apply");
  apply.disabled = true;
  note(t("compare.find.replacing"));
  const reply = await saveBookEdits(pass(), doc.chapters);
  apply.disabled = false;
  if (reply.ok === false) { note(t("compare.find.failed", { error: reply?.error || t("compare.unknown") }), true); return; }
  s.undo = { pass: pass(), chapters: snapshot, count: replaced };
  await reloadEdits();
  runFind();
  note(t("compare.find.replaced", { replacements: replaced, paragraphs }));
  refreshUndo();
}

async function undoReplace(): Promise<void> {
  const u = s.undo;
  if (!s.book || !u) return;
  if (u.pass !== pass()) { s.undo = null; refreshUndo(); return; }
  const b = $<HTMLButtonElement>("compare-find-undo");
  b.disabled = true;
  note(t("compare.find.undoing"));
  const reply = await saveBookEdits(u.pass, u.chapters);
  b.disabled = false;
  if (reply.ok === false) { note(t("compare.find.failed", { error: reply?.error || t("compare.unknown") }), true); return; }
  s.undo = null;
  await reloadEdits();
  runFind();
  note(t("compare.find.undone", { count: u.count }));
  refreshUndo();
}

// ---- the term sweep ---------------------------------------------------------------------------

interface SweepHit { chapter: number; block: number; machine: string; occurrence: number; copy: Element; source: string }
interface SweepChange { hit: SweepHit; before: string; html: string; after: string; rewritten: boolean }
let review: null | { changes: SweepChange[]; scanned: number; source: string; target: string; cost: number; veto: string | null } = null;

function termNote(text: string, warn = false): void {
  const n = $("compare-term-note");
  n.textContent = text;
  n.classList.toggle("is-warn", warn);
}

/** The term row shows while the find panel searches the original of an original pairing. */
function refreshTermRow(): void {
  const o = findOptions();
  $("compare-term-row").hidden = $("compare-find").hidden || o.side !== "left" || !original();
  const apply = $<HTMLButtonElement>("compare-term-apply");
  if (!apply.classList.contains("is-busy"))
    apply.disabled = !(s.matches > 0 && $<HTMLInputElement>("compare-term-target").value.trim());
}

function openTermDoor(): void {
  if ($("compare-find").hidden) openFind();
  $<HTMLSelectElement>("compare-find-side").value = "left";
  const q = $<HTMLInputElement>("compare-find-q");
  if (!q.value.trim()) $<HTMLInputElement>("compare-find-word").checked = true;
  runFind();
  q.focus();
  q.select();
}

async function termSweep(): Promise<void> {
  const o = findOptions();
  const re = findPattern(o.query, o.matchCase, o.wholeWord);
  const sourceTerm = o.query.trim(), targetTerm = $<HTMLInputElement>("compare-term-target").value.trim();
  const book = s.book;
  if (!book || !re || !sourceTerm || !targetTerm || !(await loadAll())) return;
  const hits: SweepHit[] = [];
  s.chapters.forEach((c, ci) => {
    if (!leftHtml(c) || !rightHtml(c)) return;
    const left = searchedBlocks(ci, "left"), right = searchedBlocks(ci, "right");
    if (left.length !== right.length) return;
    left.forEach((b, n) => {
      const text = textOf(b.el);
      if (countMatches(text, re) === 0) return;
      hits.push({ chapter: ci, block: n, machine: right[n].machine, occurrence: right[n].occurrence, copy: right[n].el, source: text });
    });
  });
  if (!hits.length) { termNote(t("compare.term.noHits"), true); return; }
  const apply = $<HTMLButtonElement>("compare-term-apply");
  apply.disabled = true;
  apply.classList.add("is-busy");
  review = null;
  drawReview();
  let cost = 0;
  const model = $<HTMLSelectElement>("compare-model").value.trim() || bookModel();
  const langs = { target_language: book.target_language ?? "", source_language: book.language ?? "" };
  const stops = paid.stops;
  const ask = async (payload: Record<string, unknown>): Promise<Reply> => {
    if (paid.stops !== stops) throw STOPPED;
    let r: Reply;
    try {
      r = await paidAction(book.epub_id, payload);
    } catch (e) {
      throw paid.stops !== stops ? STOPPED : e;
    }
    if (paid.stops !== stops) throw STOPPED;
    if (typeof r.cost_usd === "number") cost += r.cost_usd as number;
    return r;
  };
  try {
    termNote(t("compare.term.learning", { count: hits.length }));
    const map = await ask({ action: "term_map", source_term: sourceTerm, target_term: targetTerm, model, ...langs,
      samples: hits.slice(0, 15).map((h) => ({ source: h.source, translation: h.machine })) });
    const inPlace = map.ok !== false && map.safe_in_place !== false;
    const swaps = new Map<string, string>();
    if (inPlace && Array.isArray(map.forms))
      for (const f of map.forms as { from?: unknown; to?: unknown }[])
        if (typeof f?.from === "string" && typeof f.to === "string" && f.from && f.to) swaps.set(f.from, f.to);
    const forms = [...swaps.entries()].sort((a, b) => b[0].length - a[0].length);
    const changes: SweepChange[] = [];
    const waiting: SweepHit[] = [];
    for (const h of hits) {
      const before = textOf(h.copy);
      let n = 0;
      // Forms match as written, whole words only; the new form takes the case of what it replaces.
      for (const [from, to] of forms) {
        const pattern = findPattern(from, true, true);
        if (pattern) n += replaceInTextNodes(h.copy, pattern, to, false);
      }
      if (n) changes.push({ hit: h, before, html: h.copy.innerHTML, after: textOf(h.copy), rewritten: false });
      else waiting.push(h);
    }
    for (let k = 0; k < waiting.length; k++) {
      const h = waiting[k];
      termNote(t("compare.term.rewritingAt", { done: k + 1, count: waiting.length, cost: paidMoney(cost) }));
      const r = await ask({ action: "apply_term", source_term: sourceTerm, target_term: targetTerm, source_html: h.source,
        current_html: h.copy.innerHTML, model, ...langs });
      const first = r.ok !== false && Array.isArray(r.suggestions) ? (r.suggestions as unknown[])[0] : undefined;
      if (typeof first !== "string") continue;
      const html = cleanBookHtml(first);
      const after = (readChapter(`<p>${html}</p>`).textContent ?? "").trim();
      if (after !== textOf(h.copy)) changes.push({ hit: h, before: textOf(h.copy), html, after, rewritten: true });
    }
    if (!changes.length) {
      termNote(t("compare.term.nothingToChange", { cost: paidMoney(cost) }), true);
      return;
    }
    changes.sort((a, b) => a.hit.chapter - b.hit.chapter || a.hit.block - b.hit.block);
    review = { changes, scanned: hits.length, source: sourceTerm, target: targetTerm, cost,
      veto: inPlace ? null : typeof map.note === "string" && map.note ? map.note : t("compare.term.vetoed") };
    termNote("");
    drawReview();
  } catch (e) {
    // A sweep stopped by closing the screen says nothing: the next opening empties the note.
    if (e !== STOPPED) termNote(`${t("compare.term.failed", { error: errorText(e) })} ${t("compare.term.spent", { cost: paidMoney(cost) })}`, true);
  } finally {
    apply.classList.remove("is-busy");
    refreshTermRow();
  }
}

/** The cut of a changed text around the first occurrence of the term, the term marked. */
function aroundTerm(text: string, term: string): HTMLElement {
  const el = document.createElement("span");
  el.className = "compare-term-after";
  const at = text.toLowerCase().indexOf(term.toLowerCase());
  if (at < 0 || !term) { el.textContent = text.slice(0, 160); return el; }
  const from = Math.max(0, at - 55), to = Math.min(text.length, at + term.length + 85);
  const mark = document.createElement("mark");
  mark.textContent = text.slice(at, at + term.length);
  el.append((from > 0 ? "…" : "") + text.slice(from, at), mark, text.slice(at + term.length, to) + (to < text.length ? "…" : ""));
  return el;
}

function drawReview(): void {
  const box = $("compare-term-review");
  box.replaceChildren();
  box.hidden = !review;
  if (!review) return;
  const r = review;
  const head = document.createElement("div");
  head.className = "compare-term-head";
  head.append(span("compare-term-title", t("compare.term.reviewTitle", { count: r.changes.length, scanned: r.scanned, source: r.source, target: r.target })),
    " ", span("compare-term-spent", t("compare.term.spent", { cost: paidMoney(r.cost) })));
  box.append(head);
  if (r.veto) box.append(span("compare-term-veto", t("compare.term.vetoNote", { note: r.veto })));
  r.changes.forEach((c, n) => {
    const label = document.createElement("label");
    label.className = "compare-term-change";
    const tick = document.createElement("input");
    tick.type = "checkbox";
    tick.checked = true;
    tick.dataset.change = String(n);
    const ch = s.chapters[c.hit.chapter];
    label.append(tick, span("compare-term-chapter", `${c.hit.chapter + 1}. ${ch.name}`));
    if (c.rewritten) label.append(span("compare-term-badge", t("compare.term.rewritten"), t("compare.term.rewritten.title")));
    label.append(aroundTerm(c.after, r.target), span("compare-term-before", c.before.slice(0, 160)));
    box.append(label);
  });
  const buttons = document.createElement("div");
  buttons.className = "compare-dialog-buttons";
  const go = document.createElement("button");
  go.type = "button";
  go.className = "btn is-primary";
  go.id = "compare-term-apply-checked";
  go.textContent = t("compare.term.applyChecked");
  go.addEventListener("click", () => void applyReview());
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.className = "btn";
  cancel.textContent = t("common.cancel");
  cancel.addEventListener("click", () => { review = null; drawReview(); });
  buttons.append(go, cancel);
  box.append(buttons);
}

async function applyReview(): Promise<void> {
  const r = review;
  if (!r || !s.book) return;
  const ticked = Array.from($("compare-term-review").querySelectorAll<HTMLInputElement>("input[data-change]"))
    .filter((x) => x.checked).map((x) => r.changes[Number(x.dataset.change)]);
  if (!ticked.length) return;
  const byChapter = new Map<number, SweepChange[]>();
  for (const c of ticked) byChapter.set(c.hit.chapter, [...(byChapter.get(c.hit.chapter) ?? []), c]);
  const doc: { chapters: { chapter_id: string; blocks: BlockEdit[] }[] } = { chapters: [] };
  for (const [ci, list] of byChapter) {
    const c = s.chapters[ci];
    const fresh = list.map((x) => ({ was: x.hit.machine, html: x.html, occurrence: x.hit.occurrence }));
    doc.chapters.push({ chapter_id: c.chapter_id, blocks: withSaved(fresh, editList(passEdits()[c.safe_id])) });
  }
  termNote(t("compare.term.saving"));
  const reply = await saveBookEdits(pass(), doc.chapters);
  if (reply.ok === false) { termNote(t("compare.edit.saveFailed", { error: reply?.error || t("compare.unknown") }), true); return; }
  s.undo = null;
  refreshUndo();
  await reloadEdits();
  review = null;
  drawReview();
  termNote(t("compare.term.done", { count: ticked.length, chapters: byChapter.size }));
}

// ---- export and build --------------------------------------------------------------------------

async function chooseDestination(kind: "html" | "epub", name: string): Promise<string | null> {
  const near = s.book?.polish_output_path || s.book?.output_path || null;
  try {
    return await callCommand<string | null>("compare_choose_destination", { kind, fileName: name, nearPath: near });
  } catch (e) {
    debugLog(`[compare] save dialog: ${errorText(e)}`);
    return null;
  }
}

function exportLabels(): string {
  const h = headings();
  const keys: [string, string][] = [["notice.heading", "compare.export.noticeHeading"], ["notice.unpaired", "compare.export.noticeUnpaired"],
    ["notice.oneSided", "compare.export.noticeOneSided"], ["band.unpaired", "compare.export.bandUnpaired"],
    ["band.oneSided", "compare.export.bandOneSided"], ["foot.summary", "compare.export.footSummary"],
    ["foot.made", "compare.export.footMade"], ["fallback.untitled", "compare.export.untitled"]];
  const strings: Record<string, string> = {};
  for (const [k, key] of keys) strings[k] = t(key);
  return JSON.stringify({ left: h.left, right: h.right, strings });
}

async function exportReview(): Promise<void> {
  const btn = $<HTMLButtonElement>("compare-export");
  if (!s.book || btn.disabled || !(await leaveGuard())) return;
  const title = safeTitle(s.book.title, t("compare.export.untitled"));
  const path = await chooseDestination("html", `${t("compare.export.filename", { title })}.html`);
  if (!path) return;
  btn.disabled = true;
  setStatus(t("compare.export.busy"));
  try {
    const r = await callCommand<Reply>("export_bilingual", { epubId: s.book.epub_id, outPath: path, pairing: s.pairing, labelsJson: exportLabels() });
    if (!r || r.ok === false) setStatus(t("compare.export.failed", { error: r?.error || t("compare.unknown") }));
    else {
      const n = (k: string) => (typeof r[k] === "number" ? (r[k] as number) : 0);
      let text = t("compare.export.done", { rows: n("rows"), identical: n("identical_rows") });
      const notes = n("chapters_unpaired") + n("chapters_one_sided");
      if (notes > 0) text += ` · ${t("compare.export.doneNotes", { count: notes })}`;
      setStatus(text, typeof r.path === "string" ? r.path : path);
    }
  } catch (e) {
    setStatus(t("compare.export.failed", { error: errorText(e) }));
  } finally {
    btn.disabled = false;
  }
}

async function buildEpub(): Promise<void> {
  const btn = $<HTMLButtonElement>("compare-build");
  if (!s.book || btn.disabled || !(await leaveGuard())) return;
  const count = bookEditCount();
  $("compare-build-edits").textContent = count.blocks
    ? t("compare.build.withEdits", { count: count.blocks, chapters: count.chapters }) : t("compare.build.noEdits");
  const dialog = $<HTMLDialogElement>("compare-build-dialog");
  const go = await new Promise<boolean>((resolve) => {
    const finish = (v: boolean) => { dialog.close(); $("compare-build-go").onclick = null; $("compare-build-cancel").onclick = null; resolve(v); };
    $("compare-build-go").onclick = () => finish(true);
    $("compare-build-cancel").onclick = () => finish(false);
    dialog.oncancel = () => finish(false);
    try { openModal(dialog); } catch { finish(true); }
  });
  if (!go) return;
  const bilingual = $<HTMLInputElement>("compare-build-bilingual").checked;
  const title = safeTitle(s.book.title, t("compare.export.untitled"));
  const path = await chooseDestination("epub", `${t(bilingual ? "compare.build.filenameBilingual" : "compare.build.filename", { title })}.epub`);
  if (!path) return;
  btn.disabled = true;
  setStatus(t("compare.build.busy"));
  try {
    const r = await callCommand<Reply>("rebuild_epub", { epubId: s.book.epub_id, passKind: pass(), outPath: path, bilingual: bilingual ? true : null });
    if (!r || r.ok === false) setStatus(t("compare.build.failed", { error: r?.error || t("compare.unknown") }));
    else {
      const n = (k: string) => (typeof r[k] === "number" ? (r[k] as number) : 0);
      const parts = [n("edits_applied") > 0 ? t("compare.build.done", { count: n("edits_applied") }) : t("compare.build.donePlain")];
      if (bilingual) parts.push(t("compare.build.doneBilingual"));
      const stale = n("edits_stale") + n("edits_unparsable");
      if (stale > 0) parts.push(t("compare.build.stale", { count: stale }));
      setStatus(parts.join(" · "), typeof r.path === "string" ? r.path : path);
    }
  } catch (e) {
    setStatus(t("compare.build.failed", { error: errorText(e) }));
  } finally {
    btn.disabled = false;
  }
}

// ---- "Find in book" and the one-line prompt ---------------------------------------------------

function lookupButton(): HTMLButtonElement {
  let b = document.getElementById("cmp-lookup") as HTMLButtonElement | null;
  if (b) return b;
  b = document.createElement("button");
  b.type = "button";
  b.id = "cmp-lookup";
  b.className = "btn cmp-lookup";
  b.textContent = t("compare.find.lookup");
  b.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    const pick = lookupPick;
    hideLookup();
    if (!pick) return;
    if ($("compare-find").hidden) openFind();
    $<HTMLSelectElement>("compare-find-side").value = pick.side;
    $<HTMLInputElement>("compare-find-word").checked = !/\s/.test(pick.text);
    $<HTMLInputElement>("compare-find-q").value = pick.text;
    runFind();
  });
  $("compare-dialog").append(b);
  return b;
}

let lookupPick: { text: string; side: "left" | "right" } | null = null;

function hideLookup(): void {
  lookupPick = null;
  document.getElementById("cmp-lookup")?.classList.remove("is-on");
}

/** Shows "Find in book" under a selection of 2 to 60 characters inside either column. */
function onSelection(): void {
  const sel = window.getSelection();
  if (!$<HTMLDialogElement>("compare-dialog").open || !sel || sel.rangeCount === 0 || sel.isCollapsed) { hideLookup(); return; }
  const range = sel.getRangeAt(0);
  const node = range.commonAncestorContainer;
  const el = node.nodeType === 1 ? (node as Element) : node.parentElement;
  const col = el?.closest("#compare-col-left, #compare-col-right");
  const text = sel.toString().trim();
  if (!col || text.length < 2 || text.length > 60) { hideLookup(); return; }
  lookupPick = { text, side: col.id === "compare-col-left" ? "left" : "right" };
  const b = lookupButton();
  const rect = range.getBoundingClientRect();
  const box = $("compare-dialog").getBoundingClientRect();
  b.style.left = `${rect.left - box.left}px`;
  b.style.top = `${rect.bottom - box.top + 6}px`;
  b.classList.add("is-on");
}

/** One question with a line of text: the trimmed answer, or null on Cancel, Escape or an empty
 *  answer. Shown above every other dialog (Proof & Fix asks through it too). */
export function askLine(question: string, start = ""): Promise<string | null> {
  const d = $<HTMLDialogElement>("compare-prompt");
  if (d.open) return Promise.resolve(null);
  const input = $<HTMLInputElement>("compare-prompt-input");
  $("compare-prompt-body").textContent = question;
  input.value = start;
  return new Promise((resolve) => {
    let answer: string | null = null;
    const form = $("compare-prompt-form");
    const ok = (e: Event) => { e.preventDefault(); answer = input.value.trim() || null; d.close(); };
    const cancel = () => { answer = null; d.close(); };
    const closed = () => {
      form.removeEventListener("submit", ok);
      $("compare-prompt-cancel").removeEventListener("click", cancel);
      d.removeEventListener("close", closed);
      resolve(answer);
    };
    form.addEventListener("submit", ok);
    $("compare-prompt-cancel").addEventListener("click", cancel);
    d.addEventListener("close", closed);
    openModal(d);
    input.focus();
    input.select();
  });
}

// ---- durable view settings ---------------------------------------------------------------------

let railWidth = 260;
let keysSeen = false;

function setRailWidth(w: number): void {
  railWidth = clampRailWidth(w);
  $("compare-body").style.setProperty("--cmp-rail-w", `${railWidth}px`);
}

const storeNum = (name: string, value: number) => void callCommand("ui_pref_set_num", { name, value }).catch(() => undefined);
const storeFlag = (name: string, value: boolean) => void callCommand("ui_flag_set", { name, value }).catch(() => undefined);

function applyDensity(roomy: boolean): void {
  $("compare-columns").classList.toggle("cmp-roomy", roomy);
  const b = $("compare-density");
  b.setAttribute("aria-pressed", String(!roomy));
  b.title = t(roomy ? "compare.density.compact.title" : "compare.density.comfortable.title");
  levelRows();
}

function applyKeysSeen(seen: boolean): void {
  keysSeen = seen;
  $("compare-keys").classList.toggle("is-dismissed", seen);
  $("compare-keys-show").hidden = !seen;
  if (!$("compare-body").hidden) $("compare-keys").hidden = seen;
}

/** A collapsed findings bar keeps only its lead chip and closes whatever panel was open. */
function applyQualityCollapsed(collapsed: boolean): void {
  $("compare-quality").classList.toggle("is-collapsed", collapsed);
  const b = $("compare-quality-collapse");
  b.setAttribute("aria-expanded", String(!collapsed));
  const label = t(collapsed ? "compare.quality.expand" : "compare.quality.collapse");
  b.title = label;
  b.setAttribute("aria-label", label);
  if (collapsed && (s.glossOpen || !$("compare-quality-panel").hidden)) {
    s.glossOpen = false;
    $("compare-quality-panel").hidden = true;
    renderSummary();
  }
  levelSoon();
}

// ---- paired rows: the row under the pointer, or holding the focus in the right column ---------

const paired = { hover: null as string | null, focus: null as string | null, shown: null as string | null };
function showPaired(): void {
  const n = paired.hover ?? paired.focus;
  if (n === paired.shown) return;
  for (const el of Array.from(document.querySelectorAll(".cmp-row-paired"))) el.classList.remove("cmp-row-paired");
  paired.shown = n;
  if (n === null) return;
  for (const id of ["compare-col-left", "compare-col-right"])
    $(id).querySelector(`:scope > [data-cmp-block="${n}"]`)?.classList.add("cmp-row-paired");
}
const rowOf = (target: EventTarget | null): string | null =>
  (target instanceof Element ? target.closest<HTMLElement>("[data-cmp-block]")?.dataset.cmpBlock : undefined) ?? null;

/** The header condenses once the text has been scrolled into, and opens again near the top. */
function condense(col: HTMLElement): void {
  const inner = document.querySelector<HTMLElement>(".compare-inner")!;
  const right = $("compare-col-right");
  const on = inner.classList.contains("cmp-condensed");
  const room = right.scrollHeight - right.clientHeight >= 200;
  inner.classList.toggle("cmp-condensed", room && (on ? col.scrollTop > 8 : col.scrollTop > 56));
}

function wireRailGrip(): void {
  const grip = $("compare-rail-grip");
  grip.title = t("compare.rail.resize");
  grip.setAttribute("aria-orientation", "vertical");
  wireResizeGrip(grip, {
    get: () => railWidth,
    set: setRailWidth,
    store: () => storeNum("compareRailWidth", railWidth),
    changed: levelRows,
  });
}

// ---- wiring ------------------------------------------------------------------------------------

/** Moves the other column to the same place: the same fraction of the way between the same two
 *  rows' tops when the rows pair up, else the same fraction of its scroll range. */
function syncScroll(from: HTMLElement, to: HTMLElement): void {
  if (s.syncing) return;
  s.syncing = true;
  if (offsets) {
    const fromLeft = from.id === "compare-col-left";
    const ft = fromLeft ? offsets.left : offsets.right, tt = fromLeft ? offsets.right : offsets.left;
    const fe = fromLeft ? offsets.leftEnd : offsets.rightEnd, te = fromLeft ? offsets.rightEnd : offsets.leftEnd;
    to.scrollTop = alignedScroll(from.scrollTop, ft, tt, fe, te);
  } else {
    const range = from.scrollHeight - from.clientHeight;
    to.scrollTop = range > 0 ? (from.scrollTop / range) * (to.scrollHeight - to.clientHeight) : 0;
  }
  requestAnimationFrame(() => requestAnimationFrame(() => { s.syncing = false; }));
}

function editableTarget(e: Event): boolean {
  const el = e.target as HTMLElement | null;
  return !!el && (["SELECT", "INPUT", "TEXTAREA"].includes(el.tagName) || el.isContentEditable);
}

function wire(): void {
  if (s.wired) return;
  s.wired = true;
  const dialog = $<HTMLDialogElement>("compare-dialog");
  $("compare-close").addEventListener("click", () => void closeScreen());
  dialog.addEventListener("cancel", (e) => e.preventDefault());
  document.addEventListener("selectionchange", onSelection);
  dialog.addEventListener("close", () => {
    stopPaidRuns();
    hideLookup();
    closeParaPanel();
    document.getElementById("cmp-blockbar")?.remove();
    if (s.glossSaved && s.book) {
      s.glossSaved = false;
      document.dispatchEvent(new CustomEvent("orvik:glossary-saved", { detail: { epubId: s.book.epub_id } }));
    }
  });
  $("compare-pairing-select").addEventListener("change", async () => {
    const sel = $<HTMLSelectElement>("compare-pairing-select");
    if (!(await leaveGuard())) { sel.value = s.pairing; return; }
    s.pairing = sel.value as Pairing;
    setFilter("all", false);
    renderPairing();
    setStatus("");
  });
  $("compare-chapter-select").addEventListener("change", () => void goTo(Number($<HTMLSelectElement>("compare-chapter-select").value)));
  $("compare-prev").addEventListener("click", () => void goTo(s.current - 1));
  $("compare-next").addEventListener("click", () => void goTo(s.current + 1));
  $("compare-rail-list").addEventListener("click", (e) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>(".compare-rail-row");
    if (!row) return;
    const editedOnly = !!(e.target as HTMLElement).closest("[data-edited]");
    void goTo(Number(row.dataset.index)).then((ok) => {
      if (ok && editedOnly && !s.editing && Object.keys(passEdits()[s.chapters[s.current].safe_id] ?? {}).length) {
        setFilter("edited", false);
        applyEditedFilter();
      }
    });
  });
  $("compare-read-toggle").addEventListener("click", () => void setEditMode(false));
  $("compare-edit-toggle").addEventListener("click", () => void setEditMode(true));
  $("compare-filter-all").addEventListener("click", () => setFilter("all"));
  $("compare-filter-marked").addEventListener("click", () => setFilter("marked"));
  $("compare-filter-edited").addEventListener("click", () => { setFilter(s.filter === "edited" ? "all" : "edited", false); applyEditedFilter(); });
  $("compare-find-toggle").addEventListener("click", () => ($("compare-find").hidden ? openFind() : closeFind()));
  $("compare-find-q").addEventListener("input", () => { clearTimeout(findTimer); findTimer = setTimeout(runFind, 180); });
  for (const id of ["compare-find-side", "compare-find-case", "compare-find-word"]) $(id).addEventListener("change", runFind);
  $("compare-find-r").addEventListener("input", () => {
    $<HTMLButtonElement>("compare-find-apply").disabled = !(findOptions().side === "right" && s.matches && $<HTMLInputElement>("compare-find-r").value.trim());
  });
  $("compare-find-apply").addEventListener("click", () => void replaceEverywhere());
  $("compare-find-undo").addEventListener("click", () => void undoReplace());
  $("compare-find-next").addEventListener("click", () => void goToHit(s.hits.length ? (s.hit + 1) % s.hits.length : -1));
  $("compare-find-prev").addEventListener("click", () => void goToHit(s.hits.length ? (s.hit <= 0 ? s.hits.length - 1 : s.hit - 1) : -1));
  $("compare-export").addEventListener("click", () => void exportReview());
  $("compare-term-door").addEventListener("click", openTermDoor);
  $("compare-term-target").addEventListener("input", refreshTermRow);
  $("compare-term-apply").addEventListener("click", () => void termSweep());
  $("compare-revert").addEventListener("click", () => void revertChapter());
  $("compare-revert-all").addEventListener("click", () => void revertBook());
  $("compare-build").addEventListener("click", () => void buildEpub());
  $("compare-glossary-edit").addEventListener("click", async () => {
    if (!s.book || !(await leaveGuard())) return;
    dialog.close();
    document.dispatchEvent(new CustomEvent("orvik:open-glossary", { detail: { epubId: s.book.epub_id, name: s.book.title ?? "" } }));
  });
  const left = $("compare-col-left"), right = $("compare-col-right");
  left.addEventListener("scroll", () => { syncScroll(left, right); condense(left); }, { passive: true });
  right.addEventListener("scroll", () => { syncScroll(right, left); condense(right); }, { passive: true });
  for (const col of [left, right]) {
    col.addEventListener("pointerover", (e) => { paired.hover = rowOf(e.target); showPaired(); });
    col.addEventListener("pointerleave", () => { paired.hover = null; showPaired(); });
  }
  right.addEventListener("focusin", (e) => { paired.focus = rowOf(e.target); showPaired(); });
  right.addEventListener("focusout", () => { paired.focus = null; showPaired(); });
  $("compare-quality-collapse").addEventListener("click", () => {
    const collapsed = !$("compare-quality").classList.contains("is-collapsed");
    applyQualityCollapsed(collapsed);
    storeFlag("compareQualityCollapsed", collapsed);
  });
  wireRailGrip();
  $("compare-density").addEventListener("click", () => {
    const roomy = !$("compare-columns").classList.contains("cmp-roomy");
    applyDensity(roomy);
    storeFlag("compareRoomyRows", roomy);
  });
  $("compare-signal-prev").addEventListener("click", () => void stepWalk(-1));
  $("compare-signal-next").addEventListener("click", () => void stepWalk(1));
  $("compare-signal-clear").addEventListener("click", stopWalk);
  $("compare-keys-hide").addEventListener("click", () => { applyKeysSeen(true); storeFlag("compareKeysSeen", true); });
  $("compare-keys-show").addEventListener("click", () => { applyKeysSeen(false); storeFlag("compareKeysSeen", false); toggleLegend(false); });
  $("compare-legend-btn").addEventListener("click", () => toggleLegend());
  $("compare-legend-close").addEventListener("click", () => toggleLegend(false));
  right.addEventListener("input", onTyping);
  right.addEventListener("focusout", (e) => {
    if (!s.editing || !s.unsaved) return;
    const next = (e as FocusEvent).relatedTarget as Element | null;
    if (!next || blockStateOf(next) !== blockStateOf(e.target as Element)) void saveChapter();
  });
  right.addEventListener("pointerover", (e) => { const b = blockStateOf(e.target as Element); if (b) showBlockBar(b); });
  right.addEventListener("focusin", (e) => { const b = blockStateOf(e.target as Element); if (b) showBlockBar(b); });
  left.addEventListener("click", (e) => {
    if (!s.editing || String(window.getSelection() ?? "")) return;
    const n = (e.target as HTMLElement).closest<HTMLElement>("[data-cmp-block]")?.dataset.cmpBlock;
    const b = n !== undefined ? s.blocks.find((x) => x.el.dataset.cmpBlock === n) : undefined;
    b?.el.focus({ preventScroll: true });
  });
  window.addEventListener("resize", () => { if (dialog.open) levelRows(); });
  dialog.addEventListener("keydown", (e) => {
    const accel = e.ctrlKey || e.metaKey;
    const inBlock = blockStateOf(document.activeElement);
    if (accel && e.key.toLowerCase() === "s") {
      e.preventDefault();
      if (s.editing) void saveChapter().then((ok) => ok && showSaved("saved"));
    } else if (accel && e.key.toLowerCase() === "f") {
      e.preventDefault();
      if (!$("compare-find").hidden && document.activeElement === $("compare-find-q")) closeFind(); else openFind();
    } else if (accel && e.key === "Enter" && s.editing && inBlock) {
      e.preventDefault();
      void saveChapter().then(() => {
        const next = s.blocks[s.blocks.indexOf(inBlock) + 1];
        if (next) { next.el.focus(); next.el.scrollIntoView({ block: "center" }); }
      });
    } else if (e.key === "Escape") {
      e.preventDefault();
      if (s.editing && inBlock && savedForm(inBlock.el) !== inBlock.lastSaved) {
        inBlock.el.innerHTML = inBlock.lastSaved;
        inBlock.el.classList.toggle("cmp-edited", inBlock.lastSaved !== inBlock.machineHtml);
        clearTimeout(s.autosave);
        s.unsaved = s.blocks.some((b) => savedForm(b.el) !== b.lastSaved);
        showSaved(s.unsaved ? "unsaved" : "hidden");
        refreshGlossWarnings();
      } else if (!$("compare-legend-pop").hidden) {
        toggleLegend(false);
        $("compare-legend-btn").focus();
      } else if (!$("compare-find").hidden) {
        closeFind();
        $("compare-find-toggle").focus();
      } else void closeScreen();
    } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && !editableTarget(e) && !accel) {
      void goTo(s.current + (e.key === "ArrowLeft" ? -1 : 1));
    }
  });
}

// The glossary review's "Compare & Edit" names its book by id.
document.addEventListener("orvik:open-compare", (ev) => {
  const id = (ev as CustomEvent<{ epubId?: string }>).detail?.epubId;
  if (!id) return;
  void callCommand<LibraryEntry[]>("list_library").then((list) => {
    const entry = Array.isArray(list) ? list.find((e) => e.epub_id === id) : undefined;
    if (entry) void openCompare(entry);
  }).catch((e) => debugLog(`[compare] opening from the glossary: ${errorText(e)}`));
});

// Browser tests and the other screens reach the screen through this.
(window as unknown as { orvikCompare?: unknown }).orvikCompare = { openCompare, askLine };

declare module "../../core/ports" {
  interface Ports {
    askLine: typeof askLine;
  }
}
providePorts({ askLine });

declare module "../../core/navigation" {
  interface Routes {
    /** Compare & Edit for a library book. */
    compare: { entry: LibraryEntry };
  }
}
registerRoute("compare", { kind: "dialog", open: ({ entry }) => openCompare(entry) });
