// The one-chapter preview once it runs: it follows the run on the shared progress screen (its own
// channel and 4 s watchdog), shows the result side by side with the full-book projection, and the
// error screen of a failed or cancelled preview. A translation preview that ends without a result
// has its preview folder discarded at once.
import type { Screen } from "../../core/navigation";
import { Channel } from "../../bridge";
import {
  callCommand,
  chapterBodyHtml,
  debugLog,
  drawBar,
  errorText,
  scrollRegion,
  registerBootArea,
  render,
  screenState,
  setScreenState,
  shellHooks,
  t,
  bidiValue,
  languageDisplayName,
  markBookText,
  markInterfaceText,
  readingArrow,
  viewMode,
  type ScreenState,
  formatNumber,
  onRender,
} from "../../shell-api";
import { initChapterGrid, updateChapterGrid } from "../../widgets/chapter-grid";
import { stepsFor } from "../../model/grid-model";
import { errorTextOf, phaseLabelOf, phaseText, recordFromRow, rowSignature, type RunStatus } from "../../model/run-model";
import { errorHintFor } from "../../model/result-model";
import { costPanel, type CostRow, type PreviewKind, type PreviewRecord } from "./preview-model";
import markup from "./preview-result.html";
import { providePorts } from "../../core/ports";
import { coupleScrolling } from "../../widgets/couple-scrolling";

export const previewResultScreen: Screen = { name: "preview-result", slot: "card", markup };

export const PREVIEW_WATCHDOG_MS = 4000;
const RUNNING = new Set(["preview-running", "preview-cancelling"]);
const OWN = new Set(["preview-config", "preview-running", "preview-cancelling", "preview-result", "preview-failed", "preview-cancelled"]);
const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

/** The preview in the workspace: its kind, the file or library book it works on, its run. */
export const preview = {
  kind: "translate" as PreviewKind,
  file: { path: "", name: "" },
  reuseEpubId: null as string | null,
  runName: "",
  jobId: null as string | null,
  epubId: null as string | null,
  channel: null as Channel<RunStatus> | null,
  watchdog: null as ReturnType<typeof setInterval> | null,
  coverShown: false,
  coverAttempts: 0,
  /** The share of the book the run's chosen chapters hold. */
  chapterShare: 1,
};

/** Where "← Back to options" of a polish sample leads (the polish panel registers it). */
let backToPolish: () => void = () => {};
export function setPolishReturn(fn: () => void): void {
  backToPolish = fn;
}

function show(state: ScreenState): void {
  setScreenState(state);
  render();
}

// ---------------------------------------------------------------------------------------------
// Following the run.

export interface PreviewRunSetup {
  kind: PreviewKind;
  name: string;
  model: string;
  target: string;
  glossary: boolean;
  voice: boolean;
  polish: boolean;
  epubId?: string | null;
  /** The share of the book the chosen chapters hold, for the whole-book figures (1 when absent). */
  chapterShare?: number;
}

/** Prepares the progress screen for a preview run, before the start command is called. */
export function preparePreviewRun(s: PreviewRunSetup): void {
  preview.kind = s.kind;
  preview.runName = s.name;
  preview.chapterShare = s.chapterShare ?? 1;
  preview.epubId = s.epubId ?? null;
  preview.coverShown = false;
  preview.coverAttempts = 0;
  const { before, after } =
    s.kind === "polish"
      ? { before: [], after: [] }
      : stepsFor({ kind: "translate", batch: false, glossary: s.glossary, seriesSeed: false, deepAnalysis: s.voice, reviewerOn: false, polishOn: s.polish }, (k) => t(k));
  initChapterGrid(before, after, true, true, false);
  const screen = byId("s-progress");
  screen?.classList.remove("is-journey");
  const journey = byId("job-journey");
  if (journey) journey.hidden = true;
  const grid = byId("chapter-grid");
  if (grid) grid.hidden = false;
  const chips = byId("config-chips");
  if (chips) {
    const texts = [s.model.replace(/^custom\//, ""), `${readingArrow()} ${bidiValue(languageDisplayName(s.target))}`];
    if (s.glossary) texts.push(t("chip.glossary"));
    if (s.voice) texts.push(t("chip.voiceStyle"));
    if (s.polish) texts.push(t("chip.polish"));
    chips.replaceChildren(
      ...texts.map((text) => {
        const span = document.createElement("span");
        span.className = "config-chip";
        span.textContent = text;
        return span;
      }),
    );
  }
  const fill = byId("progress-fill");
  if (fill) drawBar(fill, null);
  const img = byId<HTMLImageElement>("job-cover-img");
  if (img) {
    img.hidden = true;
    img.removeAttribute("src");
  }
  const ph = byId("job-cover-placeholder");
  if (ph) ph.hidden = false;
  if (preview.epubId) void loadCover(preview.epubId);
}

async function loadCover(epubId: string): Promise<void> {
  preview.coverAttempts++;
  try {
    const url = await callCommand<string | null>("get_book_cover", { epubId });
    if (typeof url === "string" && url.startsWith("data:image/")) {
      const img = byId<HTMLImageElement>("job-cover-img");
      if (img) {
        img.src = url;
        img.hidden = false;
      }
      const ph = byId("job-cover-placeholder");
      if (ph) ph.hidden = true;
      preview.coverShown = true;
    }
  } catch {
    /* counted as an attempt */
  }
}

/** After the start command answered: follows the run through its channel and the watchdog. */
export async function followPreview(jobId: string): Promise<void> {
  preview.jobId = jobId;
  show({ kind: "preview-running", jobId, phase: null, phaseLabel: t("job.startingPhase") });
  detach();
  const ch = new Channel<RunStatus>((m) => onPreviewStatus(m));
  preview.channel = ch;
  try {
    await ch.ready;
    await callCommand("subscribe_progress", { jobId, channel: ch });
  } catch (e) {
    if (RUNNING.has(screenState().kind)) {
      show({ kind: "preview-failed", error: errorText(e) });
      return;
    }
  }
  startWatchdog(jobId);
}

function detach(): void {
  const ch = preview.channel;
  preview.channel = null;
  if (ch) {
    ch.onmessage = () => {};
    ch.close();
  }
}

function stopWatchdog(): void {
  if (preview.watchdog) clearInterval(preview.watchdog);
  preview.watchdog = null;
}

function startWatchdog(jobId: string): void {
  stopWatchdog();
  let signature = "";
  preview.watchdog = setInterval(() => {
    void (async () => {
      if (!RUNNING.has(screenState().kind)) {
        stopWatchdog();
        return;
      }
      try {
        const row = await callCommand<Record<string, unknown> | null>("get_job_status", { jobId });
        if (!row) {
          debugLog("[watchdog] tick: get_job_status returned null (row absent or DB unreadable)");
          return;
        }
        const sig = rowSignature(row);
        if (sig === signature) return;
        signature = sig;
        const rec = recordFromRow(jobId, row);
        if (!preview.epubId && typeof row.epub_id === "string") preview.epubId = row.epub_id;
        if (rec.status === "complete") void complete(rec.output_path ?? null);
        else if (rec.status === "failed") end("preview-failed", typeof row.error === "string" ? row.error : "Job failed (watchdog)");
        else if (rec.status === "cancelled" || rec.status === "interrupted") end("preview-cancelled");
      } catch (e) {
        debugLog(`[watchdog] reconcile error: ${errorText(e)}`);
      }
    })();
  }, PREVIEW_WATCHDOG_MS);
}

function onPreviewStatus(rec: RunStatus): void {
  if (!RUNNING.has(screenState().kind)) return;
  if (rec.epub_id) {
    if (!preview.coverShown && preview.coverAttempts < 8) void loadCover(rec.epub_id);
    preview.epubId = rec.epub_id;
  }
  updateChapterGrid(rec);
  switch (rec.status) {
    case "complete":
      void complete(rec.output_path ?? null);
      return;
    case "failed":
      end("preview-failed", errorTextOf(rec) || t("common.unknownError"));
      return;
    case "cancelled":
    case "interrupted":
      end("preview-cancelled");
      return;
    default: {
      const s = screenState();
      show({ ...s, phase: rec.phase ?? null, phaseLabel: phaseLabelOf(rec) });
    }
  }
}

/** The book id of the run: from its records, else from its row (a fast run may end first). */
async function runBookId(): Promise<string | null> {
  if (preview.epubId || !preview.jobId) return preview.epubId;
  try {
    const row = await callCommand<Record<string, unknown> | null>("get_job_status", { jobId: preview.jobId });
    if (row && typeof row.epub_id === "string") preview.epubId = row.epub_id;
  } catch {
    /* no id: nothing to read or discard */
  }
  return preview.epubId;
}

function end(kind: "preview-failed" | "preview-cancelled", error?: string): void {
  stopWatchdog();
  detach();
  const translation = preview.kind === "translate";
  show(kind === "preview-failed" ? { kind, error: error ?? t("common.unknownError") } : { kind });
  if (translation)
    void runBookId().then((id) => {
      if (id) callCommand("discard_preview", { epubId: id }).catch(() => undefined);
    });
}

async function complete(outputPath: string | null): Promise<void> {
  stopWatchdog();
  detach();
  if (!RUNNING.has(screenState().kind)) return;
  const epubId = (await runBookId()) ?? "";
  show({ kind: "preview-result", epubId, outputPath });
  if (!epubId) return;
  try {
    const rec = await callCommand<PreviewRecord>(preview.kind === "polish" ? "get_polish_preview_content" : "get_preview_content", { epubId });
    fillResult(rec);
  } catch (e) {
    show({ kind: "preview-failed", error: errorText(e) });
  }
}

// ---------------------------------------------------------------------------------------------
// The result.

const lang = () => document.documentElement.lang || "en";
const group = (n: number) => formatNumber(n);
const selectValue = (id: string) => byId<HTMLSelectElement>(id)?.value ?? "";

function fillResult(rec: PreviewRecord): void {
  const polish = preview.kind === "polish";
  const chapter = byId("preview-result-chapter");
  if (chapter) chapter.textContent = typeof rec.chapter_name === "string" ? rec.chapter_name : "";
  const words = byId("preview-result-words");
  if (words) words.textContent = typeof rec.word_count === "number" ? t("preview.wordCount", { count: rec.word_count, defaultValue: `${group(rec.word_count)} words` }).replace(String(rec.word_count), group(rec.word_count)) : "";
  const left = String((polish ? rec.translated_html : rec.original_html) ?? "");
  const right = String((polish ? rec.polished_html : rec.translated_html) ?? "");
  const leftLang = polish ? selectValue("polish-target-language-select") : selectValue("source-language-select");
  const rightLang = polish ? selectValue("polish-target-language-select") : selectValue("target-language-select");
  drawColumns(left, right, leftLang, rightLang, polish);
  drawCostPanel(rec, preview.kind);
}

/** A column of book text in its language's direction; its heading reads as the interface does. */
function column(cls: string, head: string, html: string, language: string): HTMLElement {
  const col = document.createElement("div");
  col.className = `preview-col ${cls}`;
  // "Detect automatically" names no language: the text's own direction decides.
  markBookText(col, language === "auto" ? "" : language);
  col.innerHTML = chapterBodyHtml(html);
  const h = document.createElement("div");
  h.className = "preview-col-head";
  markInterfaceText(h);
  h.textContent = head;
  col.prepend(h);
  scrollRegion(col, head);
  return col;
}


function drawColumns(left: string, right: string, leftLang: string, rightLang: string, polish: boolean): void {
  const box = byId("preview-columns");
  if (!box) return;
  box.replaceChildren();
  box.classList.toggle("polish-mode", polish);
  const a = column("preview-col-original", t(polish ? "compare.side.translation" : "compare.side.original"), left, leftLang);
  const b = column("preview-col-translated", t(polish ? "compare.side.polished" : "compare.side.translation"), right, rightLang);
  box.append(a, b);
  coupleScrolling(a, b);
}

function costRow(row: CostRow): HTMLElement {
  const div = document.createElement("div");
  div.className = "preview-cost-row";
  const label = document.createElement("span");
  label.className = "preview-cost-label";
  label.textContent = t(row.key, row.values);
  const value = document.createElement("span");
  value.className = row.main ? "preview-cost-value preview-cost-main" : "preview-cost-value";
  value.textContent = row.value;
  div.append(label, value);
  return div;
}

function drawCostPanel(rec: PreviewRecord, kind: PreviewKind): void {
  const panel = byId("preview-cost-panel");
  if (!panel) return;
  const p = costPanel(rec, kind, group, preview.chapterShare);
  panel.replaceChildren();
  panel.hidden = p === null;
  if (!p) return;
  const head = document.createElement("h3");
  head.className = "preview-cost-heading";
  head.textContent = t("preview.cost.fullBookEstimate");
  const detail = document.createElement("details");
  detail.className = "preview-cost-detail";
  const summary = document.createElement("summary");
  summary.textContent = t("preview.cost.howCalculated");
  const breakdown = document.createElement("div");
  breakdown.className = "preview-cost-breakdown";
  breakdown.append(...p.breakdown.map(costRow));
  for (const n of p.notes) {
    const note = document.createElement("p");
    note.className = "preview-cost-note";
    note.textContent = "text" in n ? n.text : t(n.key, n.values);
    breakdown.append(note);
  }
  detail.append(summary, breakdown);
  panel.append(head, costRow(p.realtime), costRow(p.batch), detail);
}

// ---------------------------------------------------------------------------------------------
// Drawing the preview states.

const PREVIEW_SCREENS = ["s-preview-config", "s-preview-result", "s-preview-error"];
const WORKSPACE = ["s-idle", "s-file-ready", "translate-layout", "simple-flow", "s-polish-options", "s-result"];

function drawPreview(): void {
  const s = screenState();
  if (!OWN.has(s.kind)) {
    for (const id of PREVIEW_SCREENS) {
      const e = byId(id);
      if (e) e.hidden = true;
    }
    return;
  }
  for (const id of [...WORKSPACE, ...PREVIEW_SCREENS]) {
    const e = byId(id);
    if (e) e.hidden = true;
  }
  const progress = byId("s-progress");
  if (progress) progress.hidden = !RUNNING.has(s.kind);
  if (RUNNING.has(s.kind)) drawRunning(s);
  else if (s.kind === "preview-config") byId("s-preview-config")!.hidden = false;
  else if (s.kind === "preview-result") {
    byId("s-preview-result")!.hidden = false;
    const polish = preview.kind === "polish";
    for (const id of ["preview-try-model-btn", "preview-download-btn", "preview-translate-full-btn"]) byId(id)!.hidden = polish;
    byId("preview-polish-full-btn")!.hidden = !polish;
  } else drawError(s);
}

function drawRunning(s: ScreenState): void {
  stopTimersOfOtherViews();
  const name = preview.runName || preview.file.name;
  const fname = byId("progress-filename");
  if (fname) {
    fname.textContent = name;
    fname.title = name;
  }
  const fill = byId("progress-fill");
  if (fill) drawBar(fill, null);
  const counter = byId("progress-counter");
  if (counter) counter.textContent = "";
  const phase = byId("progress-phase");
  const label = typeof s.phaseLabel === "string" ? s.phaseLabel : null;
  const ph = typeof s.phase === "string" ? s.phase : null;
  if (phase) phase.textContent = label || (ph ? phaseText(null, ph) : t("phase.working"));
  const cancel = byId<HTMLButtonElement>("cancel-btn");
  if (cancel) {
    const cancelling = s.kind === "preview-cancelling";
    cancel.disabled = cancelling;
    cancel.textContent = t(cancelling ? "job.cancelling" : "job.cancel");
  }
}

function stopTimersOfOtherViews(): void {
  // The translate view's own buttons stay off while a preview runs.
  for (const id of ["start-btn", "advanced-btn", "preview-btn"]) {
    const b = byId<HTMLButtonElement>(id);
    if (b) b.disabled = true;
  }
}

function drawError(s: ScreenState): void {
  stopWatchdog();
  byId("s-preview-error")!.hidden = false;
  const failed = s.kind === "preview-failed";
  const msg = byId("preview-error-msg");
  if (msg) {
    msg.className = failed ? "result-msg danger" : "result-msg neutral";
    msg.textContent = t(failed ? "preview.failed" : "preview.cancelled");
  }
  const error = failed ? String(s.error ?? "") : "";
  const hint = byId("preview-error-hint");
  const hintText = failed ? errorHintFor(error) : "";
  if (hint) {
    hint.textContent = hintText;
    hint.hidden = !hintText;
  }
  const detail = byId<HTMLDetailsElement>("preview-error-detail");
  if (detail) {
    detail.hidden = !failed;
    detail.open = false;
  }
  const text = byId("preview-error-text");
  if (text) text.textContent = error;
}

// ---------------------------------------------------------------------------------------------
// Leaving the result.

/** Back to the picked file (or idle when none is remembered), with the Translate setup shown. */
export function backToFile(): void {
  if (!preview.file.path && !preview.reuseEpubId) {
    shellHooks.resetWorkspace();
    render();
    return;
  }
  show({ kind: "file-picked", path: preview.file.path, name: preview.file.name || "book" });
  for (const id of PREVIEW_SCREENS) byId(id)!.hidden = true;
  byId("s-idle")!.hidden = true;
  byId("s-file-ready")!.hidden = false;
  shellHooks.showTranslateSetup(viewMode());
  shellHooks.refreshStartState();
}

async function discardCurrent(): Promise<void> {
  const s = screenState();
  const id = typeof s.epubId === "string" ? s.epubId : "";
  if (id) await callCommand("discard_preview", { epubId: id }).catch(() => undefined);
}

/** The options screen's opener (registered by the options screen). */
let openOptions: () => void = () => show({ kind: "preview-config" });
export function setOptionsOpener(fn: () => void): void {
  openOptions = fn;
}

function wireResultButtons(): void {
  const inResult = () => screenState().kind === "preview-result";
  byId("preview-discard-btn")?.addEventListener("click", () => {
    if (!inResult()) return;
    if (preview.kind === "polish") return backToPolish();
    void discardCurrent().then(backToFile);
  });
  byId("preview-try-model-btn")?.addEventListener("click", () => {
    if (!inResult()) return;
    void discardCurrent().then(() => openOptions());
  });
  byId("preview-download-btn")?.addEventListener("click", () => {
    const s = screenState();
    if (!inResult() || typeof s.outputPath !== "string" || !s.outputPath) return;
    callCommand("save_preview_copy", { src: s.outputPath }).catch((e) => console.error("Download preview EPUB failed:", e));
  });
  byId("preview-translate-full-btn")?.addEventListener("click", () => void translateFull());
  byId("preview-polish-full-btn")?.addEventListener("click", () => {
    if (inResult()) document.dispatchEvent(new CustomEvent("orvik:polish-full-from-sample"));
  });
  byId("preview-error-back-btn")?.addEventListener("click", () => {
    if (preview.kind === "polish") backToPolish();
    else openOptions();
  });
  byId("cancel-btn")?.addEventListener("click", () => {
    const s = screenState();
    if (s.kind !== "preview-running" || !preview.jobId) return;
    show({ ...s, kind: "preview-cancelling" });
    callCommand("cancel_job", { jobId: preview.jobId }).catch(() => undefined);
  });
}

/** "Translate full book →": the Translate setup on the previewed book, which keeps its preview. */
async function translateFull(): Promise<void> {
  const s = screenState();
  if (s.kind !== "preview-result") return;
  const id = typeof s.epubId === "string" ? s.epubId : "";
  if (id) {
    preview.reuseEpubId = id;
    document.dispatchEvent(new CustomEvent("orvik:reuse-book", { detail: { epubId: id } }));
    try {
      const details = await callCommand<{ glossary?: { extract_model?: unknown; voice_style?: unknown } | null }>("get_book_details", { epubId: id });
      const g = details?.glossary;
      if (g) {
        const set = (elId: string, on: boolean) => {
          const box = byId<HTMLInputElement>(elId);
          if (box) box.checked = on;
        };
        set("glossary-toggle", g.extract_model !== null && g.extract_model !== undefined);
        set("deep-analysis-toggle", g.voice_style === true);
        document.dispatchEvent(new CustomEvent("orvik:setup-changed"));
      }
    } catch (e) {
      debugLog(`[reuse] get_book_details failed (${errorText(e)}) — using current config`);
    }
  }
  backToFile();
}

// The preview screens draw from their wiring on; RENDER_ORDER puts them after the run screens.
registerBootArea("preview-result", () => {
  wireResultButtons();
  onRender("preview", drawPreview);
});

declare module "../../core/ports" {
  interface Ports {
    followPreview: typeof followPreview;
    preparePreviewRun: typeof preparePreviewRun;
    setPolishReturn: typeof setPolishReturn;
    backToFile: typeof backToFile;
    preview: typeof preview;
    setOptionsOpener: typeof setOptionsOpener;
  }
}
providePorts({ followPreview, preparePreviewRun, setPolishReturn, backToFile, preview, setOptionsOpener });
