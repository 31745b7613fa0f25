// The Translate setup's memory and what its controls hold: the chosen model, the speed, the
// languages, the glossary options, the start inputs and the blocker, and the few setters other
// parts of the view use to put a value into a control.
import { screenState, t } from "../../shell-api";
import { book } from "./book-opening";
import { PROVIDER_LABELS, GLOSSARY_FAST_DEFAULTS, cardOf, openAiOffHidden, providerFamily, type ProviderTab, type Tier } from "../../model/models";
import { readRunSettings, readKey, type RunSettings } from "../../model/setup-store";
import { keyPresence } from "../../accounts/keys";
import { isCustomEndpointConfigured, isLocalMode } from "../../accounts/endpoint";
import { startBlocker, type Blocker, type StartInputs } from "./start-rules";

export const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;
export const checked = (id: string): boolean => el<HTMLInputElement>(id)?.checked === true;
export const value = (id: string): string => el<HTMLInputElement | HTMLSelectElement>(id)?.value ?? "";

/** The view's memory: settings read once, the chosen provider tab and what is being browsed. */
export const setup = {
  settings: readRunSettings() as RunSettings,
  chosenTab: "anthropic" as ProviderTab,
  browsedTab: "anthropic" as ProviderTab,
  browsedTier: "best" as Tier,
  grouping: (readKey("orvik.modelGrouping") === "tier" ? "tier" : "provider") as "provider" | "tier",
};

// ---- the shared values ----

export function currentModel(): string {
  if (setup.chosenTab === "custom") {
    const v = value("custom-model-select");
    if (v !== "custom") return v;
    const typed = value("custom-model-input").trim();
    return typed === "" ? "" : typed.startsWith("custom/") ? typed : `custom/${typed}`;
  }
  if (setup.chosenTab === "openrouter") {
    const v = value("openrouter-model-select");
    if (v !== "custom") return v;
    const typed = value("openrouter-custom-model").trim();
    return typed.startsWith("openrouter/") ? typed : `openrouter/${typed}`;
  }
  return value("model-select");
}

export const isFilePicked = (): boolean => screenState().kind === "file-picked";
export const speed = (): "batch" | "realtime" =>
  document.querySelector<HTMLInputElement>('input[name="mode"]:checked')?.value === "realtime" ? "realtime" : "batch";

export function setSpeed(mode: "batch" | "realtime"): void {
  const input = document.querySelector<HTMLInputElement>(`input[name="mode"][value="${mode}"]`);
  if (input) input.checked = true;
}

export const sourceLanguage = (): string => value("source-language-select");
export const targetLanguage = (): string => value("target-language-select");
export const targetLanguageName = (): string => el<HTMLSelectElement>("target-language-select")?.selectedOptions[0]?.textContent ?? "";
export const glossaryOn = (): boolean => checked("glossary-toggle");
export const voiceOn = (): boolean => checked("deep-analysis-toggle");
export const seriesSeed = (): string => (checked("series-toggle") ? value("series-seed-select") : "");

export interface SeriesSeed {
  epub_id: string;
  title?: string;
  voice_style?: boolean;
}
export let seriesSeeds: SeriesSeed[] = [];
export function setSeriesSeeds(list: SeriesSeed[]): void {
  seriesSeeds = list;
}

/** A chosen seed supplies the voice unless its voice_style is false. */
export function voiceInherited(): boolean {
  const id = seriesSeed();
  if (!id) return false;
  const seed = seriesSeeds.find((s) => s.epub_id === id);
  return !!seed && seed.voice_style !== false;
}

export const willBuildGlossary = (): boolean => glossaryOn() || seriesSeed() !== "" || voiceOn();
export const isNewBook = (): boolean => isFilePicked() && book.path !== "";

/** The glossary's extraction model as the run uses it. */
export function glossaryModel(): string {
  const raw = value("glossary-fast-model-select");
  if (raw) return raw;
  const m = currentModel();
  return GLOSSARY_FAST_DEFAULTS[providerFamily(m)] ?? m;
}

export const styleModel = (): string => value("glossary-style-model-select");
export const reviewerModel = (): string | null => (checked("review-translation-toggle") ? value("review-model-select") || null : null);

/** The collect boxes as the start sends them: null for all three, else the chosen kinds in order. */
export function collectFields(): string[] | null {
  const n = checked("collect-names");
  const tm = checked("collect-terms");
  const i = checked("collect-idioms");
  if (n && tm && i) return null;
  return [...(n ? ["names", "name_renderings"] : []), ...(tm ? ["terms"] : []), ...(i ? ["idiomatic_phrases"] : [])];
}

/** The label of a model as the pickers show it. */
export function modelLabel(id: string | null): string {
  if (!id) return "\u2014";
  const card = cardOf(id);
  if (card) return card.name;
  for (const sel of ["glossary-fast-model-select", "glossary-style-model-select", "review-model-select", "openrouter-model-select"]) {
    const opt = Array.from(el<HTMLSelectElement>(sel)?.options ?? []).find((o) => o.value === id);
    if (opt && opt.textContent) return opt.textContent.replace(/\s*\(same as translation model\)$/, "");
  }
  return id.split("/").pop() ?? id;
}

// ---- start inputs and blocker ----

export function startInputs(): StartInputs {
  return {
    tab: setup.chosenTab,
    keys: keyPresence,
    endpointSaved: isCustomEndpointConfigured(),
    localEndpoint: isLocalMode(),
    localAck: checked("ce-ack-box"),
    model: currentModel(),
    source: sourceLanguage(),
    target: targetLanguage(),
    glossaryOn: glossaryOn(),
    glossaryFastModel: value("glossary-fast-model-select"),
    voiceOn: voiceOn(),
    voiceInherited: voiceInherited(),
    glossaryStyleModel: styleModel(),
  };
}

export function blockerText(b: Blocker): string {
  if (b.key === "start.blocker.secondaryKey") {
    const p = b.params?.provider ?? "";
    const label = p === "custom" ? t("model.yourOwn") : PROVIDER_LABELS[p as ProviderTab] || p;
    return t(b.key, { provider: label });
  }
  return t(b.key);
}

/** The current blocker, or null when the start may go ahead (only meaningful with a book). */
export const currentBlocker = (): Blocker | null => startBlocker(startInputs());

// ---- setting controls ----

/**
 * Sets the target language; none (no stored choice, and a locale that names no language) leaves
 * "Choose…" in the list and the pickers open, and the start waits for the user's choice.
 */
export function setTarget(v: string | null): void {
  const target = el<HTMLSelectElement>("target-language-select");
  if (!target) return;
  let none = target.querySelector<HTMLOptionElement>("option[data-none]");
  if (v !== null) {
    none?.remove();
    target.value = v;
    return;
  }
  if (!none) {
    none = new Option(t("setup.languages.choose"), "");
    none.dataset.none = "1";
    none.disabled = true;
    target.prepend(none);
  }
  none.selected = true;
  const pickers = el("lang-pickers");
  if (pickers) pickers.hidden = false;
}

export function setRadio(name: string, v: string): void {
  for (const r of document.querySelectorAll<HTMLInputElement>(`input[name="${name}"]`)) r.checked = r.value === v;
}

/** The stored OpenAI level as the run uses it: off counts as low where off is hidden. */
export function openAiLevel(m: string): string {
  const v = setup.settings.openaiReasoning;
  return openAiOffHidden(m) && v === "off" ? "low" : v;
}
