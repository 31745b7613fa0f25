// Starting a book from the Translate screen: the run request read from the setup once, the checks
// against running work, the choices kept for the next start, and the three roads (glossary first,
// provider batch, realtime) with the save dialog, the starter command and the hand-over to the
// progress screen. Each road takes the request it is given; none reads the setup again.
import { backend } from "../../core/backend";
import { callCommand, debugLog, errorText, messageDialog, render, screenState, setScreenState, viewMode } from "../../shell-api";
import { currentGeminiTier } from "../../firstrun/notices";
import { book } from "./book-opening";
import { chapterChoices } from "../../widgets/chapter-panel";
import { runChoices } from "../../model/chapter-choices";
import { startCostEstimate, runIsFree, previewScaleShare } from "./cost-figures";
import { chapterConcurrencyFor } from "../../model/models";
import { customEndpointSettings } from "../../accounts/endpoint";
import { readNumber, writeKey } from "../../model/setup-store";
import {
  batchArgs,
  defaultOutputName,
  glossaryUsesBatch,
  requestForLibraryBook,
  translationArgs,
  type RunRequest,
} from "../../model/start-args";
import { collectFields, currentModel, glossaryOn, seriesSeed, setup, speed, targetLanguage, voiceInherited, voiceOn, willBuildGlossary } from "./setup-state";
import { providePorts, ports, whenScreensLoaded } from "../../core/ports";
import { navigate } from "../../core/navigation";
import type { RunBook } from "../../model/run-state";

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;
const checked = (id: string): boolean => el<HTMLInputElement>(id)?.checked === true;
const value = (id: string): string => el<HTMLInputElement | HTMLSelectElement>(id)?.value ?? "";
const radio = (name: string): string => document.querySelector<HTMLInputElement>(`input[name="${name}"]:checked`)?.value ?? "";

/** The confirmed chapter starts of a re-split waiting for a run of this very file (set by the detection dialog). */
let resplitSource: (path: string | null) => unknown[] | null = (path) => ports.resplitBoundariesFor(path);
export function setResplitSource(fn: (path: string | null) => unknown[] | null): void {
  resplitSource = fn;
}

/** The library book's display name for the offered file name, when the Library knows it. */
let libraryNameOf: (epubId: string) => string | null = () => null;
export function setLibraryNameSource(fn: (epubId: string) => string | null): void {
  libraryNameOf = fn;
}

/** The setup's choices as a run request: read once, when the user starts. */
export function readRunRequest(): RunRequest {
  const model = currentModel();
  const { chapterOverrides, retranslateChapterIds } = runChoices(chapterChoices, {
    path: book.path,
    epubId: book.epubId,
    fileReady: true,
  });
  return {
    path: book.path,
    epubId: book.path === "" ? book.epubId : null,
    name: book.name,
    target: targetLanguage(),
    targetName: targetLanguage(),
    model,
    batch: speed() === "batch",
    glossaryOn: glossaryOn(),
    voiceOn: voiceOn(),
    voiceInherited: voiceInherited(),
    reviewFirst: willBuildGlossary() && checked("review-before-translate-toggle"),
    seriesSeed: seriesSeed(),
    polishOn: checked("polish-toggle"),
    polishIntensity: value("intensity-select") || "standard",
    polishInstructions: value("polish-custom-instructions"),
    polishModel: value("polish-model-select"),
    translateInstructions: value("translate-custom-instructions"),
    glossaryFastModel: value("glossary-fast-model-select"),
    glossaryStyleModel: value("glossary-style-model-select"),
    namePolicy: radio("name-policy"),
    bilingual: checked("bilingual-toggle"),
    bilingualOrder: radio("bilingual-order"),
    reviewerOn: checked("review-translation-toggle"),
    reviewModel: value("review-model-select"),
    glossaryScope: !(el("glossary-scope-card")?.hidden ?? true) && checked("glossary-scope-toggle"),
    collectFields: collectFields(),
    chapterOverrides,
    retranslateChapterIds,
    chapterShare: previewScaleShare(),
    resplitBoundaries: book.path !== "" ? resplitSource(book.path) : null,
    // A converted book lies in Orvik's working folder, which is cleared after a while; a book
    // from a Calibre library says Downloads, as Orvik never writes into that library.
    saveNear: book.saveNear !== undefined ? book.saveNear : book.conversionRoot ? book.madeFrom : book.path || null,
    costEstimateUsd: startCostEstimate(),
    free: runIsFree(),
    chapterConcurrency: chapterConcurrencyFor(model, setup.settings.chapterConcurrency, customEndpointSettings),
  };
}

const polishTemperatures = () => ({
  polish: readNumber("orvik.polishTemperature", 0, 2, 0.5),
  polishGemini: readNumber("orvik.polishTemperature.gemini", 0, 2, 1),
});

/** Asks where the translated book goes; null when the user cancels. */
async function askOutputPath(req: RunRequest): Promise<string | null> {
  const file = defaultOutputName(req.name, req.targetName, req.epubId ? libraryNameOf(req.epubId) : null);
  let near = req.saveNear === undefined ? req.path : req.saveNear ?? "";
  // A refused choice is said before any run starts, and the dialog opens again (in Downloads):
  // the book stays as it is, converted or not.
  for (;;) {
    const chosen = await saveDialog(file, near);
    if (!chosen) return null;
    try {
      await callCommand("check_output_path", { outputPath: chosen });
      return chosen;
    } catch (e) {
      const reason = errorText(e);
      debugLog(`[output] refused ${chosen}: ${reason}`);
      await messageDialog(reason, { kind: "warning" });
      near = "";
    }
  }
}

/** The save dialog on `file` in the folder of `near` (Downloads when empty); null when cancelled. */
async function saveDialog(file: string, near: string): Promise<string | null> {
  let folder: string | null = null;
  if (near !== "") {
    try {
      folder = await backend().dirname(near);
    } catch {
      folder = null;
    }
  }
  let defaultPath = file;
  try {
    folder ??= await backend().downloadDir();
    defaultPath = await backend().joinPath(folder, file);
  } catch {
    /* the dialog opens on its own folder with the name alone */
  }
  try {
    return await backend().saveFile({ filters: [{ name: "EPUB", extensions: ["epub"] }], defaultPath });
  } catch (e) {
    debugLog(`[output] save dialog failed: ${errorText(e)}`);
    return null;
  }
}

// ---- startRun ----

let starting = false;

/**
 * The Start action of the Translate screen (start-btn, the Simple view's start, the glossary
 * review's start): the request read from the setup now, or the one given (a glossary run's).
 */
export async function startRun(given?: RunRequest): Promise<void> {
  if (screenState().kind !== "file-picked" || starting) return;
  starting = true;
  try {
    const req = given ?? readRunRequest();
    if (await ports.slotsFull(req.epubId)) return;
    if (!(await ports.confirmSharedProvider(req.model))) return;
    await ports.releaseFocus();
    ports.dismissResultBanner();
    writeKey("orvik.translateModel", req.model);
    if (req.epubId === null && viewMode() === "standard") {
      writeKey("orvik.glossaryOn", req.glossaryOn ? "1" : "0");
      writeKey("orvik.deepAnalysis", req.voiceOn ? "1" : "0");
      writeKey("orvik.glossaryFastModel", req.glossaryFastModel);
      writeKey("orvik.glossaryStyleModel", req.glossaryStyleModel);
      writeKey("orvik.namePolicy", req.namePolicy);
    }
    if (req.epubId === null && req.path !== "" && req.reviewFirst) {
      await ports.startGlossaryRun(req, { path: req.path, name: req.name }, "translate", glossaryUsesBatch(req, req.batch, currentGeminiTier() === "free"));
      return;
    }
    if (req.batch) await startBatchTranslation(req);
    else await startTranslation(req);
  } finally {
    starting = false;
  }
}

/**
 * Starts the library book a glossary run just made (the glossary review's Start translation),
 * with the request that started that glossary run when there is one.
 */
export async function startRunForBook(b: { epubId: string; name: string }): Promise<void> {
  const kept = ports.glossaryRunRequest(b.epubId);
  book.path = "";
  book.epubId = b.epubId;
  book.name = b.name;
  setScreenState({ kind: "file-picked", path: "", name: b.name });
  await startRun(kept && kept.path !== "" ? requestForLibraryBook(kept, b.epubId, b.name) : undefined);
}

// ---- the realtime road ----

/** Follows the run from the answer on, or shows the failure. */
async function follow(
  start: () => Promise<string>,
  bookInfo: RunBook,
  onStarted: (jobId: string) => void,
  startState: { phase?: string; phaseLabel?: string; logTag?: string } = {},
): Promise<void> {
  let jobId: string;
  try {
    jobId = await start();
  } catch (e) {
    const message = errorText(e);
    debugLog(`[error] ${message}`);
    ports.renderState({ kind: "failed", error: message });
    return;
  }
  onStarted(jobId);
  await navigate("progress", { jobId, book: bookInfo, start: startState });
}

/** What the progress screen draws for a run of this request. */
function runBookOf(req: RunRequest, batch: boolean): RunBook {
  return {
    name: req.name,
    path: req.path,
    epubId: req.epubId,
    kind: "translate",
    batch,
    model: req.model,
    target: req.targetName,
    glossaryMode: req.glossaryOn ? "auto" : "off",
    deepAnalysis: req.voiceOn && !req.voiceInherited,
    seriesSeed: req.seriesSeed !== "",
    polishMode: !batch && req.polishOn ? "auto" : "off",
    bilingual: req.bilingual,
    reviewerOn: req.reviewerOn,
    quoteUsd: req.costEstimateUsd,
    free: req.free,
    askedConcurrency: batch ? null : req.chapterConcurrency,
  };
}

export async function startTranslation(req: RunRequest): Promise<void> {
  const outputPath = await askOutputPath(req);
  if (!outputPath) return;
  debugLog(`[output] ${outputPath}`);
  const args = translationArgs(req, setup.settings, polishTemperatures(), outputPath);
  await follow(
    () => callCommand<string>("start_translation", args),
    runBookOf(req, false),
    (jobId) => debugLog(`[start] job_id=${jobId} model=${req.model} glossary=${String(args.glossaryMode)} deep=${req.voiceOn} polish=${String(args.polishMode)}`),
  );
}

// ---- the batch road ----

export async function startBatchTranslation(req: RunRequest): Promise<void> {
  const outputPath = await askOutputPath(req);
  if (!outputPath) return;
  debugLog(`[output] ${outputPath}`);
  const args = batchArgs(req, setup.settings, outputPath);
  debugLog(`[batch] submitting model=${req.model} glossary=${String(args.glossaryMode)} deep=${req.voiceOn}`);
  await follow(
    () => callCommand<string>("start_batch_translation", args),
    runBookOf(req, true),
    (jobId) => debugLog(`[start_batch] job_id=${jobId}`),
    { phase: "batch_submitted" },
  );
}

// ---- the glossary-only buttons ----

async function glossaryOnly(origin: "library" | "translate", btnId: string): Promise<void> {
  const btn = el<HTMLButtonElement>(btnId);
  if (screenState().kind !== "file-picked" || book.path === "" || btn?.disabled) return;
  if (btn) btn.disabled = true;
  const req = readRunRequest();
  await ports.startGlossaryRun(req, { path: req.path, name: req.name }, origin, glossaryUsesBatch(req, req.batch, currentGeminiTier() === "free"));
}

export function wireStartRun(): void {
  el("build-glossary-btn")?.addEventListener("click", () => void glossaryOnly("library", "build-glossary-btn"));
  el("write-glossary-btn")?.addEventListener("click", () => void glossaryOnly("translate", "write-glossary-btn"));
  document.addEventListener("orvik:start-run", () => void startRun());
  render();
}

// The glossary review's "Start translation" goes on through the library-book start.
whenScreensLoaded(() => {
  ports.setGlossaryStarters({ startTranslation: (epubId, name) => startRunForBook({ epubId, name }) });
});

declare module "../../core/ports" {
  interface Ports {
    readRunRequest: typeof readRunRequest;
    setLibraryNameSource: typeof setLibraryNameSource;
  }
}
providePorts({ readRunRequest, setLibraryNameSource });
