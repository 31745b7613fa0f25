// The run cost estimate: every price table, token ratio, multiplier and constant the page uses to
// say what a run will cost, and the functions that compute it. Every cost figure on the screen
// comes from here; nothing else in the page multiplies a price. The prices and their rules come
// from the catalogue (the engine charges a call by the same ones). Pure: the clock is injected.
import { CATALOGUE, MODELS, PROVIDERS, modelById, providerById, type CatalogueProvider } from "./catalogue";

/** Prices in dollars per million tokens. */
export interface Prices {
  input: number;
  output: number;
  cacheWrite: number;
  cacheRead: number;
}

/** The listed prices of every priced model of the catalogue. */
export const MODEL_PRICES: Readonly<Record<string, Prices>> = Object.fromEntries(
  MODELS.filter((m) => m.prices).map((m) => [m.id, m.prices!]),
);

/** The models' prices while their provider's clock is flat. */
export const FLAT_PRICES: Readonly<Record<string, Prices>> = Object.fromEntries(
  MODELS.filter((m) => m.flatPrices).map((m) => [m.id, m.flatPrices!]),
);

/** Price changes that take effect at a moment; of those begun, the last listed wins. */
export const SCHEDULED_PRICES: ReadonlyArray<{ model: string; from: string; prices: Prices }> = MODELS.flatMap((m) =>
  m.scheduledPrices.map((s) => ({ model: m.id, from: s.from, prices: s.prices })),
);

/** DeepSeek's clock, in UTC: flat until its end, then peak windows, and whole weekends off-peak from the weekend rule's start. */
const DEEPSEEK_CLOCK = providerById("deepseek")?.priceClock ?? null;
export const DEEPSEEK_FLAT_END = DEEPSEEK_CLOCK?.flatUntil ?? -Infinity;
export const DEEPSEEK_WEEKEND_START = DEEPSEEK_CLOCK?.weekendsOffpeakFrom ?? Infinity;
/** Peak windows as [start hour, end hour) in UTC. */
export const DEEPSEEK_PEAK_WINDOWS: ReadonlyArray<readonly [number, number]> = DEEPSEEK_CLOCK?.peakHoursUtc ?? [];

/** Gemini models a free Google key cannot use for a book, with the catalogue key of the reason. */
export const FREE_TIER_NOTES: Readonly<Record<string, string>> = Object.fromEntries(
  MODELS.filter((m) => m.freeTierNote).map((m) => [m.id, m.freeTierNote!]),
);

export const DEFAULT_MAX_OUTPUT_TOKENS = CATALOGUE.outputLimits.default;

export type TokenFamily = "openai" | "anthropic" | "google" | "mistral" | "other";

/** Output tokens of a text relative to English: [openai, anthropic, google, mistral]. */
export const LANGUAGE_TOKEN_RATIOS: Readonly<Record<string, readonly [number, number, number, number]>> = {
  Malayalam: [1.44, 3.98, 1.32, 1.82],
  Tamil: [1.46, 3.01, 1.07, 1.56],
  Telugu: [1.44, 2.82, 1.29, 1.62],
  Bengali: [1.26, 2.7, 0.88, 1.48],
  Thai: [1.46, 2.65, 1.15, 1.73],
  Greek: [1.58, 2.45, 1.57, 1.52],
  Marathi: [1.35, 2.39, 1.02, 1.56],
  Urdu: [1.23, 2.39, 1.11, 1.28],
  Hindi: [1.17, 2.19, 0.96, 1.3],
  Persian: [1.14, 1.92, 1.06, 1.03],
  Belarusian: [1.49, 1.91, 1.58, 1.57],
  Arabic: [1.02, 1.82, 1.07, 0.92],
  Hebrew: [1.1, 1.67, 1.25, 1.18],
  Vietnamese: [1.09, 1.67, 0.99, 1.01],
  Korean: [1.09, 1.61, 1, 0.95],
  Latvian: [1.35, 1.43, 1.37, 1.4],
  Albanian: [1.35, 1.41, 1.41, 1.32],
  Filipino: [1.25, 1.41, 1.31, 1.34],
  Ukrainian: [1.3, 1.37, 1.17, 1.26],
  Icelandic: [1.19, 1.33, 1.34, 1.36],
  Russian: [1.06, 1.35, 1.01, 1.11],
  Turkish: [1.05, 1.35, 0.99, 1.04],
  Finnish: [1.15, 1.34, 1.2, 1.17],
  Macedonian: [1.31, 1.34, 1.28, 1.2],
  Lithuanian: [1.26, 1.33, 1.23, 1.26],
  Hungarian: [1.32, 1.22, 1.21, 1.15],
  "Serbian (Cyrillic)": [1.32, 1.26, 1.25, 1.21],
  Swahili: [1.1, 1.31, 1.18, 1.29],
  Bulgarian: [1.27, 1.28, 1.17, 1.19],
  Japanese: [1.23, 1.28, 0.88, 1.12],
  Slovak: [1.25, 1.25, 1.17, 1.19],
  Estonian: [1.1, 1.24, 1.13, 1.13],
  German: [0.96, 1.21, 0.96, 0.93],
  Polish: [1.21, 1.19, 1.09, 1.12],
  Malay: [0.96, 1.2, 0.89, 0.97],
  Romanian: [1.2, 1.15, 1.14, 1.14],
  Czech: [1.18, 1.14, 1.1, 1.09],
  Indonesian: [0.91, 1.18, 0.84, 0.95],
  "Mandarin (Simplified)": [0.94, 1.15, 0.8, 1.08],
  "Mandarin (Traditional)": [1.05, 1.14, 0.82, 1.07],
  Slovenian: [1.12, 1.08, 1.14, 1.13],
  Catalan: [1.09, 1.08, 1.12, 1.03],
  French: [1, 1.12, 1.01, 0.95],
  Bosnian: [1.11, 1.08, 1.08, 1.11],
  Croatian: [1.1, 1.06, 1.08, 1.11],
};

export const DEFAULT_BOOK_CHARS = 280000;
export const TOKENS_PER_CHAR = 0.33;
export const OUTPUT_PER_INPUT = 1.284;
export const CHARS_PER_CHUNK = 22000;
export const PROMPT_TOKENS_PER_CHUNK = 2740;
export const PROMPT_CACHE_WRITE_SHARE = 0.46;
export const GLOSSARY_BASE_INPUT = 32200;
export const GLOSSARY_BASE_OUTPUT = 7000;
export const TERM_SLICE_CHARS = 130000;
export const MAX_TERM_SLICES = 12;
export const TERM_SLICE_OUTPUT = 1500;
export const VOICE_INPUT_CHARS = 60000;
export const VOICE_OUTPUT = 5000;
export const REVIEW_OUTPUT_PER_CHUNK = 300;
export const BATCH_FACTOR = CATALOGUE.batchPriceFactor;
export const OVER_ESTIMATE_FACTOR = 1.25;
// Polish pass shape: tokens per source character read and written, the critic's share of
// chapters polished, and the prompt read from the cache per polished chapter.
export const POLISH_INPUT_PER_CHAR = 0.81;
export const POLISH_OUTPUT_PER_CHAR = 0.46;
export const POLISH_CACHE_READ_PER_CHAPTER = 12600;
export const CRITIC_PROMPT_TOKENS = 1500;
export const CRITIC_OUTPUT_PER_CHAPTER = 300;
export const CRITIC_POLISHED_SHARE = 0.85;

// ---- clock ----

let clock: () => number = () => Date.now();
/** Replaces the clock the prices are evaluated at (tests); null restores the real one. */
export function setEstimateClock(fn: (() => number) | null): void {
  clock = fn ?? (() => Date.now());
}
export const estimateNow = (): number => clock();

// ---- prices ----

export type DeepseekPeriod = "flat" | "peak" | "offpeak";

type PriceClock = NonNullable<CatalogueProvider["priceClock"]>;

/** The period of a provider's price clock at a moment. */
export function clockPeriod(c: PriceClock, now: number): DeepseekPeriod {
  if (now < c.flatUntil) return "flat";
  const d = new Date(now);
  const day = d.getUTCDay();
  if (now >= c.weekendsOffpeakFrom && (day === 0 || day === 6)) return "offpeak";
  const h = d.getUTCHours();
  return c.peakHoursUtc.some(([a, b]) => h >= a && h < b) ? "peak" : "offpeak";
}

/** DeepSeek's period now; "peak" stands for full price, which every model without a clock pays. */
export function deepseekPricePeriod(now: number = clock()): DeepseekPeriod {
  return DEEPSEEK_CLOCK ? clockPeriod(DEEPSEEK_CLOCK, now) : "peak";
}

/** The price clock of a model's provider, if it has one. */
const clockOf = (model: string): PriceClock | null => {
  const m = modelById(model);
  return (m && providerById(m.provider)?.priceClock) ?? null;
};

/** The end of the peak window `now` lies in (UTC ms), or null outside one. */
export function deepseekPeakEnd(now: number = clock()): number | null {
  if (deepseekPricePeriod(now) !== "peak") return null;
  const d = new Date(now);
  const h = d.getUTCHours();
  const w = DEEPSEEK_PEAK_WINDOWS.find(([a, b]) => h >= a && h < b);
  return w ? Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), w[1]) : null;
}

/** Whether the period is off-peak because of the whole-weekend rule. */
export function deepseekWeekendOffpeak(now: number = clock()): boolean {
  const day = new Date(now).getUTCDay();
  return now >= DEEPSEEK_WEEKEND_START && (day === 0 || day === 6);
}

export function priceFor(model: string, now: number = clock()): Prices | null {
  const c = clockOf(model);
  if (c && clockPeriod(c, now) === "flat" && FLAT_PRICES[model]) return FLAT_PRICES[model];
  const begun = SCHEDULED_PRICES.filter((s) => s.model === model && Date.parse(s.from) <= now);
  if (begun.length > 0) return begun[begun.length - 1].prices;
  return MODEL_PRICES[model] ?? null;
}

export const isPriced = (model: string | null | undefined): boolean => !!model && model in MODEL_PRICES;

export function modelCostUsd(
  model: string,
  input: number,
  output: number,
  cacheWrite: number,
  cacheRead: number,
  batch: boolean,
  now: number = clock(),
): number {
  const pr = priceFor(model, now);
  if (!pr) return 0;
  let factor = batch ? BATCH_FACTOR : 1;
  const c = clockOf(model);
  if (c && clockPeriod(c, now) === "offpeak") factor *= c.offpeakFactor;
  return ((input * pr.input + output * pr.output + cacheWrite * pr.cacheWrite + cacheRead * pr.cacheRead) * factor) / 1000000;
}

// ---- model properties ----

/** The largest answer of a model, by the part of its id after the last "/": a catalogue model's limit, else a listed name's, else the default. */
export function maxOutputTokens(model: string): number {
  const last = model.split("/").pop() ?? model;
  const known = MODELS.find((m) => (m.id.split("/").pop() ?? m.id) === last);
  return known?.maxOutputTokens ?? CATALOGUE.outputLimits.byName[last] ?? DEFAULT_MAX_OUTPUT_TOKENS;
}

/** The tokenizer family of a model id (lower-cased): the first provider whose token family claims it. */
export function tokenFamily(model: string): TokenFamily {
  const m = model.toLowerCase();
  for (const p of PROVIDERS) {
    const f = p.tokenFamily;
    if (f && (f.prefixes.some((x) => m.startsWith(x)) || f.ids.includes(m) || f.contains.some((x) => m.includes(x)))) return f.id as TokenFamily;
  }
  return "other";
}

const FAMILY_COLUMN: Readonly<Record<Exclude<TokenFamily, "other">, number>> = { openai: 0, anthropic: 1, google: 2, mistral: 3 };

export function languageTokenRatio(model: string, language: string | null | undefined): number {
  const row = language ? LANGUAGE_TOKEN_RATIOS[language] : undefined;
  if (!row) return 1;
  const fam = tokenFamily(model);
  return fam === "other" ? Math.max(...row) : row[FAMILY_COLUMN[fam]];
}

export type DeepseekPoint = "point" | "low" | "high";
export type GeminiLevel = "low" | "medium" | "high";

/** The lines of OpenAI models whose reasoning can be raised, compared after a provider prefix. */
export const OPENAI_REASONING_LINES = ["gpt-5.6", "gpt-6-sol", "gpt-6-luna", "gpt-6.1-sol"];
export function stripOpenAiPrefix(model: string): string {
  return model.replace(/^openrouter\/openai\//, "").replace(/^openai\//, "");
}
export const isOpenAiReasoningModel = (model: string): boolean =>
  OPENAI_REASONING_LINES.some((l) => stripOpenAiPrefix(model).startsWith(l));

export interface Levers {
  deepseekPoint?: DeepseekPoint;
  /** DeepSeek thinking at any level but off. */
  deepseekThinking?: boolean;
  openaiHigh?: boolean;
  anthropicThinking?: boolean;
  geminiLevel?: GeminiLevel;
}

/** Factor on the translation pass's output tokens: the first rule that applies. */
export function reasoningMultiplier(model: string, l: Levers = {}): number {
  if (l.anthropicThinking && (model === "claude-opus-5" || model === "claude-sonnet-5")) return 1.8;
  if (l.anthropicThinking && (model === "claude-haiku-5-5" || model === "claude-sonnet-5-5")) return 4.5;
  if ((l.geminiLevel === "medium" || l.geminiLevel === "high") && (model === "gemini/gemini-3.8-flash" || model === "gemini/gemini-4-argon"))
    return l.geminiLevel === "medium" ? 3 : 5.3;
  if (l.deepseekThinking && model.startsWith("deepseek/")) return { point: 4.3, low: 3.4, high: 7.8 }[l.deepseekPoint ?? "point"];
  if (l.openaiHigh && isOpenAiReasoningModel(model)) {
    const bare = stripOpenAiPrefix(model);
    return bare.startsWith("gpt-5.6-terra") || bare.startsWith("gpt-6-sol") || bare.startsWith("gpt-6.1-sol") ? 1.15 : 1.7;
  }
  return model === "gemini/gemini-3.1-pro-preview" ? 1.9 : 1;
}

// ---- the translation estimate ----

export type Part = "translate" | "glossary" | "voice" | "review";

export interface Estimate {
  total: number;
  translate: number;
  glossary: number;
  voice: number;
  review: number;
  unpriced: Part[];
}

export interface TranslationCostInput extends Levers {
  model: string;
  glossaryModel?: string | null;
  voiceModel?: string | null;
  voiceOn?: boolean;
  batch?: boolean;
  chars?: number;
  reviewer?: string | null;
  target?: string | null;
  termPass?: boolean;
  basePass?: boolean;
  termSlices?: number | null;
  now?: number;
}

export const termSlicesFor = (chars: number): number =>
  Math.min(MAX_TERM_SLICES, Math.max(1, Math.ceil(chars / TERM_SLICE_CHARS)));

export const chunksFor = (chars: number): number => Math.max(1, Math.floor(chars / CHARS_PER_CHUNK + 0.5));

export function estimateTranslationCost(i: TranslationCostInput): Estimate {
  const now = i.now ?? clock();
  const chars = i.chars ?? DEFAULT_BOOK_CHARS;
  const basePass = i.basePass ?? true;
  const unpriced: Part[] = [];
  if (!isPriced(i.model)) unpriced.push("translate");
  const input = chars * TOKENS_PER_CHAR;
  const output = input * OUTPUT_PER_INPUT * languageTokenRatio(i.model, i.target) * reasoningMultiplier(i.model, i);
  const chunks = chunksFor(chars);
  const prompt = chunks * PROMPT_TOKENS_PER_CHUNK;
  const translate = modelCostUsd(i.model, input, output, prompt * PROMPT_CACHE_WRITE_SHARE, prompt, !!i.batch, now);

  let glossary = 0;
  const g = i.glossaryModel;
  if (g) {
    if (basePass) glossary += modelCostUsd(g, GLOSSARY_BASE_INPUT, GLOSSARY_BASE_OUTPUT, 0, 0, false, now);
    if (i.termPass) {
      const s = i.termSlices ?? termSlicesFor(chars);
      glossary += modelCostUsd(g, s * TERM_SLICE_CHARS * TOKENS_PER_CHAR, s * TERM_SLICE_OUTPUT, 0, 0, false, now);
    }
    if ((basePass || i.termPass) && !isPriced(g)) unpriced.push("glossary");
  }

  let voice = 0;
  if (i.voiceOn) {
    const m = i.voiceModel || i.model;
    voice = modelCostUsd(m, VOICE_INPUT_CHARS * TOKENS_PER_CHAR, VOICE_OUTPUT, 0, 0, false, now);
    if (!isPriced(m)) unpriced.push("voice");
  }

  let review = 0;
  if (i.reviewer) {
    const rin = input * (1 + OUTPUT_PER_INPUT * languageTokenRatio(i.reviewer, i.target));
    review = modelCostUsd(i.reviewer, rin, chunks * REVIEW_OUTPUT_PER_CHUNK, 0, 0, false, now);
    if (!isPriced(i.reviewer)) unpriced.push("review");
  }
  return { total: translate + glossary + voice + review, translate, glossary, voice, review, unpriced };
}

// ---- the polish estimate ----

export interface PolishCostInput {
  polishModel: string;
  criticModel?: string | null;
  criticDisabled?: boolean;
  chars: number;
  chapters: number;
  batch?: boolean;
  guidance?: boolean;
  target?: string | null;
  now?: number;
}

export interface PolishEstimate {
  total: number;
  critic: number;
  polish: number;
  unpriced: Array<"polish" | "critic">;
}

export function estimatePolishCost(i: PolishCostInput): PolishEstimate {
  const now = i.now ?? clock();
  const unpriced: Array<"polish" | "critic"> = [];
  if (!isPriced(i.polishModel)) unpriced.push("polish");
  const d = Math.max(1, i.chapters);
  const perChapter = (i.chars / d) * POLISH_INPUT_PER_CHAR;
  let critic = 0;
  const noCritic = i.criticDisabled || !i.criticModel;
  if (!noCritic && i.criticModel) {
    critic = modelCostUsd(i.criticModel, (perChapter + CRITIC_PROMPT_TOKENS) * d, CRITIC_OUTPUT_PER_CHAPTER * d, 0, 0, false, now);
    if (!isPriced(i.criticModel)) unpriced.push("critic");
  }
  const polished = i.criticDisabled || i.guidance ? d : d * CRITIC_POLISHED_SHARE;
  const share = polished / d;
  const polish = modelCostUsd(
    i.polishModel,
    i.chars * POLISH_INPUT_PER_CHAR * share,
    i.chars * POLISH_OUTPUT_PER_CHAR * share * languageTokenRatio(i.polishModel, i.target),
    0,
    POLISH_CACHE_READ_PER_CHAPTER * polished,
    !!i.batch,
    now,
  );
  return { total: critic + polish, critic, polish, unpriced };
}

// ---- figures ----

/** Dollars with two decimals, as every surface shows them. */
export const usd = (x: number): string => (Math.round(x * 100 + 1e-9) / 100).toFixed(2);

/** The figure a run start stores: the high end of a range, else the total. */
export function storedFigure(e: { total: number; unpriced: Part[]; range?: { low: number; high: number } | null } | null): number | null {
  if (!e || e.unpriced.length > 0) return null;
  return e.range ? e.range.high : e.total;
}

/** The peak windows in local time ("09:00–12:00 and 14:00–18:00"), for a local offset in minutes. */
export function peakWindowsLocal(offsetMinutes: number, joiner = " and "): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  const hm = (h: number) => {
    const m = (((h * 60 + offsetMinutes) % 1440) + 1440) % 1440;
    return `${pad(Math.floor(m / 60))}:${pad(m % 60)}`;
  };
  return DEEPSEEK_PEAK_WINDOWS.map(([a, b]) => `${hm(a)}\u2013${hm(b)}`).join(joiner);
}
