// Which runs to announce as ended, from two replies of list_active_runs in a row.

export interface EndedInput {
  /** job id → name of the runs the previous reply listed. */
  known: ReadonlyMap<string, string>;
  /** job id → name of the runs this reply lists. */
  current: ReadonlyMap<string, string>;
  /** Runs let go from the progress screen whose end has not been announced. */
  released: ReadonlyMap<string, string>;
  /** The run this window follows now. */
  followed: string | null;
  /** The run last drawn on this window's progress screen. */
  lastShown: string | null;
}

/**
 * `ended`: runs that left the list, except the followed one and the one last drawn on the
 * progress screen (its own result reaches the page there) unless it was let go since.
 * `unlisted`: let-go runs no reply ever listed; their row says whether they have ended (a run
 * that starts and ends between two polls).
 */
export function endedRuns(i: EndedInput): { ended: Array<[string, string]>; unlisted: Array<[string, string]> } {
  const ended: Array<[string, string]> = [];
  for (const [jobId, name] of i.known) {
    if (i.current.has(jobId) || i.followed === jobId) continue;
    if (jobId === i.lastShown && !i.released.has(jobId)) continue;
    ended.push([jobId, name]);
  }
  const unlisted = [...i.released].filter(([jobId]) => !i.known.has(jobId) && !i.current.has(jobId) && jobId !== i.followed);
  return { ended, unlisted };
}
