// What a start sends: one run request, read from the setup once when the user starts, and the
// arguments of the realtime, batch and glossary starters built from it; the offered output name
// and the coarse provider rule of the shared-speed warning. Pure: start-run.ts reads the setup
// into a RunRequest and every starter (and the glossary run's hand-over) passes that request on.
import { GLOSSARY_FAST_DEFAULTS, hasClaudeThinking, hasGeminiThinking, providerFamily, usesGeminiTemperature } from "./models";
import type { RunSettings } from "./setup-store";
import { familyOf, providerByFamily, providerById, providerOfModel } from "./catalogue";

/** Every choice of the setup that a run reads, as it stood when the user started. */
export interface RunRequest {
  /** The picked file's path; "" for a library book. */
  path: string;
  /** The library book id; null for a picked file. */
  epubId: string | null;
  /** The book's name on screen (the file name, or the library title). */
  name: string;
  /** The file whose folder the save dialog opens in (null: Downloads); the book's own when absent. */
  saveNear?: string | null;
  target: string;
  /** The target language's English name, as the picker's value holds it: the output file's name
   *  and the run's record carry it, and each screen names it in the reader's language. */
  targetName: string;
  model: string;
  /** The provider's batch queue rather than realtime. */
  batch: boolean;
  glossaryOn: boolean;
  voiceOn: boolean;
  /** The voice analysis is carried over from the chosen series volume. */
  voiceInherited: boolean;
  /** The glossary run stops at its review before the translation starts. */
  reviewFirst: boolean;
  /** The chosen series volume's id, "" when none. */
  seriesSeed: string;
  polishOn: boolean;
  polishIntensity: string;
  polishInstructions: string;
  /** The polish model select's value; "" for "(same as translation model)". */
  polishModel: string;
  translateInstructions: string;
  /** The raw values of the two glossary model selects. */
  glossaryFastModel: string;
  glossaryStyleModel: string;
  /** The checked name-policy radio's value; "" for the default. */
  namePolicy: string;
  bilingual: boolean;
  /** The checked bilingual-order radio, "" when none. */
  bilingualOrder: string;
  reviewerOn: boolean;
  reviewModel: string;
  glossaryScope: boolean;
  collectFields: string[] | null;
  chapterOverrides: Record<string, boolean> | null;
  retranslateChapterIds: string[] | null;
  /**
   * The run's characters over those of the chapters translated by default, which a preview
   * counts (1 when the run translates those; above 1 when chapters skipped by default are ticked).
   */
  chapterShare: number;
  resplitBoundaries: unknown[] | null;
  costEstimateUsd: number | null;
  /** Every model of the run is on a free plan. */
  free: boolean;
  chapterConcurrency: number | null;
}

/**
 * The request of a picked file, carried over to the library book its glossary run registered:
 * the same choices (the chapters chosen among them), for the book now in the library. What only a
 * file takes (re-split starts, the glossary's fields, already used by the glossary run) is dropped.
 */
export function requestForLibraryBook(r: RunRequest, epubId: string, name: string): RunRequest {
  return { ...r, path: "", epubId, name, reviewFirst: false, resplitBoundaries: null, collectFields: null };
}

/** The stored polish temperatures, which the translate settings do not hold. */
export interface PolishTemperatures {
  polish: number;
  polishGemini: number;
}

const capFor = (model: string, max: number): number => (model.startsWith("claude") ? 1 : max);

/** The translate temperature sent: the Gemini 3 value for those models, capped at 1 for Claude. */
export function translateTemperatureFor(model: string, s: Pick<RunSettings, "temperature" | "geminiTemperature">): number {
  const stored = usesGeminiTemperature(model) ? s.geminiTemperature : s.temperature;
  return Math.min(stored, capFor(model, 2));
}

/** The polish temperature sent; with no polish model chosen both rules look at an empty id. */
export function polishTemperatureFor(polishModel: string, t: PolishTemperatures): number {
  const stored = usesGeminiTemperature(polishModel) ? t.polishGemini : t.polish;
  return Math.min(stored, capFor(polishModel, 2));
}

export const anthropicThinkingFor = (model: string, on: boolean): "on" | "off" => (on && hasClaudeThinking(model) ? "on" : "off");
export const geminiThinkingFor = (model: string, level: string): string => (hasGeminiThinking(model) ? level : "low");
export const fastModelFor = (raw: string, model: string): string => raw || GLOSSARY_FAST_DEFAULTS[providerFamily(model)] || model;

/** The 36 arguments of start_translation, in the order the command reads them. */
export function translationArgs(f: RunRequest, s: RunSettings, polishTemps: PolishTemperatures, outputPath: string): Record<string, unknown> {
  const library = f.epubId !== null;
  const bilingualOrder = f.bilingual ? f.bilingualOrder || "translation_first" : null;
  return {
    epubPath: library ? null : f.path,
    epubId: f.epubId,
    costEstimateUsd: f.costEstimateUsd,
    target: f.target,
    model: f.model,
    glossaryMode: f.glossaryOn ? "auto" : "off",
    deepAnalysis: f.voiceOn,
    seriesSeedEpubId: f.seriesSeed || null,
    polishMode: f.polishOn ? "auto" : "off",
    polishIntensity: f.polishIntensity,
    polishCustomInstructions: f.polishInstructions.trim(),
    translateCustomInstructions: f.translateInstructions.trim(),
    polishModel: f.polishModel || null,
    glossaryFastModel: fastModelFor(f.glossaryFastModel, f.model),
    glossaryStyleModel: f.glossaryStyleModel || f.model,
    namePolicy: f.namePolicy || null,
    deepTerms: true,
    anthropicThinking: anthropicThinkingFor(f.model, s.anthropicThinking),
    geminiThinking: geminiThinkingFor(f.model, s.geminiThinking),
    deepseekThinking: s.deepseekThinking,
    openaiReasoning: s.openaiReasoning,
    chapterConcurrency: f.chapterConcurrency,
    outputPath,
    bilingualMode: f.bilingual ? true : null,
    bilingualOrder,
    translateTemperature: translateTemperatureFor(f.model, s),
    polishTemperature: f.polishOn ? polishTemperatureFor(f.polishModel, polishTemps) : null,
    skipBoilerplate: null,
    includeColophon: s.includeColophon ? true : null,
    reviewTranslation: f.reviewerOn,
    reviewModel: f.reviewerOn ? f.reviewModel || null : null,
    chapterOverrides: f.chapterOverrides,
    retranslateChapterIds: f.retranslateChapterIds,
    glossaryScope: f.glossaryScope ? true : null,
    resplitBoundaries: library ? null : f.resplitBoundaries,
    collectFields: library ? null : f.collectFields,
  };
}

/** The 30 arguments of start_batch_translation. */
export function batchArgs(f: RunRequest, s: RunSettings, outputPath: string): Record<string, unknown> {
  const library = f.epubId !== null;
  const text = f.translateInstructions.trim();
  return {
    epubPath: library ? null : f.path,
    epubId: f.epubId,
    target: f.target,
    model: f.model,
    glossaryMode: f.glossaryOn ? "auto" : "off",
    outputPath,
    deepAnalysis: f.voiceOn,
    seriesSeedEpubId: f.seriesSeed || null,
    glossaryFastModel: fastModelFor(f.glossaryFastModel, f.model),
    glossaryStyleModel: f.glossaryStyleModel || f.model,
    namePolicy: f.namePolicy || null,
    deepTerms: true,
    bilingualMode: f.bilingual ? true : null,
    bilingualOrder: f.bilingual ? f.bilingualOrder || "translation_first" : null,
    translateTemperature: translateTemperatureFor(f.model, s),
    deepseekThinking: s.deepseekThinking,
    openaiReasoning: s.openaiReasoning,
    anthropicThinking: anthropicThinkingFor(f.model, s.anthropicThinking),
    geminiThinking: geminiThinkingFor(f.model, s.geminiThinking),
    skipBoilerplate: null,
    includeColophon: s.includeColophon ? true : null,
    translateCustomInstructions: text === "" ? null : text,
    reviewTranslation: f.reviewerOn,
    reviewModel: f.reviewerOn ? f.reviewModel || null : null,
    chapterOverrides: f.chapterOverrides,
    retranslateChapterIds: f.retranslateChapterIds,
    glossaryScope: f.glossaryScope ? true : null,
    resplitBoundaries: library ? null : f.resplitBoundaries,
    collectFields: library ? null : f.collectFields,
    costEstimateUsd: f.costEstimateUsd,
  };
}

/** Whether a glossary built now goes through the provider's batch queue. */
export function glossaryUsesBatch(f: RunRequest, batchSpeed: boolean, geminiFree: boolean): boolean {
  if (!batchSpeed || !(f.glossaryOn || f.voiceOn) || f.seriesSeed !== "" || f.glossaryScope) return false;
  const queueable = (m: string) => {
    // A provider with a batch queue (Google's needs a paid key).
    const fam = providerFamily(m);
    return fam !== "unknown" && !!providerById(fam)?.batch && !(fam === "gemini" && geminiFree);
  };
  if (f.glossaryOn && !queueable(fastModelFor(f.glossaryFastModel, f.model))) return false;
  if (f.voiceOn && !queueable(f.glossaryStyleModel || f.model)) return false;
  return true;
}

/** The 18 arguments of start_glossary for the Translate screen's glossary run. */
export function glossaryArgs(f: RunRequest, s: RunSettings, batch: boolean): Record<string, unknown> {
  return {
    epubPath: f.path,
    target: f.target,
    glossaryFastModel: fastModelFor(f.glossaryFastModel, f.model),
    glossaryStyleModel: f.glossaryStyleModel || f.model,
    namePolicy: f.namePolicy || null,
    deepAnalysis: f.voiceOn,
    deepTerms: true,
    deepseekThinking: s.deepseekThinking,
    openaiReasoning: s.openaiReasoning,
    anthropicThinking: anthropicThinkingFor(f.model, s.anthropicThinking),
    geminiThinking: geminiThinkingFor(f.model, s.geminiThinking),
    seriesSeedEpubId: f.seriesSeed || null,
    autoGlossary: f.glossaryOn,
    resplitBoundaries: f.resplitBoundaries,
    collectFields: f.collectFields,
    batch,
    chapterOverrides: f.chapterOverrides,
    glossaryScope: f.glossaryScope ? true : null,
  };
}

/** The phase label shown while a glossary run starts. */
export function glossaryPhaseKey(f: Pick<RunRequest, "glossaryOn" | "seriesSeed" | "voiceOn">): string {
  if (f.glossaryOn) return "glossary.extractingPhase";
  if (f.seriesSeed !== "") return "phase.carryingOverGlossary";
  if (f.voiceOn) return "phase.analyzingVoiceStyle";
  return "phase.registeringBook";
}

// ---- the offered output file ----

const REMOVED = /[<>:"/\\|?*\u0000-\u001f\ud800-\udfff]/g;

/** The file name the save dialog offers: "<book> (<target>).epub", cleaned for every file system. */
export function defaultOutputName(bookName: string, targetName: string, libraryName: string | null = null): string {
  let base = (libraryName ?? bookName).replace(/\.epub$/i, "");
  base = base.replace(REMOVED, "").replace(/\s+/g, " ").trim().replace(/^\.+|\.+$/g, "").slice(0, 150);
  if (base === "") base = "output";
  return `${base} (${targetName}).epub`;
}

/** A library book's display name: "author - title", or the title alone. */
export const libraryDisplayName = (title: string, author: string | null | undefined): string =>
  author && author.trim() !== "" ? `${author} - ${title}` : title;

// ---- the shared-speed warning ----

/**
 * The provider whose rate limit a run shares: coarser than the setup's families. The user's own
 * endpoint is a provider of its own (its requests-at-once limit counts everything sent to it).
 */
export function runProviderOf(model: string): string {
  // The Polish view's "type an OpenRouter name" entry, before a name is typed.
  if (model === "__or_custom__") return familyOf("openrouter");
  const id = providerOfModel(model);
  return id === "unknown" ? id : familyOf(id);
}

/**
 * How the shared-speed question names a provider (of runProviderOf, or a model family):
 * `ownEndpoint` is the own endpoint's name in the interface language.
 */
export function runProviderName(provider: string, ownEndpoint: string): string {
  const p = providerByFamily(provider) ?? providerById(provider);
  if (p?.ownEndpoint) return ownEndpoint;
  return p ? p.labels.name : provider;
}
