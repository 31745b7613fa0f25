// Starting a book from the Translate screen: the checks against running work, the choices kept
// for the next start, and the three roads (glossary first, provider batch, realtime) with the
// save dialog, the starter command and the hand-over to the progress screen.
import { backend } from "../../core/backend";
import { callCommand, debugLog, errorText, render, screenState, setScreenState, viewMode } from "../../shell-api";
import { currentGeminiTier } from "../../firstrun/notices";
import { book } from "./book-opening";
import { chapterChoices } from "../../widgets/chapter-panel";
import { runChoices } from "../../model/chapter-choices";
import { startCostEstimate, runIsFree } from "./cost-figures";
import { chapterConcurrencyFor } from "../../model/models";
import { customEndpointSettings } from "../../accounts/endpoint";
import { readNumber, writeKey } from "../../model/setup-store";
import {
  batchArgs,
  defaultOutputName,
  glossaryUsesBatch,
  translationArgs,
  type StartForm,
} from "../../model/start-args";
import { collectFields, currentModel, glossaryOn, seriesSeed, setup, speed, targetLanguage, voiceInherited, voiceOn, willBuildGlossary } from "./setup";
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

/** The screen's choices as the starters read them. */
export function readStartForm(): StartForm {
  const model = currentModel();
  const { chapterOverrides, retranslateChapterIds } = runChoices(chapterChoices, {
    path: book.path,
    epubId: book.epubId,
    fileReady: true,
  });
  return {
    path: book.path,
    epubId: book.path === "" ? book.epubId : null,
    target: targetLanguage(),
    model,
    glossaryOn: glossaryOn(),
    voiceOn: voiceOn(),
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
    resplitBoundaries: book.path !== "" ? resplitSource(book.path) : null,
    costEstimateUsd: startCostEstimate(),
    chapterConcurrency: chapterConcurrencyFor(model, setup.settings.chapterConcurrency, customEndpointSettings),
  };
}

const polishTemperatures = () => ({
  polish: readNumber("orvik.polishTemperature", 0, 2, 0.5),
  polishGemini: readNumber("orvik.polishTemperature.gemini", 0, 2, 1),
});

/** Asks where the translated book goes; null when the user cancels. */
async function askOutputPath(name: string, epubId: string | null): Promise<string | null> {
  const file = defaultOutputName(name, targetLanguage(), epubId ? libraryNameOf(epubId) : null);
  let folder: string | null = null;
  if (book.path !== "") {
    try {
      folder = await backend().dirname(book.path);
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

/** The Start action of the Translate screen (start-btn, the Simple view's start, the glossary review's start). */
export async function startRun(): Promise<void> {
  if (screenState().kind !== "file-picked" || starting) return;
  starting = true;
  try {
    const epubId = book.path === "" ? book.epubId : null;
    if (await ports.slotsFull(epubId)) return;
    const model = currentModel();
    if (!(await ports.confirmSharedProvider(model))) return;
    await ports.releaseFocus();
    ports.dismissResultBanner();
    writeKey("orvik.translateModel", model);
    if (epubId === null && viewMode() === "standard") {
      writeKey("orvik.glossaryOn", glossaryOn() ? "1" : "0");
      writeKey("orvik.deepAnalysis", voiceOn() ? "1" : "0");
      writeKey("orvik.glossaryFastModel", value("glossary-fast-model-select"));
      writeKey("orvik.glossaryStyleModel", value("glossary-style-model-select"));
      writeKey("orvik.namePolicy", radio("name-policy"));
    }
    if (epubId === null && book.path !== "" && willBuildGlossary() && checked("review-before-translate-toggle")) {
      const form = readStartForm();
      await ports.startGlossaryRun(form, { path: book.path, name: book.name }, "translate", glossaryUsesBatch(form, speed() === "batch", currentGeminiTier() === "free"));
      return;
    }
    if (speed() === "batch") await startBatchTranslation(book.path, book.name, epubId);
    else await startTranslation(book.path, book.name, epubId);
  } finally {
    starting = false;
  }
}

/** Starts the library book a glossary run just made (the glossary review's Start translation). */
export async function startRunForBook(b: { epubId: string; name: string }): Promise<void> {
  book.path = "";
  book.epubId = b.epubId;
  book.name = b.name;
  setScreenState({ kind: "file-picked", path: "", name: b.name });
  await startRun();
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

export async function startTranslation(path: string, name: string, epubId: string | null): Promise<void> {
  const form = readStartForm();
  const outputPath = await askOutputPath(name, epubId);
  if (!outputPath) return;
  debugLog(`[output] ${outputPath}`);
  const args = translationArgs(form, setup.settings, polishTemperatures(), outputPath);
  const glossaryMode = String(args.glossaryMode);
  const polishMode = String(args.polishMode);
  await follow(
    () => callCommand<string>("start_translation", args),
    {
      name,
      path,
      epubId,
      kind: "translate",
      batch: false,
      model: form.model,
      target: targetLanguage(),
      glossaryMode: glossaryMode as "auto" | "off",
      deepAnalysis: form.voiceOn && !voiceInherited(),
      seriesSeed: form.seriesSeed !== "",
      polishMode: polishMode as "auto" | "off",
      bilingual: form.bilingual,
      reviewerOn: form.reviewerOn,
      quoteUsd: form.costEstimateUsd,
      free: runIsFree(),
      askedConcurrency: form.chapterConcurrency,
    },
    (jobId) => debugLog(`[start] job_id=${jobId} model=${form.model} glossary=${glossaryMode} deep=${form.voiceOn} polish=${polishMode}`),
  );
}

// ---- the batch road ----

export async function startBatchTranslation(path: string, name: string, epubId: string | null): Promise<void> {
  const form = readStartForm();
  const outputPath = await askOutputPath(name, epubId);
  if (!outputPath) return;
  debugLog(`[output] ${outputPath}`);
  const args = batchArgs(form, setup.settings, outputPath);
  debugLog(`[batch] submitting model=${form.model} glossary=${String(args.glossaryMode)} deep=${form.voiceOn}`);
  await follow(
    () => callCommand<string>("start_batch_translation", args),
    {
      name,
      path,
      epubId,
      kind: "translate",
      batch: true,
      model: form.model,
      target: targetLanguage(),
      glossaryMode: String(args.glossaryMode) as "auto" | "off",
      deepAnalysis: form.voiceOn && !voiceInherited(),
      seriesSeed: form.seriesSeed !== "",
      polishMode: "off",
      bilingual: form.bilingual,
      reviewerOn: form.reviewerOn,
      quoteUsd: form.costEstimateUsd,
      free: runIsFree(),
    },
    (jobId) => debugLog(`[start_batch] job_id=${jobId}`),
    { phase: "batch_submitted" },
  );
}

// ---- the glossary-only buttons ----

async function glossaryOnly(origin: "library" | "translate", btnId: string): Promise<void> {
  const btn = el<HTMLButtonElement>(btnId);
  if (screenState().kind !== "file-picked" || book.path === "" || btn?.disabled) return;
  if (btn) btn.disabled = true;
  const form = readStartForm();
  await ports.startGlossaryRun(form, { path: book.path, name: book.name }, origin, glossaryUsesBatch(form, speed() === "batch", currentGeminiTier() === "free"));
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
    readStartForm: typeof readStartForm;
    setLibraryNameSource: typeof setLibraryNameSource;
  }
}
providePorts({ readStartForm, setLibraryNameSource });
