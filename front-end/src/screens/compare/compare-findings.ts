// Compare & Edit's findings: glossary adherence (scores, the panel, an entry followed through the
// book, one's own word) and walking an echo or untranslated finding from chapter to chapter.
import { callCommand, confirmDialog, errorText, t } from "../../shell-api";
import { lengthChange } from "../../model/compare-text";
import { accounting, droppedTargets, FLAG_BELOW, MIN_PARAGRAPHS, probesOf, retarget, scoreSteps, sharePercent, STEADY_AT, stemWordRanges, type EntryResult, type GlossaryScore, type ScoreRow } from "./compare-glossary";
import { $, GLOSS_MARK, centreRow, compareHooks, hasRight, nextTask, original, s, savedForm, setStatus, span, textOf, type Pairing, type Reply } from "./compare-state";
import { ensureTexts, goTo, setFilter } from "./compare-edit";
import { echoRows, machineCopy, renderChapter } from "./compare-view";
import { openFind, runFind, termNote } from "./compare-find";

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
export async function loadGlossary(opening: number): Promise<void> {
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

/** Scores a pairing once, in slices of a few milliseconds so that scrolling stays smooth. */
export function scoreFor(p: Pairing): Promise<void> {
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
      compareHooks.renderSummary();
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
    : tp ? t("compare.gloss.flagged.polish", { done: off, count: n })
    : t("compare.gloss.flagged", { count: off, total: t("compare.gloss.flagged.total", { count: n }) })];
  if (sc.steady) out.push(t("compare.gloss.steady", { count: sc.steady }));
  if (sc.imperfect) out.push(t("compare.gloss.imperfect", { count: sc.imperfect }));
  if (sc.total) out.push(t("compare.gloss.match", { pct: Math.round((100 * sc.hits) / sc.total), count: sc.total }));
  if (sc.untold) out.push(t("compare.gloss.untold", { count: sc.untold }));
  return out;
}

/** The book's length change: the output's words against the source's (original pairings) or the
 *  polished text's against the translation's, over the chapters that have both. */
export function lengthChip(chip: (value: string, label: string, tone: string) => HTMLElement): void {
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
export function glossChip(chip: (value: string, label: string, tone: string, action?: () => void, on?: boolean, title?: string) => HTMLElement): void {
  const sc = glossScore();
  if (!sc) return;
  let c: HTMLElement;
  if (!sc.entries.length) {
    c = chip("—", t("compare.chip.glossary"), "compare-chip-glossary", undefined, false, t("compare.gloss.none.title", { min: MIN_PARAGRAPHS }));
  } else {
    const off = sc.flagged + sc.untold;
    c = chip(`${off} / ${sc.entries.length}`, t("compare.chip.glossary"), `compare-chip-glossary ${off ? "compare-chip-attention" : "compare-chip-ok"}`,
      () => { s.glossOpen = !s.glossOpen; compareHooks.renderSummary(); }, s.glossOpen, glossHead(sc).join(" · "));
  }
  const mark = document.createElement("span");
  mark.className = "compare-chip-mark";
  mark.setAttribute("aria-hidden", "true");
  mark.textContent = GLOSS_MARK;
  c.prepend(mark, " ");
}

export function renderGlossPanel(): void {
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
    rates.textContent = `${t("compare.gloss.rates", { count: sc.total, adherence: Math.round((100 * sc.hits) / sc.total),
      consistency: Math.round((100 * sc.consistencySum) / sc.total) })} ${t("compare.gloss.rates.caveat")}`;
    body.append(rates);
  }
  const acct = accounting(s.glossary);
  if (acct.bareNames || acct.keepAsIs || sc.notEnough) {
    const p = document.createElement("p");
    p.className = "compare-gloss-account";
    const parts = [t("compare.gloss.acct.checked", { done: sc.entries.length, count: acct.bareNames + acct.keepAsIs + sc.notEnough + sc.entries.length })];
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
    t("compare.gloss.drift.title", { count: e.drift.before, after: e.drift.after })));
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

export function clearTermHighlight(): void {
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
export function refreshGlossWarnings(): void {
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
  compareHooks.drawMarks();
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
export async function toggleWalk(kind: "echo" | "untranslated"): Promise<void> {
  if (s.walk?.kind === kind) { stopWalk(); return; }
  const items = walkItems(kind);
  s.walk = { kind, items, pos: -1 };
  compareHooks.renderSummary();
  if (items.length) await stepWalk(1);
  else drawWalk();
}

export function stopWalk(): void {
  const wasFiltered = s.filter === "marked";
  s.walk = null;
  drawWalk();
  compareHooks.renderSummary();
  if (wasFiltered) setFilter("all");
}

export function drawWalk(): void {
  const w = s.walk;
  $("compare-signal-nav").hidden = !w || w.items.length === 0;
  if (!w) return;
  $("compare-signal-pos").textContent = t(w.kind === "echo" ? "compare.signal.echo" : "compare.signal.untranslated",
    { i: Math.max(1, w.pos + 1), count: w.items.length });
}

/** One step forward or back, cyclic; an echo row opens with the filters off, centred and marked. */
export async function stepWalk(dir: 1 | -1): Promise<void> {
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

Object.assign(compareHooks, { clearTermHighlight, refreshGlossWarnings, drawWalk, scoreFor });
