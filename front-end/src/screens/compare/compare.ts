// Compare & Edit: a translated book read side by side with its original (or the translation with
// its polished text), chapter by chapter, with hand edits kept apart from the machine's text. This
// file holds the opening, the review file and the rebuilt EPUB, "Find in book", the view settings
// and the wiring; the reading view, editing, find, findings and levelling have files of their own
// below it (compare-state.ts says in which order, and what the lower ones ask of the higher).
// Book HTML reaches the page only through readChapter / cleanBookHtml; every other text is set as
// textContent.
import { type Screen, registerRoute } from "../../core/navigation";
import { callCommand, debugLog, errorText, flagGet, openModal, t } from "../../shell-api";
import type { LibraryEntry } from "../../model/library-model";
import { alignedScroll, clampRailWidth, RAIL_WIDTH_MAX, RAIL_WIDTH_MIN, safeTitle } from "../../model/compare-text";
import { showGripWidth, wireResizeGrip } from "../../shell-ui/resize-grip";
import markup from "./compare.html";
import { providePorts } from "../../core/ports";
import { $, PAIRING_LABEL, headings, paired, pass, passEdits, s, savedForm, setStatus, type Comparison, type Pairing, type Reply } from "./compare-state";
import { applyEditedFilter, blockStateOf, bookEditCount, closeParaPanel, closeScreen, forgetTexts, goTo, leaveGuard, onTyping, revertBook, revertChapter, saveChapter, setEditMode, setFilter, showBlockBar, showSaved, stopPaidRuns } from "./compare-edit";
import { closeFind, findOptions, findSoon, goToHit, openFind, openTermDoor, refreshTermRow, replaceEverywhere, runFind, termSweep, undoReplace } from "./compare-find";
import { levelRows, levelSoon, offsets, renderSummary, toggleLegend } from "./compare-level";
import { computeFigures, fillModels, forgetFigures, loadChapters, pairings, prefetchAround, renderPairing, showFrame, writeMeta } from "./compare-view";
import { loadGlossary, refreshGlossWarnings, stepWalk, stopWalk } from "./compare-findings";

export const compareScreen: Screen = { name: "compare", slot: "dialogs", markup };

// ---- export and build --------------------------------------------------------------------------

async function chooseDestination(kind: "html" | "epub", name: string): Promise<string | null> {
  // Beside the polished copy or the translation, where the back end may write; else Downloads.
  const nearPaths = [s.book?.polish_output_path, s.book?.output_path].filter((p): p is string => !!p);
  try {
    return await callCommand<string | null>("compare_choose_destination", { kind, fileName: name, nearPaths });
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

/**
 * A button busy with its work: it answers no press until the work ends, but it is not disabled,
 * since a disabled button drops the focus to the page body, outside the dialog, where Escape no
 * longer reaches it.
 */
function setBusy(btn: HTMLButtonElement, busy: boolean): void {
  if (busy) btn.setAttribute("aria-disabled", "true");
  else btn.removeAttribute("aria-disabled");
}
const isBusy = (btn: HTMLButtonElement): boolean => btn.disabled || btn.getAttribute("aria-disabled") === "true";

async function exportReview(): Promise<void> {
  const btn = $<HTMLButtonElement>("compare-export");
  if (!s.book || isBusy(btn) || !(await leaveGuard())) return;
  const title = safeTitle(s.book.title, t("compare.export.untitled"));
  const path = await chooseDestination("html", `${t("compare.export.filename", { title })}.html`);
  if (!path) return;
  setBusy(btn, true);
  setStatus(t("compare.export.busy"));
  try {
    const r = await callCommand<Reply>("export_bilingual", { epubId: s.book.epub_id, outPath: path, pairing: s.pairing, labelsJson: exportLabels() });
    if (!r || r.ok === false) setStatus(t("compare.export.failed", { error: r?.error || t("compare.unknown") }));
    else {
      const n = (k: string) => (typeof r[k] === "number" ? (r[k] as number) : 0);
      let text = t("compare.export.done", { count: n("rows"), identical: n("identical_rows") });
      const notes = n("chapters_unpaired") + n("chapters_one_sided");
      if (notes > 0) text += ` · ${t("compare.export.doneNotes", { count: notes })}`;
      setStatus(text, typeof r.path === "string" ? r.path : path);
    }
  } catch (e) {
    setStatus(t("compare.export.failed", { error: errorText(e) }));
  } finally {
    setBusy(btn, false);
  }
}

async function buildEpub(): Promise<void> {
  const btn = $<HTMLButtonElement>("compare-build");
  if (!s.book || isBusy(btn) || !(await leaveGuard())) return;
  const count = bookEditCount();
  $("compare-build-edits").textContent = count.blocks
    ? t("compare.build.withEdits", { count: count.blocks,
      chapters: t("compare.build.withEdits.chapters", { count: count.chapters }) }) : t("compare.build.noEdits");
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
  setBusy(btn, true);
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
    setBusy(btn, false);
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

// ---- opening --------------------------------------------------------------------------------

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
  forgetTexts();
  $("compare-signal-nav").hidden = true;
  s.edits = { translate: {}, polish: {} };
  s.echoCache.clear();
  forgetFigures();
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

// ---- durable view settings ---------------------------------------------------------------------

let railWidth = 260;

export function setRailWidth(w: number): void {
  railWidth = clampRailWidth(w);
  $("compare-body").style.setProperty("--cmp-rail-w", `${railWidth}px`);
  showGripWidth(document.getElementById("compare-rail-grip"), railWidth);
}

const storeNum = (name: string, value: number) => void callCommand("ui_pref_set_num", { name, value }).catch(() => undefined);
const storeFlag = (name: string, value: boolean) => void callCommand("ui_flag_set", { name, value }).catch(() => undefined);

export function applyDensity(roomy: boolean): void {
  $("compare-columns").classList.toggle("cmp-roomy", roomy);
  const b = $("compare-density");
  b.setAttribute("aria-pressed", String(!roomy));
  b.title = t(roomy ? "compare.density.compact.title" : "compare.density.comfortable.title");
  levelRows();
}

export function applyKeysSeen(seen: boolean): void {
  s.keysSeen = seen;
  $("compare-keys").classList.toggle("is-dismissed", seen);
  $("compare-keys-show").hidden = !seen;
  if (!$("compare-body").hidden) $("compare-keys").hidden = seen;
}

/** A collapsed findings bar keeps only its lead chip and closes whatever panel was open. */
export function applyQualityCollapsed(collapsed: boolean): void {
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
  grip.setAttribute("aria-label", t("compare.rail.resize"));
  wireResizeGrip(grip, {
    get: () => railWidth,
    min: RAIL_WIDTH_MIN,
    max: RAIL_WIDTH_MAX,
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

export function wire(): void {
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
  $("compare-find-q").addEventListener("input", findSoon);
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
      // The arrow goes the way its side's button does: right to left, the previous chapter is on the right.
      const back = getComputedStyle($("compare-dialog")).direction === "rtl" ? "ArrowRight" : "ArrowLeft";
      void goTo(s.current + (e.key === back ? -1 : 1));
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
