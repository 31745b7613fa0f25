// Every cost the Translate screen shows, drawn from the one estimate of the run set up on the
// screen (estimateTotalUsd): the start hint with its delta, forecast and safety notes, the
// receipt, the option badges, the speed totals, the card prices, the chip and the DeepSeek peak
// badge, and the figure a start sends.
import { callCommand, t } from "../../shell-api";
import { currentGeminiTier } from "../../firstrun/notices";
import { book, bookChars } from "./book-opening";
import { chapterChoices, choiceListeners, setChapterCostText } from "../../widgets/chapter-panel";
import { isSelected, toBeTranslated, type ChapterRecord } from "../../model/chapter-choices";
import {
  MODEL_PRICES,
  FREE_TIER_NOTES,
  deepseekPeakEnd,
  deepseekPricePeriod,
  deepseekWeekendOffpeak,
  estimateTranslationCost,
  isPriced,
  maxOutputTokens,
  peakWindowsLocal,
  priceFor,
  storedFigure,
  termSlicesFor,
  usd,
  type Estimate,
  type GeminiLevel,
} from "../../model/estimate";
import { MODEL_CARDS, balanceProviderOf, batchBlockReason, hasClaudeThinking, hasGeminiThinking, hasOpenAiReasoning } from "../../model/models";
import { onSetupRedraw, openGlossarySection, setPricingFiller, setStartHintRenderer } from "./setup";
import {
  collectFields,
  currentModel,
  glossaryModel,
  glossaryOn,
  isFilePicked,
  modelLabel,
  openAiLevel,
  reviewerModel,
  setup,
  speed,
  styleModel,
  targetLanguage,
  voiceInherited,
  voiceOn,
  blockerText,
} from "./setup-state";
import type { Blocker } from "./start-rules";
import { drawSymbols } from "./symbols";
import { isFreeGeminiRun } from "../../accounts/tier";
import { isLocalMode } from "../../accounts/endpoint";
import { balanceHintText, isBalanceShort, refreshHintBalance, setHintSource } from "../../accounts/balances";

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

export interface RunEstimate extends Estimate {
  range: { low: number; high: number } | null;
}

export interface EstimateOverrides {
  asSpeed?: "batch" | "realtime";
  forceRealtime?: boolean;
  openaiHigh?: boolean;
  anthropicThinking?: boolean;
  geminiThinking?: GeminiLevel;
}

const chapters = (): ChapterRecord[] => book.report?.chapters ?? [];
const sumChars = (list: readonly ChapterRecord[]) => list.reduce((s, c) => s + (c.chars ?? 0), 0);

/** The chapters' characters: all, the run's, those translated by default, the ticked ones. */
interface ChapterSums {
  all: number;
  translated: number;
  byDefault: number;
  selected: number;
}

function chapterSumsNow(): ChapterSums {
  const sums = { all: 0, translated: 0, byDefault: 0, selected: 0 };
  for (const c of chapters()) {
    const n = c.chars ?? 0;
    sums.all += n;
    if (!c.default_skip) sums.byDefault += n;
    if (isSelected(chapterChoices, c)) sums.selected += n;
    if (toBeTranslated(chapterChoices, c)) sums.translated += n;
  }
  return sums;
}

// While the figures are drawn the choices stand still, yet every model card asks for the sums:
// they are taken once per drawing (a long book has thousands of chapters).
let heldSums: ChapterSums | null = null;
const chapterSums = (): ChapterSums => heldSums ?? chapterSumsNow();

/** Characters of the chapters this run translates over all chapters' characters; 1 without chapters. */
export function translatedShare(): number {
  const s = chapterSums();
  return s.all <= 0 ? 1 : s.translated / s.all;
}

/**
 * What a preview's whole-book figures are scaled by so that they cover this run: the characters
 * of the chapters it translates over those of the chapters translated by default, which are the
 * ones the engine counts for a preview (it is sent no chapter choice). 1 without chapters.
 */
export function previewScaleShare(): number {
  const s = chapterSums();
  return s.byDefault <= 0 ? 1 : s.translated / s.byDefault;
}

function termSlices(): number {
  const reported = Number(book.report?.term_pass_slices);
  let slices = Number.isFinite(reported) && reported > 0 ? reported : termSlicesFor(bookChars());
  const scoped = !el("glossary-scope-card")?.hidden && el<HTMLInputElement>("glossary-scope-toggle")?.checked === true;
  const s = chapterSums();
  if (scoped && s.all > 0) slices = Math.max(1, Math.ceil(slices * (s.selected / s.all)));
  return slices;
}

/** The estimate of the run set up on the screen, or null (no book, or an unpriced translation model). */
export function estimateTotalUsd(o: EstimateOverrides = {}): RunEstimate | null {
  if (!isFilePicked()) return null;
  const model = currentModel();
  if (!isPriced(model)) return null;
  const s = setup.settings;
  const gOn = glossaryOn();
  const vOn = voiceOn() && !voiceInherited();
  const fields = collectFields();
  const batch = o.asSpeed !== undefined ? o.asSpeed === "batch" : speed() === "batch" && !o.forceRealtime;
  const deepseekThinking = s.deepseekThinking !== "off";
  const base = {
    model,
    glossaryModel: gOn ? glossaryModel() : null,
    voiceModel: styleModel() || null,
    voiceOn: vOn,
    batch,
    chars: bookChars() * translatedShare(),
    reviewer: reviewerModel(),
    target: targetLanguage(),
    termPass: gOn,
    basePass: fields === null || fields.includes("names") || fields.includes("idiomatic_phrases"),
    termSlices: gOn ? termSlices() : null,
    deepseekThinking,
    openaiHigh: o.openaiHigh ?? openAiLevel(model) === "high",
    anthropicThinking: o.anthropicThinking ?? (s.anthropicThinking && hasClaudeThinking(model)),
    geminiLevel: o.geminiThinking ?? s.geminiThinking,
  };
  const point = estimateTranslationCost({ ...base, deepseekPoint: "point" });
  const range =
    deepseekThinking && model.startsWith("deepseek/")
      ? { low: estimateTranslationCost({ ...base, deepseekPoint: "low" }).total, high: estimateTranslationCost({ ...base, deepseekPoint: "high" }).total }
      : null;
  return { ...point, range };
}

/** Whether the run costs nothing: a free Google key and every model of the run a Gemini one. */
export function runIsFree(): boolean {
  return isFreeGeminiRun([currentModel(), glossaryOn() ? glossaryModel() : null, voiceOn() ? styleModel() : null, reviewerModel()]);
}

/** A translation on the user's own endpoint on this machine or network: nobody bills it. */
export const runsLocally = (): boolean => currentModel().startsWith("custom/") && isLocalMode();

/** The value a start sends as costEstimateUsd. */
export function startCostEstimate(): number | null {
  return runIsFree() ? null : storedFigure(estimateTotalUsd());
}

const figureText = (e: RunEstimate): string => (e.range ? `$${usd(e.range.low)}\u2013$${usd(e.range.high)}` : `$${usd(e.total)}`);

// ---- start hint ----

let lastPointTotal: number | null = null;
let deltaTimer: ReturnType<typeof setTimeout> | null = null;
let pastRows: Array<{ mode?: string; books?: number; total_seconds?: number }> | null = null;

function durationText(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h > 0) return t("duration.hoursMinutes", { hours: h, minutes: m });
  if (m > 0) return t("duration.minutes", { minutes: m });
  return t("duration.underMinute");
}

function forecastText(spread: boolean): string {
  const parts: string[] = [];
  if (spread) parts.push(t("hint.spread"));
  const batch = speed() === "batch";
  if (batch) parts.push(t("hint.atMost24h"));
  if (pastRows) {
    const rows = pastRows.filter((r) => (r.mode === "batch") === batch);
    const books = rows.reduce((s, r) => s + (Number(r.books) || 0), 0);
    const secs = rows.reduce((s, r) => s + (Number(r.total_seconds) || 0), 0);
    if (books >= 3 && secs > 0)
      parts.push(t(batch ? "hint.pastBatch" : "hint.pastRealtime", { count: books, time: durationText(secs / books) }));
  }
  return parts.join(" \u00b7 ");
}

const safetyText = (): string => t(speed() === "batch" ? "hint.safety.batch" : "hint.safety.realtime");

interface HintOptions {
  warn?: boolean;
  figure?: boolean;
  pointTotal?: number | null;
  forecast?: string;
  safety?: string;
  safetyWarn?: boolean;
}

export function renderStartHint(text: string | null, o: HintOptions = {}): void {
  const hint = el("start-hint");
  const body = el("start-hint-text");
  if (!hint || !body) return;
  hint.hidden = text === null;
  hint.className = o.warn ? "start-hint start-hint-warn" : "start-hint";
  body.textContent = text ?? "";
  el("start-hint-label")!.hidden = !o.figure;
  el("estimate-info-btn")!.hidden = !o.figure;
  body.classList.toggle("is-static", !o.figure);
  if (!o.figure) closeReceipt();
  const forecast = el("start-hint-forecast")!;
  forecast.textContent = o.forecast ?? "";
  forecast.hidden = !o.forecast;
  const safety = el("start-hint-safety")!;
  safety.textContent = o.safety ?? "";
  safety.hidden = !o.safety;
  safety.classList.toggle("is-warn", !!o.safetyWarn);
  const delta = el("start-hint-delta")!;
  if (!o.figure || o.pointTotal === undefined || o.pointTotal === null) {
    lastPointTotal = null;
    return;
  }
  // The change itself, not the difference of two rounded totals: what an option adds reads the
  // same here as on its own badge.
  const now = o.pointTotal;
  if (lastPointTotal !== null && Math.abs(now - lastPointTotal) >= 0.005) {
    const diff = now - lastPointTotal;
    delta.textContent = `${diff > 0 ? "+$" : "\u2212$"}${usd(Math.abs(diff))}`;
    delta.classList.toggle("cost-delta--down", diff < 0);
    delta.hidden = false;
    if (deltaTimer) clearTimeout(deltaTimer);
    deltaTimer = setTimeout(() => {
      delta.hidden = true;
      deltaTimer = null;
    }, 2400);
  }
  lastPointTotal = now;
}

function drawHint(blocker: Blocker | null, picked: boolean): void {
  if (!picked) {
    renderStartHint(null);
    return;
  }
  if (blocker) {
    renderStartHint("\u26a0 " + blockerText(blocker), { warn: true });
    return;
  }
  const e = estimateTotalUsd();
  if (e && runIsFree()) {
    renderStartHint(t("hint.free"), { forecast: forecastText(false), safety: safetyText() });
    return;
  }
  if (runsLocally()) {
    renderStartHint(t("hint.freeLocal"), { forecast: forecastText(false), safety: safetyText() });
    return;
  }
  if (e && e.unpriced.length === 0) {
    renderCostReceipt(e);
    const f = storedFigure(e) ?? e.total;
    const short = isBalanceShort(f);
    const safety = short ? balanceHintText(f).trim() : safetyText();
    const safetyWarn = short;
    renderStartHint(figureText(e), { figure: true, pointTotal: e.total, forecast: forecastText(true), safety, safetyWarn });
    return;
  }
  renderStartHint(t("estimate.costVariesByModel"), { forecast: forecastText(false), safety: safetyText() });
}

// ---- receipt ----

function receiptRow(name: string, detail: string, amount: string, jump: (() => void) | null, cls = ""): HTMLElement {
  const row = document.createElement("div");
  row.className = `receipt-row ${cls}`.trim();
  const n = document.createElement(jump ? "button" : "span");
  n.className = jump ? "link-btn receipt-name" : "receipt-name";
  n.textContent = name;
  if (jump && n instanceof HTMLButtonElement) {
    n.type = "button";
    n.addEventListener("click", jump);
  }
  const d = document.createElement("span");
  d.className = "receipt-detail";
  d.textContent = detail;
  const v = document.createElement("span");
  v.className = "receipt-value";
  v.textContent = amount;
  row.append(n, d, v);
  return row;
}

function jumpTo(id: string, openGlossary = false): () => void {
  return () => {
    closeReceipt();
    if (openGlossary) openGlossarySection();
    const target = el(id);
    if (!target) return;
    target.scrollIntoView({ block: "center" });
    target.classList.add("flash");
    setTimeout(() => target.classList.remove("flash"), 1400);
  };
}

export function renderCostReceipt(e: RunEstimate): void {
  const body = el("start-hint-receipt-body");
  const foot = el("start-hint-receipt-foot");
  if (!body || !foot) return;
  const m = currentModel();
  const rows: HTMLElement[] = [receiptRow(t("receipt.translation"), modelLabel(m), `$${usd(e.translate)}`, jumpTo("model-choice-chip"))];
  const s = setup.settings;
  const openaiHigh = hasOpenAiReasoning(m) && openAiLevel(m) === "high";
  const geminiUp = hasGeminiThinking(m) && s.geminiThinking !== "low";
  if (openaiHigh || geminiUp) {
    const low = estimateTotalUsd(openaiHigh ? { openaiHigh: false } : { geminiThinking: "low" });
    if (low && e.translate - low.translate > 0.005)
      rows.push(receiptRow(t(openaiHigh ? "receipt.reasoningHigh" : "receipt.thinkingUp"), "", `+$${usd(e.translate - low.translate)}`,
        jumpTo(openaiHigh ? "openai-reasoning-inline-section" : "gemini-thinking-inline-section"), "receipt-sub"));
  }
  if (e.glossary > 0) rows.push(receiptRow(t("glossary.auto"), modelLabel(glossaryModel()), `+$${usd(e.glossary)}`, jumpTo("glossary-option-card", true)));
  if (e.voice > 0) rows.push(receiptRow(t("glossary.voice"), modelLabel(styleModel() || m), `+$${usd(e.voice)}`, jumpTo("deep-analysis-option-card", true)));
  if (e.review > 0) rows.push(receiptRow(t("advanced.notes"), modelLabel(reviewerModel()), `+$${usd(e.review)}`, null));
  if (speed() === "batch") rows.push(receiptRow(t("speed.batch"), t("receipt.batchApplied"), "", jumpTo("mode-batch")));
  const total = runIsFree() ? t("receipt.free") : e.range ? `\u2248 $${usd(e.range.low)}\u2013$${usd(e.range.high)}` : `\u2248 $${usd(e.total)}`;
  rows.push(receiptRow(t("hint.thisRun"), "", total, null, "receipt-total"));
  body.replaceChildren(...rows);
  let footText = t("receipt.foot");
  const f = storedFigure(e);
  if (f !== null && !isBalanceShort(f)) footText += balanceHintText(f);
  foot.textContent = footText;
}

function closeReceipt(): void {
  const r = el("start-hint-receipt");
  if (r) r.hidden = true;
  el("start-hint-text")?.setAttribute("aria-expanded", "false");
}

function toggleReceipt(): void {
  const text = el("start-hint-text");
  const r = el("start-hint-receipt");
  if (!text || !r || text.classList.contains("is-static")) return;
  r.hidden = !r.hidden;
  text.setAttribute("aria-expanded", String(!r.hidden));
}

// ---- badges, speed totals, cards, chip ----

function setBadge(id: string, amount: number | null, text?: string): void {
  const b = el(id);
  if (!b) return;
  b.hidden = amount === null || !(amount > 0);
  b.textContent = b.hidden ? "" : (text ?? `+$${usd(amount!)}`);
}

/** The sample chapter of a preview: the first chapter kept by default with 1500 words or more, else the longest kept one. */
export function previewSample(list: readonly ChapterRecord[]): ChapterRecord | null {
  const kept = list.filter((c) => !c.default_skip);
  return kept.find((c) => (c.words ?? 0) >= 1500) ?? kept.reduce<ChapterRecord | null>((best, c) => (!best || (c.words ?? 0) > (best.words ?? 0) ? c : best), null);
}

export function renderOptionCostBadges(): void {
  const e = isFilePicked() && !runIsFree() ? estimateTotalUsd() : null;
  const title = t("badge.title");
  for (const id of ["glossary-cost-badge", "voice-cost-badge"]) el(id)!.title = title;
  setBadge("glossary-cost-badge", e ? e.glossary : null);
  setBadge("voice-cost-badge", e ? e.voice : null);
  const m = currentModel();
  const queued = speed() === "batch" && !batchBlockReason(m, currentGeminiTier());
  if (e && !e.unpriced.includes("glossary") && !e.unpriced.includes("voice")) {
    const amount = (e.glossary + e.voice) * (queued ? 0.5 : 1);
    setBadge("build-glossary-cost", amount, `$${usd(amount)}` + (speed() === "batch" && !queued ? t("badge.realTime") : ""));
  } else setBadge("build-glossary-cost", null);
  const pEst = e ? estimateTotalUsd({ forceRealtime: true }) : null;
  const sample = previewSample(chapters());
  const runChars = bookChars() * translatedShare();
  if (pEst && sample && runChars > 0 && !pEst.unpriced.some((u) => u !== "review")) {
    const amount = pEst.translate * Math.min(1, (sample.chars ?? 0) / runChars) + pEst.glossary + pEst.voice;
    setBadge("preview-cost", amount, `$${usd(amount)}`);
  } else setBadge("preview-cost", null);
  // What each reasoning lever adds on this book.
  const base = isFilePicked() && isPriced(m) ? estimateTotalUsd({ openaiHigh: false, anthropicThinking: false, geminiThinking: "low" }) : null;
  const lever = (id: string, applies: boolean, o: EstimateOverrides) => {
    const b = el(id);
    if (!b) return;
    const v = applies && base ? estimateTotalUsd({ openaiHigh: false, anthropicThinking: false, geminiThinking: "low", ...o }) : null;
    const diff = v && base ? v.translate - base.translate : 0;
    b.hidden = !(diff > 0.005);
    b.textContent = b.hidden ? "" : t("badge.onThisBook", { amount: usd(diff) });
    b.title = b.hidden ? "" : t("badge.leverTitle");
  };
  lever("openai-reasoning-high-cost", hasOpenAiReasoning(m), { openaiHigh: true });
  lever("anthropic-thinking-on-cost", hasClaudeThinking(m), { anthropicThinking: true });
  lever("gemini-thinking-medium-cost", hasGeminiThinking(m), { geminiThinking: "medium" });
  lever("gemini-thinking-high-cost", hasGeminiThinking(m), { geminiThinking: "high" });
}

export function renderSpeedCardTotals(): void {
  const b = el("speed-total-batch");
  const r = el("speed-total-realtime");
  if (!b || !r) return;
  const eb = estimateTotalUsd({ asSpeed: "batch" });
  const er = estimateTotalUsd({ asSpeed: "realtime" });
  const show = isFilePicked() && !runIsFree() && !!eb && !!er && eb.unpriced.length === 0 && er.unpriced.length === 0;
  r.hidden = !show;
  b.hidden = !show || batchBlockReason(currentModel(), currentGeminiTier()) !== null;
  if (show) {
    b.textContent = t("speed.thisBook", { amount: figureText(eb!).replace(/^\$/, "") });
    r.textContent = t("speed.thisBook", { amount: figureText(er!).replace(/^\$/, "") });
  }
}

/** The price text of one model's card for this book (empty when it cannot be priced). */
export function cardPriceText(id: string): { text: string; title: string } {
  const free = currentGeminiTier() === "free";
  if (free && FREE_TIER_NOTES[id]) return { text: t("model.unavailable"), title: t(FREE_TIER_NOTES[id]) };
  if (free && id.startsWith("gemini/")) return { text: t("estimate.freeOnGoogleFreeTier"), title: t("model.freeTooltip") };
  if (!isFilePicked() || !isPriced(id)) return { text: "", title: "" };
  const s = setup.settings;
  const batch = speed() === "batch" && !batchBlockReason(id, currentGeminiTier());
  const args = { model: id, batch, chars: bookChars() * translatedShare(), target: targetLanguage(), anthropicThinking: false, geminiLevel: "low" as const, deepseekThinking: s.deepseekThinking !== "off", openaiHigh: openAiLevel(id) === "high" };
  if (args.deepseekThinking && id.startsWith("deepseek/")) {
    const lo = estimateTranslationCost({ ...args, deepseekPoint: "low" }).translate;
    const hi = estimateTranslationCost({ ...args, deepseekPoint: "high" }).translate;
    return { text: `~$${usd(lo)}\u2013${usd(hi)}`, title: "" };
  }
  return { text: `~$${usd(estimateTranslationCost({ ...args, deepseekPoint: "point" }).translate)}`, title: "" };
}

export function renderModelCards(): void {
  const needed = Number(book.report?.required_output_tokens) || 0;
  const truncating: string[] = [];
  for (const c of MODEL_CARDS) {
    const card = document.querySelector<HTMLElement>(`.model-card[data-model="${CSS.escape(c.id)}"]`);
    const price = card?.querySelector<HTMLElement>(".card-price");
    if (!card || !price) continue;
    const { text, title } = cardPriceText(c.id);
    price.textContent = text || price.dataset.static || "";
    if (title) price.title = title;
    else price.removeAttribute("title");
    const warn = card.querySelector<HTMLElement>(".card-truncate");
    const truncates = isFilePicked() && needed > 0 && needed > maxOutputTokens(c.id);
    if (warn) warn.hidden = !truncates;
    if (truncates) truncating.push(c.name);
  }
  const advisor = el("truncate-advisor");
  if (advisor) {
    advisor.hidden = truncating.length === 0;
    advisor.textContent = truncating.length ? t("model.truncateAdvisor", { names: truncating.join(", ") }) : "";
  }
}

export function renderModelChoiceChip(): void {
  const m = currentModel();
  el("model-choice-chip-name")!.textContent = modelLabel(m || null);
  const price = document.querySelector<HTMLElement>(`.model-card[data-model="${CSS.escape(m)}"] .card-price`);
  const chipPrice = el("model-choice-chip-price")!;
  const local = runsLocally();
  chipPrice.textContent = local ? t("receipt.free") : price?.textContent ?? "";
  if (local) chipPrice.title = t("hint.freeLocal");
  else chipPrice.removeAttribute("title");
  renderDeepseekPeakBadge();
}

const localOffset = (): number => -new Date().getTimezoneOffset();

export function renderDeepseekPeakBadge(): void {
  const badge = el("model-choice-chip-peak");
  if (!badge) return;
  const m = currentModel();
  const period = deepseekPricePeriod();
  badge.hidden = !m.startsWith("deepseek/") || period === "flat";
  badge.classList.toggle("chip-peak--on", period === "peak");
  if (badge.hidden) return;
  if (period === "peak") {
    const end = deepseekPeakEnd();
    const time = end === null ? "" : new Date(end).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    badge.textContent = t("peak.on", { time });
  } else badge.textContent = t(deepseekWeekendOffpeak() ? "peak.weekend" : "peak.off");
  badge.title = t("peak.windows", { windows: peakWindowsLocal(localOffset(), t("peak.and")) });
}

function fillPricing(): void {
  const body = el("pricing-body");
  if (body) {
    body.replaceChildren(
      ...Object.keys(MODEL_PRICES).map((id) => {
        const pr = priceFor(id)!;
        const tr = document.createElement("tr");
        for (const v of [modelLabel(id), `$${pr.input}`, `$${pr.output}`, `$${pr.cacheRead}`]) {
          const td = document.createElement("td");
          td.textContent = v;
          tr.append(td);
        }
        return tr;
      }),
    );
  }
  const local = el("deepseek-peak-local");
  if (local) local.textContent = deepseekPricePeriod() === "flat" ? "" : t("peak.windows", { windows: peakWindowsLocal(localOffset(), t("peak.and")) });
}

// ---- past times ----

async function loadPastTimes(): Promise<void> {
  try {
    const stats = await callCommand<{ time_by_mode?: typeof pastRows }>("get_stats");
    pastRows = Array.isArray(stats?.time_by_mode) ? stats!.time_by_mode! : null;
  } catch {
    pastRows = null;
  }
}

// ---- drawing ----

let lastBalanceModel: string | null = null;
let currentHint: { blocker: Blocker | null; picked: boolean } = { blocker: null, picked: false };

function drawAll(): void {
  heldSums = chapterSumsNow();
  try {
    drawHint(currentHint.blocker, currentHint.picked);
    renderOptionCostBadges();
    renderSpeedCardTotals();
    renderModelCards();
    renderModelChoiceChip();
    renderGlossarySummary();
  } finally {
    heldSums = null;
  }
  // Also when the balance's answer redraws the figures after the setup's own redraw.
  const hint = el("start-hint");
  if (hint) drawSymbols(hint);
}

function renderGlossarySummary(): void {
  const box = el("glossary-summary");
  if (!box) return;
  const chips: string[] = [];
  const e = isFilePicked() && !runIsFree() ? estimateTotalUsd() : null;
  if (glossaryOn()) chips.push(`${t("glossary.auto")}${e && e.glossary > 0 ? ` +$${usd(e.glossary)}` : ""} \u00b7 ${modelLabel(glossaryModel())}`);
  if (voiceOn()) chips.push(`${t("glossary.voice")}${e && e.voice > 0 ? ` +$${usd(e.voice)}` : ""}`);
  const policy = document.querySelector<HTMLInputElement>('input[name="name-policy"]:checked')?.value ?? "";
  if (policy === "domesticate") chips.push(t("glossary.summary.namesTranslated"));
  if (policy === "preserve") chips.push(t("glossary.summary.namesKept"));
  box.replaceChildren(
    ...chips.map((c) => {
      const s = document.createElement("span");
      s.className = "summary-chip";
      s.textContent = c;
      return s;
    }),
  );
}

export function wireCostFigures(): void {
  setStartHintRenderer((blocker, picked) => {
    currentHint = { blocker, picked };
  });
  setHintSource(() => {
    const provider = balanceProviderOf(currentModel());
    // The own endpoint has no account of its own to read.
    return provider === "custom" ? null : provider;
  }, drawAll);
  onSetupRedraw(() => {
    drawAll();
    const m = currentModel();
    if (m !== lastBalanceModel) {
      lastBalanceModel = m;
      void refreshHintBalance();
    }
  });
  setPricingFiller(fillPricing);
  setChapterCostText(() => {
    if (runIsFree()) return ` \u00b7 ${t("receipt.free")}`;
    const e = estimateTotalUsd();
    return ` \u00b7 ${e && e.unpriced.length === 0 ? `\u2248 $${usd(e.total)}` : t("estimate.costVariesByModel")}`;
  });
  choiceListeners.push(() => document.dispatchEvent(new CustomEvent("orvik:setup-changed")));
  el("start-hint-text")?.addEventListener("click", toggleReceipt);
  el("start-hint-receipt-close")?.addEventListener("click", closeReceipt);
  el("estimate-info-btn")?.addEventListener("click", () => {
    const info = el("estimate-info");
    if (info) info.hidden = !info.hidden;
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !el("start-hint-receipt")?.hidden) closeReceipt();
  });
  document.addEventListener("click", (e) => {
    const r = el("start-hint-receipt");
    const target = e.target as Node | null;
    if (!r || r.hidden || !target) return;
    if (r.contains(target) || el("start-hint-text")?.contains(target)) return;
    closeReceipt();
  });
  void loadPastTimes();
}
