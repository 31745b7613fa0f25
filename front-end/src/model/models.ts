// The translation models the page offers and the rules that hang on a model id: its family, its
// card, its quality tier, which inline options apply to it, its temperature range and how many
// chapters it may translate at once. Pure data and functions; the setup view draws them.
import { isOpenAiReasoningModel, stripOpenAiPrefix, MODEL_PRICES } from "./estimate";

export type Family = "anthropic" | "openai" | "gemini" | "mistral" | "deepseek" | "openrouter" | "custom" | "unknown";
/** The provider tabs of the picker, in order; "google" is the tab of family "gemini". */
export const PROVIDER_TABS = ["anthropic", "openai", "google", "mistral", "deepseek", "openrouter", "custom"] as const;
export type ProviderTab = (typeof PROVIDER_TABS)[number];
export const TIERS = ["best", "high", "mid", "budget"] as const;
export type Tier = (typeof TIERS)[number];

export const DEFAULT_MODEL = "claude-sonnet-4-6";

export function providerFamily(model: string): Family {
  if (model.startsWith("custom/")) return "custom";
  if (model.startsWith("claude-")) return "anthropic";
  if (model.startsWith("gpt-") || model === "o3") return "openai";
  if (model.startsWith("gemini/")) return "gemini";
  if (model.startsWith("mistral/")) return "mistral";
  if (model.startsWith("deepseek/")) return "deepseek";
  if (model.startsWith("openrouter/")) return "openrouter";
  return "unknown";
}

export const tabOfFamily = (f: Family): ProviderTab | null =>
  f === "gemini" ? "google" : f === "unknown" ? null : (f as ProviderTab);

/** The key-store provider id a picker tab needs. */
export const PROVIDER_KEY_IDS: Readonly<Record<Exclude<ProviderTab, "custom">, string>> = {
  anthropic: "anthropic",
  openai: "openai",
  google: "gemini",
  mistral: "mistral",
  deepseek: "deepseek",
  openrouter: "openrouter",
};

export const PROVIDER_LABELS: Readonly<Record<ProviderTab, string>> = {
  anthropic: "Anthropic",
  openai: "OpenAI",
  google: "Google",
  mistral: "Mistral",
  deepseek: "DeepSeek",
  openrouter: "OpenRouter",
  custom: "",
};

export interface ModelCard {
  id: string;
  provider: Exclude<ProviderTab, "openrouter" | "custom">;
  name: string;
  stars: number;
  /** Catalogue key of the optional badge. */
  badge?: string;
  /** Catalogue key of the one-line description. */
  desc: string;
  reasons: boolean;
}

const card = (id: string, provider: ModelCard["provider"], name: string, stars: number, desc: string, badge?: string): ModelCard => ({
  id,
  provider,
  name,
  stars,
  desc: `model.desc.${desc}`,
  badge: badge ? `model.badge.${badge}` : undefined,
  reasons: reasonsAtCappedLevel(id),
});

/** OpenAI o-series, gpt-5 and gpt-6 models, Gemini 3 models and Gemini 2.5 Pro reason at a capped level. */
function reasonsAtCappedLevel(id: string): boolean {
  const bare = id.replace(/^gemini\//, "");
  return /^o\d/.test(id) || id.startsWith("gpt-5") || id.startsWith("gpt-6") || bare.startsWith("gemini-3") || bare === "gemini-2.5-pro";
}

export const MODEL_CARDS: readonly ModelCard[] = [
  card("claude-sonnet-4-6", "anthropic", "Claude Sonnet 4.6", 4, "sonnet46", "context1m"),
  card("claude-sonnet-5", "anthropic", "Claude Sonnet 5", 5, "sonnet5"),
  card("claude-sonnet-5-5", "anthropic", "Claude Sonnet 5.5", 5, "sonnet55"),
  card("claude-opus-5", "anthropic", "Claude Opus 5", 5, "opus5"),
  card("claude-opus-4-8", "anthropic", "Claude Opus 4.8", 5, "opus48"),
  card("claude-haiku-5-5", "anthropic", "Claude Haiku 5.5", 3, "haiku55"),
  card("claude-haiku-4-5-20251001", "anthropic", "Claude Haiku 4.5", 3, "haiku45"),
  card("gpt-5.4", "openai", "GPT-5.4", 5, "gpt54"),
  card("gpt-5.5", "openai", "GPT-5.5", 5, "gpt55"),
  card("gpt-5.6-sol", "openai", "GPT-5.6 Sol", 5, "gpt56sol"),
  card("gpt-5.6-terra", "openai", "GPT-5.6 Terra", 5, "gpt56terra"),
  card("gpt-5.6-luna", "openai", "GPT-5.6 Luna", 3, "gpt56luna"),
  card("gpt-6-sol", "openai", "GPT-6 Sol", 5, "gpt6sol"),
  card("gpt-6.1-sol", "openai", "GPT-6.1 Sol", 5, "gpt61sol"),
  card("gpt-6-luna", "openai", "GPT-6 Luna", 3, "gpt6luna"),
  card("gpt-5.4-mini", "openai", "GPT-5.4 mini", 4, "gpt54mini"),
  card("gpt-4.1", "openai", "GPT-4.1", 4, "gpt41", "retiring"),
  card("gpt-5.4-nano", "openai", "GPT-5.4 nano", 2, "gpt54nano"),
  card("gpt-4.1-mini", "openai", "GPT-4.1 mini", 2, "gpt41mini", "retiring"),
  card("gemini/gemini-3.1-pro-preview", "google", "Gemini 3.1 Pro (preview)", 5, "gemini31pro"),
  card("gemini/gemini-4-argon", "google", "Gemini 4 Argon", 5, "gemini4argon"),
  card("gemini/gemini-3.8-flash", "google", "Gemini 3.8 Flash", 3, "gemini38flash"),
  card("gemini/gemini-3.5-flash-lite", "google", "Gemini 3.5 Flash-Lite", 2, "gemini35lite"),
  card("gemini/gemini-3.1-flash-lite", "google", "Gemini 3.1 Flash-Lite", 2, "gemini31lite"),
  card("mistral/mistral-medium-latest", "mistral", "Mistral Medium", 3, "mistralMedium"),
  card("mistral/mistral-large-latest", "mistral", "Mistral Large", 3, "mistralLarge"),
  card("mistral/mistral-small-latest", "mistral", "Mistral Small", 2, "mistralSmall"),
  card("deepseek/deepseek-v4-pro", "deepseek", "DeepSeek V4 Pro", 5, "deepseekPro"),
  card("deepseek/deepseek-v4-flash", "deepseek", "DeepSeek V4 Flash", 2, "deepseekFlash"),
];

export const cardOf = (id: string): ModelCard | undefined => MODEL_CARDS.find((c) => c.id === id);

/** Price band of a card: by the model's output price. */
export function priceBand(id: string): string {
  const pr = MODEL_PRICES[id];
  if (!pr) return "";
  return pr.output < 2 ? "$" : pr.output < 10 ? "$$" : "$$$";
}

export const TIER_MODELS: Readonly<Record<Tier, readonly string[]>> = {
  best: [
    "claude-opus-5", "claude-opus-4-8", "gemini/gemini-4-argon", "gpt-5.6-sol", "gpt-6-sol", "gpt-6.1-sol", "gpt-5.5",
    "gemini/gemini-3.1-pro-preview", "gpt-5.6-terra", "gpt-5.4", "claude-sonnet-5", "claude-sonnet-5-5", "deepseek/deepseek-v4-pro",
  ],
  high: ["claude-sonnet-4-6", "gpt-5.4-mini", "gpt-4.1"],
  mid: ["gemini/gemini-3.8-flash", "gpt-5.6-luna", "gpt-6-luna", "mistral/mistral-medium-latest", "mistral/mistral-large-latest"],
  budget: [
    "gemini/gemini-3.1-flash-lite", "gemini/gemini-3.5-flash-lite", "claude-haiku-4-5-20251001", "claude-haiku-5-5", "gpt-5.4-nano",
    "gpt-4.1-mini", "mistral/mistral-small-latest", "deepseek/deepseek-v4-flash",
  ],
};

export const tierOf = (id: string): Tier | null => TIERS.find((t) => TIER_MODELS[t].includes(id)) ?? null;

export const GLOSSARY_FAST_DEFAULTS: Readonly<Partial<Record<Family, string>>> = {
  anthropic: "claude-haiku-4-5-20251001",
  openai: "gpt-5.4-mini",
  gemini: "gemini/gemini-3.1-flash-lite",
  mistral: "mistral/mistral-small-latest",
  deepseek: "deepseek/deepseek-v4-flash",
};

/** The glossary's extraction model when its picker is left on its first (empty) entry. */
export const glossaryFastDefault = (model: string): string => GLOSSARY_FAST_DEFAULTS[providerFamily(model)] ?? model;

export const DEFAULT_STYLE_MODEL = "claude-opus-4-8";
export const DEFAULT_REVIEW_MODEL = "claude-haiku-4-5-20251001";

export const ANTHROPIC_THINKING_MODELS = ["claude-sonnet-5", "claude-opus-5", "claude-haiku-5-5", "claude-sonnet-5-5"];
export const GEMINI_THINKING_MODELS = ["gemini/gemini-3.8-flash", "gemini/gemini-4-argon"];

const CHAPTER_CONCURRENCY_PREFIXES: ReadonlyArray<readonly [string, number]> = [
  ["deepseek/", 8],
  ["mistral/", 4],
  ["gpt-", 8],
  ["openai/", 8],
];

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
  const bare = m.replace(/^openrouter\//, "").replace(/^openai\//, "");
  if (bare === "gpt-4.1" || bare === "o3") return 0;
  return CHAPTER_CONCURRENCY_PREFIXES.find(([prefix]) => m.startsWith(prefix))?.[1] ?? 0;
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
  if (f === "openrouter") return "speed.batchBlocked.openrouter";
  if (f === "custom") return "speed.batchBlocked.custom";
  if (f === "deepseek") return "speed.batchBlocked.deepseek";
  if (f === "gemini" && geminiTier === "free") return "speed.batchBlocked.geminiFree";
  return null;
}

/**
 * The provider id whose account balance a run's model draws on. A model of the user's own
 * endpoint is its own family: it never gets the OpenAI account's balance.
 */
export function balanceProviderOf(model: string): string {
  if (model.startsWith("custom/")) return "custom";
  if (model.startsWith("claude")) return "anthropic";
  if (model.startsWith("gemini/")) return "gemini";
  if (model.startsWith("mistral/")) return "mistral";
  if (model.startsWith("deepseek/")) return "deepseek";
  if (model.startsWith("openrouter/")) return "openrouter";
  return "openai";
}
