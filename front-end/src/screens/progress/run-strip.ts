// The run strip: one row per book at work (with a Show button that brings it onto the progress
// screen), the 5-second poll of list_active_runs that feeds it while anything runs, the taskbar
// progress, and the runs that end while this window does not watch them.
import {
  callCommand,
  currentTab,
  debugLog,
  errorText,
  registerBootArea,
  registerShellHooks,
  screenState,
  switchTab,
  t,
  updateDockProgress,
  onRender,
} from "../../shell-api";
import { onActiveRunsReply } from "../../model/active-runs-reply";
import {
  MAX_CONCURRENT_RUNS,
  activeRuns,
  displayName,
  passesKindFilter,
  refreshActiveRuns,
  releaseToSetup,
  releasedRuns,
  bookRunCount,
  type ActiveRun,
} from "./active-runs";
import { moneyText } from "./batch-progress-model";
import { endedRuns } from "./run-strip-model";
import { stopRunTimers } from "./batch-progress";
import { announceEndedRun } from "./run-done";
import { followedOnScreen, followedRun, lastShownJobId, runTab } from "./progress";
import { phaseText } from "../../model/run-model";
import { run } from "../../model/run-state";
// The start-up banners and the restores register their start-up hooks when loaded.
import "./banners";
import "./resume";
import { navigate } from "../../core/navigation";
import { ports, providePorts } from "../../core/ports";

export const POLL_MS = 5000;

let pollTimer: ReturnType<typeof setInterval> | null = null;
/** job id → display name of the runs the previous reply listed; null before the first reply. */
let known: Map<string, string> | null = null;

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;
const RUN_KINDS = new Set(["translating", "cancelling"]);

// ---- the strip ----

interface StripRow {
  jobId: string;
  name: string;
  active: ActiveRun | null;
}

export function stripRows(): StripRow[] {
  // A run whose last record this window has handled is over, whatever the last poll listed.
  const rows: StripRow[] = [...activeRuns.values()]
    .filter((r) => passesKindFilter(r) && r.job_id !== run.endedJobId)
    .map((r) => ({ jobId: r.job_id, name: displayName(r), active: r }));
  if (followedRun && followedRun.jobId !== run.endedJobId && !rows.some((r) => r.jobId === followedRun!.jobId)) rows.unshift({ jobId: followedRun.jobId, name: followedRun.name, active: null });
  return followedOnScreen() ? rows.filter((r) => r.jobId !== followedRun!.jobId) : rows;
}

function rowText(row: StripRow): string {
  const parts = [row.name];
  const s = screenState();
  const followed = followedRun?.jobId === row.jobId;
  let phase = "";
  if (followed && RUN_KINDS.has(s.kind)) phase = phaseText(typeof s.phaseLabel === "string" ? s.phaseLabel : null, typeof s.phase === "string" ? s.phase : null);
  else if (row.active) phase = phaseText(row.active.phase_label_key ? t(row.active.phase_label_key) : row.active.phase_label, row.active.phase);
  if (phase) parts.push(phase);
  if (row.active && typeof row.active.percent === "number") parts.push(t("library.progress.percent", { percent: Math.round(row.active.percent) }));
  else if (followed && RUN_KINDS.has(s.kind) && typeof s.total === "number" && s.total > 0 && typeof s.current === "number")
    parts.push(t("progress.sectionOf", { current: s.current, total: s.total }));
  if (row.active && typeof row.active.cost_usd === "number" && row.active.cost_usd > 0) parts.push(moneyText(row.active.cost_usd));
  return parts.join("  ·  ");
}

export function renderRunStrip(): void {
  const strip = byId("run-strip");
  if (!strip) return;
  const rows = stripRows();
  if (rows.length === 0) {
    strip.replaceChildren();
    strip.hidden = true;
    return;
  }
  // The same runs as drawn: only their texts change, so a click on Show is never lost to a redraw.
  const drawn = [...strip.querySelectorAll<HTMLElement>(".run-strip-row")];
  if (drawn.length === rows.length && drawn.every((d, i) => d.dataset.jobId === rows[i].jobId)) {
    drawn.forEach((d, i) => {
      const text = d.querySelector(".run-strip-text");
      const next = rowText(rows[i]);
      if (text && text.textContent !== next) text.textContent = next;
    });
    strip.hidden = false;
    return;
  }
  strip.replaceChildren(
    ...rows.map((row) => {
      const div = document.createElement("div");
      div.className = "run-strip-row";
      div.dataset.jobId = row.jobId;
      div.title = t("runStrip.title");
      const dot = document.createElement("span");
      dot.className = "run-strip-dot";
      dot.setAttribute("aria-hidden", "true");
      const text = document.createElement("span");
      text.className = "run-strip-text";
      text.textContent = rowText(row);
      const show = document.createElement("button");
      show.type = "button";
      show.className = "run-strip-show btn btn-ghost";
      show.textContent = t("runStrip.show");
      show.addEventListener("click", () => void navigate("run", { jobId: row.jobId }));
      div.append(dot, text, show);
      return div;
    }),
  );
  strip.hidden = false;
}

// ---- the poll ----

/** Whether anything is live: a followed run, a listed run, or a released run not yet seen ending. */
const live = () => !!followedRun || activeRuns.size > 0 || releasedRuns.size > 0;

export function syncRunPoll(): void {
  if (live() && !pollTimer) {
    void pollTick();
    pollTimer = setInterval(() => void pollTick(), POLL_MS);
  } else if (!live() && pollTimer) {
    clearInterval(pollTimer);
    pollTimer = null;
    activeRuns.clear();
    updateDockProgress([]);
    if (currentTab() === "library") void ports.refreshLibraryProgress();
  }
}

async function pollTick(): Promise<void> {
  await refreshActiveRuns();
  renderRunStrip();
  renderStartAnother();
  syncRunPoll();
  if (currentTab() === "library") void ports.refreshLibraryProgress();
}

// ---- the start-another button ----

/** Whether the run on screen may go on in the background for another book (a slot is free). */
const mayStartAnother = (): boolean => screenState().kind === "translating" && bookRunCount() < MAX_CONCURRENT_RUNS;

export function renderStartAnother(): void {
  const b = byId<HTMLButtonElement>("start-another-btn");
  if (!b) return;
  const show = mayStartAnother();
  b.hidden = !show;
  b.disabled = !show;
  b.title = show ? t("job.startAnother.title") : "";
}

/**
 * Lets the followed run go on in the background and opens the setup for the next book (the
 * Library after a polish run, unless `toSetup`: a book dropped on the window goes to the setup).
 * Answers the name of the run let go.
 */
export async function startAnotherBook(toSetup = false): Promise<string> {
  const tab = runTab(followedRun?.kind);
  // Named as the strip will show it: the book's title once the run is listed.
  const listed = [...activeRuns.values()].find((r) => r.job_id === followedRun?.jobId);
  const name = listed?.title || followedRun?.name || "";
  // The setup comes back empty for the next book.
  await releaseToSetup();
  await switchTab(tab === "polish" && !toSetup ? "library" : "translate", { skipConfirm: true });
  renderRunStrip();
  return name;
}

// ---- ended runs ----

export function detectEndedRuns(list: readonly ActiveRun[]): void {
  const current = new Map<string, string>();
  for (const r of list) if (passesKindFilter(r)) current.set(r.job_id, displayName(r));
  if (known) {
    const { ended, unlisted } = endedRuns({ known, current, released: releasedRuns, followed: followedRun?.jobId ?? null, lastShown: lastShownJobId });
    for (const [jobId, name] of ended) void announceIfLeft(jobId, name, releasedRuns.delete(jobId));
    for (const [jobId, name] of unlisted) void announceIfEnded(jobId, name);
  }
  known = current;
}

/**
 * A run that left the list, announced once its row says it ended. Lists asked at once can be read
 * in another order than they were asked, and one read before a new run's row was written misses
 * it although a list before had it: a run still at work, or one whose row cannot be read, is kept
 * (and stays let go, if it was) for the next list to decide.
 */
async function announceIfLeft(jobId: string, name: string, released: boolean): Promise<void> {
  const status = await rowStatus(jobId, "after it left the list");
  if (status === undefined || status === "running") {
    if (status) debugLog(`[runs] job=${jobId} left a list but is still running`);
    known?.set(jobId, name);
    if (released) releasedRuns.set(jobId, name);
    return;
  }
  await announceEndedRun(jobId, name, status);
}

async function announceIfEnded(jobId: string, name: string): Promise<void> {
  const status = await rowStatus(jobId, "of a released run");
  // A run let go at once after its start may have no row yet: it has not ended either.
  if (status === undefined || status === null || status === "running" || !releasedRuns.has(jobId)) return;
  releasedRuns.delete(jobId);
  await announceEndedRun(jobId, name, status);
}

/** The status in a run's row: null without a row (or a status), undefined when it cannot be read. */
async function rowStatus(jobId: string, why: string): Promise<string | null | undefined> {
  try {
    const row = await callCommand<{ status?: string } | null>("get_job_status", { jobId });
    return typeof row?.status === "string" ? row.status : null;
  } catch (e) {
    debugLog(`[runs] get_job_status(${jobId}) ${why}: ${errorText(e)}`);
    return undefined;
  }
}

onActiveRunsReply((list) => {
  detectEndedRuns(list);
  updateDockProgress(list);
});

registerShellHooks({ renderRunStrip, syncRunPoll });

declare module "../../core/ports" {
  interface Ports {
    startAnotherBook: typeof startAnotherBook;
  }
}
providePorts({ startAnotherBook });

registerBootArea("run-strip", () => {
  byId("start-another-btn")?.addEventListener("click", () => void startAnotherBook());
  // The followed run's screen decides the button on every draw.
  onRender("run-strip", () => {
    // A drawn result (or any state that is not a run) ends the followed run's timers.
    if (!RUN_KINDS.has(screenState().kind)) stopRunTimers();
    renderStartAnother();
    renderRunStrip();
  });
});
