// The progress screen of a running translation or polish run: it follows the run's progress
// channel, reconciles with the stored row every 4 seconds, and moves the workspace to its result.
import { type Screen, registerRoute } from "../../core/navigation";
import { Channel, onBridgeLost } from "../../bridge";
import {
  callCommand,
  currentTab,
  debugLog,
  drawBar,
  errorText,
  registerBootArea,
  registerShellHooks,
  render,
  screenState,
  setScreenState,
  shellHooks,
  t,
  bidiValue,
  languageDisplayName,
  readingArrow,
  type ScreenState,
} from "../../shell-api";
import { openCancelDialog, wireGlossaryRun } from "./glossary-run";
import { wireRecoverDialog } from "./recover";
import { errorHintFor, runOutcome } from "../../model/result-model";
import { initChapterGrid, phaseBlurbKey, setJourneyPolish, updateChapterGrid } from "../../widgets/chapter-grid";
import { stepsFor } from "../../model/grid-model";
import {
  clearRateLimit,
  doneCount,
  renderConcurrencyNote,
  renderRescueBox,
  resetReadouts,
  stopStatsTimer,
  takeRateLimit,
  updateRunReadouts,
} from "./readouts";
import { barPercent, errorTextOf, finishedCost, isTerminal, phaseLabelOf, phaseText, recordFromRow, rowSignature, type RunStatus } from "../../model/run-model";
import { run, setFollowedJob, type RunBook } from "../../model/run-state";
import { announceRunEnded } from "../../model/run-ended";
import markup from "./progress.html";
import { providerByFamily } from "../../model/catalogue";
import { batchRunRecord, freezeBatchWatch } from "./batch-progress";
import { deferResultToBanner } from "./run-done";
import { providePorts, ports } from "../../core/ports";

export type { RunBook } from "../../model/run-state";

export const progressScreen: Screen = { name: "progress", slot: "card", markup };

export const WATCHDOG_MS = 4000;
/** While subscribing failed, the watchdog is the only source of records and looks more often. */
export const POLL_MS = 1000;
export const CANCEL_TIMEOUT_MS = 60_000;
export const CANCEL_TIMEOUT_BATCH_MS = 180_000;

const RUN_KINDS = new Set(["translating", "cancelling"]);
const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;
/** Writes a text only when it differs: rewriting an equal text still costs the page a layout. */
const setText = (e: HTMLElement | null, text: string) => {
  if (e && e.textContent !== text) e.textContent = text;
};

/** The run whose progress screen this window drives (none when not running). */
export let followedRun: { jobId: string; name: string; kind: "translate" | "polish" } | null = null;
export let lastShownJobId: string | null = null;
export function setFollowed(f: typeof followedRun): void {
  followedRun = f;
}

// ---------------------------------------------------------------------------------------------
// Entry for the starters.

/**
 * Follows a run that a starter has just started: prepares the screen, shows "translating",
 * subscribes to its progress and starts the watchdog. A failed subscription after a successful
 * start keeps the progress screen and polls the stored row instead: a paid run is never shown as
 * a failed start. Never rejects.
 */
export async function showProgress(
  jobId: string,
  book: RunBook,
  start: { phase?: string; phaseLabel?: string; logTag?: string } = {},
): Promise<void> {
  prepareRunView(book);
  run.quote = book.quoteUsd ?? null;
  run.free = book.free ?? false;
  run.askedConcurrency = book.askedConcurrency ?? null;
  setFollowedJob(jobId);
  const phase = start.phase ?? "starting";
  renderState({ kind: "translating", jobId, name: book.name, phase, phaseLabel: start.phaseLabel ?? (start.phase ? null : t("job.startingPhase")), current: null, total: null, done: null });
  try {
    await subscribeRun(jobId);
  } catch (e) {
    debugLog(`${start.logTag ?? "[run] subscribe_progress error"}: ${errorText(e)} — following by polling`);
    run.polling = true;
  }
  runWatchdog(jobId);
}

/** Resets the screen for a run about to be followed. */
export function prepareRunView(book: RunBook): void {
  const kind = book.kind ?? "translate";
  const batch = book.batch ?? false;
  run.book = book;
  run.batch = batch;
  run.model = book.model ?? "";
  run.coverLoaded = false;
  run.coverAttempts = 0;
  run.epubId = book.epubId ?? null;
  run.latest = null;
  run.endedJobId = null;
  run.polling = false;
  run.cancelRequestedAt = null;
  run.quote = null;
  run.free = false;
  run.askedConcurrency = null;
  const { before, after } = stepsFor(
    {
      kind,
      batch,
      glossary: (book.glossaryMode ?? "off") !== "off",
      seriesSeed: book.seriesSeed ?? false,
      deepAnalysis: book.deepAnalysis ?? false,
      reviewerOn: book.reviewerOn ?? false,
      polishOn: (book.polishMode ?? "off") !== "off",
    },
    (k) => t(k),
  );
  setJourneyPolish(kind === "polish");
  initChapterGrid(before, after, !batch, false, batch);
  const screen = byId("s-progress");
  screen?.classList.toggle("is-journey", batch);
  screen?.classList.toggle("is-runlive", !batch);
  const journey = byId("job-journey");
  const gridEl = byId("chapter-grid");
  if (journey) journey.hidden = !batch;
  if (gridEl && batch) gridEl.hidden = true;
  const chips = byId("config-chips");
  if (chips) {
    const texts: string[] = [];
    if (book.model) texts.push(book.model.replace(/^custom\//, ""));
    if (book.target) texts.push(`${readingArrow()} ${bidiValue(languageDisplayName(book.target))}`);
    if ((book.glossaryMode ?? "off") !== "off") texts.push(t("chip.glossary"));
    if (book.deepAnalysis) texts.push(t("chip.voiceStyle"));
    if (kind === "polish" && book.intensity) texts.push(t(`chip.intensity.${book.intensity}`, { defaultValue: book.intensity }));
    if (kind === "polish" && book.reviewerOn) texts.push(t("chip.translationNotes"));
    if ((book.polishMode ?? "off") !== "off" && kind !== "polish") texts.push(t("chip.polish"));
    if (book.bilingual) texts.push(t("chip.bilingual"));
    if (batch) texts.push(t("chip.batch"));
    chips.replaceChildren(
      ...texts.map((s) => {
        const span = document.createElement("span");
        span.className = "config-chip";
        span.textContent = s;
        return span;
      }),
    );
  }
  resetReadouts(true);
  run.startedAt = Date.now();
  const img = byId<HTMLImageElement>("job-cover-img");
  if (img) {
    img.hidden = true;
    img.removeAttribute("src");
  }
  const ph = byId("job-cover-placeholder");
  if (ph) ph.hidden = false;
  const fill = byId("progress-fill");
  if (fill) drawBar(fill, null);
  if (run.epubId) {
    run.coverLoaded = true;
    void loadCover(run.epubId);
  }
}

async function loadCover(epubId: string): Promise<void> {
  run.coverAttempts++;
  try {
    const url = await callCommand<string | null>("get_book_cover", { epubId });
    if (typeof url === "string" && url.startsWith("data:image/")) {
      // Shown only once the picture has been decoded: a cover the browser cannot draw keeps the
      // placeholder instead of a broken-image frame.
      const img = byId<HTMLImageElement>("job-cover-img");
      if (img) {
        img.onload = () => {
          img.hidden = false;
          const ph = byId("job-cover-placeholder");
          if (ph) ph.hidden = true;
        };
        img.onerror = () => {
          img.hidden = true;
          img.removeAttribute("src");
        };
        img.src = url;
      }
      run.coverLoaded = true;
      return;
    }
  } catch {
    /* counted as an attempt */
  }
  run.coverLoaded = false;
}

// ---------------------------------------------------------------------------------------------
// Channel and watchdog.

export async function subscribeRun(jobId: string, handler: (m: RunStatus) => void = onRunStatus): Promise<void> {
  detachProgress();
  const ch = new Channel<RunStatus>((m) => handler(m));
  run.channel = ch;
  await ch.ready;
  await callCommand("subscribe_progress", { jobId, channel: ch });
}

/** Drops the followed run's channel; closing it ends the back end's stream. */
export function detachProgress(): void {
  const ch = run.channel;
  run.channel = null;
  if (ch) {
    ch.onmessage = () => {};
    ch.close();
  }
}

export function stopWatchdog(): void {
  if (run.watchdog) clearInterval(run.watchdog);
  run.watchdog = null;
}

// The application behind the page has gone (stopped, or started again): nothing on this screen
// moves any more, so its clocks stop where they stand (Elapsed, Remaining, the batch's waits)
// under the notice that says why.
onBridgeLost(() => {
  stopWatchdog();
  stopStatsTimer();
  freezeBatchWatch();
});

export function runWatchdog(jobId: string): void {
  stopWatchdog();
  let signature = "";
  const tick = async () => {
    const s = screenState();
    if (!RUN_KINDS.has(s.kind)) {
      stopWatchdog();
      return;
    }
    const limit = run.batch ? CANCEL_TIMEOUT_BATCH_MS : CANCEL_TIMEOUT_MS;
    if (s.kind === "cancelling" && run.cancelRequestedAt !== null && Date.now() - run.cancelRequestedAt > limit && !s.unconfirmed) {
      // The engine has not confirmed the cancel. The run may still be spending, so the view
      // says so and keeps following it instead of claiming it was cancelled.
      debugLog(`[watchdog] cancelling timeout (${limit / 1000}s) — cancel not confirmed, still following`);
      renderState({ ...s, unconfirmed: true });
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
      if (run.watchdog === null || !RUN_KINDS.has(screenState().kind)) return;
      onRunStatus(recordFromRow(jobId, row));
    } catch (e) {
      debugLog(`[watchdog] reconcile error: ${errorText(e)}`);
    }
  };
  run.watchdog = setInterval(() => void tick(), run.polling ? POLL_MS : WATCHDOG_MS);
}

// ---------------------------------------------------------------------------------------------
// Records.

const dash = (v: unknown) => (v === null || v === undefined ? "-" : String(v));

const notifiedJobs = new Set<string>();

/** Tells the desktop that a run ended, once per job, when the window is not in front. */
export function notifyIfUnfocused(jobId: string, title: string, body: string): void {
  if (jobId) {
    if (notifiedJobs.has(jobId)) return;
    notifiedJobs.add(jobId);
  }
  if (document.hasFocus()) return;
  callCommand("notify_job_done", { title, body }).catch(() => undefined);
}

export function onRunStatus(rec: RunStatus): void {
  debugLog(`[evt] status=${dash(rec.status)} phase=${dash(rec.phase)} ch=${dash(rec.current_chapter)}/${dash(rec.total_chapters)}`);
  // The channel and the watchdog can both bring the last record; the run ends once.
  if (isTerminal(rec.status)) {
    if (rec.job_id && run.endedJobId === rec.job_id) return;
    run.endedJobId = rec.job_id ?? null;
  }
  run.latest = rec;
  if (isTerminal(rec.status)) announceRunEnded({ jobId: rec.job_id, followed: true, completed: rec.status === "complete" });
  ports.liveStatusUpdate(rec);
  if (rec.epub_id) {
    if (!run.coverLoaded && run.coverAttempts < 8) {
      run.coverLoaded = true;
      void loadCover(rec.epub_id);
    }
    run.epubId = rec.epub_id;
  }
  renderRescueBox(rec);
  renderConcurrencyNote(rec);
  takeRateLimit(rec);
  updateRunReadouts(rec);
  updateChapterGrid(rec);
  if (run.batch) batchRunRecord(rec);
  const s = screenState();
  const name = followedRun?.name ?? byId("progress-filename")?.textContent ?? "";
  // A result whose progress screen is not on display waits in the run-done banner.
  const endWith = (next: ScreenState) => {
    if (!deferResultToBanner(next, name)) renderState(next);
  };
  switch (rec.status) {
    case "complete":
      notifyIfUnfocused(rec.job_id, t("notify.doneTitle"), t("notify.doneBody", { book: name }));
      endWith({
        kind: "completed",
        outputPath: rec.output_path,
        warning: errorTextOf(rec),
        ...finishedCost(rec),
        outcome: runOutcome(rec),
      });
      return;
    case "failed":
      notifyIfUnfocused(rec.job_id, t("notify.failedTitle"), t("notify.failedBody", { book: name }));
      endWith({
        kind: "failed",
        error: errorTextOf(rec) || t("common.unknownError"),
        ...(rec.recoverable !== null && rec.recoverable !== undefined ? { recoverable: rec.recoverable } : {}),
      });
      return;
    case "cancelled":
    case "interrupted": {
      run.cancelRequestedAt = null;
      const interrupted = rec.status === "interrupted";
      const detail = rec.error_params && typeof rec.error_params.detail === "string" ? rec.error_params.detail : null;
      if (interrupted) notifyIfUnfocused(rec.job_id, t("notify.stoppedTitle"), t("notify.stoppedBody", { book: name }));
      endWith({
        kind: rec.status,
        current: rec.current_chapter,
        total: rec.total_chapters,
        done: Array.isArray(rec.done_indices) ? rec.done_indices.length : null,
        reason: interrupted ? errorTextOf(rec) : null,
        reasonHint: interrupted ? errorHintFor(detail ?? rec.error ?? "") : null,
      });
      return;
    }
    default:
      if (RUN_KINDS.has(s.kind)) {
        renderState({
          ...s,
          phase: rec.phase,
          phaseLabel: phaseLabelOf(rec),
          current: rec.current_chapter,
          total: rec.total_chapters,
          done: run.batch ? null : doneCount(),
        });
      }
  }
}

// ---------------------------------------------------------------------------------------------
// Drawing.

export function renderState(state: ScreenState): void {
  setScreenState(state);
  render();
}

function drawRunScreens(): void {
  const s = screenState();
  const running = RUN_KINDS.has(s.kind);
  const result = ["completed", "failed", "cancelled", "interrupted"].includes(s.kind);
  const progress = byId("s-progress");
  const resultEl = byId("s-result");
  if (!running) ports.closeLiveDialog();
  if (!running && followedRun) {
    followedRun = null;
    shellHooks.renderRunStrip();
  }
  if (!running && !result) {
    if (progress) progress.hidden = true;
    if (resultEl) resultEl.hidden = true;
    return;
  }
  for (const id of ["s-idle", "s-file-ready", "translate-layout", "simple-flow", "s-polish-options", "s-preview-config", "s-preview-result", "s-preview-error"]) {
    const e = byId(id);
    if (e) e.hidden = true;
  }
  for (const id of ["start-btn", "advanced-btn", "preview-btn"]) {
    const b = byId<HTMLButtonElement>(id);
    if (b) b.disabled = true;
  }
  if (result) {
    if (progress) progress.hidden = true;
    stopWatchdog();
    stopStatsTimer();
    clearRateLimit();
    detachProgress();
    const book = run.book;
    ports.drawResult(s, { runKind: book?.kind ?? "translate", batch: run.batch, epubId: run.epubId, jobId: lastShownJobId });
    return;
  }
  if (resultEl) resultEl.hidden = true;
  drawProgress(s);
}

function drawProgress(s: ScreenState): void {
  const jobId = String(s.jobId ?? "");
  const name = String(s.name ?? "");
  const kind = run.book?.kind ?? "translate";
  followedRun = { jobId, name, kind };
  lastShownJobId = jobId;
  const progress = byId("s-progress");
  const runTab = kind === "polish" ? "polish" : "translate";
  if (progress) progress.hidden = currentTab() !== runTab;
  shellHooks.renderRunStrip();
  // A run followed from its start is polled like any other (the strip, the Library's rows).
  shellHooks.syncRunPoll();
  const fname = byId("progress-filename");
  if (fname) {
    setText(fname, name);
    if (fname.title !== name) fname.title = name;
  }
  const current = typeof s.current === "number" ? s.current : null;
  const total = typeof s.total === "number" ? s.total : null;
  const done = typeof s.done === "number" ? s.done : null;
  const pct = barPercent({ batchPolling: run.batch && s.phase === "batch_polling", current, total, done });
  const fill = byId("progress-fill");
  const counter = byId("progress-counter");
  if (fill) drawBar(fill, pct);
  setText(counter, pct === null ? "" : t("progress.sectionOf", { current, total }));
  const label = typeof s.phaseLabel === "string" ? s.phaseLabel : null;
  const ph = typeof s.phase === "string" ? s.phase : null;
  setText(byId("progress-phase"), phaseText(label, ph));
  const blurb = byId("progress-phase-blurb");
  if (blurb) {
    const key = phaseBlurbKey(ph, run.batch);
    setText(blurb, key ? t(key) : "");
    blurb.hidden = !key;
  }
  const cancel = byId<HTMLButtonElement>("cancel-btn");
  if (cancel) {
    const cancelling = s.kind === "cancelling";
    cancel.disabled = cancelling;
    setText(cancel, cancelling ? t(s.unconfirmed ? "job.cancelUnconfirmed" : "job.cancelling") : t("job.cancel"));
  }
  const report = byId("progress-report-btn");
  if (report) report.hidden = false;
}

// ---------------------------------------------------------------------------------------------
// Cancel.

/** The cancel button: a batch run asks first; a realtime run is cancelled at once. */
export async function cancelRun(): Promise<void> {
  const s = screenState();
  if (!run.channel && !run.watchdog) return;
  if (s.kind !== "translating") return;
  if (run.batch) {
    const kind = run.book?.kind ?? "translate";
    let extra = "";
    let nothingBack = false;
    try {
      const p = await callCommand<{ provider?: string; counts?: { completed?: number; succeeded?: number; failed?: number; total?: number } } | null>(
        "get_batch_progress",
        { jobId: s.jobId },
      );
      // Sections that failed at the provider are answered, not delivered: only those that came
      // back translated are finished and kept.
      const done = p?.counts?.succeeded ?? 0;
      const failed = p?.counts?.failed ?? 0;
      const total = p?.counts?.total ?? 0;
      // A queue that tells nothing of its sections until it is done (Anthropic's).
      const quiet = p?.provider ? providerByFamily(p.provider) : undefined;
      if (done > 0 && total > 0) extra = t("cancelBatch.providerDone", { done, total });
      else if (failed > 0 && total > 0) {
        extra = t("cancelBatch.providerFailed", { failed, count: total });
        nothingBack = true;
      } else if (total > 0 && quiet?.batch?.reportsCounts && !quiet.batch.countsMidRun)
        extra = t("cancelBatch.providerDoneUnknown", { provider: quiet.labels.name });
    } catch {
      /* the dialog goes without the provider's count */
    }
    const second = t(kind === "polish" ? "cancelBatch.polishExtra" : nothingBack ? "cancelBatch.translateNothingYet" : "cancelBatch.translateExtra");
    const box = byId("cancel-batch-extra");
    if (box) box.textContent = [extra, second].filter(Boolean).join(" ");
    if (screenState().kind === "translating") openCancelDialog();
    return;
  }
  await sendCancel();
}

export async function sendCancel(): Promise<void> {
  const before = screenState();
  if (before.kind !== "translating") return;
  const jobId = String(before.jobId ?? "");
  renderState({ ...before, kind: "cancelling" });
  run.cancelRequestedAt = Date.now();
  try {
    await callCommand("cancel_job", { jobId });
    debugLog(`[cancel] sent for ${jobId}`);
  } catch (e) {
    debugLog(`[error] cancel failed: ${errorText(e)}`);
    run.cancelRequestedAt = null;
    if (screenState().kind === "cancelling") renderState(before);
  }
}

/** Forgets the followed run: its channel, watchdog and timers. */
export function releaseRun(): void {
  detachProgress();
  stopWatchdog();
  stopStatsTimer();
  clearRateLimit();
}

// Chained: the Translate screen may draw its own kinds through the same hook.
{
  const previous = shellHooks.render;
  registerShellHooks({
    render: () => {
      previous();
      drawRunScreens();
    },
  });
}

registerBootArea(40, () => {
  byId("cancel-btn")?.addEventListener("click", () => void cancelRun());
  wireGlossaryRun();
  wireRecoverDialog();
  const report = byId<HTMLButtonElement>("progress-report-btn");
  report?.addEventListener("click", () => void ports.saveDiagnostics(report));
});

// The browser tests start runs with the starter command until the Translate screen's Start is
// wired; they open the progress view through this.
(window as unknown as { orvikRuns?: object }).orvikRuns = { showProgress };

export { isTerminal };

declare module "../../core/ports" {
  interface Ports {
    prepareRunView: typeof prepareRunView;
    renderState: typeof renderState;
  }
}
providePorts({ prepareRunView, renderState });

declare module "../../core/navigation" {
  interface Routes {
    /** The progress screen following a run just started. */
    progress: { jobId: string; book: RunBook; start?: { phase?: string; phaseLabel?: string; logTag?: string } };
  }
}
registerRoute("progress", { kind: "view", open: ({ jobId, book, start }) => showProgress(jobId, book, start) });
