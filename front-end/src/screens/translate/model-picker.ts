// The Translate setup's model picker: the cards by provider or by tier with their tabs, the lists
// of the glossary, style and review models, the OpenRouter and own-endpoint panels, what a choice
// puts into them, and the free-tier limits on the cards.
import { t } from "../../shell-api";
import { currentGeminiTier } from "../../firstrun/notices";
import { ownEndpointStartModel } from "../../accounts/endpoint";
import { FREE_TIER_NOTES } from "../../model/estimate";
import { builtInProviders, providerById } from "../../model/catalogue";
import {
  MODEL_CARDS,
  TIER_MODELS,
  TIERS,
  DEFAULT_MODEL,
  DEFAULT_REVIEW_MODEL,
  DEFAULT_STYLE_MODEL,
  batchBlockReason,
  cardOf,
  priceBand,
  providerFamily,
  tabOfFamily,
  tierOf,
  type ProviderTab,
} from "../../model/models";
import { readKey, writeKey } from "../../model/setup-store";
import { syncTabStops } from "../../shell-ui/tablist";
import { currentModel, el, setSpeed, setup, speed } from "./setup-state";

/** Whether the user has a model of their own choosing (stored by a start or a preset, or picked now). */
let modelChosen = readKey("orvik.translateModel") !== null;

/** A model stored by a start or a preset counts as the user's choice. */
export function noteStoredModel(stored: string | null): void {
  modelChosen ||= stored !== null;
}

/** What a choice in the picker redraws: the whole setup, given when the setup builds the picker. */
let redrawSetup: () => void = () => {};

/** Builds the cards and the side lists of models; a choice made in the picker then redraws through `redraw`. */
export function buildModelPicker(redraw: () => void): void {
  redrawSetup = redraw;
  buildCards();
  buildSubSelects();
}

// ---- building ----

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
export function placeModel(id: string): void {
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


function chooseModel(id: string): void {
  selectModel(id);
  chosenNow();
}

/**
 * A choice made in the OpenRouter or own-endpoint panel: that panel's list and typed name are the
 * model, as they stand (an empty typed name is no model, never another one).
 */
export function chooseFromPanel(tab: "openrouter" | "custom"): void {
  setup.chosenTab = tab;
  chosenNow();
}

function chosenNow(): void {
  modelChosen = true;
  if (currentModel() !== "" && batchBlockReason(currentModel(), currentGeminiTier()) && speed() === "batch") setSpeed("realtime");
  redrawSetup();
}

/**
 * A user who never chose a model, holds no provider key and has an endpoint of their own with
 * its model list: the endpoint's first model is the choice, not a default they cannot run.
 */
export function defaultToOwnEndpoint(): void {
  if (modelChosen || setup.chosenTab === "custom") return;
  const own = ownEndpointStartModel();
  if (own === null) return;
  const browsingChoice = setup.browsedTab === setup.chosenTab;
  placeModel(own);
  if (browsingChoice) setup.browsedTab = "custom";
  renderPanels();
}

/** A name restored before the list came in stands typed: once the list offers it, it is chosen there. */
export function adoptTypedName(): void {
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
export function syncCustomList(): void {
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

export function renderPanels(): void {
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
export function revealChosen(): void {
  const m = currentModel();
  if (setup.grouping === "tier" && tierOf(m)) setup.browsedTier = tierOf(m)!;
  else {
    if (setup.grouping === "tier") applyModelGrouping("provider");
    setup.browsedTab = setup.chosenTab;
  }
  renderPanels();
  document.querySelector(`.model-card[data-model="${CSS.escape(m)}"]`)?.scrollIntoView({ block: "nearest" });
}

/** The free-tier limits on the Gemini cards and list entries. */
export function applyFreeTierLimits(): void {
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
