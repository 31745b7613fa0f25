// The run readouts on the progress screen: the stats strip, the rate-limit line, the rescue box,
// the concurrency note, the voice warning and the reviewer tally.
import { screenState, t } from "../../shell-api";
import { currentGrid } from "../../widgets/chapter-grid";
import { durationText, estimateTimeLeft, rateLimitView, rescueView, CLOCK_FROM_MS, spendOf, type Pace } from "./readouts-model";
import { isTerminal, type RateLimit, type RunStatus } from "../../model/run-model";
import { run } from "../../model/run-state";

const LIVE_KINDS = new Set(["translating", "cancelling", "preview-running", "preview-cancelling"]);

const r = {
  statsEnabled: false,
  firstRecordAt: null as number | null,
  pace: { done: 0, total: 0, at: 0 } as Pace,
  doneCount: null as number | null,
  doneAtFirst: null as number | null,
  spend: null as string | null,
  over: false,
  reviewer: null as string | null,
  failed: 0,
  rateLimit: null as RateLimit | null,
  rateLimitAt: 0,
  timer: null as ReturnType<typeof setInterval> | null,
};

const byId = (id: string) => document.getElementById(id);

export function resetReadouts(enabled: boolean): void {
  stopStatsTimer();
  Object.assign(r, {
    statsEnabled: enabled,
    firstRecordAt: null,
    pace: { done: 0, total: 0, at: 0 },
    doneCount: null,
    doneAtFirst: null,
    spend: null,
    over: false,
    reviewer: null,
    failed: 0,
  });
  clearRateLimit();
  for (const id of ["run-stats", "rescue-progress-box", "chapter-concurrency-actual", "progress-voice-degraded", "progress-reviewer"]) {
    const e = byId(id);
    if (e) e.hidden = true;
  }
}

/** The done count of a realtime run (length of the latest done list), or null. */
export const doneCount = (): number | null => r.doneCount;

export function stopStatsTimer(): void {
  if (r.timer) clearInterval(r.timer);
  r.timer = null;
}

export function clearRateLimit(): void {
  r.rateLimit = null;
  const e = byId("job-ratelimit");
  if (e) {
    e.hidden = true;
    e.classList.remove("is-waiting", "is-tight");
  }
}

function restartStatsTimer(): void {
  stopStatsTimer();
  r.timer = setInterval(() => {
    if (!LIVE_KINDS.has(screenState().kind) || r.firstRecordAt === null || run.batch) {
      stopStatsTimer();
      return;
    }
    paintRunStats();
    renderRateLimit();
  }, 1000);
}

export function updateRunReadouts(rec: RunStatus): void {
  const terminal = isTerminal(rec.status);
  const now = Date.now();
  if (terminal) {
    stopStatsTimer();
  } else if (!run.batch) {
    if (r.firstRecordAt === null) r.firstRecordAt = now;
    const done = rec.done_indices ? rec.done_indices.length : r.doneCount ?? Math.max(0, (rec.current_chapter ?? 1) - 1);
    if (rec.done_indices) r.doneCount = rec.done_indices.length;
    if (r.doneAtFirst === null) r.doneAtFirst = done;
    if (done !== r.pace.done) r.pace = { done, total: rec.total_chapters ?? 0, at: now };
    else if (rec.total_chapters !== null && rec.total_chapters !== undefined) r.pace.total = rec.total_chapters;
    restartStatsTimer();
  }
  if (!terminal) {
    const s = spendOf(rec.cost_usd, run.quote, run.free);
    r.spend = s.text;
    r.over = s.over;
  } else {
    r.spend = null;
    r.over = false;
  }
  const skipped = rec.polish_skipped_by_critic ?? 0;
  const polished = rec.polish_triggered_by_critic ?? 0;
  const reviewerEl = byId("progress-reviewer");
  if (!terminal && run.book?.kind === "polish" && skipped + polished > 0) {
    if (reviewerEl) {
      reviewerEl.textContent = t("job.reviewerSoFar", { skipped, polished });
      reviewerEl.hidden = false;
    }
    r.reviewer = t("job.stat.reviewerValue", { skipped, polished });
  } else {
    if (reviewerEl) reviewerEl.hidden = true;
    r.reviewer = null;
  }
  if (rec.failed_indices) r.failed = rec.failed_indices.length;
  if (rec.voice_degraded === true) {
    const v = byId("progress-voice-degraded");
    if (v) {
      v.textContent = t("job.voiceDegraded");
      v.hidden = false;
    }
  }
  if (terminal) {
    const s = byId("run-stats");
    if (s) s.hidden = true;
  } else {
    paintRunStats();
  }
}

function cell(id: string, text: string | null, cls?: [string, boolean]): void {
  const c = byId(id);
  if (!c) return;
  if (text === null) {
    c.hidden = true;
    return;
  }
  const v = c.querySelector(".run-stat-v");
  if (v && v.textContent !== text) v.textContent = text;
  if (cls) c.classList.toggle(cls[0], cls[1]);
  c.hidden = false;
}

export function paintRunStats(): void {
  const stats = byId("run-stats");
  if (!stats) return;
  // A realtime run's clock starts when the run did (a run shown again keeps counting), once its
  // first record has come in.
  const start = run.batch ? run.startedAt : r.firstRecordAt === null ? 0 : run.startedAt || r.firstRecordAt;
  if (!r.statsEnabled || !start) {
    stats.hidden = true;
    return;
  }
  const now = Date.now();
  cell("run-stat-elapsed", durationText(now - start));
  let left: string | null = null;
  if (!run.batch) {
    const ms = estimateTimeLeft(r.pace, r.firstRecordAt, r.doneAtFirst, now);
    if (ms !== null) {
      if (ms < CLOCK_FROM_MS) left = durationText(ms);
      else {
        const time = new Date(now + ms).toLocaleTimeString(document.documentElement.lang || undefined, { hour: "2-digit", minute: "2-digit" });
        left = t("job.stat.leftUntil", { duration: durationText(ms), time });
      }
    }
  }
  cell("run-stat-left", left);
  const legendShown = !(byId("grid-status")?.hidden ?? true);
  cell("run-stat-chapters", r.pace.total > 0 && !legendShown ? t("job.stat.chaptersValue", { done: r.pace.done, total: r.pace.total }) : null);
  let spend = r.spend;
  const rl = r.rateLimit;
  if (rl && (rl.requests_unanswered ?? 0) > 0 && rl.requests_sent !== null && rl.requests_sent !== undefined) {
    cell("run-stat-requests", t("job.stat.requestsValue", { sent: rl.requests_sent, answered: rl.requests_answered ?? 0 }), ["over-estimate", true]);
    if (rl.unbilled_high_usd !== null && rl.unbilled_high_usd !== undefined && spend)
      spend = `${spend} · ${t("job.stat.spentUnbilled", { low: (rl.unbilled_low_usd ?? 0).toFixed(2), high: rl.unbilled_high_usd.toFixed(2) })}`;
  } else {
    cell("run-stat-requests", null);
  }
  cell("run-stat-spend", spend, ["over-estimate", r.over]);
  cell("run-stat-reviewer", r.reviewer);
  cell("run-stat-failed", r.failed > 0 ? t("job.stat.failedValue", { count: r.failed }) : null);
  stats.hidden = false;
}

/** Takes the record's rate-limit state; a record without the field leaves it as it was. */
export function takeRateLimit(rec: RunStatus): void {
  if (!("rate_limit" in rec) || rec.rate_limit === undefined) return;
  const rl = rec.rate_limit ?? null;
  r.rateLimit = rl;
  r.rateLimitAt = Date.now();
  // A record can come a while after the wait began (the stream and the watchdog poll the row):
  // the wait's end, when known, dates it.
  if (rl && typeof rl.waiting_until === "number" && typeof rl.waiting_seconds === "number") {
    const left = rl.waiting_until - r.rateLimitAt / 1000;
    r.rateLimitAt -= Math.max(0, rl.waiting_seconds - left) * 1000;
  }
  renderRateLimit();
}

export function renderRateLimit(): void {
  const e = byId("job-ratelimit");
  if (!e) return;
  const view = rateLimitView(r.rateLimit, (Date.now() - r.rateLimitAt) / 1000);
  if (!view) {
    e.hidden = true;
    e.classList.remove("is-waiting");
    return;
  }
  if (e.textContent !== view.text) e.textContent = view.text;
  e.classList.toggle("is-waiting", view.waiting);
  e.classList.toggle("is-tight", view.tight);
  e.hidden = false;
}

export function renderRescueBox(rec: RunStatus): void {
  const box = byId("rescue-progress-box");
  if (!box) return;
  const v = rescueView(
    rec.rescue_active,
    rec.rescue_chapters_total ?? 0,
    rec.rescue_blocks_done ?? 0,
    rec.rescue_blocks_total ?? 0,
    rec.rescue_failed ?? 0,
    run.book?.kind === "polish",
  );
  if (v === null) return;
  if (v === "hidden") {
    box.hidden = true;
    return;
  }
  byId("rescue-progress-headline")!.textContent = v.headline;
  byId("rescue-progress-detail")!.textContent = v.detail;
  const bar = byId("rescue-progress-bar")!;
  bar.classList.toggle("indeterminate", v.percent === null);
  bar.style.width = v.percent === null ? "" : `${v.percent}%`;
  box.hidden = false;
}

export function renderConcurrencyNote(rec: RunStatus): void {
  const e = byId("chapter-concurrency-actual");
  if (!e) return;
  const actual = rec.chapter_concurrency;
  const asked = run.askedConcurrency;
  if (actual === null || actual === undefined || asked === null || actual >= asked) {
    e.hidden = true;
    return;
  }
  e.textContent = t("run.chapterConcurrency.reduced", { count: actual, asked, model: run.model });
  e.hidden = false;
}

/** Whether the legend under the grid is what shows the chapter count (for tests and layout). */
export const gridHasTiles = (): boolean => currentGrid().tiles.length > 0;
