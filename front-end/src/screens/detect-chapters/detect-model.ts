// Chapter detection without the page: the re-split input of the kept rows, and the chapter list
// made from them so the chapter panel and the estimates show the confirmed chapters before the
// engine cuts the book.
import type { ChapterRecord, Translate } from "../../model/chapter-choices";

export interface ChapterBoundary {
  block_index: number;
  title?: string | null;
  kind?: string;
  anchor?: unknown;
  words?: number;
  [member: string]: unknown;
}

/** `block_index`, `title`, `kind` and `anchor` in this order; a member the boundary lacks is left out. */
export function resplitEntry(b: ChapterBoundary): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of ["block_index", "title", "kind", "anchor"] as const) if (k in b && b[k] !== undefined) out[k] = b[k];
  return out;
}

const round = (x: number) => Math.floor(x + 0.5);

export function chaptersFromBoundaries(
  kept: readonly ChapterBoundary[],
  current: readonly ChapterRecord[],
  totalBytes: number,
  tr: Translate,
): ChapterRecord[] {
  const sorted = [...kept].sort((a, b) => a.block_index - b.block_index);
  const W = current.reduce((s, c) => s + (typeof c.words === "number" ? c.words : 0), 0);
  const counted = sorted.every((b) => typeof b.words === "number");
  const leading = sorted.length > 0 && sorted[0].block_index > 0;
  const N = sorted.length + (leading ? 1 : 0);
  const average = N > 0 ? round(W / N) : 0;
  const chars = (words: number) => (counted ? (W === 0 ? 0 : round((totalBytes * words) / W)) : round(totalBytes / Math.max(1, N)));
  const id = (pos: number) => `orvikch${String(pos).padStart(3, "0")}`;
  const record = (pos: number, label: string, words: number, front: boolean): ChapterRecord =>
    ({
      ids: [id(pos)],
      label,
      order: pos,
      default_skip: front,
      skip_reason: front ? "front matter" : null,
      section: front ? "front" : "body",
      part: null,
      chars: chars(words),
      preview: "",
      words,
      prior_state: null,
      unchanged_blocks: null,
      total_blocks: null,
    }) as unknown as ChapterRecord;
  const out: ChapterRecord[] = [];
  if (leading) {
    const sum = sorted.reduce((s, b) => s + (b.words ?? 0), 0);
    out.push(record(0, tr("assess.beginningChapter"), counted ? Math.max(0, W - sum) : average, true));
  }
  sorted.forEach((b, k) => {
    const pos = k + (leading ? 1 : 0);
    const label = b.title ? String(b.title) : tr("assess.chapterNum", { num: pos + 1 });
    out.push(record(pos, label, counted ? (b.words as number) : average, false));
  });
  return out;
}
