// What the batch box and the window title say about a provider batch, as plain rules: the
// provider's counts and health, the typical wait of earlier books, the 24-hour deadline.
import { PROVIDERS, providerByFamily } from "../../model/catalogue";
import { providerDisplayName } from "../../model/provider-names";
import { t } from "../../shell-api";

export interface BatchCounts {
  total: number;
  completed: number;
  succeeded: number;
  failed: number;
  checked_at: number | null;
  started: boolean | null;
}

export interface BatchProgress {
  epub_id: string;
  provider: string | null;
  kind: string | null;
  model: string | null;
  provider_batch_id: string | null;
  status: string | null;
  last_provider_status: string | null;
  last_check_error: string | null;
  total_chapters: number | null;
  updated_at: number | null;
  next_check_at: number | null;
  counts: BatchCounts | null;
  provider_health: { state?: string | null; code?: number | null; checked_at?: number | null } | null;
}

export const DEADLINE_MS = 86_400_000;
export const DEADLINE_NEAR_MS = 21_600_000;
export const STALL_MS = 3_600_000;
export const HEALTH_FRESH_MS = 1_200_000;

/** A batch's provider is recorded by its family ("google"); its queue as the catalogue describes it. */
const queueOf = (family: string) => providerByFamily(family)?.batch ?? null;
/** Providers that report counts once they start; those that report nothing until done. */
const COUNTING = new Set(PROVIDERS.filter((p) => p.batch?.reportsCounts).map((p) => p.family as string));
const NO_MID_RUN_COUNTS = new Set(PROVIDERS.filter((p) => p.batch?.reportsCounts && !p.batch.countsMidRun).map((p) => p.family as string));

/** The provider's batch console (its list of batches, or its log page where it has none): its link text and its address. */
export const CONSOLES: Readonly<Record<string, { key: string; url: string }>> = Object.fromEntries(
  PROVIDERS.filter((p) => queueOf(p.family)?.console).map((p) => [p.family, { key: `batch.console.open.${p.family}`, url: p.batch!.console! }]),
);

/** A provider id's display name; an unknown id unchanged, none as "provider". */
export const providerName = providerDisplayName;

/** "2h 5m", "12m" or "less than a minute" (whole minutes rounded down). */
export function durationText(ms: number): string {
  const minutes = Math.floor(Math.max(0, ms) / 60_000);
  if (minutes >= 60) return t("time.hoursMinutes", { hours: Math.floor(minutes / 60), minutes: minutes % 60 });
  if (minutes >= 1) return t("time.minutes", { minutes });
  return t("time.lessThanMinute");
}

export const modelName = (model: string | null | undefined): string => (model ? model.replace(/^custom\//, "") : "");

export interface ModeRow {
  mode?: string;
  books?: number;
  total_seconds?: number;
}

/** " Books like this usually take …" from earlier batch books, or "" with fewer than 3. */
export function typicalWait(rows: readonly ModeRow[] | null | undefined, mode: string): string {
  let books = 0;
  let seconds = 0;
  for (const r of rows ?? []) {
    if (r.mode !== mode) continue;
    books += r.books ?? 0;
    seconds += r.total_seconds ?? 0;
  }
  if (books < 3 || !(seconds > 0)) return "";
  return " " + t("batch.progress.typicalWait", { count: books, time: durationText((seconds / books) * 1000) });
}

export interface BoxView {
  /** Whole per cent for a determinate bar; null for an indeterminate one. */
  pct: number | null;
  headline: string;
  detail: string;
  /** The window title's text; null restores the page's own title. */
  title: string | null;
}

export interface BoxInput {
  rec: BatchProgress;
  /** The typical-wait sentence (already with its leading blank), or "". */
  wait: string;
  sentAt: number | null;
  now: number;
}

/** The box for a live or cancelling batch; null when the batch is not live (the box is hidden). */
export function batchBoxView({ rec, wait, sentAt, now }: BoxInput): BoxView | null {
  const cancelling = rec.status === "cancelling";
  const live = rec.status === "submitted" || rec.status === "polling";
  if (!cancelling && !live) return null;
  const provider = providerName(rec.provider);
  // The verb comes from the catalogue: a sentence built around an English word reads wrong elsewhere.
  const verb = rec.kind === "polish" ? t("batch.verb.polishing") : t("batch.verb.translating");
  if (cancelling) {
    return {
      pct: null,
      headline: t("batch.progress.settling", { provider }),
      detail: t("batch.progress.settlingDetail", { provider }),
      title: t("batch.title.stopping"),
    };
  }
  const c = rec.counts;
  let view: BoxView;
  if (c && c.total > 0) {
    const pct = Math.round(Math.min(100, (c.succeeded / c.total) * 100));
    if (c.completed === 0 && rec.provider && NO_MID_RUN_COUNTS.has(rec.provider)) {
      view = {
        pct: null,
        headline: t("batch.progress.noMidRunCounts", { provider, verb }),
        detail: t("batch.progress.noMidRunCountsDetail", { provider, total: c.total }) + wait,
        title: null,
      };
    } else if (c.completed === 0) {
      view = c.started
        ? { pct: null, headline: t("batch.progress.startedNoneDone", { provider, verb }), detail: t("batch.progress.startedNoneDoneDetail", { provider, total: c.total }), title: null }
        : { pct: null, headline: t("batch.progress.accepted", { provider }), detail: t("batch.progress.queued", { provider, total: c.total }), title: null };
    } else {
      let detail = t("batch.progress.sectionsComplete", { completed: c.succeeded, total: c.total });
      if (c.failed > 0) detail += t("batch.progress.willBeRetried", { failed: c.failed });
      detail += ".";
      if (rec.total_chapters && rec.total_chapters > 0 && rec.total_chapters !== c.total)
        detail += " " + t("batch.progress.splitIntoSections", { chapters: rec.total_chapters, sections: c.total });
      view = { pct, headline: t("batch.progress.working", { provider, verb, pct }), detail, title: null };
    }
  } else if (rec.provider && COUNTING.has(rec.provider)) {
    view = { pct: null, headline: t("batch.progress.awaitingCounts", { provider }), detail: t("batch.progress.awaitingCountsDetail", { provider }), title: null };
  } else {
    view = { pct: null, headline: t("batch.progress.processingNoPct", { provider }), detail: t("batch.progress.noPctDetail", { provider }), title: null };
  }
  if (rec.model) view.detail += " " + t("batch.progress.onModel", { model: modelName(rec.model) });
  view.title = batchTitle(rec, sentAt, now);
  return view;
}

/** "8/40 · Mistral · 12m": what the window title tells of a live batch. */
export function batchTitle(rec: BatchProgress, sentAt: number | null, now: number): string {
  const provider = providerName(rec.provider);
  const c = rec.counts;
  let text = c && c.total > 0 && c.completed > 0 ? `${c.succeeded}/${c.total} · ${provider}` : provider;
  if (sentAt !== null) text += ` · ${durationText(now - sentAt)}`;
  return text;
}

/** The next-check part of a checked line. */
export function nextCheckText(nextCheckAt: number | null, now: number): string {
  if (nextCheckAt !== null && nextCheckAt * 1000 > now) {
    const ms = nextCheckAt * 1000 - now;
    if (ms < 60_000) return t("batch.progress.nextCheckSeconds", { seconds: Math.ceil(ms / 1000) });
    return t("batch.progress.nextCheckIn", { time: durationText(ms) });
  }
  return t("batch.progress.nextCheckVague");
}

export interface ChecksView {
  checked: string;
  pollError: string | null;
  stall: string | null;
  health: string | null;
}

/** The lines under the box that change every second: checked, deadline, poll error, stall, health. */
export function batchChecksView(rec: BatchProgress, times: { sentAt: number | null; submittedAt: number | null; now: number }): ChecksView {
  const { sentAt, submittedAt, now } = times;
  const c = rec.counts;
  const parts: string[] = [];
  if (c && c.checked_at !== null) parts.push(t("batch.progress.lastCheckedShort", { checkedAgo: durationText(now - c.checked_at * 1000) }));
  parts.push(nextCheckText(rec.next_check_at, now));
  if (sentAt !== null) parts.push(t("batch.progress.sentAgo", { time: durationText(now - sentAt) }));
  if (submittedAt !== null) {
    const left = submittedAt + DEADLINE_MS - now;
    if (left <= 0) parts.push(t("batch.progress.deadlinePassed"));
    else if (left <= DEADLINE_NEAR_MS) parts.push(t("batch.progress.deadlineIn", { time: durationText(left) }));
  }
  const provider = providerName(rec.provider);
  const err = rec.last_check_error;
  const pollError = err && err !== "no_api_key" ? t("batch.progress.lastCheckFailed", { error: err }) : null;
  const stall =
    c?.started === true && (c.completed ?? 0) === 0 && sentAt !== null && now - sentAt > STALL_MS
      ? t("batch.progress.stalled", { provider, elapsed: durationText(now - sentAt), total: c.total ?? 0 })
      : null;
  const h = rec.provider_health;
  const healthAt = typeof h?.checked_at === "number" ? h.checked_at * 1000 : null;
  const health =
    h && h.state === "overloaded" && healthAt !== null && now - healthAt < HEALTH_FRESH_MS
      ? t("batch.progress.modelOverloaded", { provider, model: modelName(rec.model), code: h.code ?? 503, checkedAgo: durationText(now - healthAt) })
      : null;
  return { checked: parts.join(" · "), pollError, stall, health };
}

/** "Preparing" headline's bar and detail of the preparation box. */
export function prepView(p: { criticDone: number | null; criticTotal: number | null; startedAt: number | null; now: number }): { pct: number | null; detail: string } {
  if (p.criticTotal !== null && p.criticTotal > 0) {
    const done = p.criticDone ?? 0;
    return { pct: Math.round(Math.min(100, (done / p.criticTotal) * 100)), detail: t("job.prep.detailReviewed", { done, total: p.criticTotal }) };
  }
  if (p.startedAt) return { pct: null, detail: t("job.prep.detailElapsed", { time: durationText(p.now - p.startedAt) }) };
  return { pct: null, detail: t("job.prep.detail") };
}

/** The money text of the run strip: "$1.20", "$0.0040", "−$0.50". */
export function moneyText(v: number): string {
  const a = Math.abs(v);
  return `${v < 0 ? "−" : ""}$${a > 0 && a < 0.01 ? a.toFixed(4) : a.toFixed(2)}`;
}
