// Compare & Edit's reading view: the comparison's frame, models and figures, its chapters loaded,
// the rail, and a chapter drawn as paired rows with its differences.
import { bidiValue, callCommand, debugLog, errorText, markBookText, markInterfaceText, scrollRegion, standAloneBlock, t } from "../../shell-api";
import { cleanAhead, readChapter } from "./compare-html";
import { addMeasure, approxWords, blocksOf, diffBlocks, emptyMeasure, hasLetters, lengthChange, measurable, occurrences, rewrittenPct, rewrittenText, type RewriteMeasure } from "../../model/compare-text";
import { $, MODE_KEY, STATE_KEY, UNCHANGED, compareHooks, hasRight, headings, leftHtml, original, paired, pass, passEdits, rightHtml, s, savedForm, textOf, type Chapter, type Comparison, type Pairing, type Run } from "./compare-state";

// ---- loading and rendering ---------------------------------------------------------------------

export function pairings(): Pairing[] {
  return s.polished ? ["source_polished", "source_translation", "translation_polished"] : ["source_translation"];
}

export function showFrame(on: boolean): void {
  document.querySelector<HTMLElement>(".compare-toolbar")!.hidden = !on;
  $("compare-body").hidden = !on;
  $("compare-keys").hidden = !on || s.keysSeen;
  $("compare-keys-show").hidden = !s.keysSeen;
  $("compare-empty").hidden = on;
  if (!on) $("compare-quality").hidden = true;
}

/** Reads the three versions of the chapters given by index that are not read yet, in one engine
 *  run; false when that failed. Chapters already on their way are awaited, not asked again. */
export async function loadChapters(indices: number[]): Promise<boolean> {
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
export const allLoaded = () => s.chapters.every((c) => c.loaded);
export const loadAll = () => loadChapters(s.chapters.map((_, i) => i));

/** Reads the chapters beside the current one while the user reads it. */
export function prefetchAround(i: number): void {
  const near = [i + 1, i - 1, i + 2].filter((n) => n >= 0 && n < s.chapters.length && !s.chapters[n].loaded);
  if (near.length) void loadChapters(near);
}

export function writeMeta(r: Comparison): void {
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
      parts.push(t("compare.meta.chapters", { done: run.translatable_chapters, count: run.total_chapters }));
    if (!polish && figures && figures.words > 0) parts.push(t("compare.meta.wordsApprox", { count: approxWords(figures.words) }));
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
    // Each part set apart: a model name or a price keeps its order in a right-to-left line.
    lead.textContent = parts.map(bidiValue).join(" · ");
    row.append(lead);
    meta.append(row);
  };
  line(r.run, false);
  line(r.polish_run, true);
  meta.hidden = meta.childElementCount === 0;
}

/** The model that wrote the text on screen: the polish model for the polish pass, else the
 *  translation's (the record's, else the one the comparison's run names). */
export function bookModel(): string {
  const b = s.book;
  if (!b) return "";
  if (pass() === "polish" && (b.polish_model || s.runModels.polish)) return b.polish_model || s.runModels.polish;
  return b.model || b.translate_model || s.runModels.translate;
}

export function fillModels(): void {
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
export const rightTexts = (i: number) => blockTexts(rightHtml(s.chapters[i]), `${i}:${s.pairing === "source_translation" ? "t" : "p"}`);

/** Block numbers of the echo rows of a chapter in the pairing (cached per pairing). */
export function echoRows(i: number): number[] {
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
export let figures: Figures | null = null;
/** Forgets the figures and block texts of the book shown before. */
export function forgetFigures(): void {
  textCache.clear();
  figures = null;
}
export function computeFigures(): void {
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
export let tpFigures: TpFigures | null = null;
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

export function renderPairing(): void {
  s.echoCache.clear();
  s.walk = null;
  s.glossOpen = false;
  compareHooks.drawWalk();
  computeFigures();
  $("compare-filter-marked").textContent = t(original() ? "compare.onlyIdentical" : "compare.onlyChanges");
  $("compare-legend").hidden = original();
  $("compare-term-door").hidden = !original();
  s.undo = null;
  compareHooks.refreshUndo();
  fillModels();
  rebuildChapterSelect();
  renderRail();
  renderChapter();
  void compareHooks.scoreFor(s.pairing);
}

export function rebuildChapterSelect(): void {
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

export function renderRail(): void {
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
    // The chapter's own title sets the line's direction, so "1." stays in front of a Latin title
    // in a right-to-left interface.
    name.dir = "auto";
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
export function markRail(): void {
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
  // The heading is the interface's text: marked as such, the column's automatic direction is the book text's.
  markInterfaceText(head);
  head.textContent = heading;
  col.append(head);
  markBookText(col, lang);
  scrollRegion(col, heading);
  return col;
}

function numbered(el: Element, n: number, extra?: string): HTMLElement {
  const copy = standAloneBlock(document.importNode(el, true) as HTMLElement);
  copy.dataset.cmpBlock = String(n);
  copy.classList.add("cmp-block");
  if (extra) copy.classList.add(extra);
  return copy;
}

export function renderChapter(): void {
  compareHooks.clearTermHighlight();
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
      lb.forEach((b) => left.append(standAloneBlock(document.importNode(b, true))));
      rb.forEach((b) => right.append(standAloneBlock(document.importNode(b, true))));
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
        if (marks.length) stat.textContent = t("compare.cross.identicalRows", { count: marks.length,
          total: t("compare.cross.identicalRows.total", { count: rows }) });
        else if (filterOn) stat.textContent = t("compare.cross.noIdenticalRows");
      } else {
        stat.textContent = marks.length ? touchedLine(c, marks.length, rb.length)
          : t(filterOn ? "compare.noChangesInChapter" : "compare.polishUnchanged");
      }
      recordBlocks(rb.length);
    }
  }
  compareHooks.applySavedEdits();
  compareHooks.applyEditedFilter();
  compareHooks.levelSoon();
  compareHooks.highlightFind();
  cleanNeighbours();
}

/** The chapters after and before the one on screen, cleaned while it is read. */
function cleanNeighbours(): void {
  const at = s.current, opening = s.opening;
  const side = (i: number, left: boolean) => () => {
    const c = s.chapters[i];
    if (!c?.loaded || opening !== s.opening) return null;
    return left ? leftHtml(c) : rightHtml(c);
  };
  cleanAhead([side(at + 1, false), side(at + 1, true), side(at - 1, false), side(at - 1, true)]);
}

/** What a Translation ⇄ Polished chapter with changes says of itself: the rewritten share, the rows
 *  touched, the rows too long to measure and the change of length. */
function touchedLine(c: Chapter, changed: number, total: number): string {
  const w = c.figures?.rewrite;
  const share = w ? rewrittenText(w) : "";
  const far = w?.unmeasured_rows.length ?? 0;
  return [
    share ? t("compare.wordsChangedLead", { pct: share }) : "",
    t("compare.paragraphsTouched", { done: changed, count: total }),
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

export function machineCopy(el: HTMLElement): HTMLElement {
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
