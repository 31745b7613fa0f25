// The Translate setup view: its wiring and refreshSetup, which every change runs and which
// redraws the dependent parts (languages, speed, the inline options, the temperature, the
// glossary section, the start button's rules) and then the cost figures. Its parts with names of
// their own: the values the controls hold (setup-state.ts), the model picker (model-picker.ts),
// the presets (setup-presets.ts), the remembered instructions and the advanced dialog
// (setup-instructions.ts).
import { callCommand, debugLog, errorText, openModal, openSettings, setI18nText, t } from "../../shell-api";
import { registerShellHooks } from "../../core/hooks";
import { currentGeminiTier } from "../../firstrun/notices";
import { onKeyMarksChanged } from "../../accounts/keys";
import {
  customEndpointSettings,
  fillOpenRouterOptions,
  isCustomEndpointConfigured,
  onCustomPickersRendered,
  refreshCustomPickers,
} from "../../accounts/endpoint";
import { book, refreshLanguageSummary } from "./book-opening";
import { SOURCE_LANGUAGES, TARGET_LANGUAGES, appendLanguageOptions, defaultTarget } from "../../model/languages";
import {
  GLOSSARY_FAST_DEFAULTS,
  PROVIDER_LABELS,
  batchBlockReason,
  chapterConcurrencyCap,
  concurrencyChoices,
  defaultTemperature,
  hasClaudeThinking,
  hasDeepseekReasoning,
  hasGeminiThinking,
  hasOpenAiReasoning,
  modelReasons,
  openAiOffHidden,
  providerFamily,
  recommendedBand,
  tabOfFamily,
  temperatureMax,
  usesGeminiTemperature,
  type ProviderTab,
  type Tier,
} from "../../model/models";
import { readKey, writeKey, writeRunSetting, type RunSettings } from "../../model/setup-store";
import type { Blocker } from "./start-rules";
import { drawSymbols } from "./symbols";
import { providePorts } from "../../core/ports";
import { wireTablistKeys } from "../../shell-ui/tablist";
import {
  type SeriesSeed,
  blockerText,
  checked,
  collectFields,
  currentBlocker,
  currentModel,
  el,
  glossaryModel,
  glossaryOn,
  isFilePicked,
  isNewBook,
  modelLabel,
  seriesSeed,
  seriesSeeds,
  setRadio,
  setSeriesSeeds,
  setSpeed,
  setTarget,
  setup,
  sourceLanguage,
  speed,
  styleModel,
  targetLanguage,
  targetLanguageName,
  value,
  voiceInherited,
  voiceOn,
  willBuildGlossary,
} from "./setup-state";
import {
  adoptTypedName,
  applyFreeTierLimits,
  applyModelGrouping,
  buildModelPicker,
  chooseFromPanel,
  defaultToOwnEndpoint,
  renderPanels,
  revealChosen,
  selectModel,
  switchFamily,
  syncCustomList,
} from "./model-picker";
import { restoreFromStorage, wirePresets } from "./setup-presets";
import { renderInstructionsNotice, wireAdvanced } from "./setup-instructions";

/** Redraws that other modules hang on the setup (cost figures, the simplified flow). */
const redraws: Array<() => void> = [];
export function onSetupRedraw(fn: () => void): void {
  redraws.push(fn);
}

// ---- building the controls ----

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

// ---- choosing ----

/** A model chosen for the user (a run tried again): chosen, and its tab shown. */
export function showModelChoice(id: string): void {
  selectModel(id);
  setup.browsedTab = setup.chosenTab;
  renderPanels();
  refreshSetup();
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
    setSeriesSeeds(Array.isArray(list) ? list.filter((s) => s && typeof s.epub_id === "string") : []);
  } catch (e) {
    debugLog(`[series] list_series_seeds unavailable: ${errorText(e)}`);
    setSeriesSeeds([]);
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
  buildModelPicker(refreshSetup);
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
  wirePresets(refreshSetup);
  wireAdvanced(refreshSetup);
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
