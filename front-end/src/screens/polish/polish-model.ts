// The polish start panel's rules, free of the page: models and families, temperature, the values a
// start sends, what blocks a start, the style presets and the saved instructions.
import { estimatePolishCost, isPriced } from "../../model/estimate";
import { PROVIDERS, polishProviders, providerByFamily, providerById, providerIdOfFamily, providerOfModel, type FamilyId } from "../../model/catalogue";
import { chapterConcurrencyCap, chapterConcurrencyFor, hasClaudeThinking, hasGeminiThinking, modelReasons, providerFamily, usesGeminiTemperature, type EndpointShape } from "../../model/models";

/** The Polish view's provider tabs, by family, in the catalogue's Polish order. */
export const POLISH_FAMILIES: readonly FamilyId[] = polishProviders().map((p) => p.family);
export type PolishFamily = FamilyId;

/** The cards of each family with a Polish list (OpenRouter's and the own endpoint's models are typed or listed). */
export const POLISH_MODELS: Readonly<Partial<Record<PolishFamily, readonly string[]>>> = Object.fromEntries(
  PROVIDERS.filter((p) => p.polishModels.length > 0).map((p) => [p.family, p.polishModels]),
);
export const DEFAULT_POLISH_MODEL = "claude-sonnet-4-6";
export const OR_CUSTOM_MARKER = "__or_custom__";
export const REVIEWER_OPENROUTER: readonly string[] = providerById("openrouter")?.criticModels ?? [];
export const DEFAULT_CRITIC_MODEL = "claude-haiku-4-5-20251001";

/** The family whose cards hold a model, for the built-in families. */
export function familyOfModel(model: string): PolishFamily | null {
  for (const [f, list] of Object.entries(POLISH_MODELS)) if (list!.includes(model)) return f as PolishFamily;
  // OpenRouter's and the own endpoint's models, by the one rule.
  const id = providerOfModel(model);
  const p = id === "unknown" ? undefined : providerById(id);
  return p && p.polishModels.length === 0 && POLISH_FAMILIES.includes(p.family) ? p.family : null;
}

/** The key-status name of a family's provider. */
export const keyOfFamily = (f: PolishFamily): string => providerIdOfFamily(f);

/** The polish model a start reads, from the family and its controls. */
export function polishModelOf(f: PolishFamily, v: { hidden: string; orSelect: string; orCustom: string; ceSelect: string; ceInput: string }): string {
  if (f === "openrouter") {
    if (v.orSelect !== "custom") return v.orSelect;
    const name = v.orCustom.trim();
    return name === "" ? "" : name.startsWith("openrouter/") ? name : `openrouter/${name}`;
  }
  if (f === "custom") {
    if (v.ceSelect !== "custom") return v.ceSelect;
    const name = v.ceInput.trim();
    return name === "" ? "" : name.startsWith("custom/") ? name : `custom/${name}`;
  }
  return v.hidden;
}

// ---- temperature ----

export const temperatureKey = (model: string): string => (usesGeminiTemperature(model) ? "orvik.polishTemperature.gemini" : "orvik.polishTemperature");
export const temperatureCap = (model: string): number => (model.startsWith("claude") ? 1 : 2);
/** Models that run at a fixed temperature (reasoning models): the slider is hidden for them. */
export const fixedTemperatureModel = (model: string, deepseekThinking = "high"): boolean => modelReasons(model, deepseekThinking);

/** The stored temperature of a model's class: a number from 0 to 2, else the class default. */
export function storedTemperature(model: string, raw: string | null): number {
  const fallback = usesGeminiTemperature(model) ? 1 : 0.5;
  if (raw === null || raw.trim() === "") return fallback;
  const n = Number(raw);
  return Number.isFinite(n) && n >= 0 && n <= 2 ? n : fallback;
}

/** The recommended band drawn on the slider. */
export function temperatureBand(model: string): [number, number] {
  if (model.includes("gemini-3")) return [0.8, 1];
  if (model.startsWith("claude-haiku")) return [0.3, 0.6];
  if (model.startsWith("gpt-4.1") || model.startsWith("mistral")) return [0.3, 0.8];
  return [0.3, 0.7];
}

// ---- providers and limits ----

/** The provider of a model by name (the estimator's one rule), for the reviewer's key check and
 *  the shared-provider question; null for names it does not know. */
export function providerOf(model: string): string | null {
  const f = providerFamily(model);
  return f === "unknown" ? null : f;
}

export interface EndpointInfo {
  configured: boolean;
  cloud: boolean;
  shape: EndpointShape;
}

/** A model's parallel limit: how many chapters it may polish at once (0: none in parallel). */
export const parallelLimit = (model: string, ce: EndpointInfo): number => chapterConcurrencyCap(model, ce.shape);

/** Why batch cannot be chosen for a family, as a catalogue key, or null. */
export function batchBlockKey(f: PolishFamily, googleFreeTier: boolean): string | null {
  const p = providerByFamily(f);
  if (p && !p.batch) return p.texts.polishBatchBlocked;
  if (f === "google" && googleFreeTier) return "polish.batch.googleFreeTier";
  return null;
}

// ---- what blocks a start ----

export interface BlockInputs {
  family: PolishFamily;
  model: string;
  orSelect: string;
  keys: Record<string, boolean>;
  endpoint: EndpointInfo;
  ceAck: boolean;
  reviewerOn: boolean;
  reviewerModel: string;
}
export interface Blocker {
  key: string;
  params?: Record<string, string>;
  /** Reasons 1 to 3 also disable the sample button. */
  blocksPreview: boolean;
}

const hasKey = (keys: Record<string, boolean>, provider: string, ce: EndpointInfo): boolean =>
  provider === "custom" ? ce.configured : keys[provider] === true;

export function startBlocker(i: BlockInputs): Blocker | null {
  if (!hasKey(i.keys, keyOfFamily(i.family), i.endpoint))
    return { key: i.family === "custom" ? "polish.hint.noEndpoint" : "polish.hint.noKey", blocksPreview: true };
  if (i.family === "openrouter" && i.orSelect === "custom" && i.model === "") return { key: "polish.hint.orCustomEmpty", blocksPreview: true };
  if (i.family === "custom" && i.model === "") return { key: "polish.hint.customEmpty", blocksPreview: true };
  if (i.family === "custom" && !i.endpoint.cloud && !i.ceAck) return { key: "polish.hint.localAck", blocksPreview: false };
  if (i.reviewerOn) {
    const p = providerOf(i.reviewerModel);
    if (p && !hasKey(i.keys, p, i.endpoint)) return { key: "polish.hint.reviewerKey", params: { provider: p }, blocksPreview: false };
  }
  return null;
}

// ---- the values a start sends ----

export interface StartSettings {
  epubId: string;
  language: string;
  model: string;
  intensity: string;
  instructions: string;
  outputPath: string;
  reviewerOn: boolean;
  reviewerModel: string;
  forceFresh: boolean;
  temperature: number;
  translateModel: string;
  anthropicThinking: string;
  geminiThinking: string;
  deepseekThinking: string;
  openaiReasoning: string;
  includeColophon: boolean;
  chapterConcurrency: number;
  batch: boolean;
  endpoint: EndpointInfo;
  costEstimateUsd: number | null;
}

/** The arguments of start_polish / start_polish_batch. The thinking levels follow the polish
 *  model: the Translate view's own model has nothing to say about this run. */
export function startArgs(s: StartSettings): Record<string, unknown> {
  const cap = temperatureCap(s.model);
  const args: Record<string, unknown> = {
    epubId: s.epubId,
    costEstimateUsd: s.costEstimateUsd,
    targetLanguage: s.language || "Swedish",
    model: s.model,
    intensity: s.intensity || "standard",
    customInstructions: s.instructions,
    outputPath: s.outputPath,
    criticModel: s.reviewerOn ? s.reviewerModel || null : null,
    criticDisable: s.reviewerOn ? null : true,
    criticGuidanceOnly: s.reviewerOn,
    includeAnalysis: s.reviewerOn,
    forceFresh: s.forceFresh ? true : null,
    polishTemperature: Math.min(s.temperature, cap),
    anthropicThinking: s.anthropicThinking === "on" && hasClaudeThinking(s.model) ? "on" : "off",
    geminiThinking: hasGeminiThinking(s.model) ? s.geminiThinking : "low",
    deepseekThinking: s.deepseekThinking,
    openaiReasoning: s.openaiReasoning,
    includeColophon: s.includeColophon ? true : null,
  };
  if (!s.batch) args.chapterConcurrency = chapterConcurrencyFor(s.model, s.chapterConcurrency, s.endpoint.shape);
  return args;
}

/** The sample's arguments: the same language, model, intensity, instructions and levels. */
export function previewArgs(s: StartSettings): Record<string, unknown> {
  const a = startArgs(s);
  return {
    epubId: a.epubId,
    targetLanguage: a.targetLanguage,
    model: a.model,
    intensity: a.intensity,
    customInstructions: a.customInstructions,
    polishTemperature: a.polishTemperature,
    deepseekThinking: a.deepseekThinking,
    openaiReasoning: a.openaiReasoning,
    anthropicThinking: a.anthropicThinking,
    geminiThinking: a.geminiThinking,
  };
}

/** The default output file name: "{author} - {title} (Polished).epub", without an author "{title} (Polished).epub". */
export const outputName = (title: string, author: string): string =>
  `${author.trim() ? `${author.trim()} - ` : ""}${title} (Polished).epub`.replace(/[\\/:*?"<>|]/g, "_");

// ---- the estimate ----

export type PolishQuote = { kind: "none" } | { kind: "varies" } | { kind: "free" } | { kind: "usd"; total: number; critic: number };

export function polishQuote(i: {
  model: string;
  reviewerModel: string | null;
  chars: number;
  chapters: number;
  batch: boolean;
  language: string;
  googleFreeTier: boolean;
}): PolishQuote {
  if (i.chapters <= 0) return { kind: "none" };
  const critic = i.reviewerModel === null ? null : i.reviewerModel || DEFAULT_CRITIC_MODEL;
  if (!isPriced(i.model) || (critic !== null && !isPriced(critic))) return { kind: "varies" };
  if (i.googleFreeTier && i.model.startsWith("gemini/") && (critic === null || critic.startsWith("gemini/"))) return { kind: "free" };
  const e = estimatePolishCost({
    polishModel: i.model,
    criticModel: critic,
    criticDisabled: critic === null,
    guidance: true,
    chars: i.chars,
    chapters: i.chapters,
    batch: i.batch,
    target: i.language,
  });
  return { kind: "usd", total: e.total, critic: e.critic };
}

/** The figure sent as costEstimateUsd: null when unpriced, free or not possible. */
export const quoteFigure = (q: PolishQuote): number | null => (q.kind === "usd" ? q.total : null);

// ---- style presets and saved instructions ----

export const STYLES = ["natural", "close", "localize", "foreign", "modernize"] as const;
export type Style = (typeof STYLES)[number];
export const PRESET_EN: Readonly<Record<Style, string>> = {
  natural:
    "Prioritize readability and natural flow in the target language over word-for-word fidelity. Resolve clumsy, source-bound constructions into idiomatic prose a native speaker would write, but always preserve meaning and the author's intent.",
  close:
    "Stay close to the source text's phrasing and sentence structure. Preserve the author's syntax and word choices even when they feel unusual in the target language, as long as the result stays grammatically correct. Prefer fidelity over smoothness.",
  localize:
    "Adapt idioms, cultural references, and everyday details so they resonate with a target-language reader. When no direct equivalent exists, choose a culturally equivalent expression with the same effect rather than a literal rendering.",
  foreign:
    "Keep the source culture's proper nouns, references, and idioms intact rather than replacing them with local equivalents. The reader should feel the story takes place in its original culture, not that it has been relocated.",
  modernize:
    "Use an accessible, contemporary register. Simplify convoluted or archaic sentences, trim overloaded prose, and prefer common words over archaic ones, without losing content or nuance.",
};

/** The preset whose interface-language text equals the box's trimmed text, or null. */
export function presetOfText(text: string, localized: (s: Style) => string): Style | null {
  const t = text.trim();
  if (t === "") return null;
  return STYLES.find((s) => localized(s).trim() === t) ?? null;
}

/** The instructions sent: the box's trimmed text, or the active preset's English text when the box still holds it. */
export function instructionsValue(text: string, active: Style | null, localized: (s: Style) => string): string {
  const t = text.trim();
  if (active && t === localized(active).trim()) return PRESET_EN[active];
  return t;
}

export const INSTRUCTIONS_KEY = "orvik.customInstructions.polish";
export const CONFIRMED_KEY = "orvik.customInstructions.polish.confirmedFor";
export const SAVED_KEY = "orvik.savedInstructions.polish";
export const MAX_SAVED = 30;
export const MAX_INSTRUCTIONS = 2000;
export const MAX_NAME = 40;

export interface SavedInstruction {
  name: string;
  text: string;
}

export function parseSaved(raw: string | null): SavedInstruction[] {
  if (!raw) return [];
  try {
    const v: unknown = JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    return v.filter(
      (e): e is SavedInstruction =>
        !!e && typeof e === "object" && typeof e.name === "string" && typeof e.text === "string" && e.name.trim() !== "" && e.text.trim() !== "",
    );
  } catch {
    return [];
  }
}

/** Saving under a name: a same-named entry is replaced in place, else the new one goes first; 30 kept. */
export function saveInstruction(list: readonly SavedInstruction[], name: string, text: string): SavedInstruction[] {
  const n = name.trim().slice(0, MAX_NAME);
  const t = text.trim();
  if (!n || !t) return [...list];
  const at = list.findIndex((e) => e.name === n);
  const out = [...list];
  if (at >= 0) out[at] = { name: n, text: t };
  else out.unshift({ name: n, text: t });
  return out.slice(0, MAX_SAVED);
}

/** The carry-over notice's snippet: a saved entry's name, else the preset's label, else the text cut to 90. */
export function carrySnippet(text: string, savedName: string | null, presetLabel: string | null): string {
  if (savedName) return savedName;
  if (presetLabel) return presetLabel;
  const flat = text.trim().replace(/\s+/g, " ");
  return flat.length > 90 ? `${flat.slice(0, 90).trimEnd()}…` : flat;
}
