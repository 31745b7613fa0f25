// Work that outlived the window: resuming an interrupted run (its book is opened again in the
// setup; the user starts it), and re-attaching the page at start to a live provider batch or,
// when none, to a live glossary chain.
import {
  activateTab,
  callCommand,
  debugLog,
  errorText,
  registerShellHooks,
  runContext,
  screenState,
  switchTab,
} from "../../shell-api";
import { runBookOfRow } from "./active-runs";
import { setBatchTimes, startBatchWatch } from "./batch-progress";
import { glossaryRun, onGlossaryStatus } from "./glossary-run";
import { prepareRunView, renderState, runWatchdog, subscribeRun } from "./progress";
import { phaseLabelOf, type RunStatus } from "../../model/run-model";
import { run, setFollowedJob } from "../../model/run-state";
import { providePorts, ports } from "../../core/ports";
import { navigate } from "../../core/navigation";
import { chapterChoices } from "../../widgets/chapter-panel";

/** A run the engine left interrupted, as get_interrupted_jobs lists it. */
export interface InterruptedJob {
  job_id: string;
  epub_id: string | null;
  job_kind: string | null;
  target_language: string | null;
  phase_label: string | null;
  current_chapter: number | null;
  total_chapters: number | null;
  updated_at: number | null;
  title: string | null;
  error: string | null;
}

const ENDED = new Set(["complete", "failed", "cancelled"]);
type Row = Record<string, unknown> | null;
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** What a book was set up with when it is opened again: its model and its chapter choices. */
export interface SetupKept {
  model?: string | null;
  overrides?: ReadonlyMap<string, boolean>;
  retranslate?: ReadonlySet<string>;
}

function selectTarget(target: string | null): void {
  const select = document.getElementById("target-language-select") as HTMLSelectElement | null;
  if (select && target && [...select.options].some((o) => o.value === target)) {
    select.value = target;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }
}

/** The choices and the model put back once the setup has been emptied for the book. */
function putBack(owner: string, kept: SetupKept): void {
  if (kept.overrides || kept.retranslate) {
    chapterChoices.overrides.clear();
    chapterChoices.retranslate.clear();
    for (const [k, v] of kept.overrides ?? []) chapterChoices.overrides.set(k, v);
    for (const k of kept.retranslate ?? []) chapterChoices.retranslate.add(k);
    chapterChoices.owner = owner;
  }
  if (kept.model) ports.showModelChoice(kept.model);
}

/** Opens a library book in the Translate setup with the given target; nothing starts. */
export async function openBookForTranslation(epubId: string, target: string | null, title: string, kept: SetupKept = {}): Promise<void> {
  await switchTab("translate", { skipConfirm: true });
  selectTarget(target);
  putBack(epubId, kept);
  await ports.libraryBookPicked(epubId, title);
}

/**
 * "Try again" on a result screen: the run is forgotten and its book opens again as it was set
 * up, with its model and its chapter choices: a polish run's options; a translation's library
 * book (the chapters a stopped run finished are in it); else the file that was picked.
 */
export async function tryAgain(): Promise<void> {
  const b = run.book;
  const epubId = run.epubId ?? b?.epubId ?? null;
  // The choices belong to the file or the book the run was started from; leaving the result
  // screen empties the setup, so they are taken first.
  const owner = chapterChoices.owner;
  const ownChoices = owner !== null && (owner === b?.path || owner === epubId);
  const kept: SetupKept = {
    model: b?.model ?? null,
    ...(ownChoices ? { overrides: new Map(chapterChoices.overrides), retranslate: new Set(chapterChoices.retranslate) } : {}),
  };
  run.book = null;
  run.epubId = null;
  setFollowedJob(null);
  if (b?.kind === "polish") {
    if (epubId) await navigate("polish", { epubId, title: b.name || epubId });
    else await switchTab("library", { skipConfirm: true });
    return;
  }
  if (epubId) {
    await openBookForTranslation(epubId, b?.target ?? null, b?.name || "book", kept);
    return;
  }
  await switchTab("translate", { skipConfirm: true });
  if (!b?.path) return;
  selectTarget(b.target ?? null);
  putBack(b.path, kept);
  await ports.filePicked(b.path, { name: b.name });
}

/** The Resume button of an interrupted-run banner. */
export async function resumeInterrupted(job: InterruptedJob, banner: HTMLElement): Promise<void> {
  if (!job.epub_id) return;
  try {
    await callCommand("dismiss_interrupted_job", { jobId: job.job_id });
  } catch (e) {
    debugLog(`[banners] dismiss before resume failed: ${errorText(e)}`);
  }
  banner.remove();
  const title = job.title ?? "book";
  if (job.job_kind === "polish") await navigate("polish", { epubId: job.epub_id, title });
  else await openBookForTranslation(job.epub_id, job.target_language, title);
}

async function jobRow(jobId: string): Promise<{ row: Row; ok: boolean }> {
  try {
    return { row: await callCommand<Row>("get_job_status", { jobId }), ok: true };
  } catch (e) {
    debugLog(`[boot] get_job_status error for ${jobId}: ${errorText(e)}`);
    return { row: null, ok: false };
  }
}

interface ActiveBatch {
  epub_id: string;
  job_id: string | null;
  provider: string | null;
  submitted_at: number | null;
  output_path: string | null;
  kind: string | null;
}

/** At start: the progress screen of the newest live provider batch. */
export async function restoreActiveBatch(): Promise<void> {
  let b: ActiveBatch | null;
  try {
    b = await callCommand<ActiveBatch | null>("get_active_batch_job");
  } catch (e) {
    debugLog(`[boot] get_active_batch_job error: ${errorText(e)}`);
    return;
  }
  if (!b || !b.job_id) return;
  const jobId = b.job_id;
  const { row, ok } = await jobRow(jobId);
  if (!ok || !row || ENDED.has(String(row.status))) return;
  const kind = b.kind === "polish" ? "polish" : "translate";
  const submitted = typeof b.submitted_at === "number" ? b.submitted_at * 1000 : Date.now();
  const name = b.output_path ? b.output_path.slice(b.output_path.lastIndexOf("/") + 1) : b.epub_id;
  prepareRunView(runBookOfRow({ name, kind, batch: true, epubId: b.epub_id, model: str(row.model) ?? "", target: str(row.target_language) ?? "" }, row));
  setFollowedJob(jobId);
  runContext.runKind = kind;
  run.startedAt = submitted;
  activateTab(kind === "polish" ? "polish" : "translate");
  renderState({
    kind: "translating",
    jobId,
    name,
    phase: str(row.phase) ?? "batch_polling",
    phaseLabel: phaseLabelOf({ phase: str(row.phase), phase_label: str(row.phase_label), phase_label_key: null } as RunStatus),
    current: num(row.current_chapter),
    total: num(row.total_chapters),
    done: null,
  });
  // Once the run is on screen (a draw of another screen stops the followed run's timers).
  setBatchTimes(submitted);
  startBatchWatch(b.provider);
  debugLog(`[boot] restored batch UI for job_id=${jobId}`);
  try {
    await subscribeRun(jobId);
    runWatchdog(jobId);
  } catch (e) {
    debugLog(`[boot] subscribe_progress error: ${errorText(e)}`);
  }
}

interface ActiveGlossaryChain {
  epub_id: string;
  job_id: string | null;
  provider: string | null;
  submitted_at: number | null;
  stage: string | null;
}

/** At start, when no batch was restored: the glossary screen of a live glossary chain. */
export async function restoreGlossaryChain(): Promise<void> {
  if (screenState().kind !== "idle") return;
  let c: ActiveGlossaryChain | null;
  try {
    c = await callCommand<ActiveGlossaryChain | null>("get_active_glossary_chain");
  } catch (e) {
    debugLog(`[boot] get_active_glossary_chain error: ${errorText(e)}`);
    return;
  }
  if (!c || !c.job_id) return;
  const jobId = c.job_id;
  const { row, ok } = await jobRow(jobId);
  if (!ok) return;
  if (row && ENDED.has(String(row.status))) return;
  glossaryRun.origin = "library";
  glossaryRun.epubId = c.epub_id;
  glossaryRun.request = null;
  setFollowedJob(jobId);
  let name = c.epub_id;
  try {
    const books = await callCommand<Array<{ epub_id?: string; title?: string | null }>>("list_library");
    name = books.find((e) => e.epub_id === c!.epub_id)?.title || c.epub_id;
  } catch {
    /* the id stands for the name */
  }
  // A chain that lives keeps the run going: an "interrupted" status is not its end.
  glossaryRun.chainSeen = true;
  renderState({ kind: "glossary-generating", jobId, path: "", name, phaseLabel: null });
  debugLog(`[boot] restored glossary chain for job_id=${jobId} epub_id=${c.epub_id} stage=${c.stage ?? "-"}`);
  try {
    await subscribeRun(jobId, onGlossaryStatus);
  } catch (e) {
    debugLog(`[boot] subscribe_progress error: ${errorText(e)}`);
  }
}

registerShellHooks({ restoreActiveBatch, restoreGlossaryChain });

declare module "../../core/ports" {
  interface Ports {
    openBookForTranslation: typeof openBookForTranslation;
    tryAgain: typeof tryAgain;
  }
}
providePorts({ openBookForTranslation, tryAgain });
