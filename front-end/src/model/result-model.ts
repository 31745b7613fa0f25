// The result screen's rules as pure functions: the outcome of a translation, the plain-language
// hint behind an error, and the stop message of a cancelled or paused run.
import { t } from "../i18n/i18n";
import type { RunStatus } from "./run-model";

export interface RunOutcome {
  total: number | null;
  done: number;
  skipped: number;
  flagged: number;
  failed: number;
}

export function runOutcome(r: RunStatus): RunOutcome | null {
  if (!r.done_indices) return null;
  const flagged = new Set([...(r.omission_indices ?? []), ...(r.drift_indices ?? []), ...(r.wrong_language_indices ?? [])]);
  return {
    total: r.total_chapters ?? null,
    done: r.done_indices.length,
    skipped: r.skipped_indices?.length ?? 0,
    flagged: flagged.size,
    failed: r.failed_indices?.length ?? 0,
  };
}

/** The outcome line and whether it warns; null hides it. */
export function outcomeLine(o: RunOutcome | null): { text: string; warn: boolean } | null {
  if (!o || o.done === 0) return null;
  const parts = [
    o.total !== null
      ? t("result.outcome.translated", { done: o.done, count: o.total })
      : t("result.outcome.translatedNoTotal", { count: o.done }),
  ];
  if (o.skipped > 0) parts.push(t("result.outcome.keptAsIs", { count: o.skipped }));
  if (o.failed > 0) parts.push(t("result.outcome.failed", { count: o.failed }));
  if (o.flagged > 0) parts.push(t("result.outcome.flagged", { count: o.flagged }));
  return { text: parts.join(" · "), warn: o.flagged > 0 || o.failed > 0 };
}

export function isRecoverableError(text: string | null | undefined): boolean {
  if (!text) return false;
  const s = text.toLowerCase();
  return s.includes("batch finalize aborted") || s.includes("recovery paused at chapter");
}

const any = (s: string, words: string[]) => words.some((w) => s.includes(w));

function exhaustedCredit(s: string): boolean {
  if (any(s, ["credits are depleted", "prepayment credits", "credit balance is too low", "insufficient_quota", "insufficient balance", "insufficient funds", "out of credits"]))
    return true;
  return s.includes("exceeded your current quota") && !any(s, ["google.rpc.quotafailure", "quotametric", "quotaid"]);
}

/** Catalogue key of the hint for an error text, or "" for none. */
export function errorHintKey(text: string | null | undefined): string {
  if (!text) return "";
  const s = text.toLowerCase();
  const recoverable = isRecoverableError(s);
  if (recoverable && exhaustedCredit(s)) return "error.batch.recoverable.credits";
  if (recoverable) return "error.batch.recoverable";
  if (s.includes("user location is not supported")) return "error.provider.regionUnsupported";
  if (any(s, ["authenticationerror", "incorrect api key", "invalid api key", "invalid_api_key"]) || (s.includes("401") && s.includes("api")))
    return "error.auth.invalidKey";
  if (s.includes("budgetexceedederror") || exhaustedCredit(s) || (s.includes("quota") && s.includes("exceeded"))) return "error.budget.exceeded";
  if (s.includes("permissiondeniederror") || (s.includes("403") && (s.includes("permission") || s.includes("api")))) return "error.permission.denied";
  if (any(s, ["usage limit has been reached", "usage limit reached", "reached your specified api usage limits"])) return "error.usageLimit";
  if (s.includes("upstream request failed")) return "error.custom.upstreamFailed";
  if (any(s, ["ratelimiterror", "rate limit", "rate_limit"]) || (s.includes("429") && s.includes("too many"))) return "error.rateLimit";
  if (
    any(s, ["connectionerror", "httpconnectionpool", "newconnectionerror", "name or service not known", "nodename nor servname"]) ||
    (s.includes("timeout") && !s.includes("token"))
  )
    return "error.network";
  if (any(s, ["notfounderror", "model not found", "model_not_found"]) || (s.includes("404") && s.includes("model"))) return "error.model.notFound";
  if (
    any(s, ["contextlengthexceeded", "context_length_exceeded", "maximum context length", "context window"]) ||
    (s.includes("token") && s.includes("maximum"))
  )
    return "error.chapterTooLongForModel";
  if (any(s, ["badzipfile", "not a zip file", "could not parse epub", "failed to open epub", "bad zip", "is not a zip"])) return "error.epub.corrupted";
  if (s.includes("no text content found")) return "error.noTranslatableText";
  return "";
}

export function errorHintFor(text: string | null | undefined): string {
  const key = errorHintKey(text);
  return key ? t(key) : "";
}

/**
 * The message of a stopped run. An interrupted run always reads as paused (the engine stopped it,
 * the user did not); only a run the user cancelled reads as cancelled.
 */
export function stopMessage(opts: {
  kind: "cancelled" | "interrupted";
  runKind: "translate" | "polish";
  current: number | null;
  total: number | null;
  batch: boolean;
  /** Chapters that came back translated (a batch run's progress is these, not where it stood). */
  done?: number | null;
}): string {
  const label = t(opts.runKind === "polish" ? "job.kind.polish" : "job.kind.translation");
  const counted = opts.current !== null && opts.current !== undefined && opts.total !== null && opts.total !== undefined;
  if (opts.kind === "interrupted")
    return counted ? t("job.pausedAtChapter", { label, current: opts.current, total: opts.total }) : t("job.pausedGeneric", { label });
  const batchTranslate = opts.runKind === "translate" && opts.batch;
  const done = typeof opts.done === "number" ? opts.done : null;
  // A batch works on its chapters all at once: what it got through is what came back.
  if (batchTranslate && done === 0) return t("job.cancelledBatchNothingBack", { label });
  let text =
    batchTranslate && done !== null && opts.total !== null && opts.total !== undefined
      ? t("job.cancelledBatchWithDone", { label, done, count: opts.total })
      : counted
        ? t("job.cancelledAtChapter", { label, current: opts.current, total: opts.total })
        : t("job.cancelledGeneric", { label });
  if (batchTranslate) text += t("job.cancelledBatchProgressSaved");
  return text;
}
