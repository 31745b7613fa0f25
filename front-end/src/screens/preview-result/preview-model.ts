// The figures of the preview result screen, apart from the page: the full-book cost projection
// and the notes on what the preview ran.

export interface PreviewRecord {
  chapter_name?: unknown;
  word_count?: unknown;
  preview_chapter_tokens?: unknown;
  total_book_tokens?: unknown;
  total_book_words?: unknown;
  cost_usd?: unknown;
  translation_cost_usd?: unknown;
  one_time_cost_usd?: unknown;
  selection_reason?: unknown;
  preview_toggles?: unknown;
  [key: string]: unknown;
}

export type PreviewKind = "translate" | "polish";

/** One line of the panel: a catalogue key with its values, and the figure. */
export interface CostRow {
  key: string;
  values?: Record<string, string | number>;
  value: string;
  main?: boolean;
}

export interface CostPanel {
  realtime: CostRow;
  batch: CostRow;
  breakdown: CostRow[];
  /** Catalogue keys (with values) of the notes, in order; `text` is shown as it stands. */
  notes: Array<{ key: string; values?: Record<string, string> } | { text: string }>;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/**
 * The panel, or null when it stays hidden (no chapter or book tokens, or no cost). `share` is the
 * part of the book the chosen chapters hold: the whole-book figures count only those.
 */
export function costPanel(r: PreviewRecord, kind: PreviewKind, group: (n: number) => string, share = 1): CostPanel | null {
  const chapterTokens = num(r.preview_chapter_tokens);
  const whole = num(r.total_book_tokens);
  // The book as the engine counted it (its default chapters), scaled to the chapters of the run.
  const bookTokens = whole === null ? null : whole * (Number.isFinite(share) && share >= 0 ? share : 1);
  const cost = num(r.cost_usd);
  if (!chapterTokens || !bookTokens || !cost) return null;
  const scale = bookTokens / chapterTokens;
  const tr = num(r.translation_cost_usd);
  const once = num(r.one_time_cost_usd);
  const split = r.translation_cost_usd !== null && r.translation_cost_usd !== undefined && r.one_time_cost_usd !== null && r.one_time_cost_usd !== undefined;
  const trCost = tr ?? 0;
  const onceCost = once ?? 0;
  const realtime = split ? trCost * scale + onceCost : cost * scale;
  const batch = split ? trCost * scale * 0.5 + onceCost : realtime * 0.5;
  const breakdown: CostRow[] = [];
  if (split) {
    breakdown.push({ key: "preview.cost.translationTimes", values: { ratio: scale.toFixed(1) }, value: (trCost * scale).toFixed(3) });
    if (onceCost > 0) breakdown.push({ key: "preview.cost.glossaryVoiceOnce", value: onceCost.toFixed(3) });
  } else {
    breakdown.push({ key: "preview.cost.thisPreviewCost", value: cost.toFixed(3) });
    breakdown.push({ key: "preview.cost.scaleFactor", value: `${scale.toFixed(1)}×` });
  }
  const words = num(r.total_book_words);
  if (r.total_book_words !== null && r.total_book_words !== undefined)
    breakdown.push({ key: "preview.cost.totalBookWords", value: words === null ? String(r.total_book_words) : group(words) });
  const notes: CostPanel["notes"] = [];
  const toggles = Array.isArray(r.preview_toggles) ? r.preview_toggles.map(String) : [];
  if (kind === "polish") notes.push({ key: "preview.toggleLabel.polishPass" });
  else if (toggles.length > 0) notes.push({ key: "preview.toggleLabel.withToggles", values: { toggles: toggles.join(", ") } });
  else notes.push({ key: "preview.toggleLabel.translationOnly" });
  const reason = typeof r.selection_reason === "string" ? r.selection_reason : "";
  if (reason === "first_chapter_meeting_threshold") notes.push({ key: "preview.reason.firstSubstantialChapter" });
  else if (reason === "longest_available_no_chapter_met_threshold") notes.push({ key: "preview.reason.longestChapterNoThreshold" });
  else if (reason) {
    const spaced = reason.replace(/_/g, " ");
    notes.push({ text: spaced.charAt(0).toUpperCase() + spaced.slice(1) });
  }
  return {
    realtime: { key: "preview.cost.realtime", value: realtime.toFixed(2), main: true },
    batch: { key: "preview.cost.batchOff", value: batch.toFixed(2) },
    breakdown,
    notes,
  };
}
