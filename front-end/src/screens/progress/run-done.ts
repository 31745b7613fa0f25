// The run-done banner: the result of the followed run when it ends while its progress screen is
// not on display, and the runs that end unwatched ("… and 2 more finished while you were away").
import {
  activateTab,
  callCommand,
  currentTab,
  debugLog,
  errorText,
  registerBootArea,
  render,
  setScreenState,
  shellHooks,
  switchTab,
  t,
  type ScreenState,
} from "../../shell-api";
import { stopRunTimers } from "./batch-progress";
import { followedOnScreen, followedRun, notifyIfUnfocused, setFollowed, setResultToBanner, stopWatchdog } from "./progress";
import { providePorts } from "../../core/ports";

type Outcome = "completed" | "failed" | "stopped";

interface RunDoneBanner {
  /** The result state to draw when opened; null for a run announced by the poll. */
  state: ScreenState | null;
  outcome: Outcome;
  hostTab: "translate" | "polish";
  name: string;
  alsoCount: number;
  /** How each run the banner speaks for ended, its own run included. */
  outcomes: Record<Outcome, number>;
}

const oneOutcome = (o: Outcome): Record<Outcome, number> => ({ completed: 0, failed: 0, stopped: 0, [o]: 1 });

/** The banner's text: one run by its outcome; several as what they all did, or that not all finished. */
export function runDoneText(b: { name: string; outcome: Outcome; alsoCount: number; outcomes: Record<Outcome, number> }): string {
  if (b.alsoCount === 0) return t(`runDone.${b.outcome}`, { book: b.name });
  const vars = { book: b.name, count: b.alsoCount };
  if (b.outcomes.completed === 0) return t("runDone.andMoreUnfinished", vars);
  if (b.outcomes.failed + b.outcomes.stopped > 0) return t("runDone.andMoreMixed", vars);
  return t("runDone.andMore", vars);
}

let banner: RunDoneBanner | null = null;

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

export const outcomeOfStatus = (status: string | null): Outcome =>
  status === "complete" ? "completed" : status === "failed" ? "failed" : "stopped";

const NOTIFY: Record<Outcome, [string, string]> = {
  completed: ["notify.doneTitle", "notify.doneBody"],
  failed: ["notify.failedTitle", "notify.failedBody"],
  stopped: ["notify.stoppedTitle", "notify.stoppedBody"],
};

/** A run that left the active list without this window following it; `known`: its status, when
 *  the caller has read it already. */
export async function announceEndedRun(jobId: string, name: string, known?: string | null): Promise<void> {
  let status: string | null = known ?? null;
  if (known === undefined)
    try {
      const row = await callCommand<{ status?: string } | null>("get_job_status", { jobId });
      status = typeof row?.status === "string" ? row.status : null;
    } catch (e) {
      debugLog(`[runs] get_job_status(${jobId}) after it left the list: ${errorText(e)}`);
    }
  const outcome = outcomeOfStatus(status);
  debugLog(`[runs] unfocused run ended job=${jobId} status=${status ?? "-"}`);
  const [title, body] = NOTIFY[outcome];
  notifyIfUnfocused(jobId, t(title), t(body, { book: name }));
  if (banner && banner.state === null) {
    banner.alsoCount++;
    banner.outcomes[outcome]++;
  } else if (!banner) banner = { state: null, outcome, hostTab: "translate", name, alsoCount: 0, outcomes: oneOutcome(outcome) };
  renderRunDoneBanner();
  if (currentTab() === "library") void shellHooks.reloadLibrary();
}

/**
 * Keeps the followed run's result in the banner when its progress screen is not on display.
 * Returns false when the screen is on display (the caller draws the result there).
 */
export function deferResultToBanner(state: ScreenState, name: string): boolean {
  if (!followedRun || followedOnScreen()) return false;
  const kind = state.kind;
  const outcome: Outcome = kind === "completed" ? "completed" : kind === "failed" ? "failed" : "stopped";
  banner = {
    state,
    outcome,
    hostTab: followedRun.kind === "polish" ? "polish" : "translate",
    name,
    alsoCount: 0,
    outcomes: oneOutcome(outcome),
  };
  setFollowed(null);
  stopWatchdog();
  stopRunTimers();
  // The workspace no longer runs: the setup comes back under the banner.
  shellHooks.resetWorkspace();
  setScreenState({ kind: "idle" });
  render();
  shellHooks.renderRunStrip();
  renderRunDoneBanner();
  if (currentTab() === "library") void shellHooks.reloadLibrary();
  return true;
}

setResultToBanner(deferResultToBanner);

export function renderRunDoneBanner(): void {
  const box = byId("run-done-banner");
  if (!box) return;
  if (!banner) {
    box.hidden = true;
    return;
  }
  const text = byId("run-done-text");
  if (text) {
    text.textContent = runDoneText(banner);
  }
  box.classList.toggle("is-failed", banner.outcome === "failed" || banner.outcomes.failed > 0);
  const open = byId("run-done-open");
  if (open) open.textContent = t(banner.state ? "runDone.open" : "runDone.openLibrary");
  box.hidden = false;
}

export async function openRunDoneBanner(): Promise<void> {
  const b = banner;
  banner = null;
  renderRunDoneBanner();
  if (!b) return;
  if (!b.state) {
    await switchTab("library");
    return;
  }
  activateTab(b.hostTab);
  setScreenState(b.state);
  render();
}

export function dismissRunDoneBanner(): void {
  banner = null;
  renderRunDoneBanner();
}

/** What a starter does before it starts: a banner holding a result is dropped. */
export function dismissResultBanner(): void {
  if (banner?.state) dismissRunDoneBanner();
}

registerBootArea("run-done", () => {
  const box = byId("run-done-banner");
  if (!box || byId("run-done-text")) return;
  const text = document.createElement("span");
  text.id = "run-done-text";
  text.className = "run-done-text";
  const open = document.createElement("button");
  open.type = "button";
  open.id = "run-done-open";
  open.className = "btn btn-primary run-done-open";
  open.addEventListener("click", () => void openRunDoneBanner());
  const dismiss = document.createElement("button");
  dismiss.type = "button";
  dismiss.id = "run-done-dismiss";
  dismiss.className = "btn-gear run-done-dismiss";
  dismiss.textContent = "×";
  dismiss.setAttribute("aria-label", t("common.dismiss"));
  dismiss.addEventListener("click", () => dismissRunDoneBanner());
  box.append(text, open, dismiss);
});

declare module "../../core/ports" {
  interface Ports {
    dismissResultBanner: typeof dismissResultBanner;
  }
}
providePorts({ dismissResultBanner });
