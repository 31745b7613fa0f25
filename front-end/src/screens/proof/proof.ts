// Proof & Fix: the imported text of a book, one chapter at a time, corrected in place. Every
// correction goes through one queue to the engine (`edit_source`), which answers the whole book;
// the screen always redraws from that answer. Also the findings (seams, "Looks fine"), find and
// replace (patterns run in the find worker), the structure panel with the tidy dialog, and Save
// as EPUB.
import type { Screen } from "../../screens";
import markup from "./proof.html";
import { callCommand, confirmDialog, currentLanguage, debugLog, errorText, flagGet, openModal, t } from "../../shell-api";
import { Channel } from "../../bridge";
import { blockElements, chapterBlocks, countWords, firstNumber, inertDocument, isOutsideRef, isSeam, kindOf, picturePath, readChapterXhtml, seamKey, wordFigures } from "./blocks";
import type { Kind } from "./blocks";
import type { FindOptions, FindReply, FindRequest } from "./find";
import { askLine } from "../compare/compare";
import { clampRailWidth, safeTitle } from "../compare/compare-text";
import { wireResizeGrip } from "../../shell-ui/resize-grip";

export const proofScreen: Screen = { name: "proof", slot: "dialogs", markup };

interface Chapter {
  chapter_id: string;
  name: string;
  source_html: string;
  source_blocks?: number;
  href?: string;
}
interface Reply {
  ok?: boolean;
  error?: string;
  chapters?: Chapter[];
  dismissed?: string[];
  receipt?: Record<string, unknown>;
  reverted?: boolean;
  edit_failed?: number;
  edit_detail?: string[];
  structure?: Record<string, number>;
  structure_warning?: string;
}
type Op = Record<string, unknown>;
interface UndoEntry {
  label: string;
  inverse: Op[] | null;
  action?: () => Promise<boolean>;
}
interface Seam {
  chapter: number;
  chapterId: string;
  lower: number;
  upper: string;
  lowerText: string;
  key: string;
}
interface Snap {
  el: HTMLElement;
  html: string;
  was: string;
  occurrence: number;
}

const S = {
  root: "",
  epubId: "",
  title: "",
  chapters: [] as Chapter[],
  receipt: null as Record<string, unknown> | null,
  dismissed: new Set<string>(),
  seams: [] as Seam[],
  joined: [] as { key: string; where: string; lower: string }[],
  mended: new Set<string>(),
  undo: [] as UndoEntry[],
  mode: "proofread" as "proofread" | "review" | "structure",
  current: 0,
  snaps: [] as Snap[],
  unsaved: false,
  timer: 0 as ReturnType<typeof setTimeout> | 0,
  queue: Promise.resolve() as Promise<unknown>,
  hits: [] as { chapter: number; block: number }[],
  hit: -1,
  focus: false,
  caret: -1,
  railWidth: 260,
  shown: 0,
  tidyRunning: false,
  tidyRunId: "",
  changed: false,
  onClose: null as ((changed: boolean) => void) | null,
};

const el = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

// ---- toasts ----

function toast(text: string, problem = false, undo = false): void {
  const box = el("proof-toasts");
  if (!box) return;
  const item = document.createElement("div");
  item.className = problem ? "proof-toast proof-toast--problem" : "proof-toast";
  item.textContent = text;
  if (undo) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "link-btn";
    b.textContent = t("proof.undo");
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      item.remove();
      void undoLast();
    });
    item.append(" ", b);
  }
  item.addEventListener("click", () => item.remove());
  box.append(item);
  if (!problem) setTimeout(() => item.remove(), 4000);
}

// ---- loading and drawing ----

function pair(): { epubId: string; root: string } {
  return { epubId: S.epubId, root: S.root };
}

function keepChapters(list: Chapter[] | undefined): Chapter[] {
  return (list ?? []).filter((c) => c.source_blocks !== 0);
}

export interface ProofOpening {
  root?: string;
  epubId?: string;
  title: string;
  receipt?: Record<string, unknown> | null;
  /** Runs after the screen closed; `changed` says whether a correction reached the book. */
  onClose?: (changed: boolean) => void;
}

export async function openProofFix(o: ProofOpening): Promise<void> {
  const dialog = el<HTMLDialogElement>("proof-dialog");
  if (!dialog) return;
  wire();
  Object.assign(S, {
    root: o.root ?? "",
    epubId: o.root ? "" : (o.epubId ?? ""),
    title: o.title,
    chapters: [],
    receipt: o.receipt && Object.keys(o.receipt).length ? o.receipt : null,
    dismissed: new Set<string>(),
    seams: [],
    joined: [],
    mended: new Set<string>(),
    undo: [],
    mode: "proofread",
    current: 0,
    snaps: [],
    unsaved: false,
    hits: [],
    hit: -1,
    caret: -1,
    changed: false,
    onClose: o.onClose ?? null,
  });
  if (renaming) renaming.field.remove();
  renaming = null;
  if (S.timer) clearTimeout(S.timer);
  hideBar();
  el("proof-sub")!.textContent = o.title;
  el("proof-export-source")!.hidden = !S.root;
  el("proof-revert-all")!.hidden = true;
  el("proof-saved")!.hidden = true;
  el("proof-find")!.hidden = true;
  el("proof-find-toggle")!.setAttribute("aria-expanded", "false");
  for (const id of ["proof-find-query", "proof-find-replacement"]) el<HTMLInputElement>(id)!.value = "";
  el<HTMLInputElement>("proof-find-re")!.checked = false;
  patternShown();
  el("proof-find-count")!.textContent = "";
  el("proof-find-nav")!.textContent = "";
  el<HTMLButtonElement>("proof-find-replace")!.disabled = true;
  // A search of the last opening still under way answers nothing here.
  findSeq++;
  if (findTimer) clearTimeout(findTimer);
  setMode("proofread");
  el("proof-column")!.replaceChildren(el("proof-bar")!);
  el("proof-counts")!.textContent = "";
  el("proof-rail-list")!.replaceChildren();
  el("proof-rail-paragraphs")!.textContent = "";
  el("proof-rail-words")!.textContent = "";
  el<HTMLSelectElement>("proof-chapter-select")!.replaceChildren();
  setFocusMode(false);
  showMessage(t("proof.loading"));
  if (!dialog.open) openModal(dialog);
  const width = await callCommand<number>("ui_pref_get_num", { name: "proofRailWidth", fallback: 260 }).catch(() => 260);
  setRailWidth(Number.isFinite(Number(width)) ? Number(width) : 260);
  showKeys(!(await flagGet("proofKeysSeen").catch(() => false)));
  let reply: Reply | null = null;
  try {
    reply = S.root
      ? await callCommand<Reply>("get_source_preview", { root: S.root })
      : await callCommand<Reply>("get_polish_comparison", { epubId: S.epubId });
  } catch (e) {
    showMessage(t("proof.loadFailedWithError", { error: errorText(e) }));
    return;
  }
  if (!reply || reply.ok !== true) {
    showMessage(reply?.error ? t("proof.loadFailedWithError", { error: reply.error }) : t("proof.loadFailed"));
    return;
  }
  S.chapters = keepChapters(reply.chapters);
  if (reply.receipt) S.receipt = reply.receipt;
  S.dismissed = new Set(reply.dismissed ?? []);
  if (!S.chapters.length) {
    showMessage(t("proof.noReadableText"));
    return;
  }
  showMessage(null);
  findSeams();
  redrawAll();
}

function showMessage(text: string | null): void {
  const m = el("proof-message");
  const body = el("proof-body");
  if (!m || !body) return;
  m.hidden = text === null;
  body.hidden = text !== null;
  m.textContent = text ?? "";
}

function redrawAll(caret?: number): void {
  if (S.current >= S.chapters.length) S.current = 0;
  const select = el<HTMLSelectElement>("proof-chapter-select")!;
  select.replaceChildren(
    ...S.chapters.map((c, i) => {
      const o = document.createElement("option");
      o.value = String(i);
      o.textContent = `${i + 1}. ${c.name}`;
      return o;
    }),
  );
  select.value = String(S.current);
  drawRail();
  showChapter(caret);
  drawPanel();
}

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

function drawRail(): void {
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
  el("proof-rail-words")!.textContent = S.chapters.length ? t("proof.rail.words", wordFigures(words)) : "";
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

/** Turns row `i`'s name into a field, the name selected: Enter or leaving commits, Escape cancels. */
function startRename(i: number): void {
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

function showChapter(caret?: number): void {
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
function putBack(s: Snap): void {
  s.el.replaceChildren(inertHtml(s.html, !!S.chapters[S.current]?.href));
  void loadPictures();
}

/** A block's HTML as the book holds it: the screen's picture data put back to the book's reference. */
function bookHtml(block: HTMLElement): string {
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

function snapshot(): void {
  const text = el("proof-column")!.querySelector(".proof-text");
  if (!text) return;
  const seen = new Map<string, number>();
  S.snaps = blockElements(text).map((e) => {
    const was = (e.textContent ?? "").trim();
    const occurrence = seen.get(was) ?? 0;
    seen.set(was, occurrence + 1);
    return { el: e, html: bookHtml(e), was, occurrence };
  });
}

function markSeams(): void {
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

const collapse = (text: string) => text.replace(/\s+/gu, " ").trim();

function findSeams(): void {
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
function send(build: () => { ops: Op[]; inverse: Op[] | null } | null, label: string, opts: { silent?: boolean; isUndo?: boolean; caret?: number } = {}): Promise<boolean> {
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
    setUnsaved(false);
    const saved = el("proof-saved")!;
    saved.hidden = false;
    saved.textContent = t("proof.saved");
    setTimeout(() => {
      if (!S.unsaved) saved.hidden = true;
    }, 1800);
    if (!opts.isUndo && refused === 0) S.undo.push({ label, inverse: made.inverse });
    drawUndo();
    const structural = made.ops.some((o) => o.op !== "set_block");
    findSeams();
    if (structural) redrawAll(opts.caret);
    else {
      snapshot();
      markSeams();
      drawRail();
      drawPanel();
    }
    if (S.hits.length) runSearch();
    return refused === 0;
  });
  S.queue = run.catch(() => undefined);
  return run;
}

function setUnsaved(on: boolean): void {
  S.unsaved = on;
  const saved = el("proof-saved")!;
  if (on) {
    saved.hidden = false;
    saved.textContent = t("proof.unsaved");
  }
}

/** Saves the typing of the chapter on screen: one set_block per changed block. */
function savePending(): Promise<boolean> {
  if (S.timer) clearTimeout(S.timer);
  S.timer = 0;
  const c = S.chapters[S.current];
  if (!c) return Promise.resolve(true);
  const id = c.chapter_id;
  return send(
    () => {
      const ops: Op[] = [];
      const inverse: Op[] = [];
      for (const s of S.snaps) {
        const html = bookHtml(s.el);
        if (html === s.html) continue;
        ops.push({ op: "set_block", chapter_id: id, was: s.was, occurrence: s.occurrence, html });
        inverse.push({ op: "set_block", chapter_id: id, was: (s.el.textContent ?? "").trim(), occurrence: s.occurrence, html: s.html });
      }
      if (!ops.length) setUnsaved(false);
      return { ops, inverse };
    },
    t("proof.undo"),
    { silent: true },
  );
}

function blockIndexOf(target: EventTarget | null): number {
  if (!(target instanceof Node)) return -1;
  return S.snaps.findIndex((s) => s.el === target || s.el.contains(target));
}

function caretOffset(block: HTMLElement): number {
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
async function blockOp(kind: "split" | "merge" | "delete", index: number, offset?: number): Promise<void> {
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

/** Lays block `index` out as `kind` (the bar's chips, ⌥Q); its current kind only hides the bar. */
async function setKind(index: number, kind: Kind): Promise<void> {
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

/** Starts a new chapter at block `index`, named by the user (⌥⇧N, the bar's ⌗). */
async function newChapter(index: number): Promise<void> {
  if (!(await savePending())) return;
  const title = await askLine(t("proof.splitChapterPrompt"));
  const s = S.snaps[index];
  const c = S.chapters[S.current];
  if (!title || !s || !c) return;
  const op = { op: "split_chapter", chapter_id: c.chapter_id, was: s.was, occurrence: s.occurrence, title };
  await send(() => ({ ops: [op], inverse: null }), t("proof.splitChapter"));
}

// ---- the paragraph bar ----

let barBlock = -1;
let overColumn = false;

function hideBar(): void {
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

function wireBar(col: HTMLElement): void {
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

async function undoLast(): Promise<void> {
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

function drawUndo(): void {
  const b = el<HTMLButtonElement>("proof-undo")!;
  const top = S.undo[S.undo.length - 1];
  b.disabled = !top || (!top.inverse && !top.action);
  b.title = !top ? t("proof.undo.title") : top.inverse || top.action ? `${t("proof.undo.title")} — ${top.label}` : t("proof.undo.cannot");
}

async function moveTo(i: number, caret?: number): Promise<void> {
  if (i < 0 || i >= S.chapters.length) return;
  if (i === S.current && caret === undefined) return;
  if (!(await savePending())) return;
  S.current = i;
  drawRail();
  showChapter(caret);
}

// ---- review and structure panels ----

function card(title: string): HTMLElement {
  const c = document.createElement("section");
  c.className = "proof-card";
  const h = document.createElement("h3");
  h.textContent = title;
  c.append(h);
  return c;
}

function para(text: string, cls = ""): HTMLElement {
  const p = document.createElement("p");
  if (cls) p.className = cls;
  p.textContent = text;
  return p;
}

function button(text: string, onClick: () => void, cls = "btn"): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.textContent = text;
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick();
  });
  return b;
}

const RECEIPT_COUNTS = [
  "blocks_discarded",
  "folios_dropped",
  "running_heads_dropped",
  "publisher_marks_dropped",
  "hyphens_repaired",
  "sections_written",
  "references_carried",
  "apparatus_carried",
];

function drawPanel(): void {
  const panel = el("proof-panel-body")!;
  panel.hidden = S.mode === "proofread";
  if (S.mode === "proofread") return;
  const cards: HTMLElement[] = [];
  if (S.mode === "review") {
    const receipt = card(t("proof.receipt.lead"));
    const chips: string[] = [];
    for (const n of (S.receipt?.notes as string[] | undefined) ?? []) if (n) chips.push(n);
    for (const k of RECEIPT_COUNTS) {
      const v = Number(S.receipt?.[k] ?? 0);
      if (v > 0) chips.push(t(`proof.receipt.${k}`, { count: v }));
    }
    if (chips.length) {
      for (const c of chips) {
        // The chip's first number in bold.
        const chip = para("", "proof-chip");
        const [before, number, after] = firstNumber(c);
        if (number) {
          const b = document.createElement("strong");
          b.textContent = number;
          chip.append(before, b, after);
        } else chip.textContent = c;
        receipt.append(chip);
      }
      receipt.append(para(t("proof.receipt.kept"), "proof-small"));
    } else receipt.append(para(t("proof.panel.receiptEmpty"), "proof-small"));
    cards.push(receipt);
    const queue = card(t("proof.queue.lead"));
    if (!S.seams.length && !S.joined.length) queue.append(para(t("proof.seams.none")));
    else {
      const done = S.seams.filter((s) => S.dismissed.has(s.key)).length + S.joined.length;
      const total = S.seams.length + S.joined.length;
      queue.append(para(t("proof.queue.progress", { done, total })));
      const bar = document.createElement("progress");
      bar.max = 100;
      bar.value = Math.round((done / total) * 100);
      queue.append(bar);
      for (const s of S.seams) queue.append(seamItem(s));
      for (const j of S.joined) {
        const item = document.createElement("div");
        item.className = "proof-item is-done";
        item.append(para(j.where, "proof-small"), para(j.lower), para(`✓ ${t("proof.queue.joined")}`, "proof-small"));
        queue.append(item);
      }
    }
    cards.push(queue);
  } else {
    const tidy = card(t("proof.tidy.lead"));
    tidy.append(para(t("proof.tidy.body"), "proof-small"));
    const open = button(t("proof.tidy.open"), () => openTidy(), "btn btn-paid");
    open.id = "proof-tidy-open";
    open.disabled = S.tidyRunning;
    tidy.append(open);
    const health = card(t("proof.structure.health"));
    const tiny = S.chapters.map((c, i) => ({ c, i })).filter(({ c }) => c.source_blocks === 1 || c.source_blocks === 2);
    if (!tiny.length) health.append(para(t("proof.structure.healthNone")));
    for (const { c, i } of tiny) {
      const line = document.createElement("div");
      line.className = "proof-item";
      line.addEventListener("click", () => void moveTo(i));
      if (i === 0) {
        line.append(para(t("proof.structure.firstLine", { name: c.name, count: c.source_blocks })));
        if (S.chapters.length === 1) line.append(para(t("proof.structure.firstAlone"), "proof-small"));
        else line.append(button(t("proof.structure.joinNext", { number: 2 }), () => void joinChapter(1)));
      } else {
        line.append(para(t("proof.structure.tinyLine", { name: c.name, count: c.source_blocks })));
        line.append(button(t("proof.structure.joinInto", { number: i }), () => void joinChapter(i)));
      }
      health.append(line);
    }
    cards.push(tidy, health, (() => {
      const how = card(t("proof.structure.splitHowTitle"));
      how.append(para(t("proof.structure.splitHow"), "proof-small"));
      return how;
    })());
  }
  panel.replaceChildren(...cards);
}

function seamItem(s: Seam): HTMLElement {
  const item = document.createElement("div");
  const name = S.chapters[s.chapter]?.name ?? "";
  if (S.dismissed.has(s.key)) {
    item.className = "proof-item is-done";
    item.append(
      para(t("proof.queue.where", { chapter: s.chapter + 1, name, paragraph: s.lower + 1 }), "proof-small"),
      para(s.lowerText),
      para(`✓ ${t("proof.queue.left")}`, "proof-small"),
    );
    return item;
  }
  item.className = "proof-item proof-seam-item";
  item.append(
    para(`${t("proof.queue.whereChapter", { chapter: s.chapter + 1, name })} · ¶ ${s.lower + 1}`, "proof-small"),
    para(s.lowerText),
    para(t("proof.queue.reason"), "proof-small"),
  );
  const join = button(`⤒ ${t("proof.queue.join")}`, () => void joinSeam(s));
  join.title = t("proof.queue.join.title");
  const fine = button(t("proof.queue.fine"), () => void looksFine(s));
  fine.title = t("proof.queue.fine.title");
  fine.classList.add("proof-fine");
  item.append(join, fine);
  item.addEventListener("click", () => void goToSeam(s, item));
  return item;
}

/** An open finding clicked: it alone is current, and its lower paragraph is shown with the caret. */
async function goToSeam(s: Seam, item?: HTMLElement): Promise<boolean> {
  for (const x of el("proof-panel-body")!.querySelectorAll(".proof-item.is-current")) x.classList.remove("is-current");
  item?.classList.add("is-current");
  if (s.chapter !== S.current) await moveTo(s.chapter, s.lower);
  return S.current === s.chapter && showBlock(s.lower, true);
}

async function joinSeam(s: Seam): Promise<void> {
  if (!(await goToSeam(s))) return;
  const where = t("proof.queue.where", { chapter: s.chapter + 1, name: S.chapters[s.chapter]?.name ?? "", paragraph: s.lower + 1 });
  const before = S.undo.length;
  await blockOp("merge", s.lower);
  if (S.undo.length > before) {
    S.joined.push({ key: s.key, where, lower: s.lowerText });
    const mended = S.snaps[s.lower - 1]?.el.textContent ?? "";
    if (S.current === s.chapter && mended.trim()) S.mended.add(collapse(mended));
    markSeams();
    drawPanel();
    drawRail();
  }
}

async function flags(member: "dismiss" | "restore", s: Seam): Promise<boolean> {
  try {
    const reply = await callCommand<Reply>("proof_dismiss_flags", {
      ...pair(),
      payloadJson: JSON.stringify({ [member]: [{ chapter_id: s.chapterId, upper: s.upper, lower: s.lowerText }] }),
    });
    if (!reply || reply.ok !== true) {
      toast(t("proof.queue.failed", { error: reply?.error ?? "unknown" }), true);
      return false;
    }
    S.dismissed = new Set(reply.dismissed ?? []);
  } catch (e) {
    toast(t("proof.queue.failed", { error: errorText(e) }), true);
    return false;
  }
  drawRail();
  drawPanel();
  markSeams();
  return true;
}

async function looksFine(s: Seam): Promise<void> {
  if (!(await flags("dismiss", s))) return;
  S.undo.push({ label: t("proof.undo.fine"), inverse: null, action: () => flags("restore", s) });
  drawUndo();
}

async function joinChapter(i: number): Promise<void> {
  const c = S.chapters[i];
  const prev = S.chapters[i - 1];
  if (!c || !prev) return;
  if (!(await confirmDialog(t("proof.mergeChapterConfirm", { title: c.name }), { title: t("proof.mergeChapterTitle"), kind: "warning" }))) return;
  if (!(await savePending())) return;
  S.current = i - 1;
  await send(() => ({ ops: [{ op: "merge_chapter", chapter_id: c.chapter_id, previous_id: prev.chapter_id }], inverse: null }), t("proof.mergeChapter"));
}

// ---- find and replace (the pattern runs in the find worker) ----

const FIND_BUDGET_MS = 2000;
let findSeq = 0;
let findTimer: ReturnType<typeof setTimeout> | 0 = 0;

function findOptions(): FindOptions {
  return {
    query: el<HTMLInputElement>("proof-find-query")!.value,
    matchCase: el<HTMLInputElement>("proof-find-case")!.checked,
    wholeWords: el<HTMLInputElement>("proof-find-word")!.checked && !el<HTMLInputElement>("proof-find-re")!.checked,
    pattern: el<HTMLInputElement>("proof-find-re")!.checked,
  };
}

/** One request to a fresh worker, ended when it answers or when its time budget runs out. */
function askWorker(req: FindRequest): Promise<FindReply | "slow"> {
  return new Promise((resolve) => {
    let w: Worker;
    try {
      w = new Worker(typeof __ORVIK_FIND_WORKER__ === "string" ? __ORVIK_FIND_WORKER__ : "/assets/find-worker.js");
    } catch {
      resolve("slow");
      return;
    }
    const timer = setTimeout(() => {
      w.terminate();
      resolve("slow");
    }, FIND_BUDGET_MS);
    w.onmessage = (ev: MessageEvent<FindReply>) => {
      clearTimeout(timer);
      w.terminate();
      resolve(ev.data);
    };
    w.onerror = () => {
      clearTimeout(timer);
      w.terminate();
      resolve("slow");
    };
    w.postMessage(req);
  });
}

function allBlocks(): { chapter: number; block: number; text: string; html: string }[] {
  const out: { chapter: number; block: number; text: string; html: string }[] = [];
  S.chapters.forEach((c, ci) => chapterBlocks(c.source_html).forEach((b, bi) => out.push({ chapter: ci, block: bi, text: b.text, html: b.html })));
  return out;
}

async function runSearch(): Promise<void> {
  const o = findOptions();
  const count = el("proof-find-count")!;
  const seq = ++findSeq;
  S.hits = [];
  S.hit = -1;
  el("proof-find-nav")!.textContent = "";
  el<HTMLButtonElement>("proof-find-replace")!.disabled = true;
  if (!o.query) {
    count.textContent = "";
    return;
  }
  const blocks = allBlocks();
  const reply = await askWorker({ kind: "search", id: seq, options: o, texts: blocks.map((b) => b.text) });
  if (seq !== findSeq) return;
  if (reply === "slow") {
    count.textContent = t("proof.find.tooSlow");
    return;
  }
  if (!reply.ok) {
    count.textContent = t(reply.reason === "badPattern" ? "proof.find.badPattern" : "proof.find.emptyMatch");
    return;
  }
  S.hits = (reply.hits ?? []).map((i) => ({ chapter: blocks[i].chapter, block: blocks[i].block }));
  const chapters = new Set(S.hits.map((h) => h.chapter)).size;
  count.textContent = !S.hits.length ? t("proof.find.none") : S.hits.length === 1 ? t("proof.find.one") : t("proof.find.many", { count: S.hits.length, chapters });
  el<HTMLButtonElement>("proof-find-replace")!.disabled = !S.hits.length;
}

async function stepHit(d: 1 | -1): Promise<void> {
  if (!S.hits.length) return;
  S.hit = (S.hit + d + S.hits.length) % S.hits.length;
  const h = S.hits[S.hit];
  el("proof-find-nav")!.textContent = `${S.hit + 1}/${S.hits.length}`;
  if (h.chapter !== S.current) await moveTo(h.chapter, h.block);
  // The query keeps the focus (Enter steps on); the hit becomes the caret block all the same.
  showBlock(h.block, false);
}

/** Centres block `i` of the chapter on screen, highlights it for 1,200 ms and makes it the caret
 * block, giving it the focus too when `focus`. */
function showBlock(i: number, focus: boolean): boolean {
  const b = S.snaps[i]?.el;
  if (!b) return false;
  b.scrollIntoView({ block: "center" });
  b.classList.add("proof-flash");
  setTimeout(() => b.classList.remove("proof-flash"), 1200);
  if (focus) b.focus({ preventScroll: true });
  S.caret = i;
  applyFocus();
  return true;
}

function textNodesOf(root: Node): Text[] {
  const out: Text[] = [];
  const w = (root.ownerDocument ?? document).createTreeWalker(root, NodeFilter.SHOW_TEXT);
  while (w.nextNode()) out.push(w.currentNode as Text);
  return out;
}

function preview(a: string, b: string): string {
  let s = 0;
  while (s < a.length && s < b.length && a[s] === b[s]) s++;
  let e = 0;
  while (e < a.length - s && e < b.length - s && a[a.length - 1 - e] === b[b.length - 1 - e]) e++;
  const cut = (x: string) => {
    const from = Math.max(0, s - 34);
    const to = Math.min(x.length, x.length - e + 34);
    return (from > 0 ? "…" : "") + x.slice(from, to) + (to < x.length ? "…" : "");
  };
  return `${cut(a)}\n→ ${cut(b)}`;
}

async function replaceAll(): Promise<void> {
  const o = findOptions();
  const replacement = el<HTMLInputElement>("proof-find-replacement")!.value;
  if (!o.query || !S.hits.length) return;
  if (!(await savePending())) return;
  const blocks = allBlocks();
  const hosts = blocks.map((b) => {
    const d = inertDocument().createElement("div");
    d.innerHTML = b.html;
    return d;
  });
  const nodes = hosts.map((h) => textNodesOf(h).map((n) => n.data));
  const reply = await askWorker({ kind: "replace", id: ++findSeq, options: o, replacement, nodes });
  if (reply === "slow" || !reply.ok || !reply.nodes) {
    el("proof-find-count")!.textContent = t(reply === "slow" ? "proof.find.tooSlow" : "proof.find.badPattern");
    return;
  }
  const changed: { b: (typeof blocks)[number]; html: string; oldText: string; newText: string }[] = [];
  hosts.forEach((h, i) => {
    const texts = textNodesOf(h);
    texts.forEach((n, k) => (n.data = reply.nodes![i][k]));
    if (h.innerHTML !== blocks[i].html) changed.push({ b: blocks[i], html: h.innerHTML, oldText: blocks[i].text, newText: (h.textContent ?? "").trim() });
  });
  if (!changed.length) return;
  // The confirmation counts the matches, not the blocks they stand in.
  let message = t("proof.find.replaceConfirm", { count: reply.count ?? 0, query: o.query, replacement, blocks: changed.length });
  message += `\n\n${t("proof.find.forExample")}\n\n${changed.slice(0, 3).map((c) => preview(c.oldText, c.newText)).join("\n\n")}`;
  if (changed.length > 3) message += `\n${t("proof.find.previewMore", { count: changed.length - 3 })}`;
  if (!(await confirmDialog(message, { title: t("proof.find.replaceTitle"), kind: "warning" }))) return;
  const ok = await send(() => {
    const ops: Op[] = [];
    const inverse: Op[] = [];
    for (const c of changed) {
      const id = S.chapters[c.b.chapter].chapter_id;
      const list = chapterBlocks(S.chapters[c.b.chapter].source_html);
      const occurrence = list.slice(0, c.b.block).filter((x) => x.text === c.oldText).length;
      ops.push({ op: "set_block", chapter_id: id, was: c.oldText, occurrence, html: c.html });
      inverse.push({ op: "set_block", chapter_id: id, was: c.newText, occurrence, html: c.b.html });
    }
    return { ops, inverse };
  }, t("proof.find.replaceAll"), { silent: true });
  if (ok) {
    toast(t("proof.find.replaced", { count: changed.length }), false, true);
    showChapter();
    void runSearch();
  }
}

/** Whole words is off while Pattern is on; the pattern example shows then. */
function patternShown(): void {
  const re = el<HTMLInputElement>("proof-find-re")!.checked;
  el<HTMLInputElement>("proof-find-word")!.disabled = re;
  el("proof-find-word-label")!.title = re ? t("proof.find.wordOffWithPattern") : "";
  el("proof-find-note")!.hidden = !re;
}

function scheduleSearch(): void {
  if (findTimer) clearTimeout(findTimer);
  patternShown();
  findTimer = setTimeout(() => void runSearch(), 200);
}

// ---- Save as EPUB ----

let exporting = false;
async function exportSource(): Promise<void> {
  if (exporting || !S.root || !S.chapters.length) return;
  if (!(await savePending())) return;
  const name = safeTitle(S.title, t("compare.export.untitled"));
  let path: string | null = null;
  try {
    path = await callCommand<string | null>("choose_epub_destination", { fileName: `${name}.epub` });
  } catch {
    path = null;
  }
  if (!path) return;
  exporting = true;
  const b = el<HTMLButtonElement>("proof-export-source")!;
  b.disabled = true;
  toast(t("proof.export.saving"));
  try {
    const reply = await callCommand<Reply>("export_source", { root: S.root, outPath: path });
    if (reply?.ok === true) toast(t("proof.export.saved"));
    else toast(t("proof.export.failed", { error: reply?.error ?? "unknown" }), true);
  } catch (e) {
    toast(t("proof.export.failed", { error: errorText(e) }), true);
  } finally {
    exporting = false;
    b.disabled = false;
  }
}

// ---- the tidy dialog (the structure pass) ----

const MEASURED = "gemini/gemini-3.8-flash";

function openTidy(): void {
  const d = el<HTMLDialogElement>("tidy-dialog");
  if (!d || S.tidyRunning || !S.chapters.length) return;
  const sel = el<HTMLSelectElement>("tidy-model")!;
  sel.replaceChildren();
  const source = el<HTMLSelectElement>("model-select");
  for (const g of source ? [...source.querySelectorAll("optgroup")] : []) {
    const group = document.createElement("optgroup");
    group.label = g.label;
    for (const o of [...g.querySelectorAll("option")]) {
      if (!o.value || o.value.startsWith("__")) continue;
      const opt = document.createElement("option");
      opt.value = o.value;
      const label = o.textContent || o.value;
      opt.textContent = o.value === MEASURED ? t("proof.tidy.measured", { label }) : label;
      group.append(opt);
    }
    if (group.children.length) sel.append(group);
  }
  // A model outside the groups (the custom endpoint's, say) is offered as "Your own".
  const current = source?.value ?? "";
  if (current && ![...sel.options].some((o) => o.value === current)) {
    const group = document.createElement("optgroup");
    group.label = t("translate.model.customTab");
    const opt = document.createElement("option");
    opt.value = current;
    opt.textContent = current.replace(/^custom\//, "");
    group.append(opt);
    sel.append(group);
  }
  const stored = localStorage.getItem("orvik.tidyModel");
  const pick = [stored, MEASURED].find((v) => v && [...sel.options].some((o) => o.value === v && !o.disabled));
  if (pick) sel.value = pick;
  else {
    const first = [...sel.options].find((o) => !o.disabled);
    if (first) sel.value = first.value;
  }
  const list = el("tidy-chapter-list")!;
  list.replaceChildren(
    ...S.chapters
      .filter((c) => !(c.href || c.chapter_id).toLowerCase().includes("colophon"))
      .map((c) => {
        const li = document.createElement("li");
        const label = document.createElement("label");
        label.className = "check-row";
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = true;
        box.value = c.chapter_id;
        box.addEventListener("change", tidyEstimate);
        const n = (c.source_html.match(/<(p|h[1-6])[\s>]/gi) ?? []).length;
        box.dataset.paragraphs = String(n);
        label.append(box, ` ${c.name} `, t("proof.tidy.paragraphs", { count: n }));
        li.append(label);
        return li;
      }),
  );
  el("tidy-question")!.hidden = false;
  el("tidy-working")!.hidden = true;
  el<HTMLButtonElement>("tidy-cancel")!.textContent = t("proof.tidy.cancel");
  tidyEstimate();
  openModal(d);
}

function tidyBoxes(): HTMLInputElement[] {
  return [...el("tidy-chapter-list")!.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
}

function tidyEstimate(): void {
  const boxes = tidyBoxes().filter((b) => b.checked);
  const count = boxes.reduce((s, b) => s + Number(b.dataset.paragraphs ?? 0), 0);
  const out = el("tidy-estimate")!;
  out.textContent = !boxes.length ? t("proof.tidy.noChapters") : t("proof.tidy.estimateUnknown", { count });
  el<HTMLButtonElement>("tidy-run")!.disabled = S.tidyRunning || !boxes.length || !el<HTMLSelectElement>("tidy-model")!.value;
}

async function runTidy(): Promise<void> {
  const model = el<HTMLSelectElement>("tidy-model")!.value;
  const boxes = tidyBoxes();
  const ticked = boxes.filter((b) => b.checked).map((b) => b.value);
  if (!model || !ticked.length || S.tidyRunning) return;
  if (!(await savePending())) return;
  S.tidyRunning = true;
  S.tidyRunId = `tidy-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  el("tidy-question")!.hidden = true;
  el("tidy-working")!.hidden = false;
  el<HTMLButtonElement>("tidy-run")!.disabled = true;
  // The run can be stopped from here: Cancel becomes Stop while it runs.
  el<HTMLButtonElement>("tidy-cancel")!.textContent = t("proof.tidy.stop");
  const phase = el("tidy-working-phase")!;
  const bar = el<HTMLProgressElement>("tidy-working-bar")!;
  phase.textContent = t("proof.tidy.starting");
  bar.max = 100;
  bar.removeAttribute("value");
  let live = true;
  const channel = new Channel<{ phase: string; done: number; total: number }>((m) => {
    if (!live || !m || !m.total) return;
    bar.max = m.total;
    bar.value = m.done;
    phase.textContent = t("proof.tidy.working", { done: m.done, total: m.total });
  });
  await channel.ready;
  try {
    const reply = await callCommand<Reply>("structure_pass", {
      ...pair(),
      model,
      chapterIds: ticked.length === boxes.length ? null : ticked,
      channel,
      runId: S.tidyRunId,
    });
    if (!reply || reply.ok !== true) toast(t("proof.tidy.failed", { error: reply?.error ?? "unknown" }), true);
    else if ((reply.structure?.changed ?? 0) > 0) {
      S.chapters = keepChapters(reply.chapters);
      if (reply.dismissed) S.dismissed = new Set(reply.dismissed);
      S.changed = true;
      S.undo.push({ label: t("proof.tidy.undoLabel"), inverse: [{ op: "undo_structure" }] });
      el("proof-revert-all")!.hidden = false;
      findSeams();
      redrawAll();
      drawUndo();
      const parts = ["joined", "demoted", "promoted", "verse", "listitem", "caption"]
        .filter((k) => (reply.structure?.[k] ?? 0) > 0)
        .map((k) => t(`proof.tidy.part.${k}`, { count: reply.structure?.[k] }));
      toast(parts.length ? t("proof.tidy.done", { parts: parts.join(", ") }) : t("proof.tidy.nothing"), false, true);
    } else toast(t("proof.tidy.nothing"));
    if (reply?.structure_warning) toast(t("proof.tidy.partial", { error: reply.structure_warning }), true);
  } catch (e) {
    toast(t("proof.tidy.failed", { error: errorText(e) }), true);
  } finally {
    live = false;
    S.tidyRunning = false;
    el<HTMLDialogElement>("tidy-dialog")!.close();
    drawPanel();
  }
}

// ---- the view: focus dimming, the keyboard strip, the rail's width, the mode ----

/** Focus: every block dimmed but the one holding the caret. Off at every opening, kept nowhere. */
function setFocusMode(on: boolean): void {
  S.focus = on;
  const b = el("proof-focus");
  b?.setAttribute("aria-pressed", String(on));
  applyFocus();
}

function applyFocus(): void {
  const col = el("proof-column");
  if (!col) return;
  col.classList.toggle("is-focus", S.focus);
  S.snaps.forEach((s, i) => s.el.classList.toggle("is-caret", i === S.caret));
}

function showKeys(on: boolean): void {
  el("proof-keys")!.hidden = !on;
  el("proof-keys-toggle")?.setAttribute("aria-pressed", String(on));
}

function setRailWidth(w: number): void {
  S.railWidth = clampRailWidth(w);
  el("proof-rail")!.style.inlineSize = `${S.railWidth}px`;
}

const storeRailWidth = () => void callCommand("ui_pref_set_num", { name: "proofRailWidth", value: S.railWidth }).catch(() => undefined);

function wireRailGrip(): void {
  wireResizeGrip(el("proof-rail-grip")!, { get: () => S.railWidth, set: setRailWidth, store: storeRailWidth });
}

function setMode(m: "proofread" | "review" | "structure"): void {
  S.mode = m;
  hideBar();
  for (const x of ["proofread", "review", "structure"]) el(`proof-mode-${x}`)!.setAttribute("aria-selected", String(x === m));
  drawRail();
  drawPanel();
}

/** The rail: a double-click on a row renames its chapter; ↑ and ↓ go to the chapter before and after. */
function wireRail(): void {
  const list = el("proof-rail-list")!;
  list.addEventListener("dblclick", (e) => {
    const row = (e.target as Element).closest<HTMLElement>("[data-index]");
    if (!row || (e.target as Element).closest("button:not(.proof-rail-name), input")) return;
    e.preventDefault();
    startRename(Number(row.dataset.index));
  });
  list.addEventListener("keydown", (e) => {
    if (e.key !== "ArrowUp" && e.key !== "ArrowDown") return;
    if (e.target instanceof HTMLInputElement || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    void moveTo(S.current + (e.key === "ArrowUp" ? -1 : 1)).then(() =>
      el("proof-rail-list")!.querySelector<HTMLElement>(".is-current .proof-rail-name")?.focus(),
    );
  });
}

// ---- wiring ----

async function close(): Promise<void> {
  if (!(await savePending())) return;
  hideBar();
  el<HTMLDialogElement>("proof-dialog")?.close();
  const after = S.onClose;
  S.onClose = null;
  after?.(S.changed);
}

let wired = false;
function wire(): void {
  if (wired) return;
  wired = true;
  const dialog = el<HTMLDialogElement>("proof-dialog")!;
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    void close();
  });
  el("proof-close")!.addEventListener("click", () => void close());
  el("proof-prev")!.addEventListener("click", () => void moveTo(S.current - 1));
  el("proof-next")!.addEventListener("click", () => void moveTo(S.current + 1));
  el<HTMLSelectElement>("proof-chapter-select")!.addEventListener("change", (e) => void moveTo(Number((e.target as HTMLSelectElement).value)));
  for (const m of ["proofread", "review", "structure"] as const) el(`proof-mode-${m}`)!.addEventListener("click", () => setMode(m));
  wireRail();
  wireRailGrip();
  el("proof-focus")!.addEventListener("click", () => {
    setFocusMode(!S.focus);
    // The caret goes back to its paragraph, or into the first one when there was none.
    if (S.focus) (S.snaps[S.caret] ?? S.snaps[0])?.el.focus();
  });
  el("proof-keys-toggle")!.addEventListener("click", () => {
    const on = el("proof-keys")!.hidden;
    showKeys(on);
    void callCommand("ui_flag_set", { name: "proofKeysSeen", value: !on }).catch(() => undefined);
  });
  el("proof-undo")!.addEventListener("click", () => void undoLast());
  el("proof-revert-all")!.addEventListener("click", async () => {
    if (!(await confirmDialog(t("proof.revertConfirm"), { title: t("proof.revertTitle"), kind: "warning" }))) return;
    setUnsaved(false);
    S.undo = [];
    if (await send(() => ({ ops: [{ op: "revert_all" }], inverse: null }), t("proof.reverted"), { isUndo: true, silent: true })) {
      toast(t("proof.reverted"));
      el("proof-revert-all")!.hidden = true;
    }
    drawUndo();
  });
  el("proof-export-source")!.addEventListener("click", () => void exportSource());
  el("proof-keys-hide")!.addEventListener("click", () => {
    showKeys(false);
    void callCommand("ui_flag_set", { name: "proofKeysSeen", value: true }).catch(() => undefined);
  });
  const col = el("proof-column")!;
  col.addEventListener("input", () => {
    setUnsaved(true);
    if (S.timer) clearTimeout(S.timer);
    S.timer = setTimeout(() => void savePending(), 2500);
  });
  col.addEventListener("focusout", (e) => {
    if (blockIndexOf(e.target) >= 0 && S.unsaved) void savePending();
  });
  col.addEventListener("focusin", (e) => {
    const i = blockIndexOf(e.target);
    if (i < 0 || i === S.caret) return;
    S.caret = i;
    applyFocus();
  });
  col.addEventListener("keydown", (e) => {
    const i = blockIndexOf(e.target);
    if (i < 0) return;
    const s = S.snaps[i];
    if (e.key === "Escape" && bookHtml(s.el) !== s.html) {
      e.preventDefault();
      e.stopPropagation();
      putBack(s);
      if (S.timer) clearTimeout(S.timer);
      setUnsaved(false);
      el("proof-saved")!.hidden = true;
    } else if (e.altKey && e.key === "Enter") {
      e.preventDefault();
      void blockOp("split", i, caretOffset(s.el));
    } else if (e.altKey && e.key === "ArrowUp") {
      e.preventDefault();
      void blockOp("merge", i);
    } else if (e.altKey && (e.key === "Backspace" || e.key === "Delete")) {
      e.preventDefault();
      void blockOp("delete", i);
    } else if (e.altKey && e.shiftKey && e.code === "KeyN") {
      e.preventDefault();
      void newChapter(i);
    } else if (e.altKey && e.code === "KeyQ") {
      e.preventDefault();
      void setKind(i, kindOf(s.el) === "quote" ? "para" : "quote");
    }
  });
  wireBar(col);
  // Find.
  const toggle = el("proof-find-toggle")!;
  const panel = el("proof-find")!;
  toggle.addEventListener("click", () => {
    panel.hidden = !panel.hidden;
    toggle.setAttribute("aria-expanded", String(!panel.hidden));
    if (!panel.hidden) el("proof-find-query")!.focus();
  });
  panel.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      panel.hidden = true;
      toggle.setAttribute("aria-expanded", "false");
      toggle.focus();
    }
  });
  for (const id of ["proof-find-query", "proof-find-case", "proof-find-word", "proof-find-re"]) el(id)!.addEventListener("input", scheduleSearch);
  el("proof-find-query")!.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void stepHit(e.shiftKey ? -1 : 1);
    }
  });
  el("proof-find-next")!.addEventListener("click", () => void stepHit(1));
  el("proof-find-prev")!.addEventListener("click", () => void stepHit(-1));
  el("proof-find-replace")!.addEventListener("click", () => void replaceAll());
  el("proof-find-example")!.addEventListener("click", () => {
    el<HTMLInputElement>("proof-find-query")!.value = "([.!?”])\\s?\\d{1,3}(?=\\s+[A-Z])";
    el<HTMLInputElement>("proof-find-replacement")!.value = "$1";
    el("proof-find-query")!.focus();
    void runSearch();
  });
  // Tidy dialog.
  const tidy = el<HTMLDialogElement>("tidy-dialog")!;
  tidy.addEventListener("cancel", (e) => {
    if (S.tidyRunning) e.preventDefault();
  });
  el("tidy-cancel")!.addEventListener("click", () => {
    if (S.tidyRunning) void callCommand("cancel_oneshot_run", { runId: S.tidyRunId }).catch(() => undefined);
    else tidy.close();
  });
  el("tidy-run")!.addEventListener("click", () => void runTidy());
  el("tidy-model")!.addEventListener("change", () => {
    localStorage.setItem("orvik.tidyModel", el<HTMLSelectElement>("tidy-model")!.value);
    tidyEstimate();
  });
  el("tidy-all")!.addEventListener("click", () => {
    tidyBoxes().forEach((b) => (b.checked = true));
    tidyEstimate();
  });
  el("tidy-none")!.addEventListener("click", () => {
    tidyBoxes().forEach((b) => (b.checked = false));
    tidyEstimate();
  });
  debugLog("[proof] ready");
}

/** Proof & Fix for a library book, by its id (the title looked up when the caller has none). */
async function openProofForBook(epubId: string, title?: string): Promise<void> {
  let name = title ?? "";
  if (!name) {
    try {
      const list = await callCommand<{ epub_id: string; title?: string | null }[]>("list_library");
      name = (Array.isArray(list) ? list.find((e) => e.epub_id === epubId)?.title : "") ?? "";
    } catch { /* the id stands in for the title */ }
  }
  await openProofFix({ epubId, title: name || epubId });
}

// The library and Compare & Edit send a book that is still an import here.
document.addEventListener("orvik:open-proof", (ev) => {
  const d = (ev as CustomEvent<{ epubId?: string; title?: string }>).detail;
  if (d?.epubId) void openProofForBook(d.epubId, d.title);
});
