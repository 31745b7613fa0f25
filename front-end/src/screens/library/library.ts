// The Library view (tab "library"): every book as a list or a shelf, with search, sort, status
// chips and a drill-down, and a detail pane with the selected book's journey and actions. All
// filtering happens over the one list `list_library` returns, prepared once per reply (a
// LibraryIndex). A long list is drawn in chunks of rows: only the chunks near the visible area hold
// their rows, the others keep their height and nothing else, so that the page's work follows the
// screen, not the library. Texts from the back end (titles, authors, errors) are written as text,
// never as markup.
import { type Screen, registerRoute, navigate } from "../../core/navigation";
import {
  callCommand,
  confirmDialog,
  currentTab,
  debugLog,
  errorText,
  messageDialog,
  registerBootArea,
  registerShellHooks,
  revealLabelKey,
  revealPath,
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
  coverHue,
  entryActions,
  filterChips,
  languageText,
  moneyText,
  modelText,
  polishMoney,
  primaryActionId,
  statusChip,
  titleShown,
  translationMoney,
  type ActiveRun,
  type DrillDown,
  type LibraryEntry,
  type SortKey,
  type StatusFilter,
} from "../../model/library-model";
import { LibraryIndex, entriesFromColumns, type LibraryColumns } from "../../model/library-index";
import { onActiveRunsReply } from "../../model/active-runs-reply";
import markup from "./library.html";
import { providePorts, ports, whenScreensLoaded } from "../../core/ports";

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

const state = {
  entries: [] as LibraryEntry[],
  index: new LibraryIndex([]),
  status: null as StatusFilter,
  shelf: false,
  selected: null as string | null,
  drill: null as DrillDown | null,
  runs: new Map<string, ActiveRun>(),
  sendEnabled: false,
  loads: 0,
};
const coverCache = new Map<string, string | null>();
const coverRequests = new Map<string, Promise<string | null>>();
let searchTimer: ReturnType<typeof setTimeout> | null = null;
let quietTimer: ReturnType<typeof setTimeout> | null = null;

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function lang(): string {
  return document.documentElement.lang || "en";
}

function entryById(id: string | null): LibraryEntry | undefined {
  return state.index.get(id);
}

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

function chipSpan(e: LibraryEntry): HTMLElement {
  const c = statusChip(e, state.runs.get(e.epub_id));
  const s = el("span", `lib-chip ${c.cls}`, c.text);
  if (c.title) s.title = c.title;
  return s;
}

function badges(e: LibraryEntry, withStatus: boolean): HTMLElement[] {
  const out: HTMLElement[] = [];
  if (withStatus) out.push(chipSpan(e));
  if (e.status === "preview" || e.status === "cancelled") {
    let g: HTMLElement;
    if (e.has_glossary) {
      const key = e.glossary_terms && e.glossary_voice_style ? "library.gchip.glossary_voice_style"
        : e.glossary_terms ? "library.gchip.glossary" : "library.gchip.voice_style";
      g = el("span", "lib-chip lib-chip-glossary", t(key));
      g.title = t("library.gchip.reused.title");
    } else {
      g = el("span", "lib-chip lib-chip-draft", t("library.gchip.none"));
      g.title = t("library.gchip.none.title");
    }
    out.push(g);
  }
  if (e.polished) {
    const many = e.polish_count > 1;
    const p = el("span", "lib-chip lib-chip-polished",
      many ? t("library.pchip.polished_count", { count: e.polish_count }) : t("library.pchip.polished"));
    p.title = many ? t("library.pchip.polished_count.title", { count: e.polish_count }) : t("library.pchip.polished.title");
    out.push(p);
  }
  if (e.rating === "bad" || e.rating === "good" || e.rating === "very_good")
    out.push(el("span", `rating-badge rating-${e.rating}`, t("library.rated_badge", { rating: t(`library.rating.${e.rating}`) })));
  return out;
}

function elapsedText(startedAt: number): string {
  const mins = Math.max(0, Math.floor((Date.now() / 1000 - startedAt) / 60));
  const h = Math.floor(mins / 60);
  return h > 0 ? `${h}h ${mins % 60}m` : `${mins}m`;
}

function progressBlock(e: LibraryEntry): HTMLElement | null {
  const run = state.runs.get(e.epub_id);
  if (e.status !== "in_progress" || !run) return null;
  const box = el("div", "library-progress");
  const track = el("div", "library-progress-track");
  const bar = el("div", "library-progress-bar");
  if (typeof run.percent === "number") bar.style.width = `${Math.round(run.percent)}%`;
  else bar.classList.add("indeterminate");
  track.append(bar);
  const parts: string[] = [];
  if (typeof run.percent === "number") parts.push(t("library.progress.percent", { percent: Math.round(run.percent) }));
  else if (run.phase_label_key || run.phase_label) parts.push(run.phase_label_key ? t(run.phase_label_key, { defaultValue: run.phase_label ?? run.phase_label_key }) : run.phase_label ?? "");
  if (run.started_at && run.started_at > 0) parts.push(t("library.progress.elapsed", { elapsed: elapsedText(run.started_at) }));
  if (run.cost_usd && run.cost_usd > 0) parts.push(t("library.progress.spent", { cost: moneyText({ amount: run.cost_usd, currency: "usd" }) }));
  box.append(track, el("div", "library-progress-text", parts.join(" · ")));
  return box;
}

function cover(e: LibraryEntry, size: "row" | "shelf" | "pane"): HTMLElement {
  const title = titleShown(e);
  const c = el("span", `lib-cover lib-cover-${size}`);
  c.style.setProperty("--lib-hue", String(coverHue(title)));
  c.append(el("span", "lib-cover-text", title));
  if (e.polished) {
    const star = el("span", "lib-cover-star", "✦");
    star.setAttribute("aria-hidden", "true");
    c.append(star);
  }
  c.dataset.epubId = e.epub_id;
  if (coverCache.has(e.epub_id)) paintCover(c, coverCache.get(e.epub_id) ?? null);
  else if (size === "pane") void fetchCover(e.epub_id).then((url) => paintCover(c, url));
  return c;
}

function paintCover(c: HTMLElement, url: string | null): void {
  if (!url || c.querySelector(".lib-cover-img")) return;
  const img = el("img", "lib-cover-img");
  img.alt = "";
  // A picture the browser cannot draw leaves the plain jacket, not a broken-image frame.
  img.addEventListener("error", () => {
    img.remove();
    c.classList.remove("has-jacket");
  }, { once: true });
  img.src = url;
  c.append(img);
  c.classList.add("has-jacket");
}

/** One request per book per page lifetime; a failure is remembered as no cover. */
function fetchCover(id: string): Promise<string | null> {
  const known = coverRequests.get(id);
  if (known) return known;
  const p = callCommand<string | null>("get_book_cover", { epubId: id })
    .then((url) => (typeof url === "string" && url.startsWith("data:image/") ? url : null))
    .catch(() => null)
    .then((url) => {
      coverCache.set(id, url);
      return url;
    });
  coverRequests.set(id, p);
  return p;
}

// A row's or a shelf book's cover is fetched once it has stayed near the visible area for a moment,
// so that scrolling past or typing a search fetches nothing for rows only glimpsed.
const COVER_MARGIN_PX = 300;
const COVER_DWELL_MS = 200;
let coverObserver: IntersectionObserver | null = null;
const coverTimers = new Map<Element, ReturnType<typeof setTimeout>>();

function fetchCoversIn(item: HTMLElement): void {
  for (const c of item.querySelectorAll<HTMLElement>(".lib-cover")) {
    if (!c.dataset.epubId || c.querySelector(".lib-cover-img")) continue;
    void fetchCover(c.dataset.epubId).then((url) => paintCover(c, url));
  }
}

function watchCovers(item: HTMLElement): void {
  const id = item.dataset.epubId;
  if (!id || coverCache.has(id)) return;
  if (typeof IntersectionObserver === "undefined") {
    fetchCoversIn(item);
    return;
  }
  coverObserver ??= new IntersectionObserver(
    (seen) => {
      for (const s of seen) {
        const target = s.target as HTMLElement;
        const timer = coverTimers.get(target);
        if (!s.isIntersecting) {
          if (timer) clearTimeout(timer);
          coverTimers.delete(target);
        } else if (!timer) {
          coverTimers.set(target, setTimeout(() => {
            coverTimers.delete(target);
            coverObserver?.unobserve(target);
            if (target.isConnected) fetchCoversIn(target);
          }, COVER_DWELL_MS));
        }
      }
    },
    { rootMargin: `${COVER_MARGIN_PX}px 0px` },
  );
  coverObserver.observe(item);
}

/** Rows taken off the page are watched no more. */
function unwatchCovers(items: Iterable<Element>): void {
  for (const item of items) {
    coverObserver?.unobserve(item);
    const timer = coverTimers.get(item);
    if (timer) clearTimeout(timer);
    coverTimers.delete(item);
  }
}

function selectToggle(id: string): void {
  state.selected = state.selected === id ? null : id;
  markSelection();
  renderLibraryDetail();
}

function markSelection(): void {
  for (const node of document.querySelectorAll<HTMLElement>("#library-list .library-row, #library-shelf .library-book")) {
    const on = node.dataset.epubId === state.selected;
    node.classList.toggle("is-sel", on);
    const button = node.classList.contains("library-book") ? node : node.querySelector(".library-row-select");
    button?.setAttribute("aria-pressed", on ? "true" : "false");
  }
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

// ---- detail pane -----------------------------------------------------------------------------

// The actions whose screens exist in this build; the others are shown disabled with a reason.
const AVAILABLE_ACTIONS = new Set([
  "show_run", "recover", "resume_translation", "resume_polish", "continue_translation", "continue_full_translation",
  "reveal_polished", "reveal", "send_ereader", "polish_book", "compare", "glossary", "chapters", "details", "delete",
]);

function journeyStep(what: string, sub: string, amount: string, running = false): HTMLElement {
  const li = el("li", `lib-j-step${running ? " is-running" : ""}`);
  const whatBox = el("div", "lib-j-what");
  whatBox.append(el("strong", undefined, what));
  if (sub) whatBox.append(el("div", "lib-j-sub", sub));
  li.append(el("span", "lib-j-dot"), whatBox, el("span", "lib-j-amt", amount));
  return li;
}

function journey(e: LibraryEntry): HTMLElement | null {
  const list = el("ol", "lib-journey");
  const tm = translationMoney(e);
  const tModel = modelText(e.translate_model_label, e.translate_model);
  if (tm || tModel) {
    const what = t("library.journey.translated") + (e.target_language ? ` ${readingArrow()} ${bidiValue(languageText(e.target_language))}` : "");
    const uploaded = e.uploaded_at && Number.isFinite(Date.parse(e.uploaded_at)) ? new Date(Date.parse(e.uploaded_at)).toLocaleDateString(lang()) : "";
    list.append(journeyStep(what, [tModel, uploaded].filter(Boolean).map(bidiValue).join(" · "), tm ? moneyText(tm) : ""));
  }
  const pm = polishMoney(e);
  const pModel = modelText(e.polish_model_label, e.polish_model);
  if (pm || pModel) {
    const sub = e.polish_count > 1 ? t("library.money.polish.title_latest_of", { count: e.polish_count }) : pModel;
    list.append(journeyStep(`✦ ${t("library.journey.polished")}`, sub, pm ? moneyText(pm) : ""));
  }
  if (typeof e.glossary_only_cost_usd === "number")
    list.append(journeyStep(t("library.money.glossary"), modelText(null, e.glossary_only_model),
      moneyText({ amount: e.glossary_only_cost_usd, currency: "usd" })));
  const run = state.runs.get(e.epub_id);
  const runCost = e.status === "in_progress" && run && run.cost_usd && run.cost_usd > 0 ? run.cost_usd : 0;
  if (e.status === "in_progress" && run)
    list.append(journeyStep(run.batch ? t("library.chip.batch_running") : t("library.journey.running"), t("library.journey.running.sub"),
      runCost > 0 ? moneyText({ amount: runCost, currency: "usd" }) : "", true));
  if (!list.childElementCount) return null;
  const total = bookTotal(e);
  let totalText = "";
  if (!total && runCost > 0) totalText = moneyText({ amount: runCost, currency: "usd" });
  else if (total && (runCost === 0 || total.currency === "usd")) totalText = moneyText({ amount: total.amount + runCost, currency: total.currency });
  const box = el("div");
  box.append(list);
  if (totalText) {
    const line = el("div", "lib-j-total");
    line.append(el("span", undefined, t("library.journey.total")), el("strong", undefined, totalText));
    box.append(line);
  }
  return box;
}

export function renderLibraryDetail(): void {
  const pane = byId("library-detail");
  const sheet = byId("library-sheet");
  if (!pane || !sheet) return;
  const e = entryById(state.selected);
  pane.replaceChildren();
  pane.hidden = !e;
  sheet.classList.toggle("has-detail", !!e);
  if (!e) return;

  const back = el("button", "lib-d-close", t("library.pane.back"));
  back.type = "button";
  back.addEventListener("click", () => clearSelection());
  const head = el("div", "lib-d-head");
  const text = el("div", "lib-d-head-text");
  text.append(el("h3", "lib-d-title", titleShown(e)));
  if (e.author) text.append(el("div", "lib-d-author", e.author));
  const badgeBox = el("div", "lib-d-badges");
  badgeBox.append(...badges(e, true));
  text.append(badgeBox);
  head.append(cover(e, "pane"), text);
  pane.append(back, head);
  const progress = progressBlock(e);
  if (progress) pane.append(progress);
  const j = journey(e);
  if (j) pane.append(j);
  if (e.status === "cancelled" && e.recoverable) pane.append(el("p", "library-choice-note", t("library.recover_vs_resume_note")));
  if (e.status === "failed" && e.error) pane.append(el("p", "library-error-note", e.error));

  const actions = entryActions(e, {
    run: state.runs.get(e.epub_id),
    sendEnabled: state.sendEnabled,
    revealKey: revealLabelKey(),
    available: (id) => AVAILABLE_ACTIONS.has(id),
  });
  const primary = primaryActionId(actions);
  const box = el("div", "lib-d-actions");
  const reasons: string[] = [];
  for (const a of actions) {
    const b = el("button", "lib-d-btn btn", a.label);
    b.type = "button";
    b.dataset.action = a.id;
    if (a.id === primary) b.classList.add("is-primary");
    if (a.danger) b.classList.add("is-danger");
    if (a.paid) b.classList.add("btn-paid");
    if (a.unavailable) {
      b.disabled = true;
      b.title = a.unavailable;
      if (a.id === "delete") reasons.push(a.unavailable);
    } else if (a.title) {
      b.title = a.title;
    }
    b.addEventListener("click", () => void runAction(a.id, e));
    box.append(b);
  }
  pane.append(box);
  for (const r of reasons) pane.append(el("p", "lib-d-reason", r));
}

function clearSelection(): void {
  state.selected = null;
  markSelection();
  renderLibraryDetail();
}

async function runAction(id: string, e: LibraryEntry): Promise<void> {
  switch (id) {
    case "reveal_polished":
      return revealPath(e.polish_output_path);
    case "reveal":
      return revealPath(e.output_path);
    case "send_ereader":
      return navigate("send-ereader", { entry: e });
    case "details":
      return navigate("book-details", {
        entry: e,
        onChange: (updated) => {
          Object.assign(e, updated);
          void loadLibrary();
        },
      });
    case "delete":
      return deleteBook(e);
    case "polish_book":
    case "resume_polish":
      return navigate("polish", { epubId: e.epub_id, title: e.title || e.epub_id });
    case "compare":
      return openCompareFor(e);
    case "glossary":
      return openGlossaryFromLibrary(e);
    case "recover":
      return navigate("recover", { entry: e });
    case "show_run": {
      const r = state.runs.get(e.epub_id);
      return r ? navigate("run", { jobId: r.job_id }) : undefined;
    }
    case "resume_translation":
    case "continue_translation":
    case "continue_full_translation":
    case "chapters":
      return continueTranslating(e);
  }
}

/** The book back in the Translate setup, unless a run is at work on it; nothing starts. */
async function continueTranslating(e: LibraryEntry): Promise<void> {
  if (!(await ports.mayOpenBook(e.epub_id))) return;
  await ports.openBookForTranslation(e.epub_id, e.target_language ?? null, e.title || "book");
}

/** The glossary review for a library book, unless a run is at work on it. */
async function openGlossaryFromLibrary(e: LibraryEntry): Promise<void> {
  if (e.status === "in_progress" || state.runs.has(e.epub_id)) return;
  await switchTab("translate");
  await navigate("glossary-review", { epubId: e.epub_id, path: "", name: e.title || e.epub_id, costUsd: null, flow: "library" });
}

/** "Compare & Edit", or Proof & Fix for a book that is still an import. */
function openCompareFor(e: LibraryEntry): Promise<void> {
  if (e.status === "preview" || e.status === "glossary" || e.status === "draft") {
    document.dispatchEvent(new CustomEvent("orvik:open-proof", { detail: { epubId: e.epub_id } }));
    return Promise.resolve();
  }
  return navigate("compare", { entry: e });
}

async function deleteBook(e: LibraryEntry): Promise<void> {
  const ok = await confirmDialog(t("library.delete_confirm.message", { name: e.title || e.epub_id }), {
    title: t("library.delete_confirm.title"),
    kind: "warning",
  });
  if (!ok) return;
  try {
    await callCommand("delete_book", { epubId: e.epub_id });
  } catch (err) {
    const text = errorText(err);
    debugLog(`[library] delete_book error: ${text}`);
    await messageDialog(text, { title: t("library.delete_failed.title"), kind: "warning" });
  }
  await loadLibrary();
}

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
