// Compare & Edit's find and replace over the whole book (with its undo) and the term sweep.
import { callCommand, confirmDialog, errorText, t } from "../../shell-api";
import { cleanBookHtml, readChapter } from "./compare-html";
import { blocksOf, countMatches, findPattern, occurrences, paidMoney, replaceInTextNodes } from "../../model/compare-text";
import { $, centreRow, compareHooks, leftHtml, original, pass, passEdits, rightHtml, s, span, textOf, type BlockEdit, type Comparison, type Reply } from "./compare-state";
import { STOPPED, editList, goTo, paid, paidAction, placedEdits, saveBookEdits, setFilter, withSaved } from "./compare-edit";
import { allLoaded, bookModel, loadAll, markRail, rebuildChapterSelect, renderChapter, renderRail } from "./compare-view";

// ---- find and replace --------------------------------------------------------------------------

export function findOptions() {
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

/** Runs the search shortly after the last keystroke. */
export function findSoon(): void {
  clearTimeout(findTimer);
  findTimer = setTimeout(runFind, 180);
}

export function runFind(): void {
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
  $("compare-find-count").textContent = !o.query.trim() ? "" : s.hits.length ? t("compare.find.count", { count: s.matches,
    chapters: t("compare.find.count.chapters", { count: chapters }) }) : t("compare.find.none");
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

export function note(text: string, warn = false): void {
  const n = $("compare-find-note");
  n.textContent = text;
  n.classList.toggle("is-warn", warn);
}

function updateStepper(): void {
  $("compare-find-pos").textContent = s.hit < 0 ? t("compare.find.stepReady", { count: s.hits.length })
    : t("compare.find.stepAt", { i: s.hit + 1, count: s.hits.length });
}

export async function goToHit(n: number): Promise<void> {
  const h = s.hits[n];
  if (!h) return;
  if (s.filter !== "all") setFilter("all", false);
  if (!(await goTo(h.chapter))) return;
  if (s.filter !== "all" || !document.querySelector(`#compare-col-right [data-cmp-block="${h.block}"]`)) renderChapter();
  s.hit = n;
  updateStepper();
  centreRow(h.block);
}

export function highlightFind(): void {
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

export function clearHighlight(): void {
  (CSS as unknown as { highlights?: Map<string, unknown> }).highlights?.delete("cmp-find");
}

export function openFind(): void {
  $("compare-find").hidden = false;
  $("compare-find-toggle").setAttribute("aria-expanded", "true");
  const q = $<HTMLInputElement>("compare-find-q");
  q.focus();
  q.select();
  runFind();
}

export function closeFind(reset = false): void {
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

export function refreshUndo(): void {
  const b = $<HTMLButtonElement>("compare-find-undo");
  b.hidden = !s.undo;
  if (s.undo) b.textContent = t("compare.find.undo", { count: s.undo.count });
}

export async function reloadEdits(): Promise<void> {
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

export async function replaceEverywhere(): Promise<void> {
  const o = findOptions();
  const to = $<HTMLInputElement>("compare-find-r").value.trim();
  const re = findPattern(o.query, o.matchCase, o.wholeWord);
  if (!s.book || !re || !to || o.side !== "right" || !(await loadAll())) return;
  const chapters = new Set(s.hits.map((h) => h.chapter)).size;
  const ok = await confirmDialog(t("compare.find.confirmBody", { from: o.query.trim(), to, count: s.matches,
    chapters: t("compare.find.confirmBody.chapters", { count: chapters }) }),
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
  note(t("compare.find.replaced", { count: replaced, paragraphs: t("compare.find.replaced.paragraphs", { count: paragraphs }) }));
  refreshUndo();
}

export async function undoReplace(): Promise<void> {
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

export function termNote(text: string, warn = false): void {
  const n = $("compare-term-note");
  n.textContent = text;
  n.classList.toggle("is-warn", warn);
}

/** The term row shows while the find panel searches the original of an original pairing. */
export function refreshTermRow(): void {
  const o = findOptions();
  $("compare-term-row").hidden = $("compare-find").hidden || o.side !== "left" || !original();
  const apply = $<HTMLButtonElement>("compare-term-apply");
  if (!apply.classList.contains("is-busy"))
    apply.disabled = !(s.matches > 0 && $<HTMLInputElement>("compare-term-target").value.trim());
}

export function openTermDoor(): void {
  if ($("compare-find").hidden) openFind();
  $<HTMLSelectElement>("compare-find-side").value = "left";
  const q = $<HTMLInputElement>("compare-find-q");
  if (!q.value.trim()) $<HTMLInputElement>("compare-find-word").checked = true;
  runFind();
  q.focus();
  q.select();
}

export async function termSweep(): Promise<void> {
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
  termNote(t("compare.term.done", { count: ticked.length,
    chapters: t("compare.term.done.chapters", { count: byChapter.size }) }));
}

Object.assign(compareHooks, { highlightFind, clearHighlight, refreshUndo, reloadEdits });
