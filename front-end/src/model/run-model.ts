// What the progress view knows of a run, as plain data: the status record the back end streams,
// the phase texts, and the small pure rules the drawing is built from.
import { t } from "../i18n/i18n";

/** One snapshot of a run, as the progress stream and the watchdog deliver it (null when absent). */
export interface RunStatus {
  job_id: string;
  status: string | null;
  phase: string | null;
  phase_label: string | null;
  phase_label_key?: string | null;
  phase_label_params?: Record<string, unknown> | null;
  current_chapter: number | null;
  total_chapters: number | null;
  error: string | null;
  error_key?: string | null;
  error_params?: Record<string, unknown> | null;
  output_path: string | null;
  epub_id: string | null;
  cost_usd: number | null;
  current_chapter_label?: string | null;
  chapter_labels?: string[] | null;
  chapter_sids?: string[] | null;
  current_chapter_sid?: string | null;
  skipped_indices?: number[] | null;
  done_indices?: number[] | null;
  omission_indices?: number[] | null;
  drift_indices?: number[] | null;
  failed_indices?: number[] | null;
  wrong_language_indices?: number[] | null;
  wrong_language_detail?: { expected?: string; detected?: string } | null;
  rescue_active?: boolean | null;
  rescue_chapters_total?: number | null;
  rescue_blocks_total?: number | null;
  rescue_blocks_done?: number | null;
  rescue_failed?: number | null;
  chapter_concurrency?: number | null;
  polish_skipped_by_critic?: number | null;
  polish_triggered_by_critic?: number | null;
  critic_done?: number | null;
  critic_total?: number | null;
  skipped_chapter_names?: string[] | null;
  voice_degraded?: boolean | null;
  recoverable?: boolean | null;
  rate_limit?: RateLimit | null;
  cost_reconciliation?: { status?: string; charged_usd?: number } | null;
  /** What the runs this one carried on cost (a translation stopped, then resumed). */
  earlier_parts_cost_usd?: number | null;
}

/**
 * What a finished run cost, its earlier parts included, and the provider's word on it: the
 * provider's comparison covers this run alone, so a sum with earlier parts goes without it.
 */
export function finishedCost(rec: Pick<RunStatus, "cost_usd" | "cost_reconciliation" | "earlier_parts_cost_usd">): {
  costUsd: number | null;
  reconciliation: RunStatus["cost_reconciliation"];
} {
  const earlier = typeof rec.earlier_parts_cost_usd === "number" && rec.earlier_parts_cost_usd > 0 ? rec.earlier_parts_cost_usd : 0;
  if (typeof rec.cost_usd !== "number") return { costUsd: earlier > 0 ? earlier : null, reconciliation: null };
  return earlier > 0 ? { costUsd: rec.cost_usd + earlier, reconciliation: null } : { costUsd: rec.cost_usd, reconciliation: rec.cost_reconciliation ?? null };
}

/** The provider rate-limit state a run record carries. */
export interface RateLimit {
  provider?: string | null;
  consecutive_failures?: number | null;
  last_error?: string | null;
  waiting_seconds?: number | null;
  /** When the wait ends, in Unix seconds. */
  waiting_until?: number | null;
  waiting_is_rate_limit?: boolean | null;
  tightest?: string | null;
  tokens?: { remaining?: number; limit?: number } | null;
  requests?: { remaining?: number; limit?: number } | null;
  reset_in_seconds?: number | null;
  requests_sent?: number | null;
  requests_answered?: number | null;
  requests_unanswered?: number | null;
  unbilled_low_usd?: number | null;
  unbilled_high_usd?: number | null;
}

export const TERMINAL: ReadonlySet<string> = new Set(["complete", "failed", "cancelled", "interrupted"]);

export const isTerminal = (status: string | null | undefined): boolean => !!status && TERMINAL.has(status);

/** Phase → catalogue key of its text. */
export const PHASE_LABELS: Readonly<Record<string, string>> = {
  starting: "phase.starting",
  reading_epub: "phase.readingEpub",
  generating_glossary: "phase.generatingGlossary",
  ranking_glossary: "phase.rankingGlossary",
  glossary_fast: "phase.extractingNamesTerms",
  glossary_register: "phase.registeringBook",
  glossary_style: "phase.analyzingVoiceStyle",
  glossary_series: "phase.carryingOverGlossary",
  translating: "phase.translatingChapters",
  rebuilding_epub: "phase.buildingOutput",
  building_polish_batch: "phase.preparingPolishBatch",
  submitting_batch: "phase.submittingToProvider",
  batch_submitted: "phase.batchSubmitted",
  batch_polling: "phase.waitingForProvider",
  batch_completed: "phase.processingResults",
  fetching_results: "phase.downloadingResults",
  extracting_markers: "phase.extractingMarkers",
  finalizing: "phase.finalizing",
  reinserting: "phase.applyingTranslations",
  recovery: "phase.recoveringChapters",
  reviewing_translation: "phase.reviewingTranslation",
  critic_phase: "phase.reviewingTranslation",
  reviewing_polish: "phase.checkingPolishedText",
  polishing: "phase.polishing",
  translate_done: "phase.translationCompletePolishing",
  glossary_batch_polling: "phase.waitingForProvider",
  glossary_batch_completed: "phase.processingResults",
  cancelled: "phase.cancelled",
  interrupted: "phase.interrupted",
  failed: "phase.failed",
  complete: "phase.done",
  done: "phase.done",
};

// Phase texts are resolved once: a change of interface language reloads the page.
let phaseTexts: Record<string, string> | null = null;
function phaseTextOf(phase: string): string | undefined {
  if (!phaseTexts) {
    phaseTexts = {};
    for (const [p, key] of Object.entries(PHASE_LABELS)) phaseTexts[p] = t(key);
  }
  return phaseTexts[phase];
}
/** Forgets the resolved phase texts (tests load catalogues after import). */
export function resetPhaseTexts(): void {
  phaseTexts = null;
}

/** The text of a key when the catalogue has it, else undefined. */
function known(key: string, vars?: Record<string, unknown>): string | undefined {
  const marker = "\u0000missing";
  const s = t(key, { ...(vars ?? {}), defaultValue: marker });
  return s === marker ? undefined : s;
}

/** The label if non-empty; else the phase's text; else the phase itself; else "Working…". */
export function phaseText(label: string | null | undefined, phase: string | null | undefined): string {
  if (label) return label;
  if (phase) return phaseTextOf(phase) ?? phase;
  return t("phase.working");
}

export function phaseLabelOf(r: RunStatus): string | null {
  if (r.phase_label_key) {
    return known(r.phase_label_key, r.phase_label_params ?? undefined) ?? r.phase_label ?? "";
  }
  if (r.phase) {
    const p = phaseTextOf(r.phase);
    if (p !== undefined) return p;
  }
  return r.phase_label ?? null;
}

export function errorTextOf(r: RunStatus): string | null {
  if (r.error_key) return known(r.error_key, r.error_params ?? undefined) ?? r.error ?? "";
  return r.error ?? null;
}

/** Bar percentage, or null for an indeterminate bar. */
export function barPercent(opts: {
  batchPolling: boolean;
  current: number | null;
  total: number | null;
  done: number | null;
}): number | null {
  const { batchPolling, current, total, done } = opts;
  if (batchPolling || !total || total <= 0 || current === null || current === undefined) return null;
  return Math.round(Math.min(100, ((done ?? current) / total) * 100));
}

const str = (v: unknown) => (v === null || v === undefined ? "null" : String(v));

/** The row's rate-limit state from its extra JSON, or null. */
function rowRateLimit(extra: unknown): RateLimit | null {
  if (typeof extra !== "string" || !extra.includes('"rate_limit"')) return null;
  try {
    const e = JSON.parse(extra) as { rate_limit?: unknown };
    const rl = e && typeof e === "object" ? e.rate_limit : null;
    return rl && typeof rl === "object" && !Array.isArray(rl) ? (rl as RateLimit) : null;
  } catch {
    return null;
  }
}

/**
 * The watchdog's change signature of a job row. A provider's wait and failures are part of it: a
 * run that only waits changes nothing else, and the readout must still show the wait.
 */
export function rowSignature(row: Record<string, unknown>): string {
  const rl = rowRateLimit(row.extra);
  return [
    ...["status", "phase", "phase_label", "current_chapter", "total_chapters", "error", "output_path"].map((k) => str(row[k])),
    str(rl?.waiting_until),
    str(rl?.consecutive_failures),
  ].join("|");
}

const nums = (v: unknown): number[] | null =>
  Array.isArray(v) ? v.filter((x): x is number => typeof x === "number") : null;
const strs = (v: unknown): string[] | null =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : null;

/** The record the watchdog rebuilds from a job row (no reconciliation; a rate limit when the row has one). */
export function recordFromRow(jobId: string, row: Record<string, unknown>): RunStatus {
  let extra: Record<string, unknown> = {};
  if (typeof row.extra === "string") {
    try {
      const e = JSON.parse(row.extra);
      if (e && typeof e === "object" && !Array.isArray(e)) extra = e;
    } catch {
      /* unreadable extra is ignored */
    }
  }
  const s = (k: string) => (typeof row[k] === "string" ? (row[k] as string) : null);
  const n = (k: string) => (typeof row[k] === "number" ? (row[k] as number) : null);
  return {
    job_id: jobId,
    status: s("status"),
    phase: s("phase"),
    phase_label: s("phase_label"),
    current_chapter: n("current_chapter"),
    total_chapters: n("total_chapters"),
    error: s("error"),
    error_key: typeof extra.error_key === "string" ? extra.error_key : null,
    error_params: extra.error_params && typeof extra.error_params === "object" ? (extra.error_params as Record<string, unknown>) : null,
    output_path: s("output_path"),
    epub_id: s("epub_id"),
    cost_usd: n("cost_usd"),
    current_chapter_label: null,
    chapter_labels: strs(extra.chapter_labels),
    chapter_sids: strs(extra.chapter_sids),
    skipped_indices: nums(extra.skipped_indices),
    done_indices: nums(extra.done_indices),
    omission_indices: null,
    drift_indices: null,
    failed_indices: null,
    wrong_language_indices: nums(extra.wrong_language_indices),
    wrong_language_detail: extra.wrong_language_detail ? (extra.wrong_language_detail as RunStatus["wrong_language_detail"]) : null,
    recoverable: typeof extra.recoverable === "boolean" ? extra.recoverable : null,
    rescue_active: null,
    skipped_chapter_names: null,
    voice_degraded: null,
    earlier_parts_cost_usd: typeof extra.earlier_parts_cost_usd === "number" && extra.earlier_parts_cost_usd >= 0 ? extra.earlier_parts_cost_usd : null,
    ...(extra.rate_limit && typeof extra.rate_limit === "object" && !Array.isArray(extra.rate_limit) ? { rate_limit: extra.rate_limit as RateLimit } : {}),
  };
}

/** Money with two decimals. */
export const money = (v: number): string => v.toFixed(2);
