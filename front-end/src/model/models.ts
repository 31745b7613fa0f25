// The translation models the page offers and the rules that hang on a model id: its family, its
// card, its quality tier, which inline options apply to it, its temperature range and how many
// chapters it may translate at once. The providers, cards, tiers and limits come from the
// catalogue (config/catalogue.json). Pure data and functions; the setup view draws them.
import { isOpenAiReasoningModel, stripOpenAiPrefix, MODEL_PRICES } from "./estimate";
import {
  CATALOGUE,
  MODELS,
  PROVIDERS,
  familyOf,
  modelById,
  providerById,
  providerOfModel,
  providerReading,
  type FamilyId,
  type ProviderId,
  type TierId,
} from "./catalogue";

/** A model's provider id by the catalogue's one rule, "unknown" when none claims it. */
export type Family = ProviderId | "unknown";
/** The provider tabs of the picker, in catalogue order: each provider's family ("google" is the tab of "gemini"). */
export const PROVIDER_TABS: readonly FamilyId[] = PROVIDERS.map((p) => p.family);
export type ProviderTab = FamilyId;
export const TIERS = Object.keys(CATALOGUE.tiers) as TierId[];
export type Tier = TierId;

export const DEFAULT_MODEL = "claude-sonnet-4-6";

export const providerFamily = (model: string): Family => providerOfModel(model);

export const tabOfFamily = (f: Family): ProviderTab | null => (f === "unknown" ? null : (familyOf(f) as ProviderTab));

/** The key-store provider id a picker tab needs (the own endpoint needs none). */
export const PROVIDER_KEY_IDS: Readonly<Record<string, string>> = Object.fromEntries(
  PROVIDERS.filter((p) => !p.ownEndpoint).map((p) => [p.family, p.id]),
);

/** The tabs' names; the own endpoint's comes from the interface catalogue. */
export const PROVIDER_LABELS: Readonly<Record<string, string>> = Object.fromEntries(
  PROVIDERS.map((p) => [p.family, p.ownEndpoint ? "" : p.labels.tab]),
);

export interface ModelCard {
  id: string;
  /** The tab the card is shown under. */
  provider: ProviderTab;
  name: string;
  stars: number;
  /** Catalogue key of the optional badge. */
  badge?: string;
  /** Catalogue key of the one-line description. */
  desc: string;
  reasons: boolean;
}

/** The models with a card, in the catalogue's order. */
export const MODEL_CARDS: readonly ModelCard[] = MODELS.flatMap((m) =>
  m.card
    ? [{ id: m.id, provider: familyOf(m.provider) as ProviderTab, name: m.card.name, stars: m.card.stars, desc: m.card.desc, badge: m.card.badge ?? undefined, reasons: m.card.reasons }]
    : [],
);

export const cardOf = (id: string): ModelCard | undefined => MODEL_CARDS.find((c) => c.id === id);

/** Price band of a card: by the model's output price. */
export function priceBand(id: string): string {
  const pr = MODEL_PRICES[id];
  if (!pr) return "";
  return pr.output < 2 ? "$" : pr.output < 10 ? "$$" : "$$$";
}

export const TIER_MODELS: Readonly<Record<Tier, readonly string[]>> = CATALOGUE.tiers;

export const tierOf = (id: string): Tier | null => TIERS.find((t) => TIER_MODELS[t].includes(id)) ?? null;

/** The glossary's extraction model by the translation model's provider, when its picker is left on its default. */
export const GLOSSARY_FAST_DEFAULTS: Readonly<Partial<Record<Family, string>>> = Object.fromEntries(
  PROVIDERS.filter((p) => p.glossaryModel).map((p) => [p.id, p.glossaryModel!]),
);

/** The glossary's extraction model when its picker is left on its first (empty) entry. */
export const glossaryFastDefault = (model: string): string => GLOSSARY_FAST_DEFAULTS[providerFamily(model)] ?? model;

export const DEFAULT_STYLE_MODEL = "claude-opus-4-8";
export const DEFAULT_REVIEW_MODEL = "claude-haiku-4-5-20251001";

export const ANTHROPIC_THINKING_MODELS = ["claude-sonnet-5", "claude-opus-5", "claude-haiku-5-5", "claude-sonnet-5-5"];
export const GEMINI_THINKING_MODELS = ["gemini/gemini-3.8-flash", "gemini/gemini-4-argon"];

export interface EndpointShape {
  parallel: string;
  mode: string;
}

/** The most chapters a model may translate at once; 0 means none in parallel. */
export function chapterConcurrencyCap(model: string, endpoint: EndpointShape): number {
  const m = model.toLowerCase();
  if (m.startsWith("custom/")) {
    const n = Number(endpoint.parallel);
    if (endpoint.parallel.trim() !== "" && Number.isFinite(n) && n !== 0) return n;
    return endpoint.mode === "cloud" ? 6 : 1;
  }
  // A model's own limit (gpt-4.1, o3: none in parallel), also under an "openrouter/" or "openai/" prefix.
  const bare = m.replace(/^openrouter\//, "").replace(/^openai\//, "");
  const own = modelById(bare)?.chaptersAtOnce;
  if (own !== null && own !== undefined) return own;
  // Else its provider's, by the one rule or, for a prefix it does not know ("openai/…"), by the head.
  const id = providerOfModel(m);
  const provider = id !== "unknown" ? providerById(id) : m.includes("/") ? providerReading(m) : undefined;
  return provider?.chaptersAtOnce ?? 0;
}

/** The chapters-at-once value a start sends: null for none. */
export function chapterConcurrencyFor(model: string, stored: number, endpoint: EndpointShape): number | null {
  const cap = chapterConcurrencyCap(model, endpoint);
  if (cap <= 0 || stored <= 1) return null;
  return Math.min(cap, stored);
}

/** The chapters-at-once choices offered: 1, 2, 4, 8 up to the cap. */
export const concurrencyChoices = (cap: number): number[] => [1, 2, 4, 8].filter((n) => n <= cap);

// ---- inline options ----

const stripAnthropic = (m: string) => m.replace(/^anthropic\//, "");
export const hasDeepseekReasoning = (m: string): boolean => m.startsWith("deepseek/");
export const hasOpenAiReasoning = (m: string): boolean => isOpenAiReasoningModel(m);
export const hasClaudeThinking = (m: string): boolean => ANTHROPIC_THINKING_MODELS.includes(stripAnthropic(m));
export const hasGeminiThinking = (m: string): boolean => GEMINI_THINKING_MODELS.includes(m);
/** gpt-6.1-sol cannot reason "off": its off card is hidden and a stored off counts as low. */
export const openAiOffHidden = (m: string): boolean => stripOpenAiPrefix(m) === "gpt-6.1-sol";

// ---- temperature ----

const REASONING_BARE = ["claude-opus-4-8", "claude-opus-5", "claude-sonnet-5", "claude-haiku-5-5", "claude-sonnet-5-5"];

/** Whether the model reasons, so the temperature slider is hidden. */
export function modelReasons(model: string, deepseekThinking: string): boolean {
  if (model.startsWith("deepseek/")) return deepseekThinking !== "off";
  if (model === "gemini/gemini-4-argon") return true;
  const bare = model.replace(/^openrouter\//, "").replace(/^openai\//, "").replace(/^anthropic\//, "");
  return /^o\d/.test(bare) || bare.startsWith("gpt-5") || bare.startsWith("gpt-6") || REASONING_BARE.includes(bare);
}

/** Models whose id names Gemini 3 use their own stored temperature (custom models excepted). */
export const usesGeminiTemperature = (m: string): boolean => m.includes("gemini-3") && !m.startsWith("custom/");
export const isClaude = (m: string): boolean => m.startsWith("claude");
export const temperatureMax = (m: string): number => (isClaude(m) ? 1 : 1.5);
export const sentTemperature = (m: string, stored: number): number => Math.min(stored, temperatureMax(m));
export const defaultTemperature = (m: string): number => (usesGeminiTemperature(m) ? 1 : 0.3);

/** The recommended band drawn over the slider. */
export function recommendedBand(m: string): [number, number] {
  if (usesGeminiTemperature(m)) return [0.8, 1];
  if (m.includes("claude-haiku")) return [0, 0.2];
  return [0, 0.3];
}

// ---- speed ----

/** Why batch is blocked for the chosen provider, as a catalogue key, or null. */
export function batchBlockReason(model: string, geminiTier: string | null): string | null {
  const f = providerFamily(model);
  if (f === "unknown") return null;
  const provider = providerById(f);
  if (provider && !provider.batch) return provider.texts.batchBlocked;
  if (f === "gemini" && geminiTier === "free") return "speed.batchBlocked.geminiFree";
  return null;
}

/**
 * The provider id whose account balance a run's model draws on, or null for a model no provider
 * claims. A model of the user's own endpoint is its own family: it never gets another account's.
 */
export function balanceProviderOf(model: string): string | null {
  const f = providerFamily(model);
  return f === "unknown" ? null : f;
}
