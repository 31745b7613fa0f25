// What the Stats view derives from a StatsSummary: the display rules (money, durations, percents,
// token counts, labels), the section flags and the month chart's columns. Plain functions, so the
// rules can be tested without a page.
import { t } from "../../shell-api";
import { modelName } from "../../model/library-model";
import { languageDisplayName } from "../../model/languages";
import { providerByFamily } from "../../model/catalogue";

export interface KeyCount { key: string; count: number }
export interface BookCost { title: string; cost_usd: number | null }
export interface ModelCost { model: string; books: number; total_usd: number | null; avg_usd: number | null }
export interface EstimateError { model: string; books: number; median_pct: number | null }
export interface ModeTime { mode: string; books: number; total_seconds: number | null; avg_seconds: number | null }
export interface MonthCost { month: string; cost_usd: number | null; books: number }
export interface ModelLabel { model: string; label: string }
export interface QualityRow {
  model: string; language: string; bad: number; good: number; very_good: number; rated: number; avg: number | null;
}

export interface StatsSummary {
  books_translated: number;
  total_cost_usd: number | null;
  books_unpriced: number;
  books_partly_unpriced: number;
  avg_cost_usd: number | null;
  cheapest_book: BookCost | null;
  priciest_book: BookCost | null;
  total_cache_savings_usd: number | null;
  cost_by_model: ModelCost[];
  polish_cost_by_model: ModelCost[];
  estimate_error_by_model: EstimateError[];
  polish_estimate_error_by_model: EstimateError[];
  model_labels: ModelLabel[];
  batch_translate_cost_usd: number | null;
  batch_books: number;
  cost_by_month: MonthCost[];
  total_glossary_cost_usd: number | null;
  total_chapters: number;
  total_prompt_tokens: number;
  total_completion_tokens: number;
  total_translate_seconds: number | null;
  time_by_mode: ModeTime[];
  total_polish_seconds: number | null;
  polish_time_by_mode: ModeTime[];
  books_polished: number;
  by_language: KeyCount[];
  by_model: KeyCount[];
  by_provider: KeyCount[];
  by_mode: KeyCount[];
  by_intensity: KeyCount[];
  by_month: KeyCount[];
  translate_quality: QualityRow[];
  polish_quality: QualityRow[];
  books_rated: number;
}

export const SECTION_IDS = [
  "over_time", "cost_by_model", "polish_cost_by_model", "by_model", "by_provider", "by_language", "by_mode",
  "by_intensity", "time_by_mode", "polish_time_by_mode", "estimate_error", "polish_estimate_error", "cost_range",
  "translate_quality", "polish_quality",
] as const;
export type SectionId = (typeof SECTION_IDS)[number];
export const FLAG_PREFIXES = ["statsFold.", "statsAll.", "statsSort."] as const;
export const CAP = 8;
export const MINUS = "\u2212";
const NBSP = "\u00a0";

export const num = (v: number | null | undefined): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function money(v: number | null | undefined): string {
  const n = num(v);
  const abs = Math.abs(n);
  const digits = abs > 0 && abs < 0.01 ? 4 : 2;
  return `${n < 0 ? MINUS : ""}$${abs.toFixed(digits)}`;
}

export function shortMoney(v: number | null | undefined): string {
  const n = num(v);
  if (Math.abs(n) > 0 && Math.abs(n) < 0.01) return n < 0 ? t("stats.money.overNegCent") : t("stats.money.underCent");
  return money(n);
}

export function duration(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "—";
  const s = Math.round(seconds);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m${NBSP}${String(s % 60).padStart(2, "0")}s`;
  return `${Math.floor(m / 60)}h${NBSP}${String(m % 60).padStart(2, "0")}m`;
}

export function signedPercent(v: number | null | undefined): string {
  const r = Math.round(num(v));
  if (r === 0) return "0%";
  return `${r > 0 ? "+" : MINUS}${Math.abs(r)}%`;
}

export function tokenCount(v: number, lang = "en"): string {
  if (v >= 1e9) return `${(v / 1e9).toFixed(1)}B`;
  if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
  if (v >= 1e4) return `${Math.round(v / 1e3)}k`;
  return v.toLocaleString(lang);
}

const UPPER_PARTS = new Set(["gpt", "ai", "llm", "oss", "vl", "moe", "r"]);

/** A readable name built from a model id: gpt-4o-mini gives GPT 4o Mini. */
export function builtModelName(id: string): string {
  const segs = id.split("/").filter((s) => s !== "");
  const last = segs.length ? segs[segs.length - 1] : id;
  return last
    .split(/[-_]/)
    .filter((p) => p !== "")
    .map((p) => {
      const lower = p.toLowerCase();
      if (UPPER_PARTS.has(lower) || /^\d+(\.\d+)?b$/i.test(p)) return p.toUpperCase();
      if (/^v\d/i.test(p)) return "V" + p.slice(1);
      if (/^\d/.test(p)) return p;
      return p.charAt(0).toUpperCase() + p.slice(1);
    })
    .join(" ");
}

export function modelLabel(id: string, labels: ModelLabel[], doc: Document | null = typeof document === "undefined" ? null : document): string {
  const rec = labels.find((l) => l.model === id);
  if (rec) {
    const l = rec.label.trim().toLowerCase();
    const whole = id.trim().toLowerCase();
    const tail = whole.slice(whole.lastIndexOf("/") + 1);
    if (l && l !== whole && l !== tail) return rec.label;
  }
  const picked = modelName(id, doc);
  if (picked && picked !== id) return picked;
  return builtModelName(id);
}

export function routeNote(id: string): string {
  return id.trim().toLowerCase().startsWith("openrouter/") ? t("stats.label.via_openrouter") : "";
}

/** A "by provider" row's name: the rows are the recorded providers (families, "google" for Gemini). */
export function providerLabel(key: string): string {
  if (key === "other") return t("stats.provider.other");
  const p = providerByFamily(key);
  return p && !p.ownEndpoint ? p.labels.name : key.charAt(0).toUpperCase() + key.slice(1);
}

export function languageLabel(value: string): string {
  return languageDisplayName(value);
}

const MODE_KEYS: Record<string, string> = {
  standard: "bookdetails.mode.standard",
  batch: "bookdetails.mode.batch",
  polish: "bookdetails.mode.polish",
  "polish-source-aware": "bookdetails.mode.polish_source_aware",
  "polish-batch": "bookdetails.mode.polish_batch",
};

export function modeLabel(mode: string): string {
  return MODE_KEYS[mode] ? t(MODE_KEYS[mode]) : mode;
}

export function capitalised(key: string): string {
  return key.charAt(0).toUpperCase() + key.slice(1);
}

// ---- flags ------------------------------------------------------------------------------------

export type Flags = Map<string, boolean>;

/** Whether the section is folded: the flag inverts the default (quality lists under 3 rows fold). */
export function isFolded(flags: Flags, id: SectionId, rows: number): boolean {
  const def = (id === "translate_quality" || id === "polish_quality") && rows < 3;
  return flags.get(`statsFold.${id}`) ? !def : def;
}

/** Whether the list shows its largest values first (the cost lists start with the smallest). */
export function isDescending(flags: Flags, id: SectionId): boolean {
  const def = id !== "cost_by_model" && id !== "polish_cost_by_model";
  return flags.get(`statsSort.${id}`) ? !def : def;
}

export function showsAll(flags: Flags, id: SectionId): boolean {
  return flags.get(`statsAll.${id}`) === true;
}

/** Rows by value in the direction; equal values keep the order received (a stable sort). */
export function sortRows<T>(rows: T[], value: (r: T) => number, descending: boolean): T[] {
  return rows
    .map((r, i) => ({ r, i, v: value(r) }))
    .sort((a, b) => (a.v === b.v ? a.i - b.i : descending ? b.v - a.v : a.v - b.v))
    .map((x) => x.r);
}

export function shareOf(count: number, rows: KeyCount[]): { total: number; pct: number } {
  const sum = rows.reduce((s, r) => s + r.count, 0);
  const total = sum === 0 ? 1 : sum;
  return { total: sum === 0 ? 1 : sum, pct: Math.round((count / total) * 100) };
}

export function barWidth(value: number, largest: number): number {
  return Math.round((value / Math.max(largest, 2 ** -52)) * 100);
}

// ---- the month chart --------------------------------------------------------------------------

export interface ChartColumn { month: string; cost: number; books: number }

function yearMonth(m: string): [number, number] | null {
  const r = /^(\d{4})-(\d{2})$/.exec(m);
  if (!r) return null;
  const mo = Number(r[2]);
  return mo >= 1 && mo <= 12 ? [Number(r[1]), mo] : null;
}

/** The months sorted, with the gaps between the first and the last filled when both read. */
export function chartColumns(list: MonthCost[]): ChartColumn[] {
  const sorted = list.slice().sort((a, b) => a.month.localeCompare(b.month));
  const cols = sorted.map((m) => ({ month: m.month, cost: num(m.cost_usd), books: m.books }));
  if (cols.length === 0) return cols;
  const first = yearMonth(cols[0].month);
  const last = yearMonth(cols[cols.length - 1].month);
  if (!first || !last) return cols;
  const out: ChartColumn[] = [];
  let [y, m] = first;
  while (y < last[0] || (y === last[0] && m <= last[1])) {
    const key = `${String(y).padStart(4, "0")}-${String(m).padStart(2, "0")}`;
    out.push(cols.find((c) => c.month === key) ?? { month: key, cost: 0, books: 0 });
    if (++m > 12) {
      m = 1;
      y++;
    }
  }
  return out;
}

/** The years the chart spans: one, or the first and the last joined by an en dash. */
export function chartMeta(cols: ChartColumn[]): string {
  const years: string[] = [];
  for (const c of cols) {
    const y = c.month.slice(0, 4);
    if (!years.includes(y)) years.push(y);
  }
  if (years.length <= 1) return years[0] ?? "";
  return `${years[0]}\u2013${years[years.length - 1]}`;
}

export function barHeight(cost: number, largest: number): number {
  const h = Math.round((cost / Math.max(largest, 2 ** -52)) * 76);
  return cost > 0 ? Math.max(h, 2) : Math.max(h, 1);
}

export function monthShort(month: string, lang: string): string {
  const ym = yearMonth(month);
  if (!ym) return month;
  try {
    return new Intl.DateTimeFormat(lang || "en", { month: "short", timeZone: "UTC" }).format(Date.UTC(ym[0], ym[1] - 1, 1));
  } catch {
    return month;
  }
}
