// The Translate setup view: languages, speed, the model picker with its tabs, cards and marks,
// the inline options, the glossary section, the temperature, presets, remembered instructions,
// the advanced dialog and the start button's rules. Every change runs refreshSetup, which
// redraws the dependent parts and the cost figures.
import { callCommand, confirmDialog, debugLog, errorText, openModal, openSettings, screenState, setI18nText, t } from "../../shell-api";
import { registerShellHooks } from "../../core/hooks";
import { currentGeminiTier } from "../../firstrun/notices";
import { keyPresence, onKeyMarksChanged } from "../../accounts/keys";
import {
  customEndpointSettings,
  fillOpenRouterOptions,
  isCustomEndpointConfigured,
  isLocalMode,
  onCustomPickersRendered,
  ownEndpointStartModel,
  refreshCustomPickers,
} from "../../accounts/endpoint";
import { book, refreshLanguageSummary } from "./book-opening";
import { FREE_TIER_NOTES } from "../../model/estimate";
import { builtInProviders, providerById } from "../../model/catalogue";
import { SOURCE_LANGUAGES, TARGET_LANGUAGES, appendLanguageOptions, defaultTarget } from "../../model/languages";
import {
  MODEL_CARDS,
  PROVIDER_TABS,
  TIER_MODELS,
  TIERS,
  DEFAULT_MODEL,
  DEFAULT_REVIEW_MODEL,
  DEFAULT_STYLE_MODEL,
  GLOSSARY_FAST_DEFAULTS,
  PROVIDER_LABELS,
  batchBlockReason,
  cardOf,
  chapterConcurrencyCap,
  concurrencyChoices,
  defaultTemperature,
  hasClaudeThinking,
  hasDeepseekReasoning,
  hasGeminiThinking,
  hasOpenAiReasoning,
  modelReasons,
  openAiOffHidden,
  priceBand,
  providerFamily,
  recommendedBand,
  tabOfFamily,
  temperatureMax,
  tierOf,
  usesGeminiTemperature,
  type ProviderTab,
  type Tier,
} from "../../model/models";
import {
  INSTRUCTIONS_CONFIRMED_KEY,
  INSTRUCTIONS_KEY,
  PRESETS_KEY,
  SAVED_INSTRUCTIONS_KEY,
  deletePreset,
  instructionsSnippet,
  parsePresets,
  parseSavedInstructions,
  presetName,
  readKey,
  readRunSettings,
  saveInstructions,
  savePreset,
  writeKey,
  writeRunSetting,
  type PresetSettings,
  type RunSettings,
} from "../../model/setup-store";
import { startBlocker, type Blocker, type StartInputs } from "./start-rules";
import { drawSymbols } from "./symbols";
import { providePorts } from "../../core/ports";
import { syncTabStops, wireTablistKeys } from "../../shell-ui/tablist";

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;
const checked = (id: string): boolean => el<HTMLInputElement>(id)?.checked === true;
const value = (id: string): string => el<HTMLInputElement | HTMLSelectElement>(id)?.value ?? "";

/** Whether the user has a model of their own choosing (stored by a start or a preset, or picked now). */
let modelChosen = readKey("orvik.translateModel") !== null;

/** The view's memory: settings read once, the chosen provider tab and what is being browsed. */
export const setup = {
  settings: readRunSettings() as RunSettings,
  chosenTab: "anthropic" as ProviderTab,
  browsedTab: "anthropic" as ProviderTab,
  browsedTier: "best" as Tier,
  grouping: (readKey("orvik.modelGrouping") === "tier" ? "tier" : "provider") as "provider" | "tier",
};

/** Redraws that other modules hang on the setup (cost figures, the simplified flow). */
const redraws: Array<() => void> = [];
export function onSetupRedraw(fn: () => void): void {
  redraws.push(fn);
}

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

interface SeriesSeed {
  epub_id: string;
  title?: string;
  voice_style?: boolean;
}
let seriesSeeds: SeriesSeed[] = [];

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

// ---- building the controls ----

/**
 * Sets the target language; none (no stored choice, and a locale that names no language) leaves
 * "Choose…" in the list and the pickers open, and the start waits for the user's choice.
 */
function setTarget(v: string | null): void {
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

function fillLanguageLists(): void {
  const source = el<HTMLSelectElement>("source-language-select");
  const target = el<HTMLSelectElement>("target-language-select");
  if (source && source.options.length <= 1) appendLanguageOptions(source, SOURCE_LANGUAGES);
  if (target && target.options.length === 0) {
    appendLanguageOptions(target, TARGET_LANGUAGES);
    setTarget(defaultTarget(readKey("orvik.targetLanguage"), navigator.language || "en"));
  }
  if (source && source.value === "auto") source.value = "English";
}

function stars(n: number): HTMLElement {
  const s = document.createElement("span");
  s.className = "card-stars";
  s.setAttribute("role", "img");
  s.setAttribute("aria-label", t("model.stars", { count: n }));
  for (let i = 1; i <= 5; i++) {
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("class", i <= n ? "icon star-on" : "icon star-off");
    svg.setAttribute("aria-hidden", "true");
    const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
    use.setAttribute("href", i <= n ? "#i-star" : "#i-star-empty");
    svg.append(use);
    s.append(svg);
  }
  return s;
}

function span(cls: string, text = ""): HTMLSpanElement {
  const s = document.createElement("span");
  s.className = cls;
  s.textContent = text;
  return s;
}

function buildCards(): void {
  const select = el<HTMLSelectElement>("model-select");
  for (const c of MODEL_CARDS) {
    if (select) select.append(new Option(c.name, c.id));
    const label = document.createElement("label");
    label.className = "model-card";
    label.dataset.model = c.id;
    const input = document.createElement("input");
    input.type = "radio";
    input.name = "model-radio";
    input.value = c.id;
    const head = span("card-head");
    head.append(span("card-name", c.name));
    if (c.reasons) {
      const mark = span("card-reasoning", "\u2726 " + t("options.low"));
      mark.title = t("model.reasoningMark");
      head.append(mark);
    }
    const meta = span("card-meta");
    meta.append(stars(c.stars), span("card-band", priceBand(c.id)));
    const price = span("card-price");
    price.dataset.static = priceBand(c.id);
    const warn = span("card-truncate", t("model.mayTruncate"));
    warn.hidden = true;
    label.append(input, head, meta);
    if (c.badge) label.append(span("card-badge", t(c.badge)));
    label.append(span("card-desc", t(c.desc)), price, warn);
    input.addEventListener("change", () => {
      if (!input.checked) return;
      chooseModel(c.id);
    });
    document.querySelector(`.family-panel[data-family="${c.provider}"] .model-cards`)?.append(label);
  }
}

/** The model lists' option groups: one per provider with cards (its group label, its tab), in catalogue order. */
const SUB_GROUPS: ReadonlyArray<[string, string]> = builtInProviders().map((p) => [p.labels.group, p.family]);

function fillModelList(select: HTMLSelectElement, first: HTMLOptionElement | null, selected: string): void {
  if (first) select.append(first);
  for (const [label, provider] of SUB_GROUPS) {
    const g = document.createElement("optgroup");
    g.label = label;
    for (const c of MODEL_CARDS.filter((m) => m.provider === provider)) g.append(new Option(c.name, c.id));
    select.append(g);
  }
  const or = document.createElement("optgroup");
  or.label = providerById("openrouter")?.labels.group ?? "OpenRouter";
  select.append(or);
  select.value = selected;
}

function buildSubSelects(): void {
  const fast = el<HTMLSelectElement>("glossary-fast-model-select");
  const style = el<HTMLSelectElement>("glossary-style-model-select");
  const review = el<HTMLSelectElement>("review-model-select");
  if (fast && fast.options.length === 0) fillModelList(fast, new Option(t("glossary.inherit.none"), ""), "");
  if (style && style.options.length === 0) fillModelList(style, new Option(t("glossary.style.same"), ""), DEFAULT_STYLE_MODEL);
  if (review && review.options.length === 0) fillModelList(review, null, DEFAULT_REVIEW_MODEL);
}

// ---- choosing ----

/** Chooses a model for the user (card, simplified flow, a run tried again). */
export function selectModel(id: string): void {
  placeModel(id);
  modelChosen = true;
}

/** Puts a model into the pickers: the chosen one, or one given before any choice (stored, default). */
function placeModel(id: string): void {
  const f = providerFamily(id);
  if (f === "openrouter") {
    const s = el<HTMLSelectElement>("openrouter-model-select");
    if (s) {
      if (Array.from(s.options).some((o) => o.value === id)) s.value = id;
      else {
        s.value = "custom";
        const typed = el<HTMLInputElement>("openrouter-custom-model");
        if (typed) typed.value = id.slice("openrouter/".length);
      }
    }
    setup.chosenTab = "openrouter";
  } else if (f === "custom") {
    const s = el<HTMLSelectElement>("custom-model-select");
    if (s) {
      if (Array.from(s.options).some((o) => o.value === id)) s.value = id;
      else {
        s.value = "custom";
        const typed = el<HTMLInputElement>("custom-model-input");
        if (typed) typed.value = id.slice("custom/".length);
      }
    }
    setup.chosenTab = "custom";
  } else {
    if (!cardOf(id)) id = DEFAULT_MODEL;
    const s = el<HTMLSelectElement>("model-select");
    if (s) s.value = id;
    setup.chosenTab = tabOfFamily(providerFamily(id)) ?? "anthropic";
  }
  for (const r of document.querySelectorAll<HTMLInputElement>('input[name="model-radio"]')) r.checked = r.value === currentModel();
}

/** A model chosen for the user (a run tried again): chosen, and its tab shown. */
export function showModelChoice(id: string): void {
  selectModel(id);
  setup.browsedTab = setup.chosenTab;
  renderPanels();
  refreshSetup();
}


function chooseModel(id: string): void {
  selectModel(id);
  chosenNow();
}

/**
 * A choice made in the OpenRouter or own-endpoint panel: that panel's list and typed name are the
 * model, as they stand (an empty typed name is no model, never another one).
 */
function chooseFromPanel(tab: "openrouter" | "custom"): void {
  setup.chosenTab = tab;
  chosenNow();
}

function chosenNow(): void {
  modelChosen = true;
  if (currentModel() !== "" && batchBlockReason(currentModel(), currentGeminiTier()) && speed() === "batch") setSpeed("realtime");
  refreshSetup();
}

/**
 * A user who never chose a model, holds no provider key and has an endpoint of their own with
 * its model list: the endpoint's first model is the choice, not a default they cannot run.
 */
function defaultToOwnEndpoint(): void {
  if (modelChosen || setup.chosenTab === "custom") return;
  const own = ownEndpointStartModel();
  if (own === null) return;
  const browsingChoice = setup.browsedTab === setup.chosenTab;
  placeModel(own);
  if (browsingChoice) setup.browsedTab = "custom";
  renderPanels();
}

/** A name restored before the list came in stands typed: once the list offers it, it is chosen there. */
function adoptTypedName(): void {
  const sel = el<HTMLSelectElement>("custom-model-select");
  const typed = el<HTMLInputElement>("custom-model-input");
  if (!sel || !typed || sel.value !== "custom") return;
  const id = `custom/${typed.value.trim()}`;
  if (!Array.from(sel.options).some((o) => o.value === id && !o.disabled)) return;
  sel.value = id;
  typed.value = "";
}

/** Value of the own-endpoint list's "nothing chosen here" entry. */
const NOT_CHOSEN = "__not-chosen__";

/**
 * The own-endpoint list shows the model the run uses, or, while the choice lies on another tab,
 * "Choose a model…": a model shown there is a model chosen, and picking the first one is a change.
 */
function syncCustomList(): void {
  const sel = el<HTMLSelectElement>("custom-model-select");
  if (!sel) return;
  let placeholder = Array.from(sel.options).find((o) => o.value === NOT_CHOSEN) ?? null;
  if (setup.chosenTab === "custom") {
    if (placeholder) {
      const wasShown = placeholder.selected;
      placeholder.remove();
      if (wasShown) sel.selectedIndex = 0;
    }
  } else {
    if (!placeholder) {
      placeholder = new Option(t("translate.model.customChoose"), NOT_CHOSEN);
      placeholder.disabled = true;
      sel.prepend(placeholder);
    }
    placeholder.selected = true;
  }
  el("custom-model-input")!.hidden = sel.value !== "custom";
}

export function switchFamily(tab: ProviderTab): void {
  setup.browsedTab = tab;
  renderPanels();
}

function renderPanels(): void {
  const byTier = setup.grouping === "tier";
  el("family-tabs")!.hidden = byTier;
  el("tier-tabs")!.hidden = !byTier;
  for (const b of document.querySelectorAll<HTMLElement>(".family-tab[data-family]")) {
    const on = b.dataset.family === setup.browsedTab;
    b.classList.toggle("is-active", on);
    b.setAttribute("aria-selected", String(on));
  }
  for (const b of document.querySelectorAll<HTMLElement>(".tier-tab")) {
    const on = b.dataset.tier === setup.browsedTier;
    b.classList.toggle("is-active", on);
    b.setAttribute("aria-selected", String(on));
  }
  for (const p of document.querySelectorAll<HTMLElement>(".family-panel")) {
    const fam = p.dataset.family;
    // In the tier view the OpenRouter and own-endpoint panels stay under their provider tabs.
    p.hidden = byTier || fam !== setup.browsedTab;
  }
  for (const p of document.querySelectorAll<HTMLElement>(".tier-panel")) p.hidden = !byTier || p.dataset.tier !== setup.browsedTier;
  for (const id of ["family-tabs", "tier-tabs"]) {
    const list = el(id);
    if (list) syncTabStops(list);
  }
}

/** Moves the cards into the tier panels (tier view) or back to their providers. */
export function applyModelGrouping(g: "provider" | "tier"): void {
  setup.grouping = g;
  writeKey("orvik.modelGrouping", g);
  for (const c of MODEL_CARDS) {
    const card = document.querySelector<HTMLElement>(`.model-card[data-model="${CSS.escape(c.id)}"]`);
    if (!card) continue;
    const target =
      g === "tier"
        ? document.querySelector(`.tier-panel[data-tier="${tierOf(c.id) ?? "budget"}"] .model-cards`)
        : document.querySelector(`.family-panel[data-family="${c.provider}"] .model-cards`);
    target?.append(card);
  }
  if (g === "tier") {
    for (const tier of TIERS) {
      const box = document.querySelector(`.tier-panel[data-tier="${tier}"] .model-cards`);
      for (const id of TIER_MODELS[tier]) {
        const card = document.querySelector(`.model-card[data-model="${CSS.escape(id)}"]`);
        if (card) box?.append(card);
      }
    }
  }
  for (const b of document.querySelectorAll<HTMLElement>("[data-grouping]")) {
    b.classList.toggle("is-active", b.dataset.grouping === g);
    b.setAttribute("aria-pressed", String(b.dataset.grouping === g));
  }
  renderPanels();
}

/** The chip: switches to the tab holding the chosen card and scrolls to it. */
function revealChosen(): void {
  const m = currentModel();
  if (setup.grouping === "tier" && tierOf(m)) setup.browsedTier = tierOf(m)!;
  else {
    if (setup.grouping === "tier") applyModelGrouping("provider");
    setup.browsedTab = setup.chosenTab;
  }
  renderPanels();
  document.querySelector(`.model-card[data-model="${CSS.escape(m)}"]`)?.scrollIntoView({ block: "nearest" });
}

// ---- drawing the dependent parts ----

function renderLanguages(): void {
  const src = el<HTMLSelectElement>("source-language-select");
  const srcName = src?.selectedOptions[0]?.textContent ?? "";
  const detected = book.detectedLanguage !== null && src?.value === book.detectedLanguage;
  const summary = el("lang-summary");
  if (summary) summary.textContent = t("setup.languages.summary", { source: srcName + (detected ? t("languages.detected") : ""), target: targetLanguageName() });
  const warn = el("same-language-warning");
  // Before a book is chosen the source is only the default, so there is nothing to warn about.
  const same = isFilePicked() && sourceLanguage() === targetLanguage();
  if (warn) {
    warn.hidden = !same;
    if (same) warn.textContent = t("setup.languages.same", { lang: targetLanguageName() });
  }
  refreshLanguageSummary();
}

export function renderBatchBlockReason(): void {
  // The own endpoint's tab holds no batch whether or not its model is named yet.
  const reason = batchBlockReason(currentModel() || (setup.chosenTab === "custom" ? "custom/" : ""), currentGeminiTier());
  const box = el("batch-block-reason");
  const card = el("mode-batch");
  const input = document.querySelector<HTMLInputElement>('input[name="mode"][value="batch"]');
  if (box) {
    box.hidden = reason === null;
    box.textContent = reason ? t(reason) : "";
  }
  card?.classList.toggle("is-blocked", reason !== null);
  if (input) input.disabled = reason !== null;
  if (reason && speed() === "batch") setSpeed("realtime");
}

function setRadio(name: string, v: string): void {
  for (const r of document.querySelectorAll<HTMLInputElement>(`input[name="${name}"]`)) r.checked = r.value === v;
}

function renderInlineOptions(): void {
  const m = currentModel();
  const s = setup.settings;
  const ds = hasDeepseekReasoning(m);
  const oa = hasOpenAiReasoning(m);
  const cl = hasClaudeThinking(m);
  const ge = hasGeminiThinking(m);
  const cap = speed() === "realtime" ? chapterConcurrencyCap(m, customEndpointSettings) : 0;
  const cc = cap > 1;
  el("deepseek-reasoning-inline-section")!.hidden = !ds;
  el("openai-reasoning-inline-section")!.hidden = !oa;
  el("anthropic-thinking-inline-section")!.hidden = !cl;
  el("gemini-thinking-inline-section")!.hidden = !ge;
  el("chapter-concurrency-inline-section")!.hidden = !cc;
  el("inline-options")!.hidden = !(ds || oa || cl || ge || cc);
  const tab = tabOfFamily(providerFamily(m));
  const title = el("inline-options-title");
  if (title) title.textContent = t("options.title", { provider: tab === "custom" ? t("model.yourOwn") : tab ? PROVIDER_LABELS[tab] : m });
  setRadio("deepseek-thinking", s.deepseekThinking);
  const offHidden = openAiOffHidden(m);
  el("openai-reasoning-off-card")!.hidden = offHidden;
  setRadio("openai-reasoning", offHidden && s.openaiReasoning === "off" ? "low" : s.openaiReasoning);
  setRadio("anthropic-thinking", s.anthropicThinking ? "on" : "off");
  setRadio("gemini-thinking", s.geminiThinking);
  const ccSel = el<HTMLSelectElement>("chapter-concurrency-select");
  if (ccSel && cc) {
    const choices = concurrencyChoices(cap);
    ccSel.replaceChildren(...choices.map((n) => new Option(String(n), String(n))));
    ccSel.value = String(Math.min(s.chapterConcurrency, Math.max(...choices)));
    if (!choices.includes(Number(ccSel.value))) ccSel.value = "1";
  }
}

/** The stored OpenAI level as the run uses it: off counts as low where off is hidden. */
export function openAiLevel(m: string): string {
  const v = setup.settings.openaiReasoning;
  return openAiOffHidden(m) && v === "off" ? "low" : v;
}

function renderTemperature(): void {
  const m = currentModel();
  const section = el("temperature-section");
  const slider = el<HTMLInputElement>("temperature-slider");
  if (!section || !slider) return;
  section.hidden = m === "" || m === "openrouter/" || modelReasons(m, setup.settings.deepseekThinking);
  const max = temperatureMax(m);
  slider.max = String(max);
  const stored = usesGeminiTemperature(m) ? setup.settings.geminiTemperature : setup.settings.temperature;
  const shown = Math.min(stored, max);
  slider.value = String(shown);
  const out = el("temperature-value");
  if (out) out.textContent = shown.toFixed(1);
  const [lo, hi] = recommendedBand(m);
  const band = el("temperature-band");
  if (band) {
    band.style.insetInlineStart = `${(lo / max) * 100}%`;
    band.style.width = `${((hi - lo) / max) * 100}%`;
    band.title = t("temperature.band", { low: lo.toFixed(1), high: hi.toFixed(1) });
  }
  el("temperature-custom-note")!.hidden = !m.startsWith("custom/");
}

function refreshGlossaryInheritLabel(): void {
  const fast = el<HTMLSelectElement>("glossary-fast-model-select");
  const first = fast?.options[0];
  if (!first || first.value !== "") return;
  const m = currentModel();
  const f = providerFamily(m);
  const d = GLOSSARY_FAST_DEFAULTS[f];
  first.textContent = m === "" ? t("glossary.inherit.none") : f === "custom" ? t("glossary.inherit.custom") : d ? t("glossary.inherit.model", { model: modelLabel(d) }) : t("glossary.inherit.none");
}

function applyReviewBeforeState(): void {
  const newBook = isNewBook();
  const build = willBuildGlossary();
  const review = el<HTMLInputElement>("review-before-translate-toggle");
  const why = el("review-before-why");
  const label = el("review-before-label");
  if (review) {
    review.disabled = !(newBook && build);
    review.checked = !review.disabled && readKey("orvik.reviewBeforeTranslate") !== "0";
  }
  if (label) setI18nText(label, voiceOn() && !glossaryOn() && seriesSeed() === "" ? "glossary.reviewBefore.voice" : "glossary.reviewBefore");
  if (why) {
    why.hidden = !review?.disabled;
    if (review?.disabled) setI18nText(why, isFilePicked() ? "glossary.reviewBefore.needOption" : "glossary.reviewBefore.needBook");
  }
  el("glossary-scope-card")!.hidden = !(newBook && glossaryOn());
  el("write-glossary-btn")!.hidden = !(newBook && !build);
  const seriesAllowed = !(isFilePicked() && book.path === "");
  const series = el<HTMLInputElement>("series-toggle");
  if (series) {
    series.disabled = !seriesAllowed;
    if (!seriesAllowed) series.checked = false;
  }
  el("series-seed-row")!.hidden = !series?.checked || seriesSeeds.length === 0;
  el("series-none")!.hidden = !series?.checked || seriesSeeds.length > 0;
  el("voice-inherited")!.hidden = !voiceInherited();
  const batchNote = el("glossary-batch-note");
  if (batchNote) {
    const fam = providerFamily(currentModel());
    const otherProvider = glossaryOn() && providerFamily(glossaryModel()) !== fam;
    // Google's queue takes no free key: a Gemini glossary pass then runs in real time.
    const passModels = [glossaryOn() ? glossaryModel() : "", voiceOn() ? styleModel() || currentModel() : ""];
    const freeGemini = currentGeminiTier() === "free" && passModels.some((m) => m.startsWith("gemini/"));
    batchNote.hidden = !(speed() === "batch" && willBuildGlossary() && (seriesSeed() !== "" || freeGemini || otherProvider));
    setI18nText(batchNote, freeGemini ? "glossary.batchNote.googleFreeTier" : "glossary.batchNote");
  }
}

function renderCustomTuningVisibility(): void {
  el("custom-tuning-section")!.hidden = !(setup.chosenTab === "custom" && isCustomEndpointConfigured());
}

/** The free-tier limits on the Gemini cards and list entries. */
function applyFreeTierLimits(): void {
  const free = currentGeminiTier() === "free";
  const chosen = currentModel();
  for (const card of document.querySelectorAll<HTMLElement>(".model-card")) {
    const id = card.dataset.model ?? "";
    const note = FREE_TIER_NOTES[id];
    const off = free && !!note && id !== chosen;
    card.classList.toggle("is-disabled", off);
    const input = card.querySelector("input");
    if (input) input.disabled = off;
    if (free && note) card.title = t(note);
    else card.removeAttribute("title");
  }
  for (const sel of ["glossary-fast-model-select", "glossary-style-model-select", "review-model-select"]) {
    for (const o of el<HTMLSelectElement>(sel)?.options ?? []) {
      const note = FREE_TIER_NOTES[o.value];
      if (!note) continue;
      o.disabled = free && !o.selected;
      o.title = free ? t(note) : "";
    }
  }
}

/** Sets the start button, the preview and glossary-only buttons and the blocker hint. */
export function updateStartBtnState(): void {
  const start = el<HTMLButtonElement>("start-btn");
  const preview = el<HTMLButtonElement>("preview-btn");
  const glossaryOnly = el<HTMLButtonElement>("build-glossary-btn");
  if (start) setI18nText(start, speed() === "batch" ? "start.submitBatch" : "start.startTranslation");
  const picked = isFilePicked();
  const blocker = picked ? currentBlocker() : null;
  const blocked = !picked || blocker !== null;
  if (start) start.disabled = blocked;
  if (preview) preview.disabled = blocked;
  if (glossaryOnly) {
    glossaryOnly.hidden = picked && book.path === "";
    glossaryOnly.disabled = blocked || !willBuildGlossary();
    glossaryOnly.title = !willBuildGlossary() ? t("start.glossaryOnly.needOption") : t(speed() === "batch" && !batchBlockReason(currentModel(), currentGeminiTier()) ? "start.glossaryOnly.queued" : "start.glossaryOnly.realtime");
  }
  el<HTMLButtonElement>("advanced-btn")!.disabled = !picked;
  startHintHook(picked ? blocker : null, picked);
}

/** Drawn by the cost figures: the hint for a blocker or the cost. */
let startHintHook: (blocker: Blocker | null, picked: boolean) => void = () => {};
export function setStartHintRenderer(fn: (blocker: Blocker | null, picked: boolean) => void): void {
  startHintHook = fn;
}

let refreshing = false;
export function refreshSetup(): void {
  if (refreshing) return;
  refreshing = true;
  try {
    defaultToOwnEndpoint();
    syncCustomList();
    renderLanguages();
    renderBatchBlockReason();
    renderInlineOptions();
    renderTemperature();
    refreshGlossaryInheritLabel();
    applyReviewBeforeState();
    renderCustomTuningVisibility();
    applyFreeTierLimits();
    renderInstructionsNotice();
    for (const r of document.querySelectorAll<HTMLInputElement>('input[name="model-radio"]')) r.checked = r.value === currentModel();
    el("openrouter-custom-model")!.hidden = value("openrouter-model-select") !== "custom";
    const typed = value("openrouter-custom-model").trim();
    el("openrouter-prefix-hint")!.hidden = el("openrouter-custom-model")!.hidden || typed === "" || typed.includes("/");
    updateStartBtnState();
    for (const fn of redraws) fn();
    const view = el("view-translate");
    if (view) drawSymbols(view);
  } finally {
    refreshing = false;
  }
}

// ---- presets ----

let presets = parsePresets(readKey(PRESETS_KEY));

function presetSettingsNow(): PresetSettings {
  const s = setup.settings;
  return {
    targetLanguage: targetLanguage(),
    model: currentModel(),
    mode: speed(),
    glossaryOn: glossaryOn(),
    deepAnalysis: voiceOn(),
    glossaryFastModel: value("glossary-fast-model-select"),
    glossaryStyleModel: value("glossary-style-model-select"),
    namePolicy: document.querySelector<HTMLInputElement>('input[name="name-policy"]:checked')?.value ?? "",
    collectFields: collectFields(),
    temperature: s.temperature,
    geminiTemperature: s.geminiTemperature,
    anthropicThinking: s.anthropicThinking ? "on" : "off",
    deepseekThinking: s.deepseekThinking,
    openaiReasoning: s.openaiReasoning,
    chapterConcurrency: s.chapterConcurrency,
    includeColophon: s.includeColophon,
  };
}

function renderPresets(selected = ""): void {
  const sel = el<HTMLSelectElement>("preset-select");
  if (!sel) return;
  const first = sel.options[0];
  sel.replaceChildren(first, ...presets.map((p) => new Option(p.name, p.name)));
  sel.value = presets.some((p) => p.name === selected) ? selected : "";
  sel.hidden = presets.length === 0;
  el("preset-delete-btn")!.hidden = sel.value === "";
}

/** Writes a preset's settings to their storage keys, then restores every control from storage. */
export function applyPreset(ps: Partial<PresetSettings>): void {
  const str = (v: unknown) => (typeof v === "string" ? v : null);
  if (str(ps.targetLanguage)) writeKey("orvik.targetLanguage", ps.targetLanguage!);
  if (str(ps.model)) writeKey("orvik.translateModel", ps.model!);
  if (typeof ps.glossaryOn === "boolean") writeKey("orvik.glossaryOn", ps.glossaryOn ? "1" : "0");
  if (typeof ps.deepAnalysis === "boolean") writeKey("orvik.deepAnalysis", ps.deepAnalysis ? "1" : "0");
  if (str(ps.glossaryFastModel) !== null) writeKey("orvik.glossaryFastModel", ps.glossaryFastModel!);
  if (str(ps.glossaryStyleModel) !== null) writeKey("orvik.glossaryStyleModel", ps.glossaryStyleModel!);
  if (str(ps.namePolicy) !== null) writeKey("orvik.namePolicy", ps.namePolicy!);
  if (typeof ps.temperature === "number") writeKey("orvik.translateTemperature", String(ps.temperature));
  if (typeof ps.geminiTemperature === "number" && ps.geminiTemperature >= 0 && ps.geminiTemperature <= 1.5)
    writeKey("orvik.translateTemperature.gemini", String(ps.geminiTemperature));
  if (str(ps.anthropicThinking)) writeKey("orvik.anthropicThinking", ps.anthropicThinking!);
  if (str(ps.deepseekThinking)) writeKey("orvik.deepseekThinking", ps.deepseekThinking!);
  if (str(ps.openaiReasoning)) writeKey("orvik.openaiReasoning", ps.openaiReasoning!);
  if (typeof ps.chapterConcurrency === "number") writeKey("orvik.chapterConcurrency", String(ps.chapterConcurrency));
  if (typeof ps.includeColophon === "boolean") writeKey("orvik.includeColophon", String(ps.includeColophon));
  const fields = Array.isArray(ps.collectFields) ? ps.collectFields : null;
  restoreFromStorage();
  for (const [id, kind] of [["collect-names", "names"], ["collect-terms", "terms"], ["collect-idioms", "idiomatic_phrases"]] as const) {
    const box = el<HTMLInputElement>(id);
    if (box) box.checked = fields === null || fields.includes(kind);
  }
  if (ps.mode === "batch" || ps.mode === "realtime") setSpeed(ps.mode);
  refreshSetup();
}

/** Restores the controls from storage (start-up and after a preset). */
export function restoreFromStorage(): void {
  setup.settings = readRunSettings();
  setTarget(defaultTarget(readKey("orvik.targetLanguage"), navigator.language || "en"));
  const stored = readKey("orvik.translateModel");
  modelChosen ||= stored !== null;
  placeModel(stored ?? DEFAULT_MODEL);
  setup.browsedTab = setup.chosenTab;
  if (readKey("orvik.glossaryOn") !== null) {
    el<HTMLInputElement>("glossary-toggle")!.checked = readKey("orvik.glossaryOn") === "1";
    el<HTMLInputElement>("deep-analysis-toggle")!.checked = readKey("orvik.deepAnalysis") === "1";
  }
  for (const [id, key] of [["glossary-fast-model-select", "orvik.glossaryFastModel"], ["glossary-style-model-select", "orvik.glossaryStyleModel"]] as const) {
    const sel = el<HTMLSelectElement>(id);
    const v = readKey(key);
    if (sel && v !== null && Array.from(sel.options).some((o) => o.value === v)) sel.value = v;
  }
  setRadio("name-policy", ["domesticate", "preserve"].includes(readKey("orvik.namePolicy") ?? "") ? readKey("orvik.namePolicy")! : "");
  renderPanels();
}

function wirePresets(): void {
  const sel = el<HTMLSelectElement>("preset-select");
  const row = el("preset-name-row");
  const input = el<HTMLInputElement>("preset-name-input");
  const save = () => {
    const name = presetName(input?.value ?? "");
    if (!name) return;
    presets = savePreset(presets, { name, settings: presetSettingsNow() });
    writeKey(PRESETS_KEY, JSON.stringify(presets));
    if (row) row.hidden = true;
    if (input) input.value = "";
    renderPresets(name);
  };
  el("preset-save-btn")?.addEventListener("click", () => {
    if (!row || !input) return;
    row.hidden = false;
    input.focus();
  });
  el("preset-name-ok")?.addEventListener("click", save);
  input?.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      save();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (row) row.hidden = true;
      input.value = "";
    }
  });
  sel?.addEventListener("change", () => {
    const p = presets.find((x) => x.name === sel.value);
    el("preset-delete-btn")!.hidden = !p;
    if (p) applyPreset(p.settings);
  });
  el("preset-delete-btn")?.addEventListener("click", async () => {
    const name = sel?.value ?? "";
    if (!name) return;
    if (!(await confirmDialog(t("preset.deleteConfirm", { name })))) return;
    presets = deletePreset(presets, name);
    writeKey(PRESETS_KEY, JSON.stringify(presets));
    renderPresets();
  });
  renderPresets();
}

// ---- remembered instructions and the advanced dialog ----

function instructionsText(): string {
  return readKey(INSTRUCTIONS_KEY) ?? "";
}

function renderInstructionsNotice(): void {
  const box = el("instructions-notice");
  if (!box) return;
  const text = instructionsText();
  const path = book.path;
  const show = isFilePicked() && text.trim() !== "" && path !== "" && readKey(INSTRUCTIONS_CONFIRMED_KEY) !== path;
  box.hidden = !show;
  if (show) el("instructions-snippet")!.textContent = instructionsSnippet(text, parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)));
}

/** The first book picked after the instructions were written counts as confirmed. */
let instructionsWrittenSincePick = false;
export function bookPickedForInstructions(path: string): void {
  if (instructionsWrittenSincePick && instructionsText().trim() !== "") writeKey(INSTRUCTIONS_CONFIRMED_KEY, path);
  instructionsWrittenSincePick = false;
}

function renderSavedSets(): void {
  const sel = el<HTMLSelectElement>("saved-instructions-select");
  if (!sel) return;
  const first = sel.options[0];
  sel.replaceChildren(first, ...parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)).map((s) => new Option(s.name, s.name)));
}

function wireAdvanced(): void {
  const dlg = el<HTMLDialogElement>("advanced-modal");
  const text = el<HTMLTextAreaElement>("translate-custom-instructions");
  const colophon = el<HTMLInputElement>("include-colophon-toggle");
  const open = (focusText = false) => {
    if (!dlg) return;
    if (colophon) colophon.checked = setup.settings.includeColophon;
    if (text) text.value = instructionsText();
    renderSavedSets();
    openModal(dlg);
    if (focusText) text?.focus();
  };
  el("advanced-btn")?.addEventListener("click", () => open());
  el("instructions-review")?.addEventListener("click", () => open(true));
  el("instructions-keep")?.addEventListener("click", () => {
    writeKey(INSTRUCTIONS_CONFIRMED_KEY, book.path);
    refreshSetup();
  });
  el("instructions-off")?.addEventListener("click", () => {
    writeKey(INSTRUCTIONS_KEY, null);
    refreshSetup();
  });
  text?.addEventListener("input", () => {
    const v = text.value.slice(0, 2000);
    writeKey(INSTRUCTIONS_KEY, v.trim() === "" ? null : v);
    instructionsWrittenSincePick = true;
  });
  for (const id of ["advanced-modal-close", "advanced-cancel"]) el(id)?.addEventListener("click", () => dlg?.close());
  el("advanced-save")?.addEventListener("click", () => {
    writeRunSetting(setup.settings, "includeColophon", colophon?.checked === true);
    dlg?.close();
    refreshSetup();
  });
  el("advanced-reset")?.addEventListener("click", () => {
    if (colophon) colophon.checked = false;
    for (const id of ["bilingual-toggle", "review-translation-toggle"]) el<HTMLInputElement>(id)!.checked = false;
    el("bilingual-order-row")!.hidden = true;
    el("review-model-row")!.hidden = true;
    refreshSetup();
  });
  el("bilingual-toggle")?.addEventListener("change", () => {
    el("bilingual-order-row")!.hidden = !checked("bilingual-toggle");
  });
  el("review-translation-toggle")?.addEventListener("change", () => {
    el("review-model-row")!.hidden = !checked("review-translation-toggle");
    refreshSetup();
  });
  const quotes = el<HTMLInputElement>("quote-typography-toggle");
  if (quotes) {
    void callCommand<boolean>("ui_flag_get", { name: "quote_typography" }).then(
      (v) => (quotes.checked = v === true),
      () => {},
    );
    quotes.addEventListener("change", () => {
      void callCommand("ui_flag_set", { name: "quote_typography", value: quotes.checked }).catch((e) =>
        debugLog(`[advanced] quote_typography not saved: ${errorText(e)}`),
      );
    });
  }
  const setSel = el<HTMLSelectElement>("saved-instructions-select");
  setSel?.addEventListener("change", () => {
    const s = parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)).find((x) => x.name === setSel.value);
    if (s && text) {
      text.value = s.text;
      text.dispatchEvent(new Event("input"));
    }
  });
  el("saved-instructions-save")?.addEventListener("click", () => {
    const name = value("saved-instructions-name").trim();
    if (!name || !text || text.value.trim() === "") return;
    writeKey(SAVED_INSTRUCTIONS_KEY, JSON.stringify(saveInstructions(parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)), { name, text: text.value })));
    renderSavedSets();
  });
  el("saved-instructions-delete")?.addEventListener("click", () => {
    const name = setSel?.value ?? "";
    if (!name) return;
    writeKey(SAVED_INSTRUCTIONS_KEY, JSON.stringify(parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)).filter((s) => s.name !== name)));
    renderSavedSets();
  });
}

// ---- wiring ----

function onChange(ids: string[], fn: () => void, ev = "change"): void {
  for (const id of ids) el(id)?.addEventListener(ev, fn);
}

function wireRadios(name: string, fn: (v: string) => void): void {
  for (const r of document.querySelectorAll<HTMLInputElement>(`input[name="${name}"]`))
    r.addEventListener("change", () => {
      if (r.checked) {
        fn(r.value);
        refreshSetup();
      }
    });
}

async function loadSeriesSeeds(): Promise<void> {
  try {
    const list = await callCommand<SeriesSeed[]>("list_series_seeds", { targetLanguage: targetLanguage() });
    seriesSeeds = Array.isArray(list) ? list.filter((s) => s && typeof s.epub_id === "string") : [];
  } catch (e) {
    debugLog(`[series] list_series_seeds unavailable: ${errorText(e)}`);
    seriesSeeds = [];
  }
  const sel = el<HTMLSelectElement>("series-seed-select");
  if (sel) sel.replaceChildren(...seriesSeeds.map((s) => new Option(s.title || s.epub_id, s.epub_id)));
  refreshSetup();
}

let wired = false;
export function wireSetup(): void {
  if (wired) return;
  wired = true;
  fillLanguageLists();
  buildCards();
  buildSubSelects();
  fillOpenRouterOptions();
  refreshCustomPickers();
  restoreFromStorage();
  applyModelGrouping(setup.grouping);

  const compact = readKey("orvik.glossaryCompact");
  setGlossaryOpen(compact === "0");
  el("glossary-disclosure")?.addEventListener("click", () => {
    const open = el("glossary-body")!.hidden;
    setGlossaryOpen(open);
    writeKey("orvik.glossaryCompact", open ? "0" : "1");
  });

  onChange(["source-language-select"], refreshSetup);
  onChange(["target-language-select"], () => {
    el<HTMLSelectElement>("target-language-select")?.querySelector("option[data-none]")?.remove();
    writeKey("orvik.targetLanguage", targetLanguage());
    void loadSeriesSeeds();
  });
  el("lang-change-btn")?.addEventListener("click", () => {
    const p = el("lang-pickers");
    if (p) p.hidden = !p.hidden;
  });
  wireRadios("mode", () => {});
  for (const b of document.querySelectorAll<HTMLElement>(".family-tab[data-family]"))
    b.addEventListener("click", () => switchFamily(b.dataset.family as ProviderTab));
  for (const b of document.querySelectorAll<HTMLElement>(".tier-tab"))
    b.addEventListener("click", () => {
      setup.browsedTier = b.dataset.tier as Tier;
      renderPanels();
    });
  for (const id of ["family-tabs", "tier-tabs"]) {
    const list = el(id);
    if (list) wireTablistKeys(list);
  }
  for (const b of document.querySelectorAll<HTMLElement>("[data-grouping]"))
    b.addEventListener("click", () => applyModelGrouping(b.dataset.grouping === "tier" ? "tier" : "provider"));
  for (const b of document.querySelectorAll<HTMLElement>(".add-key-link")) b.addEventListener("click", () => void openSettings());
  el("model-choice-chip")?.addEventListener("click", revealChosen);

  el("openrouter-model-select")?.addEventListener("change", () => chooseFromPanel("openrouter"));
  el("openrouter-custom-model")?.addEventListener("input", () => chooseFromPanel("openrouter"));
  el("custom-model-select")?.addEventListener("change", () => chooseFromPanel("custom"));
  el("custom-model-input")?.addEventListener("input", () => chooseFromPanel("custom"));
  el("custom-model-filter")?.addEventListener("input", () => {
    refreshCustomPickers();
    refreshSetup();
  });
  onChange(["ce-ack-box"], refreshSetup);

  wireRadios("deepseek-thinking", (v) => writeRunSetting(setup.settings, "deepseekThinking", v as RunSettings["deepseekThinking"]));
  wireRadios("openai-reasoning", (v) => writeRunSetting(setup.settings, "openaiReasoning", v as RunSettings["openaiReasoning"]));
  wireRadios("anthropic-thinking", (v) => writeRunSetting(setup.settings, "anthropicThinking", v === "on"));
  wireRadios("gemini-thinking", (v) => writeRunSetting(setup.settings, "geminiThinking", v as RunSettings["geminiThinking"]));
  onChange(["chapter-concurrency-select"], () => {
    writeRunSetting(setup.settings, "chapterConcurrency", Number(value("chapter-concurrency-select")) || 1);
    refreshSetup();
  });

  const slider = el<HTMLInputElement>("temperature-slider");
  slider?.addEventListener("input", () => {
    const v = Math.round(Number(slider.value) * 10) / 10;
    writeRunSetting(setup.settings, usesGeminiTemperature(currentModel()) ? "geminiTemperature" : "temperature", v);
    refreshSetup();
  });
  el("temperature-default-btn")?.addEventListener("click", () => {
    const m = currentModel();
    writeRunSetting(setup.settings, usesGeminiTemperature(m) ? "geminiTemperature" : "temperature", defaultTemperature(m));
    refreshSetup();
  });

  onChange(["glossary-toggle", "deep-analysis-toggle", "series-toggle", "series-seed-select", "glossary-fast-model-select",
    "glossary-style-model-select", "review-model-select", "collect-names", "collect-terms", "collect-idioms", "glossary-scope-toggle"], refreshSetup);
  el("review-before-translate-toggle")?.addEventListener("change", () => writeKey("orvik.reviewBeforeTranslate", checked("review-before-translate-toggle") ? "1" : "0"));
  for (const r of document.querySelectorAll<HTMLInputElement>('input[name="name-policy"]')) r.addEventListener("change", refreshSetup);

  el("prices-btn")?.addEventListener("click", openPricing);
  el("pricing-modal-close")?.addEventListener("click", () => el<HTMLDialogElement>("pricing-modal")?.close());
  for (const [btn, pop] of [["reasoning-btn", "reasoning-popover"], ["known-issues-btn", "known-issues-popover"]] as const)
    el(btn)?.addEventListener("click", () => {
      const p = el(pop);
      if (p) p.hidden = !p.hidden;
    });
  el("clear-book-btn")?.addEventListener("click", () => clearBookHook());
  wirePresets();
  wireAdvanced();
  onKeyMarksChanged(refreshSetup);
  document.addEventListener("orvik:custom-models-offered", refreshSetup);
  // The endpoint's list drawn again (loaded, tested, searched): what it shows may have changed.
  onCustomPickersRendered(() => {
    adoptTypedName();
    refreshSetup();
  });
  void loadSeriesSeeds();
  refreshSetup();
}

function setGlossaryOpen(open: boolean): void {
  el("glossary-body")!.hidden = !open;
  el("glossary-summary")!.hidden = open;
  el("glossary-disclosure")?.setAttribute("aria-expanded", String(open));
}
export const openGlossarySection = (): void => setGlossaryOpen(true);

let clearBookHook: () => void = () => {};
export function setClearBook(fn: () => void): void {
  clearBookHook = fn;
}

let pricingFiller: () => void = () => {};
export function setPricingFiller(fn: () => void): void {
  pricingFiller = fn;
}
function openPricing(): void {
  pricingFiller();
  const dlg = el<HTMLDialogElement>("pricing-modal");
  if (dlg) openModal(dlg);
}

/** Re-reads the free tier or the endpoint and redraws. */
registerShellHooks({
  applyFreeTierLimits: () => refreshSetup(),
  refreshStartState: () => refreshSetup(),
});

declare module "../../core/ports" {
  interface Ports {
    glossaryModel: typeof glossaryModel;
    modelLabel: typeof modelLabel;
    collectFields: typeof collectFields;
    currentBlocker: typeof currentBlocker;
    blockerText: typeof blockerText;
    currentModel: typeof currentModel;
    seriesSeed: typeof seriesSeed;
    setup: typeof setup;
    targetLanguage: typeof targetLanguage;
    targetLanguageName: typeof targetLanguageName;
    voiceInherited: typeof voiceInherited;
    showModelChoice: typeof showModelChoice;
  }
}
providePorts({ glossaryModel, modelLabel, collectFields, currentBlocker, blockerText, currentModel, seriesSeed, setup, targetLanguage, targetLanguageName, voiceInherited, showModelChoice });
