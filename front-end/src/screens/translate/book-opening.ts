// Opening a book on the Translate screen: the pick buttons and window drops, the file-picked
// routine (language and statistics read in-process), the engine's assessment with its verdict
// panel and cover, and the hand-over to the chapter panel.
import { backend } from "../../core/backend";
import { callCommand, currentTab, debugLog, errorText, messageDialog, screenState, setScreenState, switchTab, t, currentWorkspaceMode, isRunning } from "../../shell-api";
import { LOCKING_KINDS, RESULT_KINDS } from "../../core/screen-state";
import { drawChapterPanel, hideChapterPanel, chapterChoices } from "../../widgets/chapter-panel";
import { clearChoices, type ChapterRecord } from "../../model/chapter-choices";
import { providePorts, ports } from "../../core/ports";
import { navigate } from "../../core/navigation";

export interface Signal {
  key: string;
  severity: string;
  title?: string;
  detail?: string;
  title_key?: string;
  detail_key?: string;
  params?: Record<string, unknown>;
  chapters?: { name: string; detail?: string; detail_key?: string; detail_params?: Record<string, unknown> }[];
}

export interface AssessReport {
  verdict?: string;
  signals?: Signal[];
  n_translatable?: number;
  is_monolith?: boolean;
  cover_data_url?: string | null;
  chapters?: ChapterRecord[];
  chapter_overrides?: Record<string, boolean>;
  /** A library book's chapters that its latest run was asked to translate again and did not reach. */
  retranslate_chapter_ids?: string[];
  [field: string]: unknown;
}

interface EpubStats {
  chapter_count: number;
  total_chapter_chars: number;
}

/** What the Translate screen holds about the picked book. */
export const book = {
  path: "",
  name: "",
  epubId: null as string | null,
  stats: null as EpubStats | null,
  detectedLanguage: null as string | null,
  report: null as AssessReport | null,
  reportFor: null as { path: string | null; id: string | null } | null,
  generation: 0,
  /** The conversion folder the picked file lies in (Proof & Fix and the re-split work on it). */
  conversionRoot: null as string | null,
  /** For a converted book, the file it was made from (its translation is offered beside it). */
  madeFrom: null as string | null,
  /**
   * The file whose folder the save dialog opens in when the book says (null: Downloads); absent,
   * the book's own (or, converted, the file it was made from).
   */
  saveNear: undefined as string | null | undefined,
};

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

// ---- drop message ----

let dropTimer: ReturnType<typeof setTimeout> | null = null;
export function showDropMessage(text: string): void {
  const m = el("drop-msg");
  if (!m) return;
  m.textContent = text;
  m.hidden = false;
  if (dropTimer) clearTimeout(dropTimer);
  dropTimer = setTimeout(() => {
    m.hidden = true;
    dropTimer = null;
  }, 4000);
}

// ---- pick buttons and drops ----

async function pickFromDialog(): Promise<void> {
  let paths: string[] | null = null;
  try {
    paths = await backend().openFiles({ filters: [{ name: t("dialog.epubOrPdf"), extensions: ["epub", "pdf"] }], multiple: false });
  } catch (e) {
    debugLog(`[pick] dialog failed: ${errorText(e)}`);
    return;
  }
  if (paths && paths[0]) await openBook(paths[0]);
}

/** The book opener: a PDF goes to PDF conversion; everything else is picked at once. */
export async function openBook(path: string): Promise<void> {
  if (path.toLowerCase().endsWith(".pdf")) {
    await ports.convertPdf(path);
    return;
  }
  await filePicked(path);
}

/** A book of a Calibre library, as its dialog lists it. */
export interface CalibrePick {
  library: string;
  id: number;
}

interface CalibreBookReply {
  ok?: boolean;
  error?: string;
  title?: string;
  format?: string;
  file_path?: string;
}

/**
 * Opens a book chosen in the Calibre dialog under the name Calibre gives it: the engine copies an
 * EPUB with the database's title, authors, series and language (Calibre does not write edited
 * metadata into the file); a PDF is converted and its EPUB given them. The library's files are
 * only read, and the translation is offered in Downloads, never in the library's book folder.
 */
export async function openCalibreBook(pick: CalibrePick): Promise<void> {
  let reply: CalibreBookReply | null = null;
  let failure: string | null = null;
  try {
    reply = await callCommand<CalibreBookReply>("calibre_book", { library: pick.library, bookId: pick.id });
  } catch (e) {
    failure = errorText(e);
  }
  if (failure !== null || !reply || reply.ok !== true || !reply.file_path) {
    const msg = failure ?? reply?.error ?? t("calibre.error.unreadable");
    debugLog(`[calibre] book ${pick.id} could not be opened: ${msg}`);
    showDropMessage(msg);
    return;
  }
  const name = reply.title || undefined;
  debugLog(`[calibre] book ${pick.id} → ${reply.file_path}`);
  if (reply.format === "PDF") {
    await ports.convertPdf(reply.file_path, { name, calibre: pick });
    return;
  }
  await filePicked(reply.file_path, { name, conversionRoot: null, saveNear: null });
}

const DROP_ZONES = ["pick-btn", "simple-pick-btn"];
function setDragActive(on: boolean): void {
  for (const id of DROP_ZONES) el(id)?.classList.toggle("drag-active", on);
}

function accepting(): boolean {
  const s = screenState().kind;
  return currentTab() !== "collect" && currentWorkspaceMode() === "translate" && !isRunning() && (s === "idle" || s === "file-picked");
}

const booksOf = (paths: string[]): string[] =>
  paths.filter((p) => {
    const l = p.toLowerCase();
    return l.endsWith(".epub") || l.endsWith(".pdf");
  });

export async function handleDrop(paths: string[]): Promise<void> {
  const kept = booksOf(paths);
  if (kept.length === 0) {
    showDropMessage(t("drop.onlyEpubOrPdfSupported"));
    return;
  }
  await openBook(kept[0]);
  if (paths.length > 1) showDropMessage(t("drop.multipleFilesFirstLoaded"));
}

/**
 * A book dropped while the workspace is not on its setup. On a run's progress screen the run
 * goes on in the background (as "Start another book" lets it) and the book opens, unless every
 * slot is taken, which is said; a result screen is left as a tab switch leaves it (the question
 * first); a step that holds the screen (a preview, a glossary being made, a cancel) is waited for,
 * and the dialog says so.
 */
async function dropOnBusyScreen(paths: string[]): Promise<void> {
  const kind = screenState().kind;
  const kept = booksOf(paths);
  if (kept.length === 0) {
    await messageDialog(t("drop.onlyEpubOrPdfSupported"), { kind: "warning" });
    return;
  }
  if (kind === "translating") {
    // Every slot taken: the dialog names the books, and nothing else changes.
    if (await ports.slotsFull(null)) return;
    const name = await ports.startAnotherBook(true);
    showDropMessage(t("drop.runGoesOn", { book: name }) + (paths.length > 1 ? ` ${t("drop.multipleFilesFirstLoaded")}` : ""));
    await openBook(kept[0]);
    return;
  }
  if (RESULT_KINDS.has(kind)) {
    await switchTab("translate");
    if (accepting()) await handleDrop(paths);
    return;
  }
  if (kind === "cancelling" || LOCKING_KINDS.has(kind)) await messageDialog(t("drop.waitForStep"), { kind: "warning" });
}

// ---- file-picked routine ----

/** Tells the setup view that the book, its statistics or its report changed. */
const bookChanged = (): void => void document.dispatchEvent(new CustomEvent("orvik:setup-changed"));

function showFileReady(path: string, name: string): void {
  setScreenState({ kind: "file-picked", path, name });
  const idle = el("s-idle");
  const ready = el("s-file-ready");
  if (idle) idle.hidden = true;
  if (ready) ready.hidden = false;
  const n = el("file-name");
  if (n) {
    n.textContent = name;
    n.title = path;
  }
  bookChanged();
}

/** Back to the idle screen: everything held about the book goes. */
export function resetToIdle(): void {
  book.generation++;
  book.path = "";
  book.name = "";
  book.epubId = null;
  book.stats = null;
  book.detectedLanguage = null;
  book.report = null;
  book.reportFor = null;
  book.conversionRoot = null;
  book.madeFrom = null;
  book.saveNear = undefined;
  ports.clearPending();
  clearChoices(chapterChoices);
  hideChapterPanel();
  const panel = el("translatability-panel");
  if (panel) {
    panel.hidden = true;
    panel.replaceChildren();
  }
  setScreenState({ kind: "idle" });
  const idle = el("s-idle");
  const ready = el("s-file-ready");
  if (idle) idle.hidden = false;
  if (ready) ready.hidden = true;
  bookChanged();
}

function selectLanguage(name: string): string | null {
  const select = el<HTMLSelectElement>("source-language-select");
  if (!select) return null;
  const wanted = name.toLowerCase();
  const find = (w: string) =>
    [...select.options].find((o) => o.value.toLowerCase() === w || (o.textContent ?? "").trim().toLowerCase() === w);
  // A Traditional-character book falls back to Mandarin where the list has no Traditional entry.
  const opt = find(wanted) ?? (wanted === "mandarin (traditional)" ? find("mandarin (simplified)") : undefined);
  if (!opt) return null;
  select.value = opt.value;
  return opt.value;
}

export function refreshLanguageSummary(): void {
  const out = el("language-summary");
  const select = el<HTMLSelectElement>("source-language-select");
  if (!out || !select) return;
  const opt = select.selectedOptions[0];
  const name = opt ? (opt.textContent ?? "").trim() : "";
  out.textContent = book.detectedLanguage !== null && select.value === book.detectedLanguage ? name + t("languages.detected") : name;
}

/** What a flow that made the file knows about it: the book's own name, and its conversion folder. */
export interface PickedAs {
  name?: string;
  conversionRoot?: string | null;
  /** The file the book was made from, when there is one (a PDF, say). */
  madeFrom?: string | null;
  /** Where the save dialog opens (null: Downloads), when not beside the book or its source. */
  saveNear?: string | null;
}

export async function filePicked(path: string, as: PickedAs = {}): Promise<void> {
  const name = as.name || path.split(/[/\\]/).pop() || path;
  debugLog(`[pick] ${path}`);
  book.path = path;
  book.name = name;
  book.epubId = null;
  book.stats = null;
  book.detectedLanguage = null;
  ports.clearPending();
  // A converted book's `source.epub` lies in its conversion folder; whether the folder is one Orvik
  // may edit, the back end checks at every use.
  const parts = path.split("/");
  book.conversionRoot =
    as.conversionRoot !== undefined ? as.conversionRoot : parts.length > 2 && parts[parts.length - 1] === "source.epub" ? parts.slice(0, -1).join("/") : null;
  book.madeFrom = as.madeFrom ?? null;
  book.saveNear = as.saveNear;
  showFileReady(path, name);
  const assessment = startAssessment();
  const [lang, stats] = await Promise.allSettled([
    callCommand<string | null>("read_epub_language", { epubPath: path }),
    callCommand<EpubStats>("read_epub_stats", { epubPath: path }),
  ]);
  if (book.path !== path) return;
  book.detectedLanguage = null;
  if (lang.status === "fulfilled" && lang.value) {
    const value = selectLanguage(lang.value);
    if (value !== null) {
      book.detectedLanguage = value;
      debugLog(`[epub] detected source language: ${lang.value}`);
    }
  }
  if (stats.status === "fulfilled" && stats.value) {
    book.stats = stats.value;
    debugLog(`[epub] stats: ${stats.value.chapter_count} chapters, ${stats.value.total_chapter_chars} chars`);
  }
  refreshLanguageSummary();
  bookChanged();
  await assessment;
}

/** A library book chosen for another run (a resumed one): its stored copy is used, no file. */
export async function libraryBookPicked(epubId: string, name: string): Promise<void> {
  debugLog(`[pick] library book ${epubId}`);
  book.path = "";
  book.name = name;
  book.epubId = epubId;
  book.stats = null;
  book.detectedLanguage = null;
  book.conversionRoot = null;
  book.madeFrom = null;
  book.saveNear = undefined;
  ports.clearPending();
  showFileReady("", name);
  refreshLanguageSummary();
  await startAssessment();
}

/** The book size the estimate uses. */
export function bookChars(): number {
  if (book.stats && book.stats.total_chapter_chars) return book.stats.total_chapter_chars;
  const sum = (book.report?.chapters ?? []).reduce((s, c) => s + (c.chars ?? 0), 0);
  return sum > 0 ? sum : 280000;
}

// ---- assessment ----

function panelNote(panel: HTMLElement, cls: string, text: string): void {
  panel.className = `translatability-panel ${cls}`;
  const note = document.createElement("p");
  note.className = "tp-note";
  note.textContent = text;
  panel.replaceChildren(note);
  panel.hidden = false;
}

export async function startAssessment(): Promise<void> {
  const path = book.path;
  const id = path === "" ? book.epubId : null;
  if (book.report && book.reportFor && ((path && book.reportFor.path === path) || (id && book.reportFor.id === id))) {
    drawReport(book.report);
    return;
  }
  const gen = ++book.generation;
  book.report = null;
  book.reportFor = null;
  const cover = el<HTMLImageElement>("file-cover-img");
  if (cover) {
    cover.hidden = true;
    cover.removeAttribute("src");
  }
  hideChapterPanel();
  const panel = el("translatability-panel");
  if (panel) panelNote(panel, "tp-checking", t("assess.checkingBook"));
  let reply: { ok?: boolean; report?: AssessReport; error?: string } | null = null;
  let failure: string | null = null;
  try {
    reply = id
      ? await callCommand("assess_book", { epubId: id, skipBoilerplate: null })
      : await callCommand("assess_epub", { epubPath: path, skipBoilerplate: null });
  } catch (e) {
    failure = errorText(e);
  }
  if (gen !== book.generation) {
    debugLog(`[assess] ${path || id}: another book was opened meanwhile; its report is set aside`);
    return;
  }
  if (failure !== null || !reply || reply.ok !== true || !reply.report) {
    const msg = failure ?? reply?.error ?? t("assess.noResult");
    if (panel) panelNote(panel, "tp-error", t("assess.couldNotAssess", { msg }));
    debugLog(`[assess] failed: ${msg}`);
    return;
  }
  const report = reply.report;
  book.report = report;
  book.reportFor = id ? { path: null, id } : { path, id: null };
  // Choices in hand for this very book are kept (a report drawn again after a re-assessment);
  // otherwise the book starts from what its latest run chose, when it has been run before (a
  // library book, or the same file picked again).
  if (chapterChoices.owner !== (id ?? path)) {
    clearChoices(chapterChoices);
    for (const [k, v] of Object.entries(report.chapter_overrides ?? {})) if (typeof v === "boolean") chapterChoices.overrides.set(k, v);
    for (const k of report.retranslate_chapter_ids ?? []) if (typeof k === "string") chapterChoices.retranslate.add(k);
  }
  drawReport(report);
}

/** Draws the held report again (after its chapter list changed). */
export function redrawReport(): void {
  if (book.report) drawReport(book.report);
}

function drawReport(report: AssessReport): void {
  const cover = el<HTMLImageElement>("file-cover-img");
  if (cover && typeof report.cover_data_url === "string" && report.cover_data_url.startsWith("data:image/")) {
    cover.src = report.cover_data_url;
    cover.hidden = false;
  }
  const panel = el("translatability-panel");
  if (panel) drawVerdict(panel, report);
  drawChapterPanel(report.chapters ?? [], book.path !== "" ? book.path : book.epubId);
  bookChanged();
}

function text(key: string, params: Record<string, unknown> | undefined, fallback: string | undefined): string {
  const s = t(key, { ...(params ?? {}), defaultValue: "\u0000" });
  return s === "\u0000" ? (fallback ?? "") : s;
}

export function drawVerdict(panel: HTMLElement, report: AssessReport): void {
  const verdict = report.verdict === "yellow" || report.verdict === "red" ? report.verdict : "green";
  panel.className = `translatability-panel verdict-${verdict}`;
  panel.hidden = false;
  const head = document.createElement("div");
  head.className = "tp-head";
  head.tabIndex = 0;
  head.setAttribute("role", "button");
  head.title = t("assess.clickToMinimize");
  const dot = document.createElement("span");
  dot.className = "tp-dot";
  const headline = document.createElement("span");
  headline.className = "tp-headline";
  headline.textContent = t(`assess.verdict.${verdict}`);
  const chevron = document.createElement("span");
  chevron.className = "tp-chevron";
  chevron.textContent = "▾";
  head.append(dot, headline, chevron);
  const toggle = () => panel.classList.toggle("tp-collapsed");
  head.addEventListener("click", toggle);
  head.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      toggle();
    }
  });
  const body = document.createElement("div");
  body.className = "tp-body";
  const signals = report.signals ?? [];
  if (signals.length === 0) {
    const p = document.createElement("p");
    p.className = "tp-ready";
    p.textContent = t("assess.allLookReady", { count: report.n_translatable ?? 0 });
    body.append(p);
  }
  for (const s of signals) {
    const row = document.createElement("div");
    row.className = `tp-signal sev-${s.severity}`;
    const title = document.createElement("div");
    title.className = "tp-signal-title";
    title.textContent = text(s.title_key ?? `assess.signal.${s.key}.title`, s.params, s.title);
    const detail = document.createElement("div");
    detail.className = "tp-signal-detail";
    detail.textContent = text(s.detail_key ?? `assess.signal.${s.key}.detail`, s.params, s.detail);
    row.append(title, detail);
    const chapters = s.chapters ?? [];
    if (chapters.length) {
      const ul = document.createElement("ul");
      ul.className = "tp-chapters";
      for (const c of chapters.slice(0, 5)) {
        const li = document.createElement("li");
        const d = c.detail_key ? text(c.detail_key, c.detail_params, c.detail) : c.detail;
        li.textContent = d ? `${c.name} — ${d}` : c.name;
        ul.append(li);
      }
      if (chapters.length > 5) {
        const li = document.createElement("li");
        li.className = "tp-more";
        li.textContent = t("assess.andMore", { count: chapters.length - 5 });
        ul.append(li);
      }
      row.append(ul);
    }
    body.append(row);
  }
  if (book.conversionRoot && book.path !== "") {
    const root = book.conversionRoot;
    const b = document.createElement("button");
    b.type = "button";
    b.className = "btn tp-proof";
    b.textContent = t("assess.openProof");
    b.title = t("assess.openProof.title");
    const title = typeof report.title === "string" && report.title ? report.title : book.name;
    // Corrected there, the book is read again (its figures and assessment) once the screen closes.
    const path = book.path;
    const picked: PickedAs = { name: book.name, conversionRoot: root, madeFrom: book.madeFrom, saveNear: book.saveNear };
    const onClose = (changed: boolean) => {
      if (changed && book.path === path) void filePicked(path, picked);
    };
    b.addEventListener("click", () => void navigate("proof", { root, title, receipt: null, onClose }));
    body.append(b);
  }
  if (report.is_monolith === true && !ports.resplitBoundariesFor(book.path)) {
    if (book.path === "") {
      const p = document.createElement("p");
      p.className = "tp-note";
      p.textContent = t("assess.detectFixedAtRegistration");
      body.append(p);
    } else {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "btn tp-detect";
      b.textContent = t("assess.detectChapters");
      b.addEventListener("click", () => void navigate("detect-chapters", {}));
      body.append(b);
    }
  }
  panel.replaceChildren(head, body);
}

// ---- wiring ----

let wired = false;
export function wireBookOpening(): void {
  if (wired) return;
  wired = true;
  for (const id of ["pick-btn", "change-btn", "simple-pick-btn"]) el(id)?.addEventListener("click", () => void pickFromDialog());
  el("source-language-select")?.addEventListener("change", refreshLanguageSummary);
  void backend()
    .onDragDrop((e) => {
      if (e.type === "enter") {
        if (accepting()) setDragActive(true);
      } else if (e.type === "leave") {
        setDragActive(false);
      } else if (e.type === "drop") {
        setDragActive(false);
        if (accepting()) void handleDrop(e.paths);
        else if (currentTab() !== "collect") void dropOnBusyScreen(e.paths);
      }
    })
    .catch((err) => debugLog(`[drop] unavailable: ${errorText(err)}`));
}

declare module "../../core/ports" {
  interface Ports {
    openBook: typeof openBook;
    openCalibreBook: typeof openCalibreBook;
    filePicked: typeof filePicked;
    redrawReport: typeof redrawReport;
    startAssessment: typeof startAssessment;
    showDropMessage: typeof showDropMessage;
    libraryBookPicked: typeof libraryBookPicked;
    book: typeof book;
  }
}
providePorts({ openBook, openCalibreBook, filePicked, redrawReport, startAssessment, showDropMessage, libraryBookPicked, book });
