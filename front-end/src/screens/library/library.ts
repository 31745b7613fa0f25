// The Library view (tab "library"): every book as a list or a shelf, with search, sort, status
// chips and a drill-down, and a detail pane with the selected book's journey and actions. All
// filtering happens over the one list `list_library` returns, prepared once per reply (a
// LibraryIndex). A long list is drawn in chunks of rows: only the chunks near the visible area hold
// their rows, the others keep their height and nothing else, so that the page's work follows the
// screen, not the library. Texts from the back end (titles, authors, errors) are written as text,
// never as markup.
import { type Screen, registerRoute } from "../../core/navigation";
import {
  callCommand,
  currentTab,
  debugLog,
  errorText,
  registerBootArea,
  registerShellHooks,
  revealLabelKey,
  switchTab,
  t,
  bidiValue,
  readingArrow,
} from "../../shell-api";
import { libraryDisplayName } from "../../model/start-args";
import {
  bookTotal,
  CHIP_THRESHOLD,
  CONTROLS_THRESHOLD,
  filterChips,
  languageText,
  moneyText,
  statusChip,
  titleShown,
  type ActiveRun,
  type DrillDown,
  type LibraryEntry,
  type SortKey,
} from "../../model/library-model";
import { LibraryIndex, entriesFromColumns, type LibraryColumns } from "../../model/library-index";
import { onActiveRunsReply } from "../../model/active-runs-reply";
import markup from "./library.html";
import { providePorts, ports, whenScreensLoaded } from "../../core/ports";
import { byId, el, entryById, lang, state } from "./library-state";
import { badges, chipSpan, cover, progressBlock, unwatchCovers, watchCovers } from "./library-book";
import { clearSelection, renderLibraryDetail, selectToggle } from "./library-detail";

export const libraryScreen: Screen = { name: "library", slot: "card", markup };

const SEARCH_DELAY_MS = 140;
const QUIET_REFRESH_MS = 20_000;
const PLACEHOLDER_ROWS = 7;
// Rows per chunk; how far beyond the visible area chunks are drawn; the heights a chunk that was
// never drawn is given (a row, a shelf line).
const CHUNK_ROWS = 20;
const FIRST_ROWS = 20;
const NEAR_PX = 1000;
const ROW_PX = 78;
const SHELF_LINE_PX = 212;
const SHELF_KEY = "orvik.libraryShelfView";
const SHELF_FLAG = "libraryShelfView";

let searchTimer: ReturnType<typeof setTimeout> | null = null;
let quietTimer: ReturnType<typeof setTimeout> | null = null;


function setEntries(list: LibraryEntry[]): void {
  state.entries = list;
  state.index = new LibraryIndex(list);
  forgetRows();
}

// A library book's offered output name is "author - title", as the Library shows it.
whenScreensLoaded(() => {
  ports.setLibraryNameSource((id) => {
    const e = entryById(id);
    return e?.title ? libraryDisplayName(e.title, e.author) : null;
  });
});

// ---- loading ---------------------------------------------------------------------------------

// When the last list_active_runs reply came (any caller's, the run tracker's poll among them).
let runsAt = 0;

function takeActiveRuns(runs: readonly ActiveRun[]): void {
  state.runs = new Map(runs.filter((r) => r.epub_id).map((r) => [r.epub_id as string, r]));
  runsAt = Date.now();
  // A kept row shows a run's progress and state as they were when it was made.
  forgetRows();
}

async function loadActiveRuns(): Promise<void> {
  if (!state.entries.some((e) => e.status === "in_progress")) {
    if (state.runs.size) forgetRows();
    state.runs.clear();
    return;
  }
  try {
    takeActiveRuns(await callCommand<ActiveRun[]>("list_active_runs"));
  } catch (e) {
    debugLog(`[library] list_active_runs error: ${errorText(e)}`);
  }
}

function showLoading(on: boolean): void {
  const sheet = byId("library-sheet");
  const list = byId("library-list");
  sheet?.classList.toggle("is-loading", on);
  if (!list) return;
  if (on) {
    list.setAttribute("aria-busy", "true");
    if (state.entries.length === 0) {
      list.replaceChildren();
      for (let i = 0; i < PLACEHOLDER_ROWS; i++) {
        const row = el("div", "library-row is-placeholder");
        row.setAttribute("aria-hidden", "true");
        row.append(el("span", "lib-cover-row load-block"));
        const lines = el("div", "library-info");
        lines.append(el("span", "load-line load-line-title"), el("span", "load-line load-line-meta"));
        row.append(lines);
        list.append(row);
      }
    }
  } else {
    list.removeAttribute("aria-busy");
  }
}

/** The list in its column form: a third of the bytes to carry and to parse. What kept part of
 *  it from being read (a damaged state database, a library folder of another user) is shown
 *  above the list; the books whose folders could be read are listed all the same. */
async function readLibrary(): Promise<LibraryEntry[]> {
  const reply = await callCommand<LibraryColumns>("list_library", { columns: true });
  showProblem(!Array.isArray(reply) && typeof reply?.problem === "string" ? reply.problem : null);
  return entriesFromColumns(reply);
}

function showProblem(problem: string | null): void {
  const box = byId("library-problem");
  if (!box) return;
  box.textContent = problem ? t("library.problem", { reason: problem }) : "";
  box.hidden = !problem;
}

export async function loadLibrary(): Promise<void> {
  const load = ++state.loads;
  showLoading(true);
  let entries: LibraryEntry[];
  try {
    entries = await readLibrary();
  } catch (e) {
    if (load !== state.loads) return;
    showLoading(false);
    debugLog(`[library] list_library error: ${errorText(e)}`);
    setEntries([]);
    stopPainting();
    byId("library-list")?.replaceChildren();
    byId("library-shelf")?.replaceChildren();
    const empty = byId("library-empty");
    if (empty) {
      empty.textContent = t("library.load_error");
      empty.hidden = false;
    }
    for (const id of ["library-empty-cta", "library-controls", "library-count", "library-no-matches", "library-chips", "library-summary"]) {
      const x = byId(id);
      if (x) x.hidden = true;
    }
    renderLibraryDetail();
    return;
  }
  // When two loads overlap, the last answer is the one shown.
  if (load !== state.loads) return;
  setEntries(entries);
  await loadActiveRuns();
  if (load !== state.loads) return;
  showLoading(false);
  applyLibraryControls();
  armQuietRefresh();
}

function armQuietRefresh(): void {
  if (quietTimer) clearTimeout(quietTimer);
  quietTimer = null;
  if (!state.entries.some((e) => e.status === "in_progress")) return;
  quietTimer = setTimeout(() => void quietRefresh(), QUIET_REFRESH_MS);
}

async function quietRefresh(): Promise<void> {
  if (currentTab() === "library" && !document.hidden) {
    try {
      const fresh = await readLibrary();
      const old = new Map(state.entries.map((e) => [e.epub_id, e.status]));
      const changed = fresh.length !== state.entries.length || fresh.some((e) => old.get(e.epub_id) !== e.status);
      if (changed) {
        setEntries(fresh);
        await loadActiveRuns();
        applyLibraryControls();
      }
    } catch {
      /* a failed quiet refresh changes nothing on screen */
    }
  }
  armQuietRefresh();
}

// ---- rendering -------------------------------------------------------------------------------

function searchText(): string {
  return (byId<HTMLInputElement>("library-search")?.value ?? "").trim().toLowerCase();
}

function sortKey(): SortKey {
  return (byId<HTMLSelectElement>("library-sort")?.value as SortKey) || "recent";
}

export function applyLibraryControls(): void {
  const search = searchText();
  const filterActive = search !== "" || state.status !== null || state.drill !== null;
  const controls = byId("library-controls");
  if (controls) controls.hidden = state.entries.length < CONTROLS_THRESHOLD && !filterActive;
  renderDrillDown();
  renderChips();

  const kept = state.index.query(state.status, search, state.drill, sortKey(), lang());
  if (state.selected && !kept.some((e) => e.epub_id === state.selected)) state.selected = null;
  const groups = state.index.groups(kept, sortKey(), lang());

  const list = byId("library-list");
  const shelf = byId("library-shelf");
  if (list && shelf) {
    list.hidden = state.shelf;
    shelf.hidden = !state.shelf;
    (state.shelf ? list : shelf).replaceChildren();
    paintGroups(state.shelf ? shelf : list, groups, state.shelf);
  }

  const total = state.entries.length;
  const empty = byId("library-empty");
  if (empty) {
    empty.textContent = t("library.empty");
    empty.hidden = total > 0;
  }
  const cta = byId("library-empty-cta");
  if (cta) cta.hidden = total > 0;
  const noMatches = byId("library-no-matches");
  if (noMatches) noMatches.hidden = total === 0 || kept.length > 0;
  const count = byId("library-count");
  if (count) {
    count.hidden = !(filterActive && total > 0);
    count.textContent = t("library.countShown", { shown: kept.length, count: total });
  }
  const summary = byId("library-summary");
  if (summary) {
    summary.hidden = total === 0;
    const cost = state.entries.reduce((s, e) => s + costSumUsd(e), 0);
    summary.textContent = t("library.summary", { count: total, cost: moneyText({ amount: cost, currency: "usd" }) });
  }
  renderLibraryDetail();
}

// The chunks of the list on screen, in order; a newer drawing (or a failed load) replaces them.
interface Chunk {
  box: HTMLElement;
  entries: LibraryEntry[];
  shelf: boolean;
  drawn: boolean;
}
let chunks: Chunk[] = [];
const chunkIndex = new WeakMap<Element, number>();
let chunkObserver: IntersectionObserver | null = null;

function stopPainting(): void {
  chunkObserver?.disconnect();
  waiting.clear();
  for (const c of chunks) if (c.drawn) unwatchCovers(c.box.children);
  chunks = [];
}

function drawChunk(c: Chunk): void {
  if (c.drawn) return;
  c.drawn = true;
  c.box.style.removeProperty("height");
  const rows = document.createDocumentFragment();
  for (const e of c.entries) rows.append(keptRow(e, c.shelf));
  c.box.replaceChildren(rows);
}

/** Empties a chunk far from view; its height stays, so the page does not move. Not the focused one. */
function dropChunk(c: Chunk): void {
  if (!c.drawn || c.box.contains(document.activeElement)) return;
  c.box.style.height = `${c.box.getBoundingClientRect().height}px`;
  unwatchCovers(c.box.children);
  c.box.replaceChildren();
  c.drawn = false;
}

/** The shelf's books per line, as its grid lays them out at this width (for whole lines per chunk). */
function shelfColumns(target: HTMLElement): number {
  const width = target.clientWidth || 900;
  return Math.max(1, Math.floor((width + 12) / (96 + 12)));
}

/** Draws the groups into `target`: each in chunks, the ones near the visible area with their rows. */
function paintGroups(target: HTMLElement, groups: ReturnType<LibraryIndex["groups"]>, shelf: boolean): void {
  stopPainting();
  target.replaceChildren();
  const columns = shelf ? shelfColumns(target) : 1;
  const per = shelf ? Math.max(1, Math.round(CHUNK_ROWS / columns)) * columns : CHUNK_ROWS;
  for (const group of groups) {
    if (group.label) {
      const head = el("div", "library-month");
      head.append(el("span", "library-month-name", group.label), el("span", "library-month-n", String(group.entries.length)));
      target.append(head);
    }
    const block = el("div", shelf ? "library-shelf-block" : "library-rows");
    for (let k = 0; k < group.entries.length; k += per) {
      const entries = group.entries.slice(k, k + per);
      const box = el("div", shelf ? "library-shelf-grid" : "library-chunk");
      box.style.height = `${shelf ? Math.ceil(entries.length / columns) * SHELF_LINE_PX : entries.length * ROW_PX}px`;
      chunkIndex.set(box, chunks.length);
      chunks.push({ box, entries, shelf, drawn: false });
      block.append(box);
    }
    target.append(block);
  }
  // The first screenful at once (a small library whole), so the first frame has its rows; the
  // others as they come near.
  let drawn = 0;
  for (const c of chunks) {
    if (drawn >= FIRST_ROWS) break;
    drawChunk(c);
    drawn += c.entries.length;
  }
  if (typeof IntersectionObserver === "undefined") {
    for (const c of chunks) drawChunk(c);
    return;
  }
  const mine = chunks;
  chunkObserver = new IntersectionObserver(
    (seen) => {
      for (const x of seen) {
        const c = mine[chunkIndex.get(x.target) ?? -1];
        if (!c) continue;
        if (x.isIntersecting) queueChunk(c);
        else {
          waiting.delete(c);
          dropChunk(c);
        }
      }
    },
    { rootMargin: `${NEAR_PX}px 0px` },
  );
  for (const c of chunks) chunkObserver.observe(c.box);
}

// The rows and shelf books made for the present list, kept for the next drawing that shows the
// same books (a search typed on or cleared, a chip, a sort, a scroll back). Made again after a new
// list, new runs or another language.
const madeRows = new Map<LibraryEntry, HTMLElement>();
const madeBooks = new Map<LibraryEntry, HTMLElement>();
let madeLang = "";

function forgetRows(): void {
  madeRows.clear();
  madeBooks.clear();
}

function keptRow(e: LibraryEntry, shelf: boolean): HTMLElement {
  if (madeLang !== lang()) {
    forgetRows();
    madeLang = lang();
  }
  const made = shelf ? madeBooks : madeRows;
  let node = made.get(e);
  if (!node) {
    node = shelf ? shelfBook(e) : row(e);
    made.set(e, node);
    return node;
  }
  const on = e.epub_id === state.selected;
  node.classList.toggle("is-sel", on);
  (shelf ? node : node.querySelector(".library-row-select"))?.setAttribute("aria-pressed", on ? "true" : "false");
  watchCovers(node);
  return node;
}

// Chunks that came near are drawn one per frame, so that a fast scroll is not one long task: the
// rows' style and layout cost more than making them.
const waiting = new Set<Chunk>();
let drainFrame = 0;
function queueChunk(c: Chunk): void {
  if (c.drawn) return;
  waiting.add(c);
  if (!drainFrame) drainFrame = requestAnimationFrame(drainChunks);
}

function drainChunks(): void {
  drainFrame = 0;
  for (const c of waiting) {
    waiting.delete(c);
    if (chunks[chunkIndex.get(c.box) ?? -1] !== c || c.drawn) continue;
    drawChunk(c);
    break;
  }
  if (waiting.size) drainFrame = requestAnimationFrame(drainChunks);
}

// Moving the focus through the rows with the keyboard finds the next rows drawn already.
function drawAroundFocus(ev: FocusEvent): void {
  const box = (ev.target as HTMLElement | null)?.closest(".library-chunk, .library-shelf-grid");
  const i = box ? chunkIndex.get(box) : undefined;
  if (i === undefined || chunks[i]?.box !== box) return;
  for (const c of [chunks[i - 1], chunks[i + 1]]) if (c) drawChunk(c);
}

function costSumUsd(e: LibraryEntry): number {
  const n = (v: number | null) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return n(e.translate_cost_usd) + n(e.glossary_cost_usd) + n(e.polish_cost_usd) + n(e.glossary_only_cost_usd);
}

let chipsShown = "";
function renderChips(): void {
  const bar = byId("library-chips");
  if (!bar) return;
  const chips = filterChips(state.entries);
  // A keystroke changes no chip: the bar is made again only when its chips or the choice change.
  const key = JSON.stringify([state.status, chips]);
  if (key === chipsShown && bar.isConnected) return;
  chipsShown = key;
  bar.replaceChildren();
  bar.hidden = chips.length < CHIP_THRESHOLD;
  if (bar.hidden) return;
  for (const c of chips) {
    const on = c.filter === state.status;
    const b = el("button", `library-chip${on ? " is-on" : ""}`);
    b.type = "button";
    b.setAttribute("aria-pressed", on ? "true" : "false");
    b.append(document.createTextNode(c.label), el("span", "library-chip-n", String(c.count)));
    b.addEventListener("click", () => {
      state.status = on ? null : c.filter;
      applyLibraryControls();
    });
    bar.append(b);
  }
}

function renderDrillDown(): void {
  const box = byId("library-drilldown");
  if (!box) return;
  box.replaceChildren();
  box.hidden = !state.drill;
  if (!state.drill) return;
  const chip = el("span", "library-drill-chip", t(`library.drilldown.${state.drill.kind}`, { value: state.drill.label }));
  const clear = el("button", "library-drill-clear", "✕");
  clear.type = "button";
  clear.title = t("library.drilldown.clear");
  clear.setAttribute("aria-label", t("library.drilldown.clear"));
  clear.addEventListener("click", () => {
    state.drill = null;
    applyLibraryControls();
  });
  chip.append(clear);
  box.append(chip);
}


// The rows' dates, one formatter per language (making one per row costs more than the row).
const dayFormats = new Map<string, Intl.DateTimeFormat>();
function dayFormat(l: string): Intl.DateTimeFormat {
  let f = dayFormats.get(l);
  if (!f) {
    f = new Intl.DateTimeFormat(l);
    dayFormats.set(l, f);
  }
  return f;
}

function metaLine(e: LibraryEntry): string {
  // Each value set apart, so a Latin name never pulls a right-to-left date around it.
  const parts: string[] = [];
  if (e.author) parts.push(bidiValue(e.author));
  if (e.target_language) parts.push(`${readingArrow()} ${bidiValue(languageText(e.target_language))}`);
  if (e.uploaded_at) {
    const d = Date.parse(e.uploaded_at);
    if (Number.isFinite(d)) parts.push(bidiValue(dayFormat(lang()).format(new Date(d))));
  }
  return parts.join(" · ");
}

function row(e: LibraryEntry): HTMLElement {
  const r = el("div", `library-row${e.epub_id === state.selected ? " is-sel" : ""}`);
  r.dataset.epubId = e.epub_id;
  const b = el("button", "library-row-select");
  b.type = "button";
  b.setAttribute("aria-pressed", e.epub_id === state.selected ? "true" : "false");
  b.addEventListener("click", () => selectToggle(e.epub_id));
  const info = el("div", "library-info");
  // The title reads in its own direction but sits on the interface's side, beside its cover.
  const title = el("div", "library-title");
  title.append(el("bdi", "", titleShown(e)));
  title.title = titleShown(e);
  const sub = el("div", "library-sub");
  sub.append(el("span", "library-meta", metaLine(e)), ...badges(e, false));
  info.append(title, sub);
  const progress = progressBlock(e);
  if (progress) info.append(progress);
  if (e.status === "failed" && e.error) {
    const note = el("div", "library-error-note", e.error);
    note.title = e.error;
    info.append(note);
  }
  const right = el("div", "library-state");
  right.append(chipSpan(e));
  const total = bookTotal(e);
  if (total) {
    const amount = el("span", "library-amount", moneyText(total));
    amount.title = t("library.money.total.title");
    right.append(amount);
  }
  b.append(cover(e, "row"), info, right);
  r.append(b);
  watchCovers(r);
  return r;
}

function shelfBook(e: LibraryEntry): HTMLElement {
  const b = el("button", `library-book${e.epub_id === state.selected ? " is-sel" : ""}`);
  b.type = "button";
  b.dataset.epubId = e.epub_id;
  b.title = titleShown(e);
  b.setAttribute("aria-pressed", e.epub_id === state.selected ? "true" : "false");
  b.addEventListener("click", () => selectToggle(e.epub_id));
  const bar = el("span", "library-book-bar");
  const word = el("span", "library-book-state");
  if (!(e.status === "completed" && !e.recoverable)) {
    const c = statusChip(e, state.runs.get(e.epub_id));
    for (const x of [bar, word]) x.classList.add("is-marked", c.cls);
    word.textContent = c.text;
    if (c.title) word.title = c.title;
  }
  b.append(cover(e, "shelf"), bar, el("span", "library-book-title", titleShown(e)), word);
  watchCovers(b);
  return b;
}

/**
 * Replaces each drawn row's progress block in place and redraws the pane. Every reply of the run
 * tracker's poll comes here; asked on its own, it reads the active runs first (unless a reply has
 * just come).
 */
export async function refreshLibraryProgress(): Promise<void> {
  if (Date.now() - runsAt > 1000) await loadActiveRuns();
  patchProgress();
}

function patchProgress(): void {
  for (const r of document.querySelectorAll<HTMLElement>("#library-list .library-row")) {
    const e = entryById(r.dataset.epubId ?? null);
    if (!e) continue;
    const info = r.querySelector(".library-info");
    const old = info?.querySelector(".library-progress");
    const fresh = progressBlock(e);
    if (old && fresh) old.replaceWith(fresh);
    else if (old) old.remove();
    else if (fresh && info) info.insertBefore(fresh, info.querySelector(".library-error-note"));
  }
  renderLibraryDetail();
}

// A run the list does not show as running yet (its book was listed before the run began, or not
// at all) reads the list again, once per run; otherwise the rows take the reply as it is.
const listedRuns = new Set<string>();
onActiveRunsReply((list) => {
  if (currentTab() !== "library") return;
  const unlisted = list.filter((r) => r.epub_id && entryById(r.epub_id)?.status !== "in_progress" && !listedRuns.has(r.job_id));
  if (unlisted.length > 0) {
    for (const r of unlisted) listedRuns.add(r.job_id);
    void loadLibrary();
    return;
  }
  if (!state.entries.some((e) => e.status === "in_progress")) return;
  takeActiveRuns(list as ActiveRun[]);
  patchProgress();
});

// ---- entry points ----------------------------------------------------------------------------

/** The Statistics view's drill-down: filter by {kind, value, label} and show the Library. */
export async function drillIntoLibrary(kind: DrillDown["kind"], value: string, label: string): Promise<void> {
  state.drill = { kind, value, label };
  // The drill-down shows its own books: a search or a status chip left from before would hide them.
  const search = byId<HTMLInputElement>("library-search");
  if (search) search.value = "";
  if (searchTimer) clearTimeout(searchTimer);
  searchTimer = null;
  state.status = null;
  await switchTab("library");
}

/** The setting `sendToEreaderEnabled` changed: the pane offers sending accordingly. */
export function setSendToEreaderEnabled(on: boolean): void {
  state.sendEnabled = on;
  renderLibraryDetail();
}

// The send dialog reads the list, borrows the pane's cover and reports the feature switch.
whenScreensLoaded(() => {
  ports.registerSendHost({
    entries: () => state.entries,
    coverElement: (e) => cover(e as LibraryEntry, "pane"),
    enabledChanged: setSendToEreaderEnabled,
  });
});

function setShelf(shelf: boolean): void {
  state.shelf = shelf;
  for (const [id, on] of [["library-view-list", !shelf], ["library-view-shelf", shelf]] as const) {
    const b = byId(id);
    b?.classList.toggle("is-on", on);
    b?.setAttribute("aria-pressed", on ? "true" : "false");
  }
}

function loadViewChoice(): void {
  try {
    setShelf(localStorage.getItem(SHELF_KEY) === "1");
  } catch {
    /* storage unusable: keep the list */
  }
  void callCommand<boolean>("ui_flag_get", { name: SHELF_FLAG })
    .then((v) => {
      setShelf(v === true);
      if (currentTab() === "library") applyLibraryControls();
    })
    .catch(() => {});
}

function chooseView(shelf: boolean): void {
  if (state.shelf === shelf) return;
  setShelf(shelf);
  applyLibraryControls();
  try {
    localStorage.setItem(SHELF_KEY, shelf ? "1" : "0");
  } catch {
    /* ignored */
  }
  void callCommand("ui_flag_set", { name: SHELF_FLAG, value: shelf }).catch(() => {});
}

// The introduction's four terms, built as text (the reveal term carries the platform's word).
function fillIntro(): void {
  const box = byId("library-intro-content");
  if (!box || box.childElementCount) return;
  box.append(el("p", "modal-hint", t("libraryIntro.intro")));
  const ul = el("ul", "library-intro-list");
  const item = (term: string, ...rest: Array<string | HTMLElement>) => {
    const li = el("li");
    const b = el("strong", undefined, term);
    li.append(b, ...rest.map((r) => (typeof r === "string" ? document.createTextNode(r) : r)));
    ul.append(li);
    return b;
  };
  item(t("libraryIntro.details.term"), t("libraryIntro.details.text"));
  const reveal = item(t(revealLabelKey()), t("libraryIntro.reveal.text"), el("em", undefined, t("library.action.show_polished")), t("libraryIntro.reveal.after"));
  reveal.id = "library-intro-reveal";
  item(t("libraryIntro.recover.term"), t("libraryIntro.recover.text"), el("em", undefined, t("libraryIntro.recover.needs")), t("libraryIntro.recover.after"));
  item(t("libraryIntro.delete.term"), t("libraryIntro.delete.text"));
  box.append(ul, el("p", "modal-hint", t("libraryIntro.notePane")));
}

function wire(): void {
  fillIntro();
  byId("library-refresh-btn")?.addEventListener("click", () => void loadLibrary());
  byId("library-list")?.addEventListener("focusin", drawAroundFocus);
  byId("library-shelf")?.addEventListener("focusin", drawAroundFocus);
  byId("library-search")?.addEventListener("input", () => {
    if (searchTimer) clearTimeout(searchTimer);
    searchTimer = setTimeout(() => applyLibraryControls(), SEARCH_DELAY_MS);
  });
  byId("library-sort")?.addEventListener("change", () => applyLibraryControls());
  byId("library-view-list")?.addEventListener("click", () => chooseView(false));
  byId("library-view-shelf")?.addEventListener("click", () => chooseView(true));
  byId("library-empty-cta")?.addEventListener("click", () => void switchTab("translate"));
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape" || !state.selected || currentTab() !== "library") return;
    if (document.querySelector("dialog[open]")) return;
    clearSelection();
  });
}

registerShellHooks({ loadLibraryViewChoice: loadViewChoice, reloadLibrary: loadLibrary });
registerBootArea("library", wire);

declare module "../../core/ports" {
  interface Ports {
    refreshLibraryProgress: typeof refreshLibraryProgress;
  }
}
providePorts({ refreshLibraryProgress });

declare module "../../core/navigation" {
  interface Routes {
    /** The Library narrowed to the books behind one figure of the statistics. */
    "library-drill": { kind: DrillDown["kind"]; value: string; label: string };
  }
}
registerRoute("library-drill", { kind: "view", open: ({ kind, value, label }) => drillIntoLibrary(kind, value, label) });
