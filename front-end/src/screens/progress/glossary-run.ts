// A glossary run started from the Translate screen (review before translating, build glossary
// only, write the glossary yourself): the start, its progress records and the cancel of the run.
import { callCommand, debugLog, errorText, onRender, registerBootArea, screenState, setTabsLocked, t } from "../../shell-api";
import { glossaryArgs, glossaryPhaseKey, type RunRequest } from "../../model/start-args";
import { readRunSettings } from "../../model/setup-store";
import { openCancelDialog, renderState, sendCancel, subscribeRun } from "./progress";
import { advanceGlossarySteps, drawGlossarySteps, glossaryStepsLive, hasGlossarySteps, setGlossarySteps } from "./glossary-chain-steps";
import { errorTextOf, phaseLabelOf, type RunStatus } from "../../model/run-model";
import { setFollowedJob } from "../../model/run-state";
import { providePorts, ports } from "../../core/ports";

export type GlossaryOrigin = "translate" | "library" | "preview";

/**
 * The glossary run on screen: where it came from, the book id its records named, and the request
 * that started it (its translation, after the review, goes on with that request).
 */
export const glossaryRun = { origin: "translate" as GlossaryOrigin, epubId: null as string | null, chainSeen: false, request: null as RunRequest | null };

/** The request of the Translate screen's glossary run that registered this book, which the review's start hands on. */
export const glossaryRunRequest = (epubId: string): RunRequest | null =>
  glossaryRun.origin === "translate" && glossaryRun.epubId === epubId ? glossaryRun.request : null;

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

/** Starts the glossary run of a picked file and follows it until the review (or the Library). */
export async function startGlossaryRun(form: RunRequest, book: { path: string; name: string }, origin: GlossaryOrigin, batch: boolean): Promise<void> {
  glossaryRun.origin = origin;
  glossaryRun.epubId = null;
  glossaryRun.chainSeen = false;
  glossaryRun.request = form;
  const args = glossaryArgs(form, ports.setup.settings ?? readRunSettings(), batch);
  const label = t(glossaryPhaseKey(form));
  renderState({ kind: "glossary-generating", jobId: "", path: book.path, name: book.name, phaseLabel: label });
  setGlossarySteps(form.glossaryOn, form.seriesSeed !== "", form.voiceOn);
  try {
    const jobId = await callCommand<string>("start_glossary", args);
    setFollowedJob(jobId);
    debugLog(`[start_glossary] job_id=${jobId} deep=${form.voiceOn} auto=${form.glossaryOn} batch=${batch} (${origin})`);
    renderState({ kind: "glossary-generating", jobId, path: book.path, name: book.name, phaseLabel: label });
    await subscribeRun(jobId, onGlossaryStatus);
  } catch (e) {
    const message = errorText(e);
    debugLog(`[error] ${message}`);
    renderState({ kind: "failed", error: message });
  }
}

/** The records of a glossary run while the workspace is "glossary-generating". */
export function onGlossaryStatus(rec: RunStatus): void {
  debugLog(`[evt] status=${rec.status ?? "-"} phase=${rec.phase ?? "-"} ch=${rec.current_chapter ?? "-"}/${rec.total_chapters ?? "-"}`);
  if (rec.epub_id) glossaryRun.epubId = rec.epub_id;
  const s = screenState();
  if (s.kind !== "glossary-generating") return;
  const path = String(s.path ?? "");
  const name = String(s.name ?? "");
  switch (rec.status) {
    case "complete": {
      const epubId = rec.epub_id ?? glossaryRun.epubId;
      if (!epubId) renderState({ kind: "failed", error: t("error.glossaryNoBookId") });
      else renderState({ kind: "glossary-review", epubId, path, name, costUsd: rec.cost_usd ?? null, origin: glossaryRun.origin });
      return;
    }
    case "failed":
      renderState({ kind: "failed", error: errorTextOf(rec) || t("glossary.generationFailed") });
      return;
    case "interrupted":
      if (glossaryRun.chainSeen) return;
      renderState({ kind: "file-picked", path, name });
      return;
    case "cancelled":
      renderState({ kind: "file-picked", path, name });
      return;
    default:
      advanceGlossarySteps(rec.phase ?? null, rec.status ?? null);
      renderState({ ...s, phaseLabel: phaseLabelOf(rec) ?? s.phaseLabel ?? null });
  }
}

// ---- drawing ----

let lastKind = "";
function drawGlossaryRun(): void {
  const s = screenState();
  const entering = s.kind === "glossary-generating" && lastKind !== s.kind;
  lastKind = s.kind;
  const section = byId("s-glossary-run");
  if (!section) return;
  if (s.kind !== "glossary-generating") {
    section.hidden = true;
    return;
  }
  for (const id of ["s-idle", "s-file-ready", "translate-layout", "simple-flow", "s-progress", "s-result"]) {
    const e = byId(id);
    if (e) e.hidden = true;
  }
  setTabsLocked(true);
  section.hidden = false;
  const name = byId("glossary-run-name");
  if (name) name.textContent = String(s.name ?? "");
  const progress = byId("glossary-edit-progress");
  if (progress) {
    progress.textContent = typeof s.phaseLabel === "string" && s.phaseLabel ? s.phaseLabel : t("glossary.extractingPhase");
    progress.hidden = glossaryRun.chainSeen || hasGlossarySteps();
  }
  const cancel = byId<HTMLButtonElement>("glossary-chain-cancel-btn");
  if (cancel) {
    // Once a chain is seen its poll decides; before that, the run's steps (while one is to do).
    if (!glossaryRun.chainSeen) cancel.hidden = String(s.jobId ?? "") === "" || (hasGlossarySteps() && !glossaryStepsLive());
    if (entering) {
      cancel.disabled = false;
      cancel.textContent = t("glossaryChain.cancelBtn");
    }
  }
  drawGlossarySteps(glossaryRun.chainSeen);
}

// ---- cancel ----

/** Opens the cancel confirmation of the glossary run. */
function askCancelGlossary(): void {
  const extra = byId("cancel-batch-extra");
  if (extra) extra.textContent = t(glossaryRun.chainSeen ? "glossaryChain.cancelHint" : "glossaryChain.cancelHint.realtime");
  openCancelDialog();
}

export async function cancelGlossaryChain(jobId: string): Promise<void> {
  const btn = byId<HTMLButtonElement>("glossary-chain-cancel-btn");
  if (btn) {
    btn.disabled = true;
    btn.textContent = t("glossaryChain.cancelling");
  }
  try {
    await callCommand("cancel_job", { jobId });
    debugLog(`[glossary-chain] cancel sent for ${jobId}`);
  } catch (e) {
    debugLog(`[error] glossary chain cancel failed: ${errorText(e)}`);
    if (btn) {
      btn.disabled = false;
      btn.textContent = t("glossaryChain.cancelBtn");
    }
  }
}

onRender("glossary-run", drawGlossaryRun);

function wireGlossaryRun(): void {
  byId("glossary-chain-cancel-btn")?.addEventListener("click", askCancelGlossary);
  const dialog = byId<HTMLDialogElement>("cancel-batch-dialog");
  byId("cancel-batch-keep")?.addEventListener("click", () => dialog?.close());
  byId("cancel-batch-confirm")?.addEventListener("click", () => {
    dialog?.close();
    const s = screenState();
    if (s.kind === "translating") void sendCancel();
    else if (s.kind === "glossary-generating" && s.jobId) void cancelGlossaryChain(String(s.jobId));
  });
}

registerBootArea("glossary-run", wireGlossaryRun);

declare module "../../core/ports" {
  interface Ports {
    startGlossaryRun: typeof startGlossaryRun;
    glossaryRunRequest: typeof glossaryRunRequest;
  }
}
providePorts({ startGlossaryRun, glossaryRunRequest });
