// The live chapter list of a run in progress, built from its status records, and the age of a
// finished chapter as the read-along panel words it.

export type LiveState = "pending" | "running" | "done" | "skipped";

export interface LiveChapterEntry {
  index: number;
  sid: string;
  label: string;
  state: LiveState;
}

export interface LiveRecord {
  chapter_sids?: string[] | null;
  chapter_labels?: string[] | null;
  current_chapter?: number | null;
  done_indices?: number[] | null;
  skipped_indices?: number[] | null;
}

/**
 * The list for a record, or `previous` when the record carries no chapter ids. The done set is
 * the record's, else the last one seen (`lastDone`, updated here).
 */
export function liveChapterList(
  rec: LiveRecord,
  previous: LiveChapterEntry[],
  memory: { lastDone: number[] | null },
): LiveChapterEntry[] {
  if (Array.isArray(rec.done_indices)) memory.lastDone = rec.done_indices;
  const sids = rec.chapter_sids;
  if (!Array.isArray(sids) || sids.length === 0) return previous;
  const current = (rec.current_chapter ?? 0) - 1;
  const done = memory.lastDone ? new Set(memory.lastDone) : null;
  const skipped = new Set(rec.skipped_indices ?? []);
  return sids.map((sid, i) => {
    let state: LiveState;
    if (i > current) state = "pending";
    else if (skipped.has(i)) state = "skipped";
    else if (done) state = done.has(i) ? "done" : "running";
    else state = i === current ? "running" : "done";
    return { index: i, sid, label: rec.chapter_labels?.[i] ?? "", state };
  });
}

/** The age suffix of a translation written `ageSeconds` ago: a catalogue key and its count. */
export function ageText(ageSeconds: number): { key: string; count?: number } {
  if (ageSeconds < 45) return { key: "job.read.ageJustNow" };
  const minutes = Math.round(ageSeconds / 60);
  if (minutes < 60) return { key: "job.read.ageMinutes", count: minutes };
  return { key: "job.read.ageHours", count: Math.round(minutes / 60) };
}

/**
 * The chapter "Follow the run" shows: the newest one finished (done or skipped), else the first
 * one being translated; -1 when every chapter is still waiting.
 */
export function followTarget(list: readonly LiveChapterEntry[]): number {
  let finished = -1;
  for (const e of list) if (e.state === "done" || e.state === "skipped") finished = Math.max(finished, e.index);
  if (finished >= 0) return finished;
  return list.find((e) => e.state === "running")?.index ?? -1;
}

const BLOCKS = "p,h1,h2,h3,h4,h5,h6,li,blockquote,figcaption,dt,dd,td,th,pre,div,span[data-orvik-run]";

/** The innermost text blocks of a chapter body, in document order: the rows the two sides pair by. */
export function leafBlocks(root: ParentNode): Element[] {
  return [...root.querySelectorAll(BLOCKS)].filter((e) => !e.querySelector(BLOCKS));
}
