// Compare & Edit's editing: saved edits placed on blocks, moving between chapters with the leave
// guard, edit mode and saving, the same edit offered elsewhere, the block bar with its paid
// paragraph actions, reverts and the row filters.
import { callCommand, confirmDialog, debugLog, errorText, openModal, t } from "../../shell-api";
import { cleanBookHtml, readChapter } from "./compare-html";
import { blocksOf, occurrences, paidMoney } from "../../model/compare-text";
import { $, compareHooks, nextTask, original, pass, passEdits, s, savedForm, setStatus, textOf, type BlockEdit, type BlockState, type Comparison, type Pass, type Reply, type SavedEdit } from "./compare-state";
import { bookModel, loadChapters, markRail, prefetchAround, rebuildChapterSelect, renderChapter, renderRail, rightTexts } from "./compare-view";

// ---- saved edits on blocks ---------------------------------------------------------------------

/** Which block each saved edit of a chapter stands for: its stored occurrence, else its rank
 *  among the chapter's edits of the same text. Key: "text\u0000occurrence". */
export function placedEdits(chapterEdits: Record<string, SavedEdit> | undefined): Map<string, SavedEdit> {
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

export function editList(chapterEdits: Record<string, SavedEdit> | undefined): BlockEdit[] {
  const placed = placedEdits(chapterEdits);
  return Array.from(placed.entries()).map(([k, e]) => ({ was: e.was, html: e.html, occurrence: Number(k.split("\u0000")[1]) }));
}

export function applySavedEdits(): void {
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
  compareHooks.refreshGlossWarnings();
}

export function bookEditCount(): { blocks: number; chapters: number } {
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
  compareHooks.renderSummary();
}

// ---- navigation and the leave guard ------------------------------------------------------------

export async function goTo(i: number): Promise<boolean> {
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

export async function leaveGuard(): Promise<boolean> {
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

export async function closeScreen(): Promise<void> {
  if (!(await leaveGuard())) return;
  closeParaPanel();
  $<HTMLDialogElement>("compare-dialog").close();
}

// ---- editing and saving ------------------------------------------------------------------------

/** The fade of the last "Saved", dropped when the indicator changes again: an earlier save's fade
 *  would otherwise cut a later "Saved" short. */
let savedFade: ReturnType<typeof setTimeout> | number = 0;
export function showSaved(look: "hidden" | "unsaved" | "saved"): void {
  clearTimeout(savedFade);
  const el = $("compare-saved");
  el.hidden = look === "hidden";
  el.classList.toggle("is-unsaved", look === "unsaved");
  el.classList.toggle("is-on", look !== "hidden");
  el.textContent = look === "unsaved" ? t("compare.edit.unsaved") : look === "saved" ? t("compare.edit.saved") : "";
  if (look === "saved") savedFade = setTimeout(() => { if (!s.unsaved) el.classList.remove("is-on"); }, 1600);
}

export async function setEditMode(on: boolean): Promise<void> {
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
export async function saveChapter(): Promise<boolean> {
  clearTimeout(s.autosave);
  const c = s.chapters[s.current];
  if (!s.book || !c) { s.unsaved = false; return true; }
  // What is sent is what the blocks hold now; typing goes on while the save is away.
  const blocks = s.blocks;
  const forms = blocks.map((b) => savedForm(b.el));
  const list: BlockEdit[] = [];
  blocks.forEach((b, i) => {
    if (forms[i] !== b.machineHtml) list.push({ was: b.machineText, html: forms[i], occurrence: b.occurrence });
  });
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
  // Only what was sent is saved: text typed meanwhile stays unsaved (its own autosave follows).
  const typedSince = blocks === s.blocks && blocks.some((b, i) => savedForm(b.el) !== forms[i]);
  if (blocks === s.blocks) blocks.forEach((b, i) => { b.lastSaved = forms[i]; });
  s.unsaved = typedSince;
  const unmatched = Array.isArray(reply.unmatched) ? reply.unmatched.length : 0;
  setStatus(unmatched ? t("compare.edit.unmatched", { count: unmatched }) : "");
  const changed = JSON.stringify(editList(passEdits()[c.safe_id])) !== before;
  if (changed) {
    s.undo = null;
    compareHooks.refreshUndo();
  }
  showSaved(typedSince ? "unsaved" : changed ? "saved" : "hidden");
  refreshCounts();
  renderRail();
  markRail();
  if (changed && !unmatched) void offerPropagation(list, previous);
  return true;
}

export function blockStateOf(el: Element | null): BlockState | undefined {
  const block = el?.closest<HTMLElement>("#compare-col-right [data-cmp-block]");
  return s.blocks.find((b) => b.el === block);
}

export function onTyping(): void {
  if (!s.editing) return;
  if (!s.unsaved) showSaved("unsaved");
  s.unsaved = true;
  compareHooks.clearHighlight();
  clearTimeout(s.autosave);
  s.autosave = setTimeout(() => void saveChapter(), 1000);
  for (const b of s.blocks) b.el.classList.toggle("cmp-edited", savedForm(b.el) !== b.machineHtml);
  compareHooks.refreshGlossWarnings();
}

// ---- the same edit elsewhere in the book ------------------------------------------------------

/** Every chapter's block texts (the glossary check reads them too); false when they cannot be had.
 *  They come in batches of chapters, one after the other, so that no reply is large enough to make
 *  reading it a long task. */
let textsLoad: Promise<boolean> | null = null;

/** Forgets a block-text load of an earlier opening. */
export function forgetTexts(): void {
  textsLoad = null;
}
const TEXT_BATCH = 25;
export function ensureTexts(): Promise<boolean> {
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
  setStatus(t("compare.edit.propagateOffer", { count: offers.length,
    chapters: t("compare.edit.propagateOffer.chapters", { count: chapters.size }) }));
  const link = document.createElement("a");
  link.href = "#";
  link.id = "compare-propagate";
  link.textContent = t("compare.edit.propagateApply");
  link.addEventListener("click", (ev) => { ev.preventDefault(); void propagate(p, offers); });
  $("compare-export-status").append(" ", link);
}

/** A chapter's new edits with its saved edits that they do not replace: a book save replaces each
 *  chapter's whole list, so the others go along. */
export function withSaved(fresh: BlockEdit[], saved: BlockEdit[]): BlockEdit[] {
  const named = new Set(fresh.map((e) => `${e.was}\u0000${e.occurrence}`));
  return [...fresh, ...saved.filter((e) => !named.has(`${e.was}\u0000${e.occurrence}`))];
}

/** Saves the edits of several chapters at once; a refusal comes back as a failed reply. */
export async function saveBookEdits(p: Pass, chapters: { chapter_id: string; blocks: BlockEdit[] }[]): Promise<Reply> {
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
  await compareHooks.reloadEdits();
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

export function showBlockBar(b: BlockState): void {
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

export function closeParaPanel(): void {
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
export const paid = { runId: "", stops: 0 };
export const STOPPED = Symbol("stopped");

export async function paidAction(epubId: string, payload: Record<string, unknown>): Promise<Reply> {
  const runId = `para-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  paid.runId = runId;
  try {
    return (await callCommand<Reply>("paragraph_action", { epubId, payloadJson: JSON.stringify(payload), runId })) ?? { ok: false };
  } finally {
    if (paid.runId === runId) paid.runId = "";
  }
}

export function stopPaidRuns(): void {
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

export async function revertChapter(): Promise<void> {
  for (const b of s.blocks) {
    b.el.innerHTML = b.machineHtml;
    b.el.classList.remove("cmp-edited");
  }
  if (await saveChapter()) applySavedEdits();
}

export async function revertBook(): Promise<void> {
  const count = bookEditCount();
  if (!s.book || !count.blocks) return;
  const ok = await confirmDialog(t("compare.edit.revertBookConfirm", { count: count.blocks,
    chapters: t("compare.edit.revertBookConfirm.chapters", { count: count.chapters }) }),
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
  compareHooks.refreshUndo();
  renderChapter();
  rebuildChapterSelect();
  renderRail();
  markRail();
  setStatus(t("compare.edit.revertedBook", { count: typeof reply.blocks === "number" ? reply.blocks : count.blocks }));
}

// ---- row filters -------------------------------------------------------------------------------

export function setFilter(f: "all" | "marked" | "edited", render = true): void {
  s.filter = f;
  for (const [id, on] of [["compare-filter-all", f === "all"], ["compare-filter-marked", f === "marked"], ["compare-filter-edited", f === "edited"]] as const) {
    $(id).setAttribute("aria-pressed", String(on));
    $(id).classList.toggle("compare-seg-on", on);
  }
  $<HTMLInputElement>("compare-only-changes").checked = f === "marked";
  if (render) renderChapter();
}

export function applyEditedFilter(): void {
  const on = s.filter === "edited";
  $("compare-col-right").classList.toggle("cmp-filter-edited", on);
  const edited = new Set(s.blocks.filter((b) => b.el.classList.contains("cmp-edited")).map((b) => b.el.dataset.cmpBlock));
  document.querySelectorAll<HTMLElement>("#compare-columns [data-cmp-block]").forEach((el) => {
    el.classList.toggle("cmp-row-filtered", on && !edited.has(el.dataset.cmpBlock));
  });
}

Object.assign(compareHooks, { applySavedEdits, applyEditedFilter });
