// Who hears that a run ended: the followed run reaching its last state on the progress screen, or
// another book's run leaving the active-runs list. Each job is announced once.
import { runContext } from "../core/screen-state";
import { onActiveRunsReply } from "./active-runs-reply";

export interface RunEnd {
  jobId: string;
  /** The run this window follows (its record reached a last state). */
  followed: boolean;
  /** The followed run finished its book ("complete"); false for other ends and other runs. */
  completed: boolean;
}

const listeners: Array<(e: RunEnd) => void> = [];
const announced = new Set<string>();

export function onRunEnded(fn: (e: RunEnd) => void): void {
  listeners.push(fn);
}

/** Tells every listener once per job; a listener that throws does not stop the others. */
export function announceRunEnded(e: RunEnd): void {
  if (!e.jobId || announced.has(e.jobId)) return;
  announced.add(e.jobId);
  for (const fn of listeners) {
    try {
      fn(e);
    } catch {
      /* one listener's fault is its own */
    }
  }
}

// A run that was in the last list and is missing from this one has ended. The followed one is left
// to the progress screen, whose record says how it ended.
let previous = new Set<string>();
onActiveRunsReply((list) => {
  const now = new Set(list.map((r) => r.job_id).filter((id): id is string => typeof id === "string" && id !== ""));
  for (const id of previous) if (!now.has(id) && id !== runContext.jobId) announceRunEnded({ jobId: id, followed: false, completed: false });
  previous = now;
});
