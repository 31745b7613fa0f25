// The Polish view, entered from the Library with a book chosen: the polish options, the advanced
// options dialog in polish mode, the start of a full polish (realtime or batch) and of a sample.
import { type Screen, registerRoute, navigate } from "../../core/navigation";
import markup from "./polish.html";
import { polishTabsMarkup, withCatalogueMarkup } from "../../widgets/provider-markup";
import dialogMarkup from "./polish-advanced.html";
import {
  activateTab,
  byId,
  callCommand,
  confirmDialog,
  debugLog,
  errorText,
  keyStatuses,
  messageDialog,
  openModal,
  registerBootArea,
  shellHooks,
  switchTab,
  t,
} from "../../shell-api";
import { dialog as nativeDialog, path as nativePath } from "../../bridge/builtins";
import { currentGeminiTier } from "../../firstrun/notices";
import { runContext, setScreenState, setWorkspaceMode } from "../../core/screen-state";
import { onKeyMarksChanged } from "../../accounts/keys";
import { customEndpointSettings, customModels, isCustomEndpointConfigured, onCustomPickersRendered, ownEndpointStartModel } from "../../accounts/endpoint";
import { TARGET_LANGUAGES, appendLanguageOptions } from "../../model/languages";
import { TIER_MODELS, TIERS, concurrencyChoices, tierOf, type Tier } from "../../model/models";
import { PROVIDERS } from "../../model/catalogue";
import { usd } from "../../model/estimate";
import { readKey, writeKey } from "../../model/setup-store";
import { runProviderName } from "../../model/start-args";
import {
  CONFIRMED_KEY,
  DEFAULT_CRITIC_MODEL,
  DEFAULT_POLISH_MODEL,
  INSTRUCTIONS_KEY,
  MAX_INSTRUCTIONS,
  OR_CUSTOM_MARKER,
  POLISH_FAMILIES,
  POLISH_MODELS,
  REVIEWER_OPENROUTER,
  SAVED_KEY,
  STYLES,
  type EndpointInfo,
  type PolishFamily,
  type SavedInstruction,
  type StartSettings,
  type Style,
  batchBlockKey,
  carrySnippet,
  familyOfModel,
  fixedTemperatureModel,
  instructionsValue,
  keyOfFamily,
  outputName,
  parallelLimit,
  parseSaved,
  polishModelOf,
  polishQuote,
  presetOfText,
  previewArgs,
  providerOf,
  quoteFigure,
  saveInstruction,
  startArgs,
  startBlocker,
  storedTemperature,
  temperatureBand,
  temperatureCap,
  temperatureKey,
} from "./polish-model";
import { assessForPanel, charsForEstimate, handEditsAllowPolish, mayTruncate, resetReadiness } from "./readiness";
import { ports } from "../../core/ports";
import { syncTabStops, wireTablistKeys } from "../../shell-ui/tablist";

export const polishScreen: Screen = { name: "polish", slot: "card", markup: withCatalogueMarkup(markup, { "polish-tabs": polishTabsMarkup }) };
export const polishDialogScreen: Screen = { name: "polish-advanced", slot: "dialogs", markup: dialogMarkup };

export interface PolishableBook {
  epub_id: string;
  title: string;
  author: string;
  has_cover: boolean;
  target_language: string | null;
  chapter_count: number;
  total_chapter_chars: number;
}

interface ActiveRun {
  epub_id: string | null;
  job_id: string;
  title: string | null;
  model: string | null;
  job_kind: string | null;
}

const panel = {
  book: null as PolishableBook | null,
  batch: true,
  family: "anthropic" as PolishFamily,
  style: null as Style | null,
  // The picker's grouping, shared with the Translate view's, and the tier browsed in the tier view.
  grouping: "provider" as "provider" | "tier",
  tier: "high" as Tier,
  confirmedFor: null as string | null, // "*" = the next book opened
  pendingDeepseek: null as string | null,
  pendingConcurrency: null as number | null,
  /** Whether the model is the user's choice (stored by a polish started before, or picked here). */
  modelChosen: false,
};

const q = <T extends HTMLElement = HTMLElement>(id: string) => byId(id) as T | null;
const inputEl = (id: string) => q<HTMLInputElement>(id);
const selectEl = (id: string) => q<HTMLSelectElement>(id);

function endpointInfo(): EndpointInfo {
  return { configured: isCustomEndpointConfigured(), cloud: customEndpointSettings.mode === "cloud", shape: customEndpointSettings };
}
const googleFreeTier = (): boolean => currentGeminiTier() === "free";
const localizedPreset = (s: Style): string => t(`polishStyle.preset.${s}`);

// ---- the model ----

function currentModel(): string {
  return polishModelOf(panel.family, {
    hidden: selectEl("polish-sb-model-select")?.value ?? "",
    orSelect: selectEl("polish-or-model-select")?.value ?? "",
    orCustom: inputEl("polish-or-custom-model")?.value ?? "",
    ceSelect: selectEl("polish-custom-model-select")?.value ?? "",
    ceInput: inputEl("polish-custom-model-input")?.value ?? "",
  });
}

function option(value: string, label = value): HTMLOptionElement {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = label;
  return o;
}

function fillModelLists(): void {
  const hidden = selectEl("polish-sb-model-select");
  if (hidden && hidden.options.length === 0) {
    for (const list of Object.values(POLISH_MODELS)) for (const m of list!) hidden.append(option(m));
    hidden.append(option(OR_CUSTOM_MARKER));
    hidden.value = DEFAULT_POLISH_MODEL;
  }
  const or = selectEl("polish-or-model-select");
  if (or && or.options.length === 0) {
    for (const m of REVIEWER_OPENROUTER) or.append(option(m, m.replace(/^openrouter\//, "")));
    or.append(option("custom", t("polish.or.custom")));
  }
  const ce = selectEl("polish-custom-model-select");
  if (ce) {
    const keep = ce.value;
    ce.replaceChildren(...customModels.map((m) => option(m.startsWith("custom/") ? m : `custom/${m}`, m.replace(/^custom\//, ""))), option("custom", t("polish.custom.typeName")));
    // "Type a model name…" stands only as the user's choice: drawn before the endpoint's list came
    // in, it gives way to the list's first model.
    if ([...ce.options].some((o) => o.value === keep) && (keep !== "custom" || panel.modelChosen)) ce.value = keep;
  }
  const critic = selectEl("critic-model-select");
  if (critic && critic.options.length === 0) {
    // One group per provider with a Polish list or a reviewer list of its own (OpenRouter's), in catalogue order.
    const groups: Array<[string, string, readonly string[]]> = PROVIDERS.filter((p) => !p.ownEndpoint).flatMap((p) => {
      const list = p.criticModels ?? p.polishModels;
      return list.length > 0 ? [[p.id, p.labels.name, list] as [string, string, readonly string[]]] : [];
    });
    for (const [provider, label, list] of groups) {
      const g = document.createElement("optgroup");
      g.label = label;
      g.dataset.provider = provider;
      g.append(...list.map((m) => option(m)));
      critic.append(g);
    }
    critic.value = DEFAULT_CRITIC_MODEL;
  }
  lockReviewerGroups();
}

function lockReviewerGroups(): void {
  for (const g of document.querySelectorAll<HTMLOptGroupElement>("#critic-model-select optgroup")) {
    const provider = g.dataset.provider ?? "";
    const locked = provider !== "deepseek" && keyStatuses.statuses[provider] !== true;
    g.disabled = locked;
    const base = g.label.replace(/ 🔒$/, "");
    g.label = locked ? `${base} 🔒` : base;
  }
}

function drawCards(): void {
  const box = q("polish-model-cards");
  if (!box) return;
  const byTier = panel.grouping === "tier";
  const list = byTier ? tierModels(panel.tier) : POLISH_MODELS[panel.family] ?? [];
  const hidden = selectEl("polish-sb-model-select");
  const truncating: string[] = [];
  box.replaceChildren(
    ...list.map((m) => {
      const label = document.createElement("label");
      label.className = "model-card polish-model-card";
      const radio = document.createElement("input");
      radio.type = "radio";
      radio.name = "polish-model-radio";
      radio.value = m;
      radio.checked = hidden?.value === m;
      radio.addEventListener("change", () => {
        panel.modelChosen = true;
        if (hidden) hidden.value = m;
        const f = familyOfModel(m);
        if (f) panel.family = f;
        refresh();
      });
      const name = document.createElement("span");
      name.className = "polish-model-name";
      name.textContent = m.replace(/^[a-z]+\//, "");
      const price = document.createElement("span");
      price.className = "polish-model-price";
      const quote = quoteFor(m);
      price.textContent = quote.kind === "usd" ? `≈ $${usd(quote.total)}` : quote.kind === "free" ? t("estimate.freeOnGoogleFreeTier") : "";
      label.append(radio, name, price);
      if (mayTruncate(m, panel.batch)) {
        const annot = document.createElement("span");
        annot.className = "tp-card-annot";
        const warn = document.createElement("span");
        warn.className = "tp-card-warn";
        warn.textContent = t("model.mayTruncate");
        annot.append(warn);
        label.append(annot);
        truncating.push(m);
      }
      return label;
    }),
  );
  const advisor = q("polish-truncation-advisor");
  if (advisor) {
    advisor.hidden = truncating.length === 0;
    advisor.textContent = truncating.length ? t("polish.truncationAdvisor") : "";
  }
  const orPanel = q("polish-or-panel");
  if (orPanel) orPanel.hidden = byTier || panel.family !== "openrouter";
  const cePanel = q("polish-custom-panel");
  if (cePanel) cePanel.hidden = byTier || panel.family !== "custom";
  const familyTabs = document.querySelector<HTMLElement>(".polish-family-tabs");
  if (familyTabs) familyTabs.hidden = byTier;
  const tierTabs = document.querySelector<HTMLElement>(".polish-tier-tabs");
  if (tierTabs) tierTabs.hidden = !byTier;
  for (const b of document.querySelectorAll<HTMLElement>("[data-polish-grouping]")) {
    b.classList.toggle("is-active", b.dataset.polishGrouping === panel.grouping);
    b.setAttribute("aria-pressed", String(b.dataset.polishGrouping === panel.grouping));
  }
  for (const b of document.querySelectorAll<HTMLElement>("[data-polish-tier]")) {
    b.classList.toggle("is-active", b.dataset.polishTier === panel.tier);
    b.setAttribute("aria-selected", String(b.dataset.polishTier === panel.tier));
  }
  for (const tab of document.querySelectorAll<HTMLButtonElement>("[data-polish-family]")) {
    const f = tab.dataset.polishFamily as PolishFamily;
    tab.classList.toggle("is-active", f === panel.family);
    tab.setAttribute("aria-selected", f === panel.family ? "true" : "false");
    tab.disabled = f === "openrouter" && panel.batch;
  }
  for (const list of document.querySelectorAll<HTMLElement>(".polish-family-tabs, .polish-tier-tabs")) syncTabStops(list);
}

/** The polish models of one quality tier, in the tier's own order. */
function tierModels(tier: Tier): string[] {
  const all = Object.values(POLISH_MODELS).flat();
  return TIER_MODELS[tier].filter((m) => all.includes(m));
}

/** Switches the picker between providers and quality tiers (the choice is shared with Translate). */
function chooseGrouping(g: "provider" | "tier"): void {
  panel.grouping = g;
  writeKey("orvik.modelGrouping", g);
  const tier = tierOf(currentModel());
  if (g === "tier" && tier) panel.tier = tier;
  refresh();
}

function chooseFamily(f: PolishFamily): void {
  panel.family = f;
  panel.modelChosen = true;
  const hidden = selectEl("polish-sb-model-select");
  const cards = POLISH_MODELS[f];
  if (hidden && cards && familyOfModel(hidden.value) !== f) hidden.value = cards[0];
  refresh();
}

// ---- reviewer ----

const reviewerOn = (): boolean => inputEl("translation-notes-enable")?.checked === true;
const reviewerModel = (): string => selectEl("critic-model-select")?.value ?? "";

// ---- temperature ----

const deepseekLevel = (): string => readKey("orvik.deepseekThinking") ?? "high";

function temperatureFor(model: string): number {
  return storedTemperature(model, readKey(temperatureKey(model)));
}

function drawTemperature(model: string): void {
  const section = q("polish-temperature-section");
  const fixed = fixedTemperatureModel(model, deepseekLevel());
  if (section) section.hidden = fixed;
  const cap = temperatureCap(model);
  // A stored value above this model's cap is shown (and sent) capped, and stays stored as it is:
  // a later model with a higher cap gets it back.
  const value = Math.min(temperatureFor(model), cap);
  const slider = inputEl("polish-temperature-slider");
  if (slider) {
    slider.max = String(cap);
    slider.value = String(value);
  }
  const out = q("polish-temperature-value");
  if (out) out.textContent = value.toFixed(1);
  const [lo, hi] = temperatureBand(model);
  const band = q("polish-temperature-band");
  if (band) band.textContent = t("temperature.band", { low: lo.toFixed(1), high: hi.toFixed(1) });
  const scale: Array<[string, string, number]> = [
    ["polish-temp-low", "temperature.scale.conservative", 0],
    ["polish-temp-mid", "temperature.scale.balanced", cap / 2],
    ["polish-temp-high", "temperature.scale.creative", cap],
  ];
  for (const [id, key, v] of scale) {
    const e = q(id);
    if (e) e.textContent = t(key, { value: v.toFixed(1) });
  }
}

// ---- the estimate, the summary, the start button ----

function quoteFor(model: string) {
  const b = panel.book;
  return polishQuote({
    model,
    reviewerModel: reviewerOn() ? reviewerModel() : null,
    chars: charsForEstimate(b?.total_chapter_chars ?? 0),
    chapters: b?.chapter_count ?? 0,
    batch: panel.batch,
    language: selectEl("polish-target-language-select")?.value ?? "",
    googleFreeTier: googleFreeTier(),
  });
}

function drawEstimate(model: string): void {
  const e = q("polish-time-estimate");
  if (!e) return;
  const quote = quoteFor(model);
  e.hidden = !panel.book || quote.kind === "none";
  if (quote.kind === "varies") e.textContent = t("estimate.costVariesByModel");
  else if (quote.kind === "free") {
    e.textContent = `${t("polish.estimate")} ${t("estimate.freeOnGoogleFreeTier")}`;
    e.title = t("estimate.freeOnGoogleFreeTierTooltip");
  } else if (quote.kind === "usd") {
    e.textContent = `${t("polish.estimate")} ≈ $${usd(quote.total)}${quote.critic > 0 ? ` · ${t("polish.estimate.review")} $${usd(quote.critic)}` : ""}`;
    e.title = t("estimate.polishTooltip");
  }
}

function drawSummary(model: string): void {
  const dl = q("polish-summary");
  if (!dl) return;
  const rows: Array<[string, string]> = [];
  rows.push([t("polish.summary.book"), panel.book?.title ?? ""]);
  rows.push([t("polish.summary.model"), model ? model.replace(/^[a-z]+\//, "") : "\u2014"]);
  const intensity = intensityValue();
  rows.push([t("polish.summary.intensity"), t(`polish.intensity.${intensity}`)]);
  const text = instructionsBox()?.value.trim() ?? "";
  if (panel.style) rows.push([t("polish.summary.style"), t(`polishStyle.label.${panel.style}`)]);
  else if (text) {
    const saved = savedEntryFor(text);
    rows.push([t("polish.summary.instructions"), saved ? t("polish.summary.onNamed", { name: saved.name }) : t("polish.summary.on")]);
  }
  if (reviewerOn()) rows.push([t("polish.summary.notes"), t("polish.summary.onNamed", { name: reviewerModel() })]);
  rows.push([t("polish.summary.speed"), t(panel.batch ? "polish.speed.batch" : "polish.speed.realtime")]);
  rows.push([t("temperature.title"), fixedTemperatureModel(model, deepseekLevel()) ? t("polish.summary.modelDefault") : Math.min(temperatureFor(model), temperatureCap(model)).toFixed(1)]);
  dl.replaceChildren(
    ...rows.flatMap(([k, v]) => {
      const dt = document.createElement("dt");
      dt.textContent = k;
      const dd = document.createElement("dd");
      dd.textContent = v;
      return [dt, dd];
    }),
  );
}

function drawSpeed(): void {
  const key = batchBlockKey(panel.family, googleFreeTier());
  if (key && panel.batch) panel.batch = false;
  const batchRadio = inputEl("polish-mode-batch");
  const rt = inputEl("polish-mode-realtime");
  if (batchRadio) {
    batchRadio.disabled = key !== null;
    batchRadio.checked = panel.batch;
  }
  if (rt) rt.checked = !panel.batch;
  const reason = q("polish-batch-reason");
  const desc = q("polish-batch-desc");
  if (reason) {
    reason.hidden = key === null;
    reason.textContent = key ? t(key) : "";
  }
  if (desc) desc.hidden = key !== null;
  q("polish-batch-card")?.classList.toggle("is-disabled", key !== null);
  const start = q<HTMLButtonElement>("polish-start-btn");
  if (start) start.textContent = t(panel.batch ? "common.submitBatch" : "polish.startButton");
}

function drawBlocker(model: string): void {
  const b = startBlocker({
    family: panel.family,
    model,
    orSelect: selectEl("polish-or-model-select")?.value ?? "",
    keys: keyStatuses.statuses,
    endpoint: endpointInfo(),
    ceAck: inputEl("polish-ce-ack-check")?.checked === true,
    reviewerOn: reviewerOn(),
    reviewerModel: reviewerModel(),
  });
  const hint = q("polish-start-hint");
  const text = b ? t(b.key, b.params ?? {}) : "";
  if (hint) {
    hint.hidden = !b;
    hint.textContent = b ? `⚠ ${text}` : "";
  }
  const start = q<HTMLButtonElement>("polish-start-btn");
  if (start) {
    start.disabled = !panel.book || b !== null;
    start.title = text;
  }
  const preview = q<HTMLButtonElement>("polish-preview-btn");
  if (preview) preview.disabled = !panel.book || (b !== null && b.blocksPreview);
  const ack = q("polish-ce-ack");
  if (ack) ack.hidden = !(panel.family === "custom" && !endpointInfo().cloud);
  const orCustom = inputEl("polish-or-custom-model");
  if (orCustom) orCustom.hidden = selectEl("polish-or-model-select")?.value !== "custom";
  const ceInput = inputEl("polish-custom-model-input");
  if (ceInput) ceInput.hidden = selectEl("polish-custom-model-select")?.value !== "custom";
}

/**
 * A user who never chose a polish model and can run nothing but their own endpoint starts on its
 * model, on its tab, not on a built-in model they hold no key for.
 */
function defaultToOwnEndpoint(): void {
  if (panel.modelChosen || panel.family === "custom") return;
  const own = ownEndpointStartModel();
  const ce = selectEl("polish-custom-model-select");
  if (own === null || !ce || ![...ce.options].some((o) => o.value === own)) return;
  panel.family = "custom";
  ce.value = own;
}

function refresh(): void {
  fillModelLists();
  defaultToOwnEndpoint();
  drawSpeed();
  drawCards();
  const model = currentModel();
  drawTemperature(model);
  drawEstimate(model);
  drawBlocker(model);
  drawStyle();
  drawSummary(model);
  drawCarryOver();
}

const intensityValue = (): string =>
  document.querySelector<HTMLInputElement>('input[name="polish-intensity"]:checked')?.value ?? "standard";

// ---- style presets and instructions ----

const instructionsBox = () => q<HTMLTextAreaElement>("polish-custom-instructions");
const savedList = (): SavedInstruction[] => parseSaved(readKey(SAVED_KEY));
const savedEntryFor = (text: string): SavedInstruction | null => savedList().find((e) => e.text.trim() === text.trim()) ?? null;

function drawStyle(): void {
  for (const card of document.querySelectorAll<HTMLButtonElement>(".polish-style-card")) {
    const on = card.dataset.style === panel.style;
    card.classList.toggle("is-active", on);
    card.setAttribute("aria-pressed", on ? "true" : "false");
  }
  const hint = q("polish-style-hint");
  if (hint)
    hint.textContent = panel.style
      ? t("polishStyle.hint.filled", { snippet: localizedPreset(panel.style).slice(0, 90) })
      : t("polishStyle.hint.default");
}

function drawSaved(): void {
  const sel = selectEl("polish-instr-select");
  const text = instructionsBox()?.value ?? "";
  const list = savedList();
  if (sel) {
    sel.replaceChildren(option("", t("advanced.savedSets")), ...list.map((e) => option(e.name)));
    sel.hidden = list.length === 0;
    sel.value = savedEntryFor(text)?.name ?? "";
  }
  const del = q("polish-instr-delete-btn");
  if (del) del.hidden = !sel || sel.value === "";
  const save = q<HTMLButtonElement>("polish-instr-save-btn");
  if (save) save.disabled = text.trim() === "";
}

function confirmForOpenBook(): void {
  if (panel.book) {
    panel.confirmedFor = panel.book.epub_id;
    writeKey(CONFIRMED_KEY, panel.book.epub_id);
  } else {
    panel.confirmedFor = "*";
  }
}

/** Every change of the instructions: stored, confirmed for the open book, the preset re-read. */
function instructionsChanged(): void {
  const box = instructionsBox();
  if (!box) return;
  confirmForOpenBook();
  writeKey(INSTRUCTIONS_KEY, box.value.trim() === "" ? null : box.value);
  panel.style = presetOfText(box.value, localizedPreset);
  drawSaved();
  refresh();
}

function drawCarryOver(): void {
  const note = q("polish-instr-carryover");
  if (!note) return;
  const text = instructionsBox()?.value ?? "";
  const book = panel.book;
  if (!book || text.trim() === "") {
    note.hidden = true;
    return;
  }
  if (panel.confirmedFor === "*") {
    panel.confirmedFor = book.epub_id;
    writeKey(CONFIRMED_KEY, book.epub_id);
  }
  if (panel.confirmedFor === book.epub_id || readKey(CONFIRMED_KEY) === book.epub_id) {
    note.hidden = true;
    return;
  }
  note.hidden = false;
  const snippet = q("polish-instr-carryover-snippet");
  if (snippet)
    snippet.textContent = t("adv.instrCarry.snippet", {
      text: carrySnippet(text, savedEntryFor(text)?.name ?? null, panel.style ? t(`polishStyle.label.${panel.style}`) : null),
    });
}

// ---- the advanced options dialog, polish mode ----

function openAdvanced(focusInstructions = false): void {
  const dlg = q<HTMLDialogElement>("advanced-translate-modal");
  if (!dlg) return;
  const colophon = inputEl("polish-include-colophon-toggle");
  if (colophon) colophon.checked = readKey("orvik.includeColophon") === "true";
  const model = currentModel();
  const hidden = selectEl("polish-sb-model-select")?.value ?? "";
  const ds = q("adv-deepseek-section");
  const showDs = model.startsWith("deepseek/") || hidden.startsWith("deepseek/") || (readKey("orvik.translateModel") ?? "").startsWith("deepseek/");
  if (ds) ds.hidden = !showDs;
  panel.pendingDeepseek = showDs ? readKey("orvik.deepseekThinking") ?? "high" : null;
  const dsSel = selectEl("adv-deepseek-select");
  if (dsSel && panel.pendingDeepseek) dsSel.value = panel.pendingDeepseek;
  const limit = parallelLimit(model, endpointInfo());
  const cs = q("adv-concurrency-section");
  if (cs) cs.hidden = limit <= 0;
  const csSel = selectEl("adv-concurrency-select");
  if (limit > 0 && csSel) {
    const stored = Number(readKey("orvik.chapterConcurrency") ?? "1");
    const choices = concurrencyChoices(limit);
    csSel.replaceChildren(...choices.map((n) => option(String(n))));
    panel.pendingConcurrency = Math.min([1, 2, 4, 8].includes(stored) ? stored : 1, limit);
    csSel.value = String(choices.includes(panel.pendingConcurrency) ? panel.pendingConcurrency : choices[choices.length - 1]);
  } else {
    panel.pendingConcurrency = null;
  }
  drawSaved();
  openModal(dlg);
  if (focusInstructions) {
    instructionsBox()?.scrollIntoView({ block: "center" });
    instructionsBox()?.focus();
  } else {
    q("advanced-translate-close")?.focus();
  }
}

function saveAdvanced(): void {
  writeKey("orvik.includeColophon", inputEl("polish-include-colophon-toggle")?.checked ? "true" : "false");
  if (panel.pendingDeepseek) writeKey("orvik.deepseekThinking", selectEl("adv-deepseek-select")?.value ?? panel.pendingDeepseek);
  if (panel.pendingConcurrency !== null) writeKey("orvik.chapterConcurrency", selectEl("adv-concurrency-select")?.value ?? String(panel.pendingConcurrency));
  closeAdvanced();
}

function closeAdvanced(): void {
  panel.pendingDeepseek = null;
  panel.pendingConcurrency = null;
  q<HTMLDialogElement>("advanced-translate-modal")?.close();
  refresh();
}

function resetAdvanced(): void {
  const colophon = inputEl("polish-include-colophon-toggle");
  if (colophon) colophon.checked = false;
  panel.pendingDeepseek = "high";
  const ds = selectEl("adv-deepseek-select");
  if (ds) ds.value = "high";
  writeKey("orvik.openaiReasoning", null);
  const cs = selectEl("adv-concurrency-select");
  if (cs && cs.options.length > 0) {
    panel.pendingConcurrency = 1;
    cs.value = "1";
  }
}

// ---- opening a book ----

async function activeRuns(): Promise<ActiveRun[]> {
  try {
    const list = await callCommand<ActiveRun[]>("list_active_runs");
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

async function busyStop(epubId: string, title: string, runs: ActiveRun[]): Promise<boolean> {
  const busy = runs.find((r) => r.epub_id === epubId);
  if (!busy) return false;
  await messageDialog(t("run.bookBusy", { book: title }), { title: t("run.bookBusy.title"), kind: "warning" });
  if (busy.job_kind === null || busy.job_kind === "translate" || busy.job_kind === "polish") {
    runContext.runKind = busy.job_kind === "polish" ? "polish" : "translate";
    await navigate("progress", { jobId: busy.job_id, book: { name: busy.title ?? title, epubId, kind: runContext.runKind, model: busy.model ?? undefined } });
  }
  return true;
}

/** Opens a library book on the polish panel, by its id and title. */
export async function openPolishForBook(epubId: string, title: string): Promise<void> {
  const runs = await activeRuns();
  if (await busyStop(epubId, title, runs)) return;
  await stopFollowing();
  let book: PolishableBook | undefined;
  try {
    const list = await callCommand<PolishableBook[]>("get_polishable_books");
    book = (Array.isArray(list) ? list : []).find((b) => b.epub_id === epubId);
  } catch (e) {
    debugLog(`[polish] get_polishable_books error: ${errorText(e)}`);
  }
  if (!book) {
    debugLog(`[polish] ${title} (${epubId}) is not polishable — staying in the Library`);
    await switchTab("library");
    return;
  }
  panel.book = book;
  resetReadiness();
  setWorkspaceMode("polish");
  activateTab("polish");
  const options = q("s-polish-options");
  if (options) options.hidden = false;
  const titleEl = q("polish-book-title");
  if (titleEl) titleEl.textContent = book.title;
  const cover = q<HTMLImageElement>("polish-book-cover-img");
  if (cover) {
    cover.hidden = true;
    cover.removeAttribute("src");
  }
  if (book.has_cover) {
    const id = book.epub_id;
    void callCommand<string | null>("get_book_cover", { epubId: id })
      .then((url) => {
        if (cover && url && panel.book?.epub_id === id) {
          // A picture the page cannot draw leaves no broken frame behind.
          cover.onerror = () => (cover.hidden = true);
          cover.onload = () => (cover.hidden = false);
          cover.src = url;
        }
      })
      .catch(() => {});
  }
  const fresh = inputEl("polish-force-fresh");
  if (fresh) fresh.checked = false;
  const lang = selectEl("polish-target-language-select");
  if (lang) lang.value = book.target_language && TARGET_LANGUAGES.includes(book.target_language) ? book.target_language : "Swedish";
  refresh();
  // The readiness assessment: its size feeds the estimate, its answer need marks cards that would
  // be cut short; a failure is silent.
  void assessForPanel(book.epub_id, refresh);
}

/** Lets the followed run go on in the background (it stays in the run strip and is announced when it ends). */
async function stopFollowing(): Promise<void> {
  await ports.releaseFocus();
}

function back(): void {
  resetReadiness();
  const e = q("polish-time-estimate");
  if (e) e.hidden = true;
  const v = q("view-polish");
  if (v) v.hidden = true;
  void switchTab("library");
}

// ---- starting ----

function settings(outputPath: string): StartSettings {
  const model = currentModel();
  const quote = quoteFor(model);
  return {
    epubId: panel.book?.epub_id ?? "",
    language: selectEl("polish-target-language-select")?.value ?? "",
    model,
    intensity: intensityValue(),
    instructions: instructionsValue(instructionsBox()?.value ?? "", panel.style, localizedPreset),
    outputPath,
    reviewerOn: reviewerOn(),
    reviewerModel: reviewerModel(),
    forceFresh: inputEl("polish-force-fresh")?.checked === true,
    temperature: temperatureFor(model),
    translateModel: readKey("orvik.translateModel") ?? "",
    anthropicThinking: readKey("orvik.anthropicThinking") === "on" ? "on" : "off",
    geminiThinking: ["low", "medium", "high"].includes(readKey("orvik.geminiThinking") ?? "") ? (readKey("orvik.geminiThinking") as string) : "low",
    deepseekThinking: ["off", "low", "high", "max"].includes(readKey("orvik.deepseekThinking") ?? "") ? (readKey("orvik.deepseekThinking") as string) : "high",
    openaiReasoning: ["off", "low", "high"].includes(readKey("orvik.openaiReasoning") ?? "") ? (readKey("orvik.openaiReasoning") as string) : "low",
    includeColophon: readKey("orvik.includeColophon") === "true",
    chapterConcurrency: [1, 2, 4, 8].includes(Number(readKey("orvik.chapterConcurrency"))) ? Number(readKey("orvik.chapterConcurrency")) : 1,
    batch: panel.batch,
    endpoint: endpointInfo(),
    costEstimateUsd: quoteFigure(quote),
  };
}

function logActivity(text: string): void {
  const log = q("activity-log");
  if (!log) return;
  const li = document.createElement("li");
  const d = new Date();
  li.textContent = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")} ${text}`;
  log.append(li);
  li.scrollIntoView({ block: "nearest" });
}

/** The full polish start with the panel's settings. */
export async function startPolish(): Promise<void> {
  const book = panel.book;
  if (!book) return;
  const runs = await activeRuns();
  if (await busyStop(book.epub_id, book.title, runs)) return;
  if (runs.length >= 3) {
    const books = runs.map((r) => r.title || r.job_id || "book").join(", ");
    await messageDialog(t("run.slotsFull", { max: 3, books }), { title: t("run.slotsFull.title"), kind: "warning" });
    return;
  }
  const model = currentModel();
  const provider = providerOf(model);
  const sharing = runs.filter((r) => r.model && providerOf(r.model) === provider && provider !== null);
  if (sharing.length > 0) {
    const ok = await confirmDialog(
      t("run.sharedProvider", {
        book: sharing.map((r) => r.title || r.job_id).join(", "),
        provider: runProviderName(provider ?? "", t("run.sharedProvider.ownEndpoint")),
      }),
      { title: t("run.sharedProvider.title"), kind: "warning" },
    );
    if (!ok) return;
  }
  await stopFollowing();
  ports.dismissResultBanner();
  if (!(await handEditsAllowPolish(book.epub_id))) return;
  let outputPath: string | null = null;
  try {
    const dir = await nativePath.downloadDir();
    const defaultPath = await nativePath.join(dir, outputName(book.title, book.author));
    outputPath = await nativeDialog.save({ filters: [{ name: "EPUB", extensions: ["epub"] }], defaultPath });
  } catch (e) {
    debugLog(`[polish] save dialog error: ${errorText(e)}`);
  }
  if (!outputPath) return;
  writeKey("orvik.polishModel", model);
  const speed = panel.batch ? "batch" : "realtime";
  debugLog(`[polish] output=${outputPath} speed=${speed}`);
  const s = settings(outputPath);
  const log = q("activity-log");
  log?.replaceChildren();
  logActivity(t(panel.batch ? "polish.log.submitting" : "polish.log.starting"));
  const args = startArgs(s);
  try {
    const jobId = await callCommand<string>(panel.batch ? "start_polish_batch" : "start_polish", args);
    debugLog(`[polish] job_id=${jobId} model=${model} intensity=${s.intensity} speed=${speed}`);
    runContext.runKind = "polish";
    await navigate("progress", {
      jobId,
      book: {
        name: book.title,
        path: "",
        epubId: book.epub_id,
        kind: "polish",
        batch: panel.batch,
        model,
        target: s.language,
        reviewerOn: s.reviewerOn,
        quoteUsd: s.costEstimateUsd,
        askedConcurrency: typeof args.chapterConcurrency === "number" ? args.chapterConcurrency : null,
      },
    });
  } catch (e) {
    const text = errorText(e);
    debugLog(`[error] ${text}`);
    runContext.runKind = "polish";
    ports.prepareRunView({ name: book.title, epubId: book.epub_id, kind: "polish", batch: panel.batch, model });
    setScreenState({ kind: "failed", error: text, jobId: null, name: book.title });
    shellHooks.render();
  }
}

/** The one-chapter sample with the panel's settings. */
async function startSample(): Promise<void> {
  const book = panel.book;
  if (!book) return;
  const ok = await confirmDialog(t("polish.preview_confirm.message"), { title: t("polish.preview_confirm.title"), kind: "info" });
  if (!ok) return;
  const args = previewArgs(settings(""));
  // The sample is followed by the preview screens: its result shows both versions side by side,
  // with "Polish full book →" and the way back to this panel.
  ports.preparePreviewRun({ kind: "polish", name: book.title, model: String(args.model), target: String(args.targetLanguage), glossary: false, voice: false, polish: false, epubId: book.epub_id });
  try {
    const jobId = await callCommand<string>("start_polish_preview", args);
    debugLog(`[polish] sample job_id=${jobId} model=${String(args.model)}`);
    runContext.runKind = "polish";
    await ports.followPreview(jobId);
  } catch (e) {
    const text = errorText(e);
    debugLog(`[error] ${text}`);
    setScreenState({ kind: "preview-failed", error: text });
    shellHooks.render();
  }
}

/** Back from a sample's result (or its error) to this panel, with the book and settings kept. */
function returnToPanel(): void {
  const book = panel.book;
  if (!book) return void switchTab("library");
  setScreenState({ kind: "idle" });
  void openPolishForBook(book.epub_id, book.title);
}

// ---- wiring ----

function restoreStored(): void {
  const stored = readKey("orvik.polishModel");
  const hidden = selectEl("polish-sb-model-select");
  fillModelLists();
  panel.modelChosen = !!stored;
  if (stored && hidden) {
    const f = familyOfModel(stored);
    if (f === "openrouter") {
      const or = selectEl("polish-or-model-select");
      if (or && [...or.options].some((o) => o.value === stored)) or.value = stored;
      else if (or) {
        or.value = "custom";
        const inp = inputEl("polish-or-custom-model");
        if (inp) inp.value = stored.replace(/^openrouter\//, "");
      }
      panel.family = "openrouter";
    } else if (f === "custom") {
      panel.family = "custom";
      const ce = selectEl("polish-custom-model-select");
      if (ce && [...ce.options].some((o) => o.value === stored)) ce.value = stored;
      else if (ce) {
        ce.value = "custom";
        const inp = inputEl("polish-custom-model-input");
        if (inp) inp.value = stored.replace(/^custom\//, "");
      }
    } else if (f) {
      panel.family = f;
      hidden.value = stored;
    }
  }
  panel.grouping = readKey("orvik.modelGrouping") === "tier" ? "tier" : "provider";
  panel.tier = tierOf(hidden?.value ?? "") ?? "high";
  const box = instructionsBox();
  if (box) {
    box.value = (readKey(INSTRUCTIONS_KEY) ?? "").slice(0, MAX_INSTRUCTIONS);
    panel.style = presetOfText(box.value, localizedPreset);
  }
}

function wire(): void {
  const lang = selectEl("polish-target-language-select");
  if (lang && lang.options.length === 0) appendLanguageOptions(lang, TARGET_LANGUAGES);
  restoreStored();
  q("polish-back-btn")?.addEventListener("click", back);
  for (const tab of document.querySelectorAll<HTMLButtonElement>("[data-polish-family]"))
    tab.addEventListener("click", () => chooseFamily(tab.dataset.polishFamily as PolishFamily));
  for (const id of ["polish-target-language-select", "critic-model-select"]) selectEl(id)?.addEventListener("change", refresh);
  // A model picked or typed in the OpenRouter or own-endpoint panel is the user's choice.
  const panelChoice = () => {
    panel.modelChosen = true;
    refresh();
  };
  for (const id of ["polish-or-model-select", "polish-custom-model-select"]) selectEl(id)?.addEventListener("change", panelChoice);
  for (const id of ["polish-or-custom-model", "polish-custom-model-input"]) inputEl(id)?.addEventListener("input", panelChoice);
  for (const id of ["polish-ce-ack-check", "polish-force-fresh"]) inputEl(id)?.addEventListener("change", refresh);
  for (const r of document.querySelectorAll<HTMLInputElement>('input[name="polish-intensity"]')) r.addEventListener("change", refresh);
  inputEl("translation-notes-enable")?.addEventListener("change", () => {
    const wrap = q("critic-model-wrap");
    if (wrap) wrap.hidden = !reviewerOn();
    refresh();
  });
  q("polish-reviewer-help-btn")?.addEventListener("click", async () => {
    const help = q("polish-reviewer-help");
    if (!help) return;
    help.hidden = !help.hidden;
    const prior = q("polish-prior-review");
    if (!help.hidden && prior && panel.book) {
      try {
        const log = await callCommand<unknown[]>("get_critic_log", { epubId: panel.book.epub_id });
        prior.hidden = !Array.isArray(log) || log.length === 0;
      } catch {
        prior.hidden = true;
      }
    }
  });
  inputEl("polish-mode-batch")?.addEventListener("change", () => {
    panel.batch = batchBlockKey(panel.family, googleFreeTier()) === null;
    refresh();
  });
  inputEl("polish-mode-realtime")?.addEventListener("change", () => {
    panel.batch = false;
    refresh();
  });
  inputEl("polish-temperature-slider")?.addEventListener("input", (ev) => {
    const v = Number((ev.target as HTMLInputElement).value);
    writeKey(temperatureKey(currentModel()), String(v));
    refresh();
  });
  for (const card of document.querySelectorAll<HTMLButtonElement>(".polish-style-card"))
    card.addEventListener("click", () => {
      const s = card.dataset.style as Style;
      const box = instructionsBox();
      if (!box) return;
      if (panel.style === s) {
        if (box.value.trim() === localizedPreset(s).trim()) box.value = "";
        instructionsChanged();
        panel.style = null;
        refresh();
      } else {
        box.value = localizedPreset(s);
        instructionsChanged();
      }
    });
  instructionsBox()?.addEventListener("input", instructionsChanged);
  q("polish-advanced-btn")?.addEventListener("click", () => openAdvanced());
  q("advanced-translate-save")?.addEventListener("click", saveAdvanced);
  q("advanced-translate-cancel")?.addEventListener("click", closeAdvanced);
  q("advanced-translate-close")?.addEventListener("click", closeAdvanced);
  q("advanced-translate-reset")?.addEventListener("click", resetAdvanced);
  q<HTMLDialogElement>("advanced-translate-modal")?.addEventListener("close", () => {
    panel.pendingDeepseek = null;
    panel.pendingConcurrency = null;
  });
  wireSaved();
  wireCarryOver();
  q("polish-start-btn")?.addEventListener("click", () => void startPolish());
  // "Polish full book →" on a finished sample: the full polish with the panel's settings.
  document.addEventListener("orvik:polish-full-from-sample", () => void startPolish());
  for (const b of document.querySelectorAll<HTMLButtonElement>("[data-polish-grouping]"))
    b.addEventListener("click", () => chooseGrouping(b.dataset.polishGrouping === "tier" ? "tier" : "provider"));
  for (const b of document.querySelectorAll<HTMLButtonElement>("[data-polish-tier]"))
    b.addEventListener("click", () => {
      panel.tier = b.dataset.polishTier as Tier;
      refresh();
    });
  for (const list of document.querySelectorAll<HTMLElement>(".polish-family-tabs, .polish-tier-tabs")) wireTablistKeys(list);
  q("polish-preview-btn")?.addEventListener("click", () => void startSample());
  ports.setPolishReturn(returnToPanel);
}

function wireSaved(): void {
  const nameRow = q("polish-instr-name-row");
  const nameInput = inputEl("polish-instr-name-input");
  const closeRow = () => {
    if (nameRow) nameRow.hidden = true;
  };
  const confirmName = () => {
    const box = instructionsBox();
    if (!box || !nameInput) return;
    writeKey(SAVED_KEY, JSON.stringify(saveInstruction(savedList(), nameInput.value, box.value)));
    closeRow();
    drawSaved();
    refresh();
  };
  q("polish-instr-save-btn")?.addEventListener("click", () => {
    if ((instructionsBox()?.value.trim() ?? "") === "" || !nameRow || !nameInput) return;
    nameRow.hidden = false;
    nameInput.value = selectEl("polish-instr-select")?.value ?? "";
    nameInput.focus();
    nameInput.select();
  });
  q("polish-instr-name-confirm")?.addEventListener("click", confirmName);
  q("polish-instr-name-cancel")?.addEventListener("click", closeRow);
  nameInput?.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      confirmName();
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      closeRow();
    }
  });
  selectEl("polish-instr-select")?.addEventListener("change", async (ev) => {
    const name = (ev.target as HTMLSelectElement).value;
    const entry = savedList().find((e) => e.name === name);
    const box = instructionsBox();
    if (!entry || !box) return;
    const cur = box.value.trim();
    const known = cur === "" || savedEntryFor(cur) !== null || presetOfText(cur, localizedPreset) !== null;
    if (!known) {
      const ok = await confirmDialog(t("adv.instrSaved.replace", { name }), { title: t("adv.instrSaved.replace.title"), kind: "warning" });
      if (!ok) {
        drawSaved();
        return;
      }
    }
    box.value = entry.text.slice(0, MAX_INSTRUCTIONS);
    instructionsChanged();
  });
  q("polish-instr-delete-btn")?.addEventListener("click", async () => {
    const name = selectEl("polish-instr-select")?.value ?? "";
    if (!name) return;
    const ok = await confirmDialog(t("adv.instrSaved.delete", { name }), { title: t("adv.instrSaved.delete.title"), kind: "warning" });
    if (!ok) return;
    writeKey(SAVED_KEY, JSON.stringify(savedList().filter((e) => e.name !== name)));
    drawSaved();
    refresh();
  });
}

function wireCarryOver(): void {
  q("polish-instr-carryover-keep")?.addEventListener("click", () => {
    confirmForOpenBook();
    refresh();
  });
  q("polish-instr-carryover-review")?.addEventListener("click", () => openAdvanced(true));
  q("polish-instr-carryover-off")?.addEventListener("click", async () => {
    const box = instructionsBox();
    if (!box) return;
    const text = box.value.trim();
    const known = savedEntryFor(text) !== null || presetOfText(text, localizedPreset) !== null;
    if (!known) {
      const ok = await confirmDialog(t("adv.instrCarry.off"), { title: t("adv.instrCarry.off.title"), kind: "warning" });
      if (!ok) return;
    }
    box.value = "";
    instructionsChanged();
  });
}

onKeyMarksChanged(() => {
  if (panel.book) refresh();
  else lockReviewerGroups();
});
// The endpoint's model list learned or changed (loaded, tested): the own-endpoint list follows.
onCustomPickersRendered(() => {
  if (panel.book) refresh();
});

registerBootArea(14, wire);

declare global {
  interface Window {
    orvikPolish?: { openPolishForBook: typeof openPolishForBook; startPolish: typeof startPolish; families: typeof POLISH_FAMILIES; keyOfFamily: typeof keyOfFamily; styles: typeof STYLES };
  }
}
window.orvikPolish = { openPolishForBook, startPolish, families: POLISH_FAMILIES, keyOfFamily, styles: STYLES };

declare module "../../core/navigation" {
  interface Routes {
    /** The polish panel for a library book. */
    polish: { epubId: string; title: string };
  }
}
registerRoute("polish", { kind: "view", open: ({ epubId, title }) => openPolishForBook(epubId, title) });
