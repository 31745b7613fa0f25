// The Translate setup's settings in the web view's local storage (every key begins "orvik."),
// each read through its check so a damaged value reads as its default; the presets and the
// saved custom-instruction sets as pure list operations.

export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    /* the value still holds for this page */
  }
}

const oneOf = <T extends string>(v: string | null, allowed: readonly T[], fallback: T): T =>
  v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;

export function readNumber(key: string, min: number, max: number, fallback: number): number {
  const raw = readKey(key);
  if (raw === null || raw.trim() === "") return fallback;
  const n = Number(raw);
  return Number.isFinite(n) && n >= min && n <= max ? n : fallback;
}

export type DeepseekThinking = "off" | "low" | "high" | "max";
export type OpenAiReasoning = "off" | "low" | "high";
export type GeminiThinking = "low" | "medium" | "high";

/** The run settings held in memory once read; the controls change memory and storage together. */
export interface RunSettings {
  temperature: number;
  geminiTemperature: number;
  deepseekThinking: DeepseekThinking;
  openaiReasoning: OpenAiReasoning;
  anthropicThinking: boolean;
  geminiThinking: GeminiThinking;
  chapterConcurrency: number;
  includeColophon: boolean;
}

export const RUN_SETTING_KEYS = {
  temperature: "orvik.translateTemperature",
  geminiTemperature: "orvik.translateTemperature.gemini",
  deepseekThinking: "orvik.deepseekThinking",
  openaiReasoning: "orvik.openaiReasoning",
  anthropicThinking: "orvik.anthropicThinking",
  geminiThinking: "orvik.geminiThinking",
  chapterConcurrency: "orvik.chapterConcurrency",
  includeColophon: "orvik.includeColophon",
} as const;

export function readRunSettings(): RunSettings {
  const cc = Number(readKey(RUN_SETTING_KEYS.chapterConcurrency));
  return {
    temperature: readNumber(RUN_SETTING_KEYS.temperature, 0, 1.5, 0.3),
    geminiTemperature: readNumber(RUN_SETTING_KEYS.geminiTemperature, 0, 1.5, 1),
    deepseekThinking: oneOf(readKey(RUN_SETTING_KEYS.deepseekThinking), ["off", "low", "high", "max"], "high"),
    openaiReasoning: oneOf(readKey(RUN_SETTING_KEYS.openaiReasoning), ["off", "low", "high"], "low"),
    anthropicThinking: readKey(RUN_SETTING_KEYS.anthropicThinking) === "on",
    geminiThinking: oneOf(readKey(RUN_SETTING_KEYS.geminiThinking), ["low", "medium", "high"], "low"),
    chapterConcurrency: [1, 2, 4, 8].includes(cc) ? cc : 1,
    includeColophon: readKey(RUN_SETTING_KEYS.includeColophon) === "true",
  };
}

export function writeRunSetting<K extends keyof RunSettings>(s: RunSettings, key: K, value: RunSettings[K]): void {
  s[key] = value;
  const v = value as unknown;
  writeKey(
    RUN_SETTING_KEYS[key],
    key === "anthropicThinking" ? (v ? "on" : "off") : typeof v === "boolean" ? String(v) : String(v),
  );
}

// ---- presets ----

export const MAX_PRESETS = 20;
export const PRESET_NAME_MAX = 40;

export interface PresetSettings {
  targetLanguage: string;
  model: string;
  mode: "batch" | "realtime";
  glossaryOn: boolean;
  deepAnalysis: boolean;
  glossaryFastModel: string;
  glossaryStyleModel: string;
  namePolicy: string;
  collectFields: string[] | null;
  temperature: number;
  geminiTemperature: number;
  anthropicThinking: string;
  deepseekThinking: string;
  openaiReasoning: string;
  chapterConcurrency: number;
  includeColophon: boolean;
}

export interface Preset {
  name: string;
  settings: PresetSettings;
}

export const PRESETS_KEY = "orvik.presets";

export function parsePresets(raw: string | null): Preset[] {
  if (raw === null) return [];
  try {
    const v: unknown = JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    return v.filter(
      (p): p is Preset =>
        !!p && typeof p === "object" && typeof (p as Preset).name === "string" &&
        !!(p as Preset).settings && typeof (p as Preset).settings === "object" && !Array.isArray((p as Preset).settings),
    );
  } catch {
    return [];
  }
}

export const presetName = (name: string): string => name.trim().slice(0, PRESET_NAME_MAX);

/** Saving replaces a preset of the same name in place, or puts the new one first; the first 20 stay. */
export function savePreset(list: readonly Preset[], preset: Preset): Preset[] {
  const named = { ...preset, name: presetName(preset.name) };
  const at = list.findIndex((p) => p.name === named.name);
  const next = at >= 0 ? list.map((p, i) => (i === at ? named : p)) : [named, ...list];
  return next.slice(0, MAX_PRESETS);
}

export const deletePreset = (list: readonly Preset[], name: string): Preset[] => list.filter((p) => p.name !== name);

// ---- saved custom instructions ----

export const SAVED_INSTRUCTIONS_KEY = "orvik.savedInstructions.translate";
export const INSTRUCTIONS_KEY = "orvik.customInstructions.translate";
export const INSTRUCTIONS_CONFIRMED_KEY = "orvik.customInstructions.translate.confirmedFor";
export const MAX_SAVED_INSTRUCTIONS = 30;
export const INSTRUCTIONS_MAX = 2000;

export interface SavedInstructions {
  name: string;
  text: string;
}

export function parseSavedInstructions(raw: string | null): SavedInstructions[] {
  if (raw === null) return [];
  try {
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v)
      ? v.filter((x): x is SavedInstructions => !!x && typeof x.name === "string" && typeof x.text === "string")
      : [];
  } catch {
    return [];
  }
}

export function saveInstructions(list: readonly SavedInstructions[], entry: SavedInstructions): SavedInstructions[] {
  const name = entry.name.trim().slice(0, PRESET_NAME_MAX);
  const rest = list.filter((x) => x.name !== name);
  return [{ name, text: entry.text }, ...rest].slice(0, MAX_SAVED_INSTRUCTIONS);
}

/** The snippet of the remembered-instructions notice: the saved set's name, else the text cut to 90. */
export function instructionsSnippet(text: string, saved: readonly SavedInstructions[]): string {
  const named = saved.find((s) => s.text === text);
  if (named) return named.name;
  return text.length > 90 ? text.slice(0, 90) + "\u2026" : text;
}
