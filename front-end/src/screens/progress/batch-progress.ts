// The provider's side of a batch run: the batch box (polled from get_batch_progress), the window
// title that tells the progress, and the preparation box for the part of the run before the
// provider holds anything. Both boxes sit in the running station of the run's journey.
import type { Screen } from "../../core/navigation";
import { callCommand, debugLog, drawBar, errorText, openExternalUrl, registerBootArea, runContext, t } from "../../shell-api";
import { renderJourney } from "../../widgets/chapter-grid";
import { paintRunStats } from "./readouts";
import { phaseLabelOf, phaseText, type RunStatus } from "../../model/run-model";
import { run } from "../../model/run-state";
import {
  CONSOLES,
  batchBoxView,
  batchChecksView,
  prepView,
  typicalWait,
  type BatchProgress,
  type ModeRow,
} from "./batch-progress-model";
import markup from "./batch-progress.html";

export const batchProgressScreen: Screen = { name: "batch-progress", slot: "run-boxes", markup };

const TICK_MS = 1000;
const FULL_REFRESH_TICKS = 30;

const watch = {
  latest: null as BatchProgress | null,
  provider: null as string | null,
  submittedAt: null as number | null,
  sentAt: null as number | null,
  timer: null as ReturnType<typeof setInterval> | null,
  ticks: 0,
  prepHeadline: null as string | null,
  criticDone: null as number | null,
  criticTotal: null as number | null,
  stats: null as { time_by_mode?: ModeRow[]; polish_time_by_mode?: ModeRow[] } | null,
  statsAsked: false,
  pageTitle: null as string | null,
};

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

/** The batch's submitted and sent times (milliseconds) of a restored or focused run. */
export function setBatchTimes(at: number): void {
  watch.submittedAt = at;
  watch.sentAt = at;
}

/** Starts following the provider's side of the followed batch run. */
export function startBatchWatch(provider: string | null): void {
  watch.provider = provider;
  watch.submittedAt ??= Date.now();
  void refresh();
  if (watch.timer) clearInterval(watch.timer);
  watch.ticks = 0;
  watch.timer = setInterval(() => {
    watch.ticks++;
    if (watch.ticks % FULL_REFRESH_TICKS === 0) void refresh();
    else renderBatchChecks();
    paintRunStats();
  }, TICK_MS);
}

/** Stops the batch box's clock where it stands (the application behind the page has gone). */
export function freezeBatchWatch(): void {
  if (watch.timer) clearInterval(watch.timer);
  watch.timer = null;
}

/** Stops every timer of the followed run and hides its provider boxes. */
export function stopRunTimers(): void {
  if (watch.timer) clearInterval(watch.timer);
  watch.timer = null;
  setRunTitle(null);
  const prep = byId("job-prep-box");
  if (prep) prep.hidden = true;
  watch.latest = null;
  const box = byId("batch-progress-box");
  if (box) box.hidden = true;
  const rescue = byId("rescue-progress-box");
  if (rescue) rescue.hidden = true;
  watch.submittedAt = null;
  watch.sentAt = null;
  watch.provider = null;
  watch.prepHeadline = null;
  watch.criticDone = null;
  watch.criticTotal = null;
}

async function refresh(): Promise<void> {
  await refreshBatchProgress();
  if (run.batch) renderPrepBox();
  if (run.batch) {
    renderJourney();
    placeBoxes();
  }
}

/** Puts the two boxes into the running station of the journey, or back home when none runs. */
function placeBoxes(): void {
  const box = byId("batch-progress-box");
  const prep = byId("job-prep-box");
  const home = byId("batch-progress-home");
  const station = document.querySelector<HTMLElement>("#job-journey .journey-step.running .journey-detail");
  const target = station ?? home;
  if (!target) return;
  for (const b of [prep, box]) if (b && b.parentElement !== target) target.append(b);
}

function hideBox(): void {
  watch.latest = null;
  const box = byId("batch-progress-box");
  if (box) box.hidden = true;
}

async function refreshBatchProgress(): Promise<void> {
  const jobId = runContext.jobId;
  if (!jobId) {
    hideBox();
    return;
  }
  let rec: BatchProgress | null;
  try {
    rec = await callCommand<BatchProgress | null>("get_batch_progress", { jobId });
  } catch (e) {
    debugLog(`[batch] get_batch_progress error: ${errorText(e)}`);
    hideBox();
    return;
  }
  if (jobId !== runContext.jobId) return;
  const view = rec ? batchBoxView({ rec, wait: "", sentAt: watch.sentAt, now: Date.now() }) : null;
  if (!rec || !view) {
    hideBox();
    setRunTitle(null);
    return;
  }
  watch.latest = rec;
  watch.sentAt ??= Date.now();
  if (!watch.statsAsked) {
    watch.statsAsked = true;
    callCommand<typeof watch.stats>("get_stats")
      .then((s) => {
        watch.stats = s;
        void refresh();
      })
      .catch(() => undefined);
  }
  const polish = rec.kind === "polish";
  const wait = typicalWait(polish ? watch.stats?.polish_time_by_mode : watch.stats?.time_by_mode, polish ? "polish-batch" : "batch");
  const full = batchBoxView({ rec, wait, sentAt: watch.sentAt, now: Date.now() }) ?? view;
  const bar = byId("batch-progress-bar");
  if (bar) drawBar(bar, full.pct);
  const headline = byId("batch-progress-headline");
  if (headline) headline.textContent = full.headline;
  const detail = byId("batch-progress-detail");
  if (detail) detail.textContent = full.detail;
  const box = byId("batch-progress-box");
  if (box) box.hidden = false;
  renderBatchChecks();
  renderConsoleRow(rec);
  setRunTitle(full.title);
}

function line(id: string, text: string | null): void {
  const e = byId(id);
  if (!e) return;
  e.textContent = text ?? "";
  e.hidden = !text;
}

/** The lines of the box that change every second. */
function renderBatchChecks(): void {
  const rec = watch.latest;
  if (!rec || byId("batch-progress-box")?.hidden) return;
  const v = batchChecksView(rec, { sentAt: watch.sentAt, submittedAt: watch.submittedAt, now: Date.now() });
  line("batch-progress-checked", v.checked);
  line("batch-progress-poll-error", v.pollError);
  line("batch-progress-stall", v.stall);
  line("batch-progress-health", v.health);
  // The title's elapsed part moves with the clock.
  setRunTitle(batchBoxView({ rec, wait: "", sentAt: watch.sentAt, now: Date.now() })?.title ?? null);
}

let copiedTimer: ReturnType<typeof setTimeout> | null = null;
function renderConsoleRow(rec: BatchProgress): void {
  const row = byId("batch-progress-console");
  const idBtn = byId<HTMLButtonElement>("batch-progress-batch-id");
  const link = byId<HTMLAnchorElement>("batch-progress-console-link");
  if (!row || !idBtn || !link) return;
  const entry = rec.provider ? CONSOLES[rec.provider] : undefined;
  row.hidden = !entry && !rec.provider_batch_id;
  if (row.hidden) return;
  idBtn.hidden = !rec.provider_batch_id;
  if (rec.provider_batch_id && !copiedTimer) {
    idBtn.textContent = rec.provider_batch_id;
    idBtn.dataset.batchId = rec.provider_batch_id;
    idBtn.title = t("batch.console.copyId");
  }
  link.hidden = !entry;
  if (entry) {
    link.textContent = t(entry.key);
    link.dataset.url = entry.url;
  }
}

/** The window title: "{text} — Orvik", or the page's own title for none. */
export function setRunTitle(text: string | null): void {
  watch.pageTitle ??= document.querySelector("title")?.textContent || "Orvik";
  const next = text ? `${text} — Orvik` : watch.pageTitle;
  if (document.title !== next) document.title = next;
}

/** Every record of the followed batch run: the preparation box, and the watch once the provider holds the batch. */
export function batchRunRecord(rec: RunStatus): void {
  takeBatchRecord(rec);
  if (rec.phase === "batch_polling" && !watch.timer) startBatchWatch(null);
}

/** Takes a record of the followed batch run: the preparation headline and the reviewer counters. */
export function takeBatchRecord(rec: RunStatus): void {
  if (!run.batch) return;
  watch.prepHeadline = phaseText(phaseLabelOf(rec), rec.phase);
  if (rec.phase === "reviewing_translation" || rec.phase === "critic_phase") {
    if (rec.critic_done !== null && rec.critic_done !== undefined) watch.criticDone = rec.critic_done;
    if (rec.critic_total !== null && rec.critic_total !== undefined) watch.criticTotal = rec.critic_total;
  } else {
    watch.criticDone = null;
    watch.criticTotal = null;
  }
  renderPrepBox();
  placeBoxes();
}

/** The preparation box: shown until the provider holds the batch. */
export function renderPrepBox(): void {
  const box = byId("job-prep-box");
  if (!box) return;
  const providerHolds = !(byId("batch-progress-box")?.hidden ?? true);
  if (providerHolds) {
    box.hidden = true;
    return;
  }
  const head = byId("job-prep-headline");
  if (head) head.textContent = watch.prepHeadline || t("phase.working");
  const v = prepView({ criticDone: watch.criticDone, criticTotal: watch.criticTotal, startedAt: run.startedAt || null, now: Date.now() });
  const bar = byId("job-prep-bar");
  if (bar) drawBar(bar, v.pct);
  const detail = byId("job-prep-detail");
  if (detail) detail.textContent = v.detail;
  box.hidden = false;
}

registerBootArea("batch-progress", wireBatchProgress);

function wireBatchProgress(): void {
  const idBtn = byId<HTMLButtonElement>("batch-progress-batch-id");
  idBtn?.addEventListener("click", () => {
    const id = idBtn.dataset.batchId;
    if (!id) return;
    navigator.clipboard
      ?.writeText(id)
      .then(() => {
        idBtn.textContent = t("batch.console.copied");
        if (copiedTimer) clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => {
          copiedTimer = null;
          idBtn.textContent = id;
        }, 1200);
      })
      .catch(() => undefined);
  });
  const link = byId<HTMLAnchorElement>("batch-progress-console-link");
  link?.addEventListener("click", (ev) => {
    ev.preventDefault();
    const url = link.dataset.url;
    if (url) openExternalUrl(url).catch(() => undefined);
  });
}
