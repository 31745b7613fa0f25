// Proof & Fix's rail and chapter column: the rail and renaming in it, a chapter drawn with its
// pictures and seams, corrections sent (split, merge, delete, kind, new chapter), the paragraph
// bar and undo.
import { callCommand, confirmDialog, currentLanguage, debugLog, errorText, markBookText, t } from "../../shell-api";
import { blockElements, chapterBlocks, countWords, isOutsideRef, isSeam, kindOf, picturePath, readChapterXhtml, seamKey, wordFigures, type Kind } from "./blocks";
import { ports } from "../../core/ports";
import { S, el, keepChapters, pair, proofHooks, toast, type Chapter, type Op, type Reply, type Snap } from "./proof-state";

const wordCache = new Map<string, number>();
/** Words of a chapter, from its HTML (kept for the texts last counted). */
function chapterWords(c: Chapter): number {
  const hit = wordCache.get(c.source_html);
  if (hit !== undefined) return hit;
  const n = chapterBlocks(c.source_html).reduce((sum, b) => sum + countWords(b.text), 0);
  if (wordCache.size > 400) wordCache.clear();
  wordCache.set(c.source_html, n);
  return n;
}

function railButton(text: string, cls: string, title: string, onClick: () => void): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.textContent = text;
  b.title = title;
  b.setAttribute("aria-label", title);
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick();
  });
  return b;
}

function nameButton(i: number, name: string): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "proof-rail-name";
  b.textContent = `${i + 1} ${name}`;
  b.addEventListener("click", () => void moveTo(i));
  return b;
}

export function drawRail(): void {
  const list = el("proof-rail-list")!;
  const max = Math.max(0, ...S.chapters.map((c) => c.source_blocks ?? 0));
  const structure = S.mode === "structure";
  const hadField = !!renaming && document.activeElement === renaming.input;
  railDrawing = true;
  list.replaceChildren(
    ...S.chapters.map((c, i) => {
      const li = document.createElement("li");
      li.className = i === S.current ? "proof-rail-row is-current" : "proof-rail-row";
      li.dataset.index = String(i);
      if (i === S.current) li.setAttribute("aria-current", "true");
      const top = document.createElement("div");
      top.className = "proof-rail-line";
      top.append(nameButton(i, c.name));
      const open = S.seams.filter((s) => s.chapter === i && !S.dismissed.has(s.key)).length;
      if (open) {
        const dots = document.createElement("span");
        dots.className = "proof-rail-dots";
        dots.textContent = "•".repeat(Math.min(3, open));
        dots.title = t("proof.rail.flags", { count: open });
        top.append(dots);
      }
      const rename = railButton("✎", "proof-rail-edit", t("proof.rename"), () => startRename(i));
      const n = c.source_blocks ?? 0;
      const meta = document.createElement("div");
      meta.className = "proof-rail-meta";
      if (structure && (n === 1 || n === 2)) {
        const tiny = document.createElement("span");
        tiny.className = "proof-rail-tiny";
        tiny.textContent = t("proof.structure.tiny", { count: n });
        tiny.title = t("proof.structure.tiny.title");
        meta.append(tiny);
      } else {
        if (!structure) {
          const bar = document.createElement("span");
          bar.className = "proof-rail-bar";
          bar.style.inlineSize = `${Math.round(8 + (max ? n / max : 0) * 88)}px`;
          meta.append(bar);
        }
        meta.append(t("proof.paragraphCount", { count: n }));
      }
      if (structure) {
        const join = railButton("⤒", "proof-rail-join", t(i === 0 ? "proof.mergeChapter.first" : "proof.mergeChapter"), () => void joinChapter(i));
        join.disabled = i === 0;
        meta.append(rename, join);
      } else top.append(rename);
      li.append(top, meta);
      return li;
    }),
  );
  // A rename under way keeps its field (and what was typed in it) through the redraw.
  if (renaming) {
    const row = list.children[renaming.index];
    const name = row?.querySelector(".proof-rail-name");
    if (name && S.chapters[renaming.index]?.chapter_id === renaming.chapterId) {
      name.replaceWith(renaming.field);
      if (hadField) renaming.input.focus();
    } else renaming = null;
  }
  railDrawing = false;
  const total = S.chapters.reduce((s, c) => s + (c.source_blocks ?? 0), 0);
  el("proof-counts")!.textContent = S.chapters.length ? t("proof.counts", { count: S.chapters.length, blocks: total }) : "";
  el("proof-rail-paragraphs")!.textContent = S.chapters.length ? t("proof.rail.paragraphs", { count: total }) : "";
  const words = S.chapters.reduce((s, c) => s + chapterWords(c), 0);
  // Both figures through their plural families ("1 word", "≈ 1 page"), the words grouped by spaces.
  const f = wordFigures(words);
  el("proof-rail-words")!.textContent = S.chapters.length
    ? t("proof.rail.words", { words: t("preview.wordCount", { count: words }).replace(String(words), f.words), pages: t("collect.book.pages", { count: f.pages }) })
    : "";
  const badge = el("proof-review-badge")!;
  const open = S.seams.filter((s) => !S.dismissed.has(s.key)).length;
  badge.hidden = S.seams.length === 0 && S.joined.length === 0;
  badge.textContent = open ? String(open) : "✓";
  badge.classList.toggle("is-done", open === 0);
  badge.title = open ? t("proof.badge.title", { count: open }) : t("proof.badge.allDone");
}

// ---- renaming a chapter in the rail ----

let renaming: { index: number; chapterId: string; old: string; input: HTMLInputElement; field: HTMLElement } | null = null;
let railDrawing = false;

/** Drops a rename left open (a new opening). */
export function dropRename(): void {
  if (renaming) renaming.field.remove();
  renaming = null;
}

/** Turns row `i`'s name into a field, the name selected: Enter or leaving commits, Escape cancels. */
export function startRename(i: number): void {
  const c = S.chapters[i];
  if (!c) return;
  if (renaming) {
    if (renaming.index === i) return renaming.input.focus();
    finishRename(true);
  }
  const input = document.createElement("input");
  input.type = "text";
  input.className = "proof-rail-input";
  input.value = c.name;
  input.setAttribute("aria-label", t("proof.rename"));
  // The number stays beside the field.
  const field = document.createElement("span");
  field.className = "proof-rail-field";
  field.append(`${i + 1} `, input);
  renaming = { index: i, chapterId: c.chapter_id, old: c.name, input, field };
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") {
      e.preventDefault();
      finishRename(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      finishRename(false);
    }
  });
  input.addEventListener("blur", () => {
    if (renaming?.input === input && !railDrawing) finishRename(true);
  });
  for (const ev of ["click", "dblclick", "mousedown"]) input.addEventListener(ev, (e) => e.stopPropagation());
  drawRail();
  input.focus();
  input.select();
}

function finishRename(commit: boolean): void {
  const r = renaming;
  if (!r) return;
  renaming = null;
  const title = r.input.value.trim();
  const changed = commit && !!title && title !== r.old;
  // The row shows the new name at once (the book's answer then redraws it). Only the field is
  // replaced, so that a click elsewhere that ended the rename still lands where it was aimed.
  const hadFocus = document.activeElement === r.input;
  const name = nameButton(r.index, changed ? title : r.old);
  if (r.field.isConnected) r.field.replaceWith(name);
  if (hadFocus) name.focus();
  if (!changed) return;
  void (async () => {
    if (!(await savePending())) return;
    const op = (to: string) => ({ op: "rename_chapter", chapter_id: r.chapterId, title: to });
    await send(() => ({ ops: [op(title)], inverse: [op(r.old)] }), t("proof.rename"));
  })();
}

export function showChapter(caret?: number): void {
  const c = S.chapters[S.current];
  const col = el("proof-column")!;
  if (!c) return;
  el("proof-pos")!.textContent = `${S.current + 1}/${S.chapters.length}`;
  el<HTMLButtonElement>("proof-prev")!.disabled = S.current === 0;
  el<HTMLButtonElement>("proof-next")!.disabled = S.current === S.chapters.length - 1;
  el<HTMLSelectElement>("proof-chapter-select")!.value = String(S.current);
  const marker = document.createElement("p");
  marker.className = "proof-marker";
  marker.contentEditable = "false";
  marker.textContent = t("proof.opening.marker", { number: S.current + 1, total: S.chapters.length });
  const text = document.createElement("div");
  text.className = "proof-text";
  // Book text in its own direction (English stays left to right in a right-to-left interface).
  markBookText(text, null);
  // The book's own markup, sanitized, read in an inert template: the book's own picture
  // references are kept aside (never fetched by the page) until the pictures arrive.
  text.append(inertHtml(readChapterXhtml(c.source_html), !!c.href));
  hideBar();
  col.replaceChildren(marker, text, el("proof-bar")!);
  col.scrollTop = 0;
  S.shown++;
  S.caret = -1;
  snapshot();
  for (const s of S.snaps) {
    s.el.contentEditable = "plaintext-only";
    if (s.el.contentEditable !== "plaintext-only") s.el.contentEditable = "true";
    s.el.spellcheck = true;
    s.el.classList.add("proof-block");
  }
  // The chapter's opening heading is its title, with an ornament after it.
  const first = S.snaps[0]?.el;
  if (first && /^h[1-6]$/i.test(first.tagName)) {
    first.classList.add("proof-chapter-title");
    const orn = document.createElement("span");
    orn.className = "proof-ornament";
    orn.setAttribute("aria-hidden", "true");
    orn.contentEditable = "false";
    orn.textContent = "❦";
    first.after(orn);
  }
  markSeams();
  if (caret !== undefined) S.snaps[Math.min(caret, S.snaps.length - 1)]?.el.focus();
  applyFocus();
  void loadPictures();
}

/** Focus mode's dimming: every block of the column but the one holding the caret. */
export function applyFocus(): void {
  const col = el("proof-column");
  if (!col) return;
  col.classList.toggle("is-focus", S.focus);
  S.snaps.forEach((s, i) => s.el.classList.toggle("is-caret", i === S.caret));
}

const PICTURE_REF = "data-orvik-src";

/** HTML parsed in an inert template, the book's own picture references (when the chapter has a
 * place to resolve them from) set aside so that the page never fetches them itself. */
function inertHtml(html: string, resolvable: boolean): DocumentFragment {
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  if (resolvable)
    for (const img of tpl.content.querySelectorAll("img")) {
      const ref = img.getAttribute("src");
      if (ref === null || isOutsideRef(ref)) continue;
      img.setAttribute(PICTURE_REF, ref);
      img.removeAttribute("src");
    }
  return tpl.content;
}

/** Escape: the block back as last saved, its pictures fetched again. */
export function putBack(s: Snap): void {
  s.el.replaceChildren(inertHtml(s.html, !!S.chapters[S.current]?.href));
  void loadPictures();
}

/** A block's HTML as the book holds it: the screen's picture data put back to the book's reference. */
export function bookHtml(block: HTMLElement): string {
  if (!block.querySelector(`img[${PICTURE_REF}]`)) return block.innerHTML;
  const copy = block.cloneNode(true) as HTMLElement;
  for (const img of copy.querySelectorAll(`img[${PICTURE_REF}]`)) {
    img.setAttribute("src", img.getAttribute(PICTURE_REF) ?? "");
    img.removeAttribute(PICTURE_REF);
  }
  return copy.innerHTML;
}

/** Pictures of the chapter on screen, asked for in one call for the distinct paths, and shown
 * only if the same chapter is still there when the answer comes. */
async function loadPictures(): Promise<void> {
  const c = S.chapters[S.current];
  const text = el("proof-column")?.querySelector(".proof-text");
  if (!c?.href || !text) return;
  const wanted = new Map<HTMLImageElement, string>();
  for (const img of text.querySelectorAll<HTMLImageElement>(`img[${PICTURE_REF}]`))
    if (!img.hasAttribute("src")) wanted.set(img, picturePath(c.href, img.getAttribute(PICTURE_REF) ?? ""));
  if (!wanted.size) return;
  const shown = S.shown;
  try {
    const reply = await callCommand<{ images?: Record<string, string>; skipped?: number }>("read_chapter_images", {
      ...pair(),
      hrefs: [...new Set(wanted.values())],
    });
    if (shown !== S.shown) return;
    if (reply?.skipped) debugLog(`[proof] ${reply.skipped} picture(s) not shown`);
    for (const [img, path] of wanted) {
      const url = reply?.images?.[path];
      if (typeof url === "string" && url.startsWith("data:")) img.src = url;
    }
  } catch (e) {
    debugLog(`[proof] pictures unavailable: ${errorText(e)}`);
  }
}

/** The blocks on screen as the book holds them: those in `sent` as they were sent, those already
 * known as their last save (typing since is not in the book yet), new ones as they stand. */
function snapshot(sent?: ReadonlyMap<HTMLElement, Saved>): void {
  const text = el("proof-column")!.querySelector(".proof-text");
  if (!text) return;
  const before = new Map<HTMLElement, Saved>(S.snaps.map((s) => [s.el, s]));
  const seen = new Map<string, number>();
  S.snaps = blockElements(text).map((e) => {
    const kept = sent?.get(e) ?? before.get(e);
    const html = kept?.html ?? bookHtml(e);
    const was = kept?.was ?? (e.textContent ?? "").trim();
    const occurrence = seen.get(was) ?? 0;
    seen.set(was, occurrence + 1);
    return { el: e, html, was, occurrence };
  });
}

/** A block as a save put it into the book: its markup and its text. */
interface Saved {
  html: string;
  was: string;
}

export function markSeams(): void {
  for (let i = 0; i < S.snaps.length; i++) {
    const e = S.snaps[i].el;
    e.classList.remove("proof-seam");
    e.removeAttribute("title");
    if (i === 0) continue;
    const up = S.snaps[i - 1].el;
    const info = (x: HTMLElement) => ({ text: (x.textContent ?? "").trim(), html: "", heading: /^h[1-6]$/i.test(x.tagName) });
    if (isSeam(info(up), info(e))) {
      e.classList.add("proof-seam");
      e.title = t("proof.seams.mark");
    }
  }
  for (const s of S.snaps) s.el.classList.toggle("proof-mended", !s.el.classList.contains("proof-seam") && S.mended.has(collapse(s.el.textContent ?? "")));
}

export const collapse = (text: string) => text.replace(/\s+/gu, " ").trim();

export function findSeams(): void {
  S.seams = [];
  S.chapters.forEach((c, ci) => {
    const blocks = chapterBlocks(c.source_html);
    for (let i = 1; i < blocks.length; i++)
      if (isSeam(blocks[i - 1], blocks[i]))
        S.seams.push({
          chapter: ci,
          chapterId: c.chapter_id,
          lower: i,
          upper: blocks[i - 1].text,
          lowerText: blocks[i].text,
          key: seamKey(c.chapter_id, blocks[i - 1].text, blocks[i].text),
        });
  });
}

// ---- corrections ----

/** Sends corrections through the one queue: `build` runs when it is this call's turn, on the
 * book as the last reply left it, so no correction names blocks by a stale state. */
export function send(build: () => { ops: Op[]; inverse: Op[] | null; sent?: Map<HTMLElement, Saved> } | null, label: string, opts: { silent?: boolean; isUndo?: boolean; caret?: number } = {}): Promise<boolean> {
  const run = S.queue.then(async () => {
    const made = build();
    if (!made || !made.ops.length) return true;
    if (!S.root && !S.epubId) return false;
    let reply: Reply | null = null;
    try {
      reply = await callCommand<Reply>("edit_source", { ...pair(), opsJson: JSON.stringify({ ops: made.ops }) });
    } catch (e) {
      setUnsaved(true);
      toast(t("proof.saveFailed", { error: errorText(e) }), true);
      return false;
    }
    if (!reply || reply.ok !== true) {
      setUnsaved(true);
      toast(t("proof.saveFailed", { error: reply?.error ?? "unknown" }), true);
      return false;
    }
    const refused = reply.edit_failed ?? 0;
    if (refused > 0) toast(reply.edit_detail?.[0] ?? t("proof.someRefused", { count: refused }), true);
    else if (!opts.silent) toast(label, false, made.inverse !== null && !opts.isUndo);
    S.chapters = keepChapters(reply.chapters);
    if (reply.dismissed) S.dismissed = new Set(reply.dismissed);
    el("proof-revert-all")!.hidden = reply.reverted === true;
    S.changed = true;
    if (!opts.isUndo && refused === 0) S.undo.push({ label, inverse: made.inverse });
    drawUndo();
    const structural = made.ops.some((o) => o.op !== "set_block");
    findSeams();
    // An undo puts back text the column does not show: the chapter is drawn again from the book.
    if (structural || opts.isUndo) proofHooks.redrawAll(opts.caret);
    else {
      snapshot(made.sent);
      markSeams();
      drawRail();
      proofHooks.drawPanel();
    }
    // Typing that came while this save was away is not in the book yet: it stays unsaved until
    // its own save.
    if (S.snaps.some((x) => bookHtml(x.el) !== x.html)) setUnsaved(true);
    else {
      setUnsaved(false);
      const saved = el("proof-saved")!;
      saved.hidden = false;
      saved.textContent = t("proof.saved");
      setTimeout(() => {
        if (!S.unsaved) saved.hidden = true;
      }, 1800);
    }
    if (S.hits.length) void proofHooks.runSearch();
    return refused === 0;
  });
  S.queue = run.catch(() => undefined);
  return run;
}

export function setUnsaved(on: boolean): void {
  S.unsaved = on;
  const saved = el("proof-saved")!;
  if (on) {
    saved.hidden = false;
    saved.textContent = t("proof.unsaved");
  }
}

/** Saves the typing of the chapter on screen: one set_block per changed block. */
export function savePending(): Promise<boolean> {
  if (S.timer) clearTimeout(S.timer);
  S.timer = 0;
  const c = S.chapters[S.current];
  if (!c) return Promise.resolve(true);
  const id = c.chapter_id;
  return send(
    () => {
      const ops: Op[] = [];
      const inverse: Op[] = [];
      const sent = new Map<HTMLElement, Saved>();
      for (const s of S.snaps) {
        const html = bookHtml(s.el);
        if (html === s.html) continue;
        const now = (s.el.textContent ?? "").trim();
        ops.push({ op: "set_block", chapter_id: id, was: s.was, occurrence: s.occurrence, html });
        inverse.push({ op: "set_block", chapter_id: id, was: now, occurrence: s.occurrence, html: s.html });
        sent.set(s.el, { html, was: now });
      }
      if (!ops.length) setUnsaved(false);
      return { ops, inverse, sent };
    },
    t("proof.undo"),
    { silent: true },
  );
}

export function blockIndexOf(target: EventTarget | null): number {
  if (!(target instanceof Node)) return -1;
  return S.snaps.findIndex((s) => s.el === target || s.el.contains(target));
}

export function caretOffset(block: HTMLElement): number {
  const sel = getSelection();
  if (!sel || !sel.rangeCount || !block.contains(sel.anchorNode)) return -1;
  const r = document.createRange();
  r.selectNodeContents(block);
  r.setEnd(sel.anchorNode as Node, sel.anchorOffset);
  const before = r.toString();
  const lead = (block.textContent ?? "").length - (block.textContent ?? "").trimStart().length;
  return before.length - lead;
}

/** Break, join or remove a paragraph. A break without `offset` (the bar's ⁋) lets the engine
 * choose where, and has no inverse; from the keyboard the offset is the caret's (-1 for none). */
export async function blockOp(kind: "split" | "merge" | "delete", index: number, offset?: number): Promise<void> {
  if (!(await savePending())) return;
  const id = S.chapters[S.current].chapter_id;
  if (kind === "merge" && index <= 0) {
    toast(t("proof.mergeNeedsAbove"), true);
    return;
  }
  const target = kind === "merge" ? index - 1 : index;
  const s = S.snaps[target];
  if (!s) return;
  const base = { chapter_id: id, was: s.was, occurrence: s.occurrence };
  if (kind === "split" && offset === undefined) {
    await send(() => ({ ops: [{ op: "split_block", ...base }], inverse: null }), t("proof.split"), { caret: index + 1 });
  } else if (kind === "split") {
    const len = s.was.length;
    if (offset === undefined || offset <= 0 || offset >= len) {
      toast(t("proof.splitNeedsCaret"), true);
      return;
    }
    const first = s.was.slice(0, offset).trimEnd();
    const inverse = [{ op: "merge_block", chapter_id: id, was: first, occurrence: 0 }];
    await send(() => ({ ops: [{ op: "split_block", ...base, offset }], inverse }), t("proof.split"), { caret: index + 1 });
  } else if (kind === "merge") {
    const lower = S.snaps[index].was;
    const dehyphen = s.was.endsWith("-") && /^\p{Ll}/u.test(lower);
    const joined = dehyphen ? s.was.slice(0, -1) + lower : `${s.was} ${lower}`;
    const at = dehyphen ? s.was.length - 1 : s.was.length + 1;
    const inverse = [{ op: "split_block", chapter_id: id, was: joined, occurrence: 0, offset: at }];
    await send(() => ({ ops: [{ op: "merge_block", ...base }], inverse }), t("proof.merge"), { caret: target });
  } else {
    const next = S.snaps[index + 1] ?? null;
    const prev = S.snaps[index - 1] ?? null;
    const inverse = next
      ? [{ op: "insert_block", chapter_id: id, was: next.was, occurrence: next.occurrence, where: "before", tag: s.el.tagName.toLowerCase(), html: s.html }]
      : prev
        ? [{ op: "insert_block", chapter_id: id, was: prev.was, occurrence: prev.occurrence, where: "after", tag: s.el.tagName.toLowerCase(), html: s.html }]
        : null;
    await send(() => ({ ops: [{ op: "delete_block", ...base }], inverse }), t("proof.delete"), { caret: index });
  }
}

/** Lays block `index` out as `kind` (the bar's chips, Alt+Q); its current kind only hides the bar. */
export async function setKind(index: number, kind: Kind): Promise<void> {
  if (!S.snaps[index]) return;
  if (kindOf(S.snaps[index].el) === kind) {
    hideBar();
    return;
  }
  if (!(await savePending())) return;
  // The save took the blocks' snapshots again: name the block as it is now.
  const s = S.snaps[index];
  const c = S.chapters[S.current];
  if (!s || !c) return;
  const base = { chapter_id: c.chapter_id, was: s.was, occurrence: s.occurrence };
  const inverse = [{ op: "set_kind", ...base, kind: kindOf(s.el) }];
  await send(() => ({ ops: [{ op: "set_kind", ...base, kind }], inverse }), t("proof.kind.done", { kind: kindInSentence(kind) }));
}

// German writes every noun with a capital, so only other languages take the
// menu's kind name ("Prose") in lower case inside a sentence ("Set as prose").
const NOUNS_CAPITALISED = new Set(["de"]);
function kindInSentence(kind: Kind): string {
  const name = t(`proof.kind.${kind}`);
  const lang = currentLanguage();
  if (NOUNS_CAPITALISED.has(lang.split("-")[0])) return name;
  try {
    return name.toLocaleLowerCase(lang);
  } catch {
    return name.toLowerCase();
  }
}

/** Starts a new chapter at block `index`, named by the user (Alt+Shift+N, the bar's ⌗). */
export async function newChapter(index: number): Promise<void> {
  if (!(await savePending())) return;
  const title = await ports.askLine(t("proof.splitChapterPrompt"));
  const s = S.snaps[index];
  const c = S.chapters[S.current];
  if (!title || !s || !c) return;
  const op = { op: "split_chapter", chapter_id: c.chapter_id, was: s.was, occurrence: s.occurrence, title };
  await send(() => ({ ops: [op], inverse: null }), t("proof.splitChapter"));
}

/** Merges chapter `i` into the one before it, once the user confirms (the rail's ⤒, the structure panel). */
export async function joinChapter(i: number): Promise<void> {
  const c = S.chapters[i];
  const prev = S.chapters[i - 1];
  if (!c || !prev) return;
  if (!(await confirmDialog(t("proof.mergeChapterConfirm", { title: c.name }), { title: t("proof.mergeChapterTitle"), kind: "warning" }))) return;
  if (!(await savePending())) return;
  S.current = i - 1;
  await send(() => ({ ops: [{ op: "merge_chapter", chapter_id: c.chapter_id, previous_id: prev.chapter_id }], inverse: null }), t("proof.mergeChapter"));
}

// ---- the paragraph bar ----

let barBlock = -1;
let overColumn = false;

export function hideBar(): void {
  barBlock = -1;
  const bar = el("proof-bar");
  if (bar) bar.hidden = true;
}

/** Shows the bar beside block `index`, its current kind pressed. */
function showBar(index: number): void {
  const bar = el("proof-bar");
  const s = S.snaps[index];
  if (!bar || !s) return hideBar();
  barBlock = index;
  bar.lang = document.documentElement.lang;
  for (const b of bar.querySelectorAll<HTMLButtonElement>("button")) {
    if (b.dataset.act) b.title = `${b.getAttribute("aria-label") ?? ""} ${b.dataset.keys ?? ""}`.trim();
    else if (b.dataset.keys) b.title = b.dataset.keys;
  }
  const kind = kindOf(s.el);
  for (const b of bar.querySelectorAll<HTMLButtonElement>("[data-kind]")) b.setAttribute("aria-pressed", String(b.dataset.kind === kind));
  bar.hidden = false;
  placeBar();
}

/** At the block's vertical middle; beside the text when the room there holds the bar and 12 px,
 * else over the text's edge. The bar lives in the scrolled column, so it scrolls with the block. */
function placeBar(): void {
  const bar = el("proof-bar");
  const col = el("proof-column");
  const text = col?.querySelector(".proof-text");
  const s = S.snaps[barBlock];
  if (!bar || !col || !text || !s || bar.hidden) return;
  const colBox = col.getBoundingClientRect();
  const textBox = text.getBoundingClientRect();
  const box = s.el.getBoundingClientRect();
  const w = bar.offsetWidth;
  const originX = colBox.left + col.clientLeft - col.scrollLeft;
  const originY = colBox.top + col.clientTop - col.scrollTop;
  const room = colBox.left + col.clientLeft + col.clientWidth - textBox.right;
  const x = room >= w + 12 ? textBox.right + Math.min(16, (room - w) / 2) : textBox.right - w;
  const y = Math.max(0, box.top + box.height / 2 - bar.offsetHeight / 2 - originY);
  bar.style.left = `${Math.round(x - originX)}px`;
  bar.style.top = `${Math.round(y)}px`;
}

function barAction(b: HTMLButtonElement): void {
  const i = barBlock;
  if (i < 0) return;
  const act = b.dataset.act;
  if (act === "split") void blockOp("split", i);
  else if (act === "merge" || act === "delete") void blockOp(act, i);
  else if (act === "chapter") void newChapter(i);
  else if (b.dataset.kind) void setKind(i, b.dataset.kind as Kind);
}

export function wireBar(col: HTMLElement): void {
  const bar = el("proof-bar")!;
  // Mouse-down acts and keeps the focus (and the caret) in the block.
  bar.addEventListener("mousedown", (e) => {
    e.preventDefault();
    const b = (e.target as Element).closest("button");
    if (b && e.button === 0) barAction(b);
  });
  // A click that no mouse-down came before: the keyboard or assistive technology.
  bar.addEventListener("click", (e) => {
    const b = (e.target as Element).closest("button");
    if (b && e.detail === 0) barAction(b);
  });
  col.addEventListener("mouseover", (e) => {
    overColumn = true;
    if (bar.contains(e.target as Node)) return;
    const i = blockIndexOf(e.target);
    if (i >= 0 && i !== barBlock) showBar(i);
  });
  col.addEventListener("mouseleave", () => {
    overColumn = false;
    if (!S.snaps[barBlock]?.el.contains(document.activeElement)) hideBar();
  });
  col.addEventListener("focusin", (e) => {
    const i = blockIndexOf(e.target);
    if (i >= 0) showBar(i);
  });
  col.addEventListener("focusout", (e) => {
    if (!overColumn && !col.contains(e.relatedTarget as Node | null)) hideBar();
  });
  col.addEventListener("input", () => placeBar());
  window.addEventListener("resize", () => placeBar());
}

export async function undoLast(): Promise<void> {
  const top = S.undo.pop();
  drawUndo();
  if (!top) return;
  if (top.action) {
    if (await top.action()) toast(t("proof.undo.done"));
    else S.undo.push(top);
  } else if (!top.inverse) {
    S.undo.push(top);
    toast(t("proof.undo.cannot"), true);
  } else if (await send(() => ({ ops: top.inverse as Op[], inverse: null }), top.label, { isUndo: true, silent: true })) {
    toast(t("proof.undo.done"));
  } else {
    S.undo.push(top);
  }
  drawUndo();
}

export function drawUndo(): void {
  const b = el<HTMLButtonElement>("proof-undo")!;
  const top = S.undo[S.undo.length - 1];
  b.disabled = !top || (!top.inverse && !top.action);
  b.title = !top ? t("proof.undo.title") : top.inverse || top.action ? `${t("proof.undo.title")} — ${top.label}` : t("proof.undo.cannot");
}

export async function moveTo(i: number, caret?: number): Promise<void> {
  if (i < 0 || i >= S.chapters.length) return;
  if (i === S.current && caret === undefined) return;
  if (!(await savePending())) return;
  S.current = i;
  drawRail();
  showChapter(caret);
}

Object.assign(proofHooks, { undoLast });
