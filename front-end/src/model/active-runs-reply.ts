// The listeners of each good list_active_runs reply (the run strip, the taskbar, the end
// detection). A module of its own, importing nothing: the screens that listen are imported by the
// run screens themselves, and a registration made while they load must find this list ready.
/** One row of list_active_runs. */
export interface ActiveRun {
  job_id: string;
  epub_id: string | null;
  title: string | null;
  job_kind: string | null;
  batch: boolean;
  phase: string | null;
  phase_label: string | null;
  phase_label_key: string | null;
  current_chapter: number | null;
  total_chapters: number | null;
  percent: number | null;
  cost_usd: number | null;
  started_at: number | null;
  target_language: string | null;
  model: string | null;
}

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
