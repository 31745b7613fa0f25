// The listeners of each good list_active_runs reply (the run strip, the taskbar, the end
// detection). A module of its own, importing nothing: the screens that listen are imported by the
// run screens themselves, and a registration made while they load must find this list ready.
import type { ActiveRun } from "../screens/progress/active-runs";

const replyListeners: Array<(list: ActiveRun[]) => void> = [];

export function onActiveRunsReply(fn: (list: ActiveRun[]) => void): void {
  replyListeners.push(fn);
}

/** Tells every listener; one that throws does not stop the others. */
export function tellActiveRunsReply(list: ActiveRun[]): void {
  for (const fn of replyListeners) {
    try {
      fn(list);
    } catch (e) {
      console.error("active-runs listener failed:", e);
    }
  }
}
