// The glossary chain of a batch glossary run: its stages as stations with a live box, polled every
// 5 s from get_glossary_chain_progress while the glossary screen is up, and the run's end
// reconciled from its row once the chain row is gone.
import type { Screen } from "../../core/navigation";
import { callCommand, debugLog, errorText, screenState, t, onRender } from "../../shell-api";
import { durationText, nextCheckText, providerName, type BatchCounts } from "./batch-progress-model";
import { dropGlossarySteps, drawJourneyStations, type Station } from "./glossary-chain-steps";
import { glossaryRun, onGlossaryStatus } from "./glossary-run";
import type { RunStatus } from "../../model/run-model";
import markup from "./glossary-chain.html";

export const glossaryChainScreen: Screen = { name: "glossary-chain", slot: "chain-boxes", markup };

export const CHAIN_POLL_MS = 5000;

export interface GlossaryChainProgress {
  epub_id: string;
  status: string | null;
  stage: string | null;
  stage_index: number | null;
  stage_total: number | null;
  stage_plan: string[] | null;
  provider: string | null;
  model: string | null;
  request_count: number | null;
  submitted_at: number | null;
  next_check_at: number | null;
  last_provider_status: string | null;
  last_check_error: string | null;
  updated_at: number | null;
  counts: BatchCounts | null;
  chain_cost_usd: number | null;
}

const chain = { reconciling: false, fallbackChecked: false, timer: null as ReturnType<typeof setInterval> | null };
const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

/** The chain's stages as stations: done before the current one, pending after it. */
export function chainStations(rec: Pick<GlossaryChainProgress, "stage_plan" | "stage" | "stage_index" | "status">): Station[] {
  const plan = rec.stage_plan && rec.stage_plan.length > 0 ? rec.stage_plan : rec.stage ? [rec.stage] : [];
  const pos = rec.stage_index ?? (rec.stage ? plan.indexOf(rec.stage) + 1 : 0);
  return plan.map((name, k) => {
    const i = k + 1;
    const status = i < pos ? "done" : i > pos ? "pending" : rec.status === "failed" ? "failed" : "running";
    const blurb = t(`glossaryChain.blurb.${name}`, { defaultValue: "" }) || undefined;
    return { id: name, label: t(`glossaryChain.station.${name}`, { defaultValue: name }), status, blurb };
  });
}

/** The live box's texts. */
export function chainLiveView(rec: GlossaryChainProgress, now: number): { pct: number | null; headline: string; detail: string; checked: string } {
  const collecting = rec.status === "ready_to_collect";
  const c = rec.counts;
  const provider = providerName(rec.provider);
  const elapsed = rec.submitted_at !== null ? durationText(now - rec.submitted_at * 1000) : "";
  const waiting =
    rec.submitted_at !== null
      ? t(c && c.completed > 0 ? "glossaryChain.waiting" : "glossaryChain.waitingQueued", { provider, elapsed })
      : t("glossaryChain.noPct");
  let pct: number | null = null;
  let headline = waiting;
  if (collecting) headline = t("glossaryChain.collecting");
  else if (c && c.total > 1 && c.completed > 0) pct = Math.round(Math.min(100, (c.completed / c.total) * 100));
  const detail: string[] = [];
  if (c && c.total > 1) detail.push(t("glossaryChain.slices", { completed: c.completed, count: c.total }) + (c.failed > 0 ? t("glossaryChain.slicesFailed", { failed: c.failed }) : ""));
  else if (c) detail.push(t("glossaryChain.oneRequest"));
  else if (!collecting) detail.push(t("glossaryChain.noPct"));
  if (rec.chain_cost_usd !== null) detail.push(t("glossaryChain.spentSoFar", { cost: rec.chain_cost_usd.toFixed(4) }));
  const checked: string[] = [];
  if (!collecting) {
    const next = nextCheckText(rec.next_check_at, now);
    checked.push(c && c.checked_at !== null ? `${t("batch.progress.lastCheckedShort", { checkedAgo: durationText(now - c.checked_at * 1000) })} · ${next}` : next);
  }
  if (rec.last_check_error && rec.last_check_error !== "no_api_key") checked.push(t("glossaryChain.stalled", { error: rec.last_check_error }));
  return { pct, headline, detail: detail.join(" · "), checked: checked.join(" ") };
}

function setText(id: string, text: string): void {
  const e = byId(id);
  if (!e) return;
  e.textContent = text;
  e.hidden = !text;
}

async function poll(): Promise<void> {
  const s = screenState();
  if (s.kind !== "glossary-generating") {
    stopChainPoll();
    return;
  }
  const jobId = String(s.jobId ?? "");
  if (!jobId) return;
  let rec: GlossaryChainProgress | null;
  try {
    rec = await callCommand<GlossaryChainProgress | null>("get_glossary_chain_progress", { jobId });
  } catch {
    return;
  }
  if (!rec) {
    if (glossaryRun.chainSeen && !chain.reconciling) {
      chain.reconciling = true;
      void reconcileChain(jobId);
    } else if (!glossaryRun.chainSeen && !chain.fallbackChecked) {
      chain.fallbackChecked = true;
      void checkFallback(jobId);
    }
    return;
  }
  glossaryRun.chainSeen = true;
  dropGlossarySteps();
  const progress = byId("glossary-edit-progress");
  if (progress) progress.hidden = true;
  const box = byId("glossary-chain");
  if (box) box.hidden = false;
  drawJourneyStations(chainStations(rec), byId("glossary-chain-live"));
  const v = chainLiveView(rec, Date.now());
  const bar = byId("glossary-chain-bar");
  if (bar) {
    bar.classList.toggle("indeterminate", v.pct === null);
    bar.style.width = v.pct === null ? "" : `${v.pct}%`;
  }
  setText("glossary-chain-headline", v.headline);
  setText("glossary-chain-detail", v.detail);
  setText("glossary-chain-checked", v.checked);
  const live = byId("glossary-chain-live");
  if (live) live.hidden = false;
  const cancel = byId("glossary-chain-cancel-btn");
  if (cancel) cancel.hidden = !(rec.status === "submitted" || rec.status === "polling");
  if ((rec.status === "failed" || rec.status === "cancelled") && !chain.reconciling) {
    chain.reconciling = true;
    void reconcileChain(jobId);
  }
}

async function checkFallback(jobId: string): Promise<void> {
  try {
    const row = await callCommand<{ extra?: unknown } | null>("get_job_status", { jobId });
    const extra = typeof row?.extra === "string" ? JSON.parse(row.extra) : null;
    const reason = typeof extra?.batch_fallback_reason === "string" ? extra.batch_fallback_reason.trim() : "";
    if (!reason) return;
    const line = byId("glossary-chain-fallback");
    if (line) {
      line.textContent = t("glossaryChain.realtimeFallback", { reason });
      line.hidden = false;
    }
    const box = byId("glossary-chain");
    if (box) box.hidden = false;
    debugLog(`[glossary-chain] not queued: ${reason}`);
  } catch {
    /* ignored */
  }
}

/** The chain row is gone (or ended): the run's own row tells how it ended. */
export async function reconcileChain(jobId: string): Promise<void> {
  let row: Record<string, unknown> | null;
  try {
    row = await callCommand<Record<string, unknown> | null>("get_job_status", { jobId });
  } catch (e) {
    debugLog(`[glossary-chain] reconcile error: ${errorText(e)}`);
    chain.reconciling = false;
    return;
  }
  const status = typeof row?.status === "string" ? row.status : null;
  if (!row || !status) return;
  if (status !== "complete" && status !== "failed" && status !== "cancelled") {
    chain.reconciling = false;
    return;
  }
  debugLog(`[glossary-chain] reconciling terminal status ${status} for ${jobId}`);
  const s = (k: string) => (typeof row![k] === "string" ? (row![k] as string) : null);
  onGlossaryStatus({
    job_id: jobId,
    status,
    phase: s("phase"),
    phase_label: s("phase_label"),
    error: s("error"),
    epub_id: s("epub_id"),
    cost_usd: typeof row.cost_usd === "number" ? row.cost_usd : null,
    current_chapter: null,
    total_chapters: null,
    output_path: null,
  } as RunStatus);
}

export function startChainPoll(): void {
  if (chain.timer) return;
  void poll();
  chain.timer = setInterval(() => void poll(), CHAIN_POLL_MS);
}

export function stopChainPoll(): void {
  if (chain.timer) clearInterval(chain.timer);
  chain.timer = null;
}

/** A fresh glossary screen: nothing of an earlier chain stays. */
export function resetChainView(): void {
  stopChainPoll();
  glossaryRun.chainSeen = false;
  chain.reconciling = false;
  chain.fallbackChecked = false;
  const fb = byId("glossary-chain-fallback");
  if (fb) {
    fb.textContent = "";
    fb.hidden = true;
  }
  for (const id of ["glossary-chain", "glossary-chain-live"]) {
    const e = byId(id);
    if (e) e.hidden = true;
  }
  const live = byId("glossary-chain-live");
  const box = byId("glossary-chain");
  if (live && box && live.parentElement !== box) box.append(live);
  const ol = byId("glossary-journey");
  if (ol) {
    ol.replaceChildren();
    ol.hidden = true;
  }
  dropGlossarySteps();
}

{
  let lastKind = "";
  onRender("glossary-chain", () => {
    const kind = screenState().kind;
    if (kind === "glossary-generating" && lastKind !== kind) {
      // A restored chain is marked seen before its first draw; keep that mark.
      const seen = glossaryRun.chainSeen;
      resetChainView();
      glossaryRun.chainSeen = seen;
    }
    if (kind === "glossary-generating") startChainPoll();
    else stopChainPoll();
    lastKind = kind;
  });
}
