// The run readouts as pure rules: what was spent against the quote, how long is left, and what
// the provider's rate-limit state says. readouts.ts writes them into the screen.
import { t } from "../../shell-api";
import { providerLabel } from "../../accounts/keys";
import { money, type RateLimit } from "../../model/run-model";

export const OVER_ESTIMATE_FACTOR = 1.25;
export const FAILING_FROM = 2;
export const STALLED_FROM = 5;
export const TIGHT_BELOW = 0.2;
export const CLOCK_FROM_MS = 300_000;

/** Spend text and over-estimate flag for a live record's cost. */
export function spendOf(cost: number | null | undefined, quote: number | null, free: boolean): { text: string | null; over: boolean } {
  if (cost === null || cost === undefined || !(cost > 0)) return { text: null, over: false };
  const over = !free && quote !== null && quote > 0 && cost > quote * OVER_ESTIMATE_FACTOR;
  if (free) return { text: t("job.stat.spentFree"), over };
  if (over) return { text: t("job.stat.spentOver", { cost: money(cost), estimate: money(quote!) }), over };
  if (quote !== null && quote > 0) return { text: t("job.stat.spentOfQuote", { cost: money(cost), quote: money(quote) }), over };
  return { text: `$${money(cost)}`, over };
}

export interface Pace {
  done: number;
  total: number;
  at: number;
}

/** Milliseconds left, spread from the chapters finished since the first record; null when unknown. */
export function estimateTimeLeft(pace: Pace, firstRecordAt: number | null, doneAtFirst: number | null, now: number): number | null {
  const remaining = pace.total - pace.done;
  const gained = pace.done - (doneAtFirst ?? 0);
  if (gained < 1 || remaining <= 0 || firstRecordAt === null) return null;
  const value = ((pace.at - firstRecordAt) / gained) * remaining - (now - pace.at);
  return value > 0 ? value : null;
}

/** "12 s", "2 min", "2 min 5 s". */
export function waitText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return t("rateLimit.seconds", { seconds: s });
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r === 0 ? t("rateLimit.minutes", { minutes: m }) : t("rateLimit.minutesSeconds", { minutes: m, seconds: r });
}

/** "1 h 5 min", "12 min", "40 s". */
export function durationText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return t("job.duration.hours", { hours: h, minutes: m });
  if (m > 0) return t("job.duration.minutes", { minutes: m, seconds: s % 60 });
  return t("job.duration.seconds", { seconds: s });
}

// The user's own endpoint has no brand name: the interface's own words name it.
export const providerName = (p: string | null | undefined): string => (!p ? "" : p === "custom" ? t("settings.custom.title") : providerLabel(p));

const ERROR_CODES = new Set(["Timeout", "RateLimitError", "APIConnectionError", "ServiceUnavailableError", "InternalServerError", "unknown"]);
export const errorLabel = (code: string): string => (ERROR_CODES.has(code) ? t(`rateLimit.err.${code}`) : code);

export interface RateLimitView {
  text: string;
  waiting: boolean;
  tight: boolean;
}

/** What the rate-limit line says, `ageS` seconds after the record arrived; null hides it. */
export function rateLimitView(rl: RateLimit | null, ageS: number): RateLimitView | null {
  if (!rl) return null;
  const provider = providerName(rl.provider);
  const failures = rl.consecutive_failures ?? 0;
  if (failures >= FAILING_FROM) {
    let text: string;
    if (failures >= STALLED_FROM) text = t("rateLimit.stalled", { provider, count: failures });
    else if (rl.last_error) text = t("rateLimit.failingWithReason", { provider, count: failures, reason: errorLabel(rl.last_error) });
    else text = t("rateLimit.failing", { provider, count: failures });
    return { text, waiting: true, tight: failures >= STALLED_FROM };
  }
  if (rl.waiting_seconds !== null && rl.waiting_seconds !== undefined) {
    const left = rl.waiting_seconds - ageS;
    if (left > 0) {
      const key = rl.waiting_is_rate_limit === true ? "rateLimit.waitingQuota" : "rateLimit.waitingRetry";
      return { text: t(key, { provider, time: waitText(left) }), waiting: true, tight: false };
    }
  }
  const tokens = rl.tightest === "tokens";
  const w = tokens ? rl.tokens : rl.requests;
  if (!w || typeof w.limit !== "number" || w.limit <= 0 || typeof w.remaining !== "number") return null;
  if (w.remaining / w.limit >= TIGHT_BELOW) return null;
  let text = t(tokens ? "rateLimit.tokens" : "rateLimit.requests", {
    provider,
    remaining: w.remaining,
    count: w.limit,
  });
  if (rl.reset_in_seconds !== null && rl.reset_in_seconds !== undefined && rl.reset_in_seconds - ageS > 0)
    text += t("rateLimit.refillSuffix", { time: waitText(rl.reset_in_seconds - ageS) });
  return { text, waiting: false, tight: true };
}

/** The rescue box's texts and bar; null leaves it as it is, "hidden" hides it. */
export function rescueView(
  active: boolean | null | undefined,
  chapters: number,
  done: number,
  total: number,
  failed: number,
  polish: boolean,
): { headline: string; detail: string; percent: number | null } | "hidden" | null {
  if (active === null || active === undefined) return null;
  if (!active) return "hidden";
  const verb = polish ? t("rescue.verb.repolishing") : t("rescue.verb.retranslating");
  const headline = chapters > 0 ? t("rescue.headline.withCount", { count: chapters }) : t("rescue.headline.generic");
  let detail: string;
  let percent: number | null = null;
  if (total > 0) {
    percent = Math.round(Math.min(100, (done / total) * 100));
    detail = done === 0 ? t("rescue.detail.boundedStart", { verb, count: total }) : t("rescue.detail.boundedProgress", { verb, done, total });
  } else {
    detail = done === 0 ? t("rescue.detail.unboundedStart", { verb }) : t("rescue.detail.unboundedProgress", { verb, count: done });
  }
  if (failed > 0) detail += t("rescue.detail.failedSuffix", { failed });
  return { headline, detail, percent };
}
