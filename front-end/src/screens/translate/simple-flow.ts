// The simplified Translate flow: the same setup asked one question at a time in five steps, with
// every extra turned off. It reads and drives the standard view's controls, so both views always
// describe the same run.
import { callCommand, errorText, openExternalUrl, screenState, setI18nText, setViewMode, t } from "../../shell-api";
import { registerShellHooks, type ViewMode } from "../../core/hooks";
import { keyPresence, refreshKeyStatuses } from "../../accounts/keys";
import { currentGeminiTier } from "../../firstrun/notices";
import { book } from "./book-opening";
import { estimateTotalUsd, runIsFree } from "./cost-figures";
import { usd } from "../../model/estimate";
import { MODEL_CARDS, PROVIDER_KEY_IDS, PROVIDER_LABELS, batchBlockReason, priceBand, tabOfFamily, providerFamily, type ProviderTab } from "../../model/models";
import { PROVIDERS } from "../../model/catalogue";
import {
  blockerText,
  currentBlocker,
  currentModel,
  isFilePicked,
  modelLabel,
  onSetupRedraw,
  refreshSetup,
  selectModel,
  setSpeed,
  setup,
  sourceLanguage,
  speed,
  targetLanguage,
  targetLanguageName,
} from "./setup";
import type { RunSettings } from "../../model/setup-store";
import { drawSymbols } from "./symbols";

export const STEPS = ["book", "lang", "model", "speed", "start"] as const;
export type Step = (typeof STEPS)[number];
/** A provider of the simple flow, by its picker family ("google" for Gemini). */
type SimpleProvider = ProviderTab;

/** The providers the simple flow offers (those with a Simple model in the catalogue), with the model it starts them on. */
export const SIMPLE_PROVIDERS: ReadonlyArray<{ id: SimpleProvider; model: string; desc: string; keyPage: string }> = PROVIDERS.flatMap((p) =>
  p.simpleFlow ? [{ id: p.family, model: p.simpleFlow.model, desc: `simple.provider.${p.family}`, keyPage: p.keyPage ?? "" }] : [],
);

export interface FlowFacts {
  picked: boolean;
  /** A target language is chosen (a locale that names none leaves it to the user). */
  targetChosen: boolean;
  sameLanguage: boolean;
  providerChosen: boolean;
  providerKeyed: boolean;
}

/** Whether a step is complete; "start" never is. */
export function stepComplete(step: Step, f: FlowFacts): boolean {
  if (!f.picked) return false;
  if (step === "book" || step === "speed") return true;
  if (step === "lang") return f.targetChosen && !f.sameLanguage;
  if (step === "model") return f.providerChosen && f.providerKeyed;
  return false;
}

export function firstIncomplete(f: FlowFacts): Step {
  return STEPS.find((s) => !stepComplete(s, f)) ?? "start";
}

/** The step actually opened: the earlier of the requested one and the first incomplete one. */
export function clampStep(requested: Step, f: FlowFacts): Step {
  const limit = STEPS.indexOf(firstIncomplete(f));
  return STEPS[Math.min(STEPS.indexOf(requested), limit)];
}

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

const flow = {
  step: "book" as Step,
  phase: "provider" as "provider" | "model",
  provider: null as SimpleProvider | null,
  keyPanelFor: null as SimpleProvider | null,
};

const keyedProvider = (p: SimpleProvider): boolean => keyPresence[PROVIDER_KEY_IDS[p]] === true;

function facts(): FlowFacts {
  return {
    picked: isFilePicked(),
    targetChosen: targetLanguage() !== "",
    sameLanguage: sourceLanguage() === targetLanguage(),
    providerChosen: flow.provider !== null,
    providerKeyed: flow.provider !== null && keyedProvider(flow.provider),
  };
}

/** Turns every extra off, for the run: the stored settings are left as they are. */
export function turnExtrasOff(): void {
  for (const id of ["glossary-toggle", "deep-analysis-toggle", "review-before-translate-toggle", "review-translation-toggle", "series-toggle", "bilingual-toggle", "polish-toggle"]) {
    const box = el<HTMLInputElement>(id);
    if (box) box.checked = false;
  }
  const off: Partial<RunSettings> = {
    anthropicThinking: false,
    deepseekThinking: "off",
    openaiReasoning: "off",
    geminiThinking: "low",
    chapterConcurrency: 1,
    temperature: 0.3,
    geminiTemperature: 1,
  };
  Object.assign(setup.settings, off);
  for (const id of ["bilingual-order-row", "review-model-row"]) {
    const row = el(id);
    if (row) row.hidden = true;
  }
  refreshSetup();
}

export function openStep(requested: Step): void {
  const step = clampStep(requested, facts());
  if (step === "model" && flow.step !== "model") flow.phase = "provider";
  if (step === "start") turnExtrasOff();
  flow.step = step;
  renderFlow();
}

function keepSpeed(): void {
  if (batchBlockReason(currentModel(), currentGeminiTier()) && speed() === "batch") setSpeed("realtime");
}

function chooseProvider(p: SimpleProvider): void {
  flow.provider = p;
  turnExtrasOff();
  selectModel(SIMPLE_PROVIDERS.find((x) => x.id === p)!.model);
  keepSpeed();
  refreshSetup();
  if (keyedProvider(p)) {
    flow.keyPanelFor = null;
    flow.phase = "model";
  } else {
    flow.keyPanelFor = p;
    flow.phase = "provider";
  }
  renderFlow();
  if (flow.keyPanelFor) el("sf-key-input")?.focus();
}

function chooseModel(id: string): void {
  turnExtrasOff();
  selectModel(id);
  keepSpeed();
  refreshSetup();
  openStep("speed");
}

async function saveKey(): Promise<void> {
  const p = flow.keyPanelFor;
  const input = el<HTMLInputElement>("sf-key-input");
  const msg = el("sf-key-msg");
  if (!p || !input || !msg) return;
  const key = input.value.trim();
  if (!key) return;
  setI18nText(msg, "simple.key.checking");
  let failure: string | null = null;
  try {
    await callCommand("save_key", { provider: PROVIDER_KEY_IDS[p], key });
    await refreshKeyStatuses();
  } catch (e) {
    failure = errorText(e);
  }
  if (failure === null && keyedProvider(p)) {
    input.value = "";
    msg.textContent = "";
    flow.keyPanelFor = null;
    flow.phase = "model";
    renderFlow();
    return;
  }
  msg.removeAttribute("data-i18n");
  msg.textContent = t("simple.key.notAccepted") + (failure ? ` ${failure}` : "");
}

function back(): void {
  if (flow.step === "model" && flow.phase === "model") {
    flow.phase = "provider";
    renderFlow();
    return;
  }
  const i = STEPS.indexOf(flow.step);
  if (i <= 0) return;
  const prev = STEPS[i - 1];
  flow.step = clampStep(prev, facts());
  if (flow.step === "model") flow.phase = stepComplete("model", facts()) ? "model" : "provider";
  renderFlow();
}

function totalText(): string {
  if (runIsFree()) return t("simple.total.free");
  const e = estimateTotalUsd();
  if (!e || e.unpriced.length > 0) return t("simple.total.unpriced");
  if (e.range) return t("simple.total.range", { low: usd(e.range.low), high: usd(e.range.high) });
  return t("simple.total.about", { total: usd(e.total) });
}

function speedTotal(id: string, mode: "batch" | "realtime"): void {
  const box = el(id);
  if (!box) return;
  const e = estimateTotalUsd({ asSpeed: mode });
  const show = !!e && e.unpriced.length === 0 && !runIsFree();
  box.hidden = !show;
  box.textContent = show ? t("simple.thisBook", { amount: usd(e!.range ? e!.range.high : e!.total) }) : "";
}

function renderProviders(): void {
  const box = el("sf-providers");
  if (!box) return;
  box.replaceChildren(
    ...SIMPLE_PROVIDERS.map((p) => {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "option-card sf-provider";
      b.dataset.provider = p.id;
      b.classList.toggle("is-active", flow.provider === p.id);
      const name = document.createElement("span");
      name.className = "option-card-title";
      name.textContent = PROVIDER_LABELS[p.id];
      const desc = document.createElement("span");
      desc.className = "option-card-desc";
      desc.textContent = t(p.desc);
      b.append(name, desc);
      if (!keyedProvider(p.id)) {
        const need = document.createElement("span");
        need.className = "sf-needs-key";
        need.textContent = t("simple.needsKey");
        b.append(need);
      }
      b.addEventListener("click", () => chooseProvider(p.id));
      return b;
    }),
  );
  const panel = el("sf-key-panel");
  if (panel) panel.hidden = flow.keyPanelFor === null;
  if (flow.keyPanelFor) el("sf-key-label")!.textContent = t("simple.key.paste", { provider: PROVIDER_LABELS[flow.keyPanelFor] });
}

function renderModels(): void {
  const list = el("sf-model-list");
  if (!list || !flow.provider) return;
  el("sf-models-question")!.textContent = t("simple.models.question", { provider: PROVIDER_LABELS[flow.provider] });
  const cards = MODEL_CARDS.filter((c) => c.provider === flow.provider);
  list.replaceChildren(
    ...cards
      .filter((c) => !(document.querySelector<HTMLInputElement>(`.model-card[data-model="${CSS.escape(c.id)}"] input`)?.disabled ?? false))
      .map((c) => {
        const b = document.createElement("button");
        b.type = "button";
        b.className = "option-card sf-model";
        b.dataset.model = c.id;
        b.classList.toggle("is-active", currentModel() === c.id);
        const name = document.createElement("span");
        name.className = "option-card-title";
        name.textContent = c.name;
        b.append(name);
        if (c.badge === "model.badge.retiring") {
          const badge = document.createElement("span");
          badge.className = "card-badge";
          badge.textContent = t(c.badge);
          b.append(badge);
        }
        if (c.id === SIMPLE_PROVIDERS.find((p) => p.id === flow.provider)?.model) {
          const rec = document.createElement("span");
          rec.className = "speed-badge";
          rec.textContent = t("speed.recommended");
          b.append(rec);
        }
        const meta = document.createElement("span");
        meta.className = "card-meta";
        meta.textContent = "\u2605".repeat(c.stars) + "\u2606".repeat(5 - c.stars) + "  " + priceBand(c.id);
        meta.setAttribute("aria-label", t("model.stars", { count: c.stars }) + " " + priceBand(c.id));
        b.append(meta);
        b.addEventListener("click", () => chooseModel(c.id));
        return b;
      }),
  );
}

export function renderFlow(): void {
  const root = el("simple-flow");
  if (!root) return;
  const f = facts();
  flow.step = clampStep(flow.step, f);
  const at = STEPS.indexOf(flow.step);
  for (const sec of root.querySelectorAll<HTMLElement>(".sf-step")) {
    const step = sec.dataset.step as Step;
    const i = STEPS.indexOf(step);
    sec.classList.toggle("is-open", step === flow.step);
    sec.classList.toggle("is-done", i < at && stepComplete(step, f));
    sec.classList.toggle("is-locked", i > STEPS.indexOf(firstIncomplete(f)));
    const body = sec.querySelector<HTMLElement>(".sf-body");
    if (body) body.hidden = step !== flow.step;
    const change = sec.querySelector<HTMLElement>(".sf-change");
    if (change) change.hidden = step === flow.step || !stepComplete(step, f);
  }
  el("sf-progress-text")!.textContent = t("simple.progress", { step: at + 1, total: STEPS.length });
  el("sf-progress-fill")!.style.width = `${((at + 1) / STEPS.length) * 100}%`;
  el("sf-back")!.hidden = at === 0;
  const vals: Record<string, string> = {
    book: book.name,
    lang: targetLanguageName(),
    model: flow.provider ? modelLabel(currentModel()) : "",
    speed: t(speed() === "batch" ? "simple.speed.cheaperShort" : "simple.speed.fasterShort"),
  };
  for (const v of root.querySelectorAll<HTMLElement>(".sf-done-value")) v.textContent = vals[v.dataset.value ?? ""] ?? "";
  // Step 1: the verdict warning.
  const warn = el("sf-verdict-warn");
  const verdict = book.report?.verdict;
  if (warn) {
    warn.hidden = !(f.picked && (verdict === "yellow" || verdict === "red"));
    if (!warn.hidden) {
      const first = book.report?.signals?.[0];
      const title = first ? t(first.title_key ?? `assess.signal.${first.key}.title`, { ...(first.params ?? {}), defaultValue: first.title ?? "" }) : "";
      warn.textContent = t(verdict === "red" ? "simple.verdict.red" : "simple.verdict.yellow") + (title ? ` \u2014 ${title}` : "");
    }
  }
  // Step 2: the mirrored lists.
  mirrorSelect("source-language-select", "sf-source-select");
  mirrorSelect("target-language-select", "sf-target-select");
  const same = el("sf-same-language");
  if (same) {
    same.hidden = !f.sameLanguage;
    same.textContent = f.sameLanguage ? t("setup.languages.same", { lang: targetLanguageName() }) : "";
  }
  el<HTMLButtonElement>("sf-lang-continue")!.disabled = !stepComplete("lang", f);
  // Step 3.
  renderProviders();
  el("sf-models")!.hidden = flow.phase !== "model";
  el("sf-providers")!.hidden = flow.phase === "model";
  if (flow.phase === "model") renderModels();
  // Step 4.
  const reason = batchBlockReason(currentModel(), currentGeminiTier());
  const batchBtn = el<HTMLButtonElement>("sf-speed-batch")!;
  batchBtn.disabled = reason !== null;
  batchBtn.classList.toggle("is-active", speed() === "batch");
  el("sf-speed-realtime")!.classList.toggle("is-active", speed() === "realtime");
  const reasonBox = el("sf-speed-batch-reason")!;
  reasonBox.hidden = reason === null;
  reasonBox.textContent = reason ? t(reason) : "";
  speedTotal("sf-speed-batch-total", "batch");
  speedTotal("sf-speed-realtime-total", "realtime");
  // Step 5.
  el("sf-r-book")!.textContent = book.name;
  el("sf-r-language")!.textContent = targetLanguageName();
  el("sf-r-translator")!.textContent = modelLabel(currentModel() || null);
  el("sf-r-speed")!.textContent = t(speed() === "batch" ? "simple.receipt.cheaper" : "simple.receipt.faster");
  el("sf-total")!.textContent = totalText();
  const blocker = f.picked ? currentBlocker() : null;
  const blockBox = el("sf-blocker")!;
  blockBox.hidden = blocker === null;
  blockBox.textContent = blocker ? "\u26a0 " + blockerText(blocker) : "";
  const start = el<HTMLButtonElement>("simple-start-btn")!;
  setI18nText(start, speed() === "batch" ? "simple.start.queue" : "start.startTranslation");
  start.disabled = el<HTMLButtonElement>("start-btn")?.disabled ?? true;
  drawSymbols(root);
}

function mirrorSelect(fromId: string, toId: string): void {
  const from = el<HTMLSelectElement>(fromId);
  const to = el<HTMLSelectElement>(toId);
  if (!from || !to) return;
  if (to.options.length !== from.options.length) {
    to.replaceChildren(
      ...Array.from(from.options)
        .filter((o) => o.value !== "auto")
        .map((o) => Object.assign(new Option(o.textContent ?? o.value, o.value), { disabled: o.disabled })),
    );
  }
  to.value = from.value;
}

function mirrorBack(toId: string, fromId: string): void {
  const from = el<HTMLSelectElement>(fromId);
  const to = el<HTMLSelectElement>(toId);
  if (!from || !to) return;
  to.value = from.value;
  to.dispatchEvent(new Event("change", { bubbles: true }));
}

/** Pressing the simplified start: the extras go off, then the start of the standard view runs. */
let startRunHook: () => void = () => {};
export function setSimpleStart(fn: () => void): void {
  startRunHook = fn;
}

export function showTranslateSetup(mode: ViewMode): void {
  const simple = mode === "simple";
  const layout = el("translate-layout");
  const root = el("simple-flow");
  if (layout) layout.hidden = simple;
  if (root) root.hidden = !simple;
  if (simple) {
    if (flow.provider === null && keyedProvider(tabProvider())) flow.provider = tabProvider();
    renderFlow();
  }
}

function tabProvider(): SimpleProvider {
  const tab = tabOfFamily(providerFamily(currentModel()));
  return SIMPLE_PROVIDERS.some((p) => p.id === tab) ? tab! : SIMPLE_PROVIDERS[0].id;
}

let wired = false;
export function wireSimpleFlow(): void {
  if (wired) return;
  wired = true;
  el("sf-back")?.addEventListener("click", back);
  for (const b of document.querySelectorAll<HTMLElement>(".sf-change")) b.addEventListener("click", () => openStep(b.dataset.step as Step));
  el("sf-source-select")?.addEventListener("change", () => mirrorBack("source-language-select", "sf-source-select"));
  el("sf-target-select")?.addEventListener("change", () => mirrorBack("target-language-select", "sf-target-select"));
  el("sf-lang-continue")?.addEventListener("click", () => openStep("model"));
  el("sf-key-save")?.addEventListener("click", () => void saveKey());
  el("sf-key-input")?.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void saveKey();
    }
  });
  el("sf-key-get")?.addEventListener("click", () => {
    const p = SIMPLE_PROVIDERS.find((x) => x.id === flow.keyPanelFor);
    if (p) void openExternalUrl(p.keyPage);
  });
  el("sf-switch-standard")?.addEventListener("click", () => setViewMode("standard"));
  el("sf-other-company")?.addEventListener("click", () => {
    flow.phase = "provider";
    renderFlow();
  });
  el("sf-speed-batch")?.addEventListener("click", () => {
    setSpeed("batch");
    refreshSetup();
    openStep("start");
  });
  el("sf-speed-realtime")?.addEventListener("click", () => {
    setSpeed("realtime");
    refreshSetup();
    openStep("start");
  });
  el("simple-start-btn")?.addEventListener("click", () => {
    turnExtrasOff();
    if (el<HTMLButtonElement>("start-btn")?.disabled) return;
    startRunHook();
  });
  let lastKind = screenState().kind;
  onSetupRedraw(() => {
    const kind = screenState().kind;
    if (kind !== lastKind) {
      if (kind === "file-picked") flow.step = "lang";
      if (kind === "idle") flow.step = "book";
      lastKind = kind;
    }
    if (!el("simple-flow")?.hidden) renderFlow();
  });
  registerShellHooks({ showTranslateSetup });
}
