// The books at work: the map of active runs from list_active_runs, the checks a starter makes
// before it starts a book (busy, slots, shared provider), and bringing a run onto the progress
// screen or letting it go on in the background.
import {
  activateTab,
  callCommand,
  confirmLeaveResult,
  confirmDialog,
  debugLog,
  errorText,
  isRunning,
  messageDialog,
  registerShellHooks,
  runContext,
  screenState,
  setScreenState,
  shellHooks,
  switchTab,
  t,
} from "../../shell-api";
import { RESULT_KINDS } from "../../core/screen-state";
import { onActiveRunsReply, tellActiveRunsReply, type ActiveRun } from "../../model/active-runs-reply";

export type { ActiveRun };
import { runProviderName, runProviderOf } from "../../model/start-args";
import { followedRun, prepareRunView, releaseRun, renderState, runWatchdog, setFollowed, subscribeRun } from "./progress";
import { phaseLabelOf, type RunStatus } from "../../model/run-model";
import { run, setFollowedJob, type RunBook } from "../../model/run-state";
import { setBatchTimes, startBatchWatch, stopRunTimers } from "./batch-progress";
import { providePorts } from "../../core/ports";
import { registerRoute } from "../../core/navigation";

export const MAX_CONCURRENT_RUNS = 3;


/**
 * Runs let go from the progress screen ("Start another book", another start) whose end has not
 * been seen yet: job id → display name. They are announced when they end like any other run.
 */
export const releasedRuns = new Map<string, string>();

/** The running books by epub_id, rebuilt from every good list_active_runs reply. */
export const activeRuns = new Map<string, ActiveRun>();
/** The runs of that reply that work on a book: one book can hold more than one run, and each takes a slot. */
let bookRuns: ActiveRun[] = [];
/** How many runs of the last reply take a slot. */
export const bookRunCount = (): number => bookRuns.length;
export { onActiveRunsReply };

export const displayName = (r: { title?: string | null; epub_id?: string | null }): string => r.title || r.epub_id || "book";
/** The runs the strip, the taskbar and the end detection look at. */
export const passesKindFilter = (r: ActiveRun): boolean => r.job_kind === null || r.job_kind === "translate" || r.job_kind === "polish";

/** The list calls asked and the newest one answered: calls overlap (the poll, a start's checks,
 *  Show), and an older list that comes back after a newer one would drop a run it did not know yet. */
let listsAsked = 0;
let listAnswered = 0;

/** Refreshes the map; answers how many runs work on a book. */
export async function refreshActiveRuns(): Promise<number> {
  const mine = ++listsAsked;
  let list: ActiveRun[];
  try {
    list = await callCommand<ActiveRun[]>("list_active_runs");
  } catch (e) {
    debugLog(`[runs] list_active_runs error: ${errorText(e)}`);
    return bookRuns.length;
  }
  if (mine < listAnswered) return bookRuns.length;
  listAnswered = mine;
  activeRuns.clear();
  bookRuns = (list ?? []).filter((r) => r.epub_id);
  for (const r of bookRuns) if (r.epub_id) activeRuns.set(r.epub_id, r);
  tellActiveRunsReply(list ?? []);
  return bookRuns.length;
}

// ---- start checks ----

/** Whether a library book is at work already; if so says so and brings its run up. */
export async function isBookBusy(epubId: string | null): Promise<boolean> {
  if (!epubId) return false;
  await refreshActiveRuns();
  const r = activeRuns.get(epubId);
  if (!r) return false;
  await messageDialog(t("run.bookBusy.body", { book: displayName(r) }), { title: t("run.bookBusy.title"), kind: "warning" });
  if (passesKindFilter(r)) await focusRun(r.job_id);
  return true;
}

/** Whether a start must wait: the book is busy, or every slot is taken (said to the user). */
export async function slotsFull(epubId: string | null): Promise<boolean> {
  if (await isBookBusy(epubId)) return true;
  if (!epubId) await refreshActiveRuns();
  if (bookRuns.length < MAX_CONCURRENT_RUNS) return false;
  const books = bookRuns.map(displayName).join(", ");
  await messageDialog(t("run.slotsFull.body", { max: MAX_CONCURRENT_RUNS, books }), { title: t("run.slotsFull.title"), kind: "warning" });
  return true;
}

/** Asks before a second book runs on a provider another run already uses. */
export async function confirmSharedProvider(model: string): Promise<boolean> {
  if (activeRuns.size === 0) return true;
  const provider = runProviderOf(model);
  const same = [...activeRuns.values()].filter((r) => r.model && runProviderOf(r.model) === provider);
  if (same.length === 0) return true;
  const name = runProviderName(provider, t("run.sharedProvider.ownEndpoint"));
  return confirmDialog(t("run.sharedProvider.body", { book: same.map(displayName).join(", "), provider: name }), {
    title: t("run.sharedProvider.title"),
    kind: "warning",
  });
}

/** Whether the Library may open a book: not while it runs (then its run is shown instead). */
export async function mayOpenBook(epubId: string | null): Promise<boolean> {
  if (await isBookBusy(epubId)) return false;
  // A run followed until now may still read as running on the workspace (its last record had not
  // come when it was let go): the setup the book opens into must not draw that run.
  if (isRunning(screenState())) await releaseToSetup();
  else await releaseFocus();
  return true;
}

/** Lets the followed run go on in the background and empties the workspace for another book. */
export async function releaseToSetup(): Promise<void> {
  await releaseFocus();
  shellHooks.resetWorkspace();
  setScreenState({ kind: "idle" });
  runContext.jobId = null;
  runContext.runKind = "translate";
}

// ---- following ----

/** Stops following the run on the progress screen; the run itself goes on. */
export async function releaseFocus(): Promise<void> {
  const f = followedRun;
  if (!f) return;
  debugLog(`[runs] releasing focus on job=${f.jobId}`);
  releaseRun();
  stopRunTimers();
  releasedRuns.set(f.jobId, f.name);
  setFollowed(null);
  await refreshActiveRuns();
  shellHooks.renderRunStrip();
  shellHooks.syncRunPoll();
}

interface JourneyFlags {
  glossary: boolean;
  voice: boolean;
  series: boolean;
  reviewer: boolean;
  bilingual: boolean;
  polish: boolean;
}

/** The run's journey flags from its row's extra JSON, or null. */
export function journeyFlags(extra: unknown): JourneyFlags | null {
  if (typeof extra !== "string") return null;
  try {
    const j = JSON.parse(extra) as { journey?: unknown };
    const f = j && typeof j === "object" ? j.journey : null;
    if (!f || typeof f !== "object") return null;
    const b = (k: string) => (f as Record<string, unknown>)[k] === true;
    return { glossary: b("glossary"), voice: b("voice"), series: b("series"), reviewer: b("reviewer"), bilingual: b("bilingual"), polish: b("polish") };
  } catch {
    return null;
  }
}

/**
 * A run shown again, drawn from its own row: its kind and batch, and the steps its start asked for
 * (the journey flags of its extra). A row without flags (a run started before they were kept)
 * falls back on its glossary column, and on no extra step when that is absent too.
 */
export function runBookOfRow(
  base: { name: string; kind: "translate" | "polish"; batch: boolean; epubId: string | null; model: string; target: string },
  row: Record<string, unknown> | null,
): RunBook {
  const flags = journeyFlags(row?.extra);
  if (base.kind === "polish")
    return { ...base, glossaryMode: "off", deepAnalysis: false, polishMode: "auto", bilingual: flags?.bilingual ?? false, reviewerOn: flags?.reviewer ?? false };
  const glossary = flags ? flags.glossary : row?.glossary_mode === "auto";
  return {
    ...base,
    glossaryMode: glossary ? "auto" : "off",
    deepAnalysis: flags?.voice ?? false,
    seriesSeed: flags?.series ?? false,
    polishMode: flags?.polish ? "auto" : "off",
    bilingual: flags?.bilingual ?? false,
    reviewerOn: flags?.reviewer ?? false,
  };
}

/** Brings a running book onto the progress screen (Show, the Library, a busy book). */
export async function focusRun(jobId: string): Promise<void> {
  if (followedRun && followedRun.jobId === jobId) {
    await switchTab(followedRun.kind === "polish" ? "polish" : "translate");
    return;
  }
  if (RESULT_KINDS.has(screenState().kind)) {
    if (!(await confirmLeaveResult())) return;
  }
  await refreshActiveRuns();
  const r = [...activeRuns.values()].find((x) => x.job_id === jobId);
  if (!r) {
    debugLog(`[runs] focusRun: job=${jobId} is no longer running`);
    await switchTab("library", { skipConfirm: true });
    return;
  }
  let row: Record<string, unknown> | null = null;
  try {
    row = await callCommand<Record<string, unknown> | null>("get_job_status", { jobId });
  } catch (e) {
    debugLog(`[runs] focusRun: get_job_status(${jobId}) failed: ${errorText(e)}`);
  }
  await releaseFocus();
  const kind = r.job_kind === "polish" ? "polish" : "translate";
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  prepareRunView(
    runBookOfRow(
      {
        name: displayName(r),
        kind,
        batch: r.batch,
        epubId: r.epub_id,
        model: r.model ?? (str(row?.model) || ""),
        target: r.target_language ?? (str(row?.target_language) || ""),
      },
      row,
    ),
  );
  releasedRuns.delete(jobId);
  setFollowedJob(jobId);
  runContext.runKind = kind;
  if (typeof r.started_at === "number" && r.started_at > 0) run.startedAt = r.started_at * 1000;
  activateTab(kind === "polish" ? "polish" : "translate");
  const phase = r.phase ?? (typeof row?.phase === "string" ? row.phase : null);
  const label = phaseLabelOf({ phase: r.phase, phase_label: r.phase_label, phase_label_key: r.phase_label_key } as RunStatus);
  renderState({ kind: "translating", jobId, name: displayName(r), phase, phaseLabel: label, current: r.current_chapter, total: r.total_chapters, done: null });
  // The batch watch starts once the run is on screen: a draw of the screen it left stops the
  // followed run's timers and clears their times.
  if (r.batch) {
    setBatchTimes(run.startedAt);
    startBatchWatch(null);
  }
  try {
    await subscribeRun(jobId);
    runWatchdog(jobId);
  } catch (e) {
    debugLog(`[runs] focusRun: subscribe failed for ${jobId}: ${errorText(e)}`);
  }
  debugLog(`[runs] focused job=${jobId} kind=${r.job_kind ?? "-"} batch=${r.batch}`);
}

// The start-up sequence and the poll read the map through the shell's hook.
registerShellHooks({ refreshActiveRuns });

declare module "../../core/ports" {
  interface Ports {
    mayOpenBook: typeof mayOpenBook;
    releaseFocus: typeof releaseFocus;
    confirmSharedProvider: typeof confirmSharedProvider;
    slotsFull: typeof slotsFull;
  }
}
providePorts({ mayOpenBook, releaseFocus, confirmSharedProvider, slotsFull });

declare module "../../core/navigation" {
  interface Routes {
    /** A running book on the progress screen (Show, the Library, a busy book). */
    run: { jobId: string };
  }
}
registerRoute("run", { kind: "view", open: ({ jobId }) => focusRun(jobId) });
