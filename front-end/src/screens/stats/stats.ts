// The Stats view (tab "stats"): the StatsSummary of `get_stats` as a headline, a context line, a
// month chart drawn as inline SVG and bar lists, with drill-downs into the Library. Fold, show-all
// and sort choices are remembered per section in UI flags mirrored in local storage. Every text
// from the summary (titles, model ids, languages) is written as text, never as markup.
import { type Screen, navigate } from "../../core/navigation";
import { bidiValue, byId, callCommand, debugLog, el, errorText, readingArrow, registerBootArea, registerShellHooks, switchTab, t } from "../../shell-api";
import { localGet, localSet } from "../../firstrun/flags";
import type { DrillDown } from "../../model/library-model";
import {
  CAP,
  FLAG_PREFIXES,
  SECTION_IDS,
  barHeight,
  barWidth,
  capitalised,
  chartColumns,
  chartMeta,
  duration,
  isDescending,
  isFolded,
  languageLabel,
  modeLabel,
  modelLabel,
  money,
  monthShort,
  num,
  providerLabel,
  routeNote,
  shareOf,
  shortMoney,
  showsAll,
  signedPercent,
  sortRows,
  tokenCount,
  type EstimateError,
  type Flags,
  type KeyCount,
  type ModeTime,
  type ModelCost,
  type QualityRow,
  type SectionId,
  type StatsSummary,
} from "./stats-model";
import markup from "./stats.html";

export const statsScreen: Screen = { name: "stats", slot: "card", markup };

const SVG_NS = "http://www.w3.org/2000/svg";
const flags: Flags = new Map();
let flagsLoading: Promise<void> | null = null;

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>): SVGElementTagNameMap[K] {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

function lang(): string {
  return document.documentElement.lang || "en";
}

const ICONS: Record<string, string[]> = {
  caret: ["M6 4l4 4-4 4"],
  "sort-desc": ["M3 4h10", "M3 8h6.5", "M3 12h3"],
  "sort-asc": ["M3 4h3", "M3 8h6.5", "M3 12h10"],
};

function icon(name: string): SVGSVGElement {
  const s = svg("svg", { viewBox: "0 0 16 16", width: 16, height: 16, fill: "none", stroke: "currentColor", "stroke-width": 1.5,
    "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true", class: `stats-icon stats-icon-${name}` });
  for (const d of ICONS[name]) s.append(svg("path", { d }));
  return s;
}

// ---- flags ------------------------------------------------------------------------------------

async function loadFlags(): Promise<void> {
  const names = SECTION_IDS.flatMap((id) => FLAG_PREFIXES.map((p) => p + id));
  await Promise.all(
    names.map(async (name) => {
      const local = localGet(`orvik.${name}`);
      if (local === "1" || local === "0") {
        flags.set(name, local === "1");
        return;
      }
      try {
        if ((await callCommand<boolean>("ui_flag_get", { name })) === true) {
          flags.set(name, true);
          localSet(`orvik.${name}`, "1");
        }
      } catch {
        /* the flag stays false */
      }
    }),
  );
}

function toggleFlag(name: string): void {
  const value = !flags.get(name);
  flags.set(name, value);
  localSet(`orvik.${name}`, value ? "1" : "0");
  callCommand("ui_flag_set", { name, value }).catch(() => {});
}

// ---- loading ----------------------------------------------------------------------------------

export async function loadStats(): Promise<void> {
  let summary: StatsSummary;
  try {
    summary = await callCommand<StatsSummary>("get_stats");
  } catch (e) {
    debugLog(`[stats] get_stats error: ${errorText(e)}`);
    byId("stats-body")?.replaceChildren();
    const empty = byId("stats-empty");
    if (empty) {
      empty.textContent = t("stats.load_error");
      empty.hidden = false;
    }
    const cta = byId("stats-empty-cta");
    if (cta) cta.hidden = true;
    return;
  }
  if (!flagsLoading) flagsLoading = loadFlags();
  await flagsLoading;
  renderStats(summary);
  const at = byId("stats-computed-at");
  if (!at) return;
  at.hidden = summary.books_translated <= 0;
  if (!at.hidden) {
    const now = new Date();
    let time: string;
    try {
      time = now.toLocaleTimeString(lang(), { hour: "2-digit", minute: "2-digit" });
    } catch {
      time = now.toTimeString().slice(0, 5);
    }
    at.textContent = t("stats.computedAt", { time });
  }
}

// ---- rendering --------------------------------------------------------------------------------

export function renderStats(s: StatsSummary): void {
  const body = byId("stats-body");
  const empty = byId("stats-empty");
  const cta = byId("stats-empty-cta");
  if (!body) return;
  body.replaceChildren();
  const none = s.books_translated === 0;
  if (empty) {
    empty.hidden = !none;
    empty.textContent = t("stats.empty");
  }
  if (cta) cta.hidden = !none;
  if (none) return;

  body.append(hero(s));
  const context = contextLine(s);
  if (context) body.append(context);

  const L = s.model_labels;
  const sections: Array<HTMLElement | null> = [
    s.cost_by_month.length ? monthSection(s) : null,
    costSection("cost_by_model", "stats.section.cost_per_book_by_model", s.cost_by_model, L),
    costSection("polish_cost_by_model", "stats.section.polish_cost_per_book_by_model", s.polish_cost_by_model, L),
    shareSection("by_model", "stats.section.by_model", s.by_model, (k) => modelLabel(k, L), (k) => routeNote(k), "model"),
    shareSection("by_provider", "stats.section.by_provider", s.by_provider, providerLabel, () => "", "provider"),
    shareSection("by_language", "stats.section.by_language", s.by_language, languageLabel, () => "", "language"),
    shareSection("by_mode", "stats.section.by_mode", s.by_mode, modeLabel, () => "", null),
    shareSection("by_intensity", "stats.section.by_polish_intensity", s.by_intensity, capitalised, () => "", null),
    timeSection("time_by_mode", "stats.section.time_per_book_by_mode", s.time_by_mode),
    timeSection("polish_time_by_mode", "stats.section.polish_time_per_book_by_mode", s.polish_time_by_mode),
    errorSection("estimate_error", "stats.section.estimate_error_by_model", s.estimate_error_by_model, L, "model"),
    errorSection("polish_estimate_error", "stats.section.polish_estimate_error_by_model", s.polish_estimate_error_by_model, L, "polish_model"),
    s.cheapest_book || s.priciest_book ? rangeSection(s) : null,
  ];
  for (const sec of sections) if (sec) body.append(sec);
  body.append(...qualityBlock(s));
}

function hero(s: StatsSummary): HTMLElement {
  const box = el("div", "stats-hero");
  const lead = el("div", "stats-lead");
  const costLabel =
    s.books_unpriced > 0 ? t("stats.card.total_cost_unpriced", { count: s.books_unpriced })
    : s.books_partly_unpriced > 0 ? t("stats.card.total_cost_partly_unpriced", { count: s.books_partly_unpriced })
    : t("stats.card.total_cost");
  lead.append(el("span", "stats-lead-value", money(s.total_cost_usd)),
    el("span", "stats-lead-label", `${costLabel} · ${t("stats.label.books", { count: s.books_translated })}`));
  const figures = el("div", "stats-figures");
  const figure = (value: string, label: string, title?: string) => {
    const f = el("div", "stats-figure");
    f.append(el("span", "stats-figure-value", value), el("span", "stats-figure-label", label));
    if (title) f.title = title;
    figures.append(f);
  };
  figure(money(s.avg_cost_usd), t("stats.card.avg_per_book"));
  if (s.batch_books > 0 && num(s.batch_translate_cost_usd) > 0)
    figure(money(s.batch_translate_cost_usd), t("stats.card.saved_by_batch", { count: s.batch_books }), t("stats.card.saved_by_batch.title"));
  if (num(s.total_glossary_cost_usd) > 0)
    figure(money(s.total_glossary_cost_usd), t("stats.card.of_which_glossary"), t("stats.card.of_which_glossary.title"));
  const cache = num(s.total_cache_savings_usd);
  if (cache !== 0) {
    if (cache < 0) figure(money(cache), t("stats.card.caching_net_cost"), t("stats.card.caching_net_cost.title"));
    else figure(money(cache), t("stats.card.saved_by_caching"), t("stats.card.saved_by_caching.title"));
  }
  box.append(lead, figures);
  return box;
}

function contextLine(s: StatsSummary): HTMLElement | null {
  const items: HTMLElement[] = [];
  if (s.total_chapters > 0) items.push(el("span", undefined, t("stats.context.chapters", { count: s.total_chapters })));
  const tokens = s.total_prompt_tokens + s.total_completion_tokens;
  if (tokens > 0) {
    const span = el("span", undefined, t("stats.context.tokens", { tokens: tokenCount(tokens, lang()) }));
    span.title = t("stats.card.tokens.title", { prompt: tokenCount(s.total_prompt_tokens, lang()), completion: tokenCount(s.total_completion_tokens, lang()) });
    items.push(span);
  }
  if (num(s.total_translate_seconds) > 0) {
    const span = el("span", undefined, t("stats.context.time", { time: duration(s.total_translate_seconds) }));
    span.title = t("stats.card.total_time.title");
    items.push(span);
  }
  if (s.books_polished > 0) items.push(el("span", undefined, t("stats.context.polished", { count: s.books_polished })));
  if (items.length === 0) return null;
  const p = el("p", "stats-context");
  items.forEach((item, i) => {
    if (i > 0) p.append(" · ");
    p.append(item);
  });
  return p;
}

interface SectionParts {
  section: HTMLElement;
  heading: HTMLElement;
  body: HTMLElement;
}

/** A section with its fold button; `id` null for a section whose fold is not remembered. */
function section(id: SectionId | null, titleKey: string, meta: string | null, rows: number): SectionParts {
  const sec = el("section", "stats-section");
  if (id) sec.dataset.section = id;
  const heading = el("div", "stats-section-heading");
  const fold = el("button", "stats-section-fold");
  fold.type = "button";
  fold.append(icon("caret"), el("span", "stats-section-title", t(titleKey)));
  heading.append(fold);
  if (meta !== null) heading.append(el("span", "stats-section-meta", meta));
  const body = el("div", "stats-section-body");
  sec.append(heading, body);
  const setFolded = (folded: boolean) => {
    sec.classList.toggle("collapsed", folded);
    fold.setAttribute("aria-expanded", folded ? "false" : "true");
  };
  setFolded(id ? isFolded(flags, id, rows) : false);
  fold.addEventListener("click", () => {
    if (id) {
      toggleFlag(`statsFold.${id}`);
      setFolded(isFolded(flags, id, rows));
    } else {
      setFolded(!sec.classList.contains("collapsed"));
    }
  });
  return { section: sec, heading, body };
}

interface BarRow {
  label: string;
  sub: string;
  value: number;
  shown: string;
  tip: string;
  dim?: boolean;
  drill?: { kind: DrillDown["kind"]; value: string } | null;
}

function clickable(node: HTMLElement, action: () => void): void {
  node.classList.add("stats-row-click");
  node.tabIndex = 0;
  node.setAttribute("role", "button");
  node.addEventListener("click", action);
  node.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      action();
    }
  });
}

/**
 * A row is read aloud as one line (a button's name, say): an unseen " · " before its sub-line and
 * its figure keeps "Claude Sonnet 4.6", "5 books" and "$2.14" from running together.
 */
function spokenApart(row: HTMLElement): void {
  for (const part of row.querySelectorAll(".stats-bar-sub, .stats-bar-value")) part.prepend(el("span", "visually-hidden", " · "));
}

function barRow(r: BarRow, largest: number, cost: boolean): HTMLElement {
  const row = el("div", "stats-bar-row");
  if (r.dim) row.classList.add("stats-row-dim");
  if (r.drill) row.dataset.key = r.drill.value;
  row.title = r.drill ? `${r.tip}\n${t("stats.tip.openLibrary")}` : r.tip;
  const label = el("span", "stats-bar-label", r.label);
  if (r.sub) label.append(el("span", "stats-bar-sub", r.sub));
  const track = el("span", "stats-bar-track");
  const fill = el("span", cost ? "stats-bar-fill stats-fill-cost" : "stats-bar-fill");
  fill.style.width = `${barWidth(r.value, largest)}%`;
  track.append(fill);
  row.append(label, track, el("span", "stats-bar-value", r.shown));
  spokenApart(row);
  if (r.drill) {
    const { kind, value } = r.drill;
    clickable(row, () => void navigate("library-drill", { kind, value, label: r.label }));
  }
  return row;
}

/** A sortable, optionally capped bar list. */
function barSection(id: SectionId, titleKey: string, rows: BarRow[], capped: boolean, cost = false): HTMLElement | null {
  if (rows.length === 0) return null;
  const { section: sec, heading, body } = section(id, titleKey, String(rows.length), rows.length);
  const sort = el("button", "stats-section-sort");
  sort.type = "button";
  heading.insertBefore(sort, heading.querySelector(".stats-section-meta"));
  const largest = Math.max(...rows.map((r) => r.value));
  const draw = () => {
    const desc = isDescending(flags, id);
    sort.replaceChildren(icon(desc ? "sort-desc" : "sort-asc"));
    const tip = t(desc ? "stats.sort.longestFirst" : "stats.sort.shortestFirst");
    sort.title = tip;
    sort.setAttribute("aria-label", tip);
    const ordered = sortRows(rows, (r) => r.value, desc);
    const all = !capped || rows.length <= CAP || showsAll(flags, id);
    body.replaceChildren(...(all ? ordered : ordered.slice(0, CAP)).map((r) => barRow(r, largest, cost)));
    if (capped && rows.length > CAP) {
      const more = el("button", "btn-link stats-view-link stats-more", showsAll(flags, id) ? t("stats.showFewer") : t("stats.showAll", { count: rows.length }));
      more.type = "button";
      more.addEventListener("click", () => {
        toggleFlag(`statsAll.${id}`);
        draw();
      });
      body.append(more);
    }
  };
  sort.addEventListener("click", () => {
    toggleFlag(`statsSort.${id}`);
    draw();
  });
  draw();
  return sec;
}

function joinSub(...parts: string[]): string {
  return parts.filter((p) => p).map(bidiValue).join(" · ");
}

function costSection(id: SectionId, titleKey: string, list: ModelCost[], labels: StatsSummary["model_labels"]): HTMLElement | null {
  const kind: DrillDown["kind"] = id === "polish_cost_by_model" ? "polish_model" : "model";
  return barSection(id, titleKey, list.map((m) => ({
    label: modelLabel(m.model, labels),
    sub: joinSub(routeNote(m.model), t("stats.label.books", { count: m.books })),
    value: num(m.avg_usd),
    shown: shortMoney(m.avg_usd),
    tip: t("stats.tip.modelCost", { count: m.books, avg: money(m.avg_usd), total: money(m.total_usd) }),
    drill: { kind, value: m.model },
  })), true, true);
}

function shareSection(id: SectionId, titleKey: string, list: KeyCount[], label: (k: string) => string, sub: (k: string) => string,
  drill: DrillDown["kind"] | null): HTMLElement | null {
  return barSection(id, titleKey, list.map((r) => {
    const { total, pct } = shareOf(r.count, list);
    return {
      label: label(r.key),
      sub: sub(r.key),
      value: r.count,
      shown: t("stats.value.countShare", { count: r.count, pct }),
      tip: t("stats.tip.share", { count: r.count, total: t("stats.tip.share.total", { count: total }), pct }),
      drill: drill ? { kind: drill, value: r.key } : null,
    };
  }), drill !== null);
}

function timeSection(id: SectionId, titleKey: string, list: ModeTime[]): HTMLElement | null {
  return barSection(id, titleKey, list.map((m) => ({
    label: t("stats.label.mode_avg_books", { mode: modeLabel(m.mode), books: String(m.books) }),
    sub: "",
    value: num(m.avg_seconds),
    shown: duration(m.avg_seconds),
    tip: t("stats.tip.modeTime", { count: m.books, avg: duration(m.avg_seconds), total: duration(m.total_seconds) }),
  })), false);
}

function errorSection(id: SectionId, titleKey: string, list: EstimateError[], labels: StatsSummary["model_labels"],
  kind: DrillDown["kind"]): HTMLElement | null {
  return barSection(id, titleKey, list.map((e) => ({
    label: modelLabel(e.model, labels),
    sub: joinSub(routeNote(e.model), t("stats.label.runs", { count: e.books })),
    value: Math.abs(num(e.median_pct)),
    shown: signedPercent(e.median_pct),
    tip: t("stats.tip.estimateError", { count: e.books, pct: signedPercent(e.median_pct),
      direction: num(e.median_pct) >= 0 ? t("stats.tip.over") : t("stats.tip.under") }),
    dim: e.books < 3,
    drill: { kind, value: e.model },
  })), true);
}

function rangeSection(s: StatsSummary): HTMLElement {
  const { section: sec, body } = section("cost_range", "stats.section.cost_range", null, 2);
  const box = el("div", "stats-extremes");
  for (const [kind, book] of [["cheapest", s.cheapest_book], ["priciest", s.priciest_book]] as const) {
    if (!book) continue;
    const b = el("button", `stats-extreme stats-extreme-${kind}`);
    b.type = "button";
    b.append(el("span", "stats-extreme-kind", t(`stats.extreme.${kind}`)), el("span", "stats-extreme-title", book.title),
      el("span", "stats-extreme-value", money(book.cost_usd)));
    b.title = `${money(book.cost_usd)}\n${t("stats.tip.openLibraryBook")}`;
    b.addEventListener("click", () => void navigate("library-drill", { kind: "book", value: book.title, label: book.title }));
    box.append(b);
  }
  body.append(box);
  return sec;
}

function monthSection(s: StatsSummary): HTMLElement {
  const cols = chartColumns(s.cost_by_month);
  const { section: sec, body } = section("over_time", "stats.section.over_time", chartMeta(cols), cols.length);
  const wrap = el("div", "stats-chart");
  const chart = svg("svg", { class: "stats-chart-svg", width: "100%", height: 120, role: "img", "aria-label": t("stats.chart.aria") });
  const largest = Math.max(...cols.map((c) => c.cost));
  const n = cols.length;
  const colW = 100 / n;
  const g = Math.min(0.3 * colW, 1.6);
  const barW = Math.max(Math.min(colW - g, 12), 0.5);
  const now = new Date();
  const nowKey = `${now.getUTCFullYear()}-${String(now.getUTCMonth() + 1).padStart(2, "0")}`;
  chart.append(svg("line", { class: "stats-chart-axis", x1: "0%", x2: "100%", y1: 94, y2: 94 }));
  cols.forEach((c, i) => {
    const group = svg("g", { class: c.month === nowKey ? "stats-chart-col is-now" : "stats-chart-col" });
    const title = svg("title", {});
    title.textContent = t("stats.tip.month", { count: c.books, total: money(c.cost), avg: money(c.books ? c.cost / c.books : 0) });
    const h = barHeight(c.cost, largest);
    const left = i * colW;
    let anchor = "middle";
    let tx = left + colW / 2;
    if (n > 1 && i === 0) (anchor = "start"), (tx = left + 0.5);
    else if (n > 1 && i === n - 1) (anchor = "end"), (tx = left + colW - 0.5);
    const val = svg("text", { class: "stats-chart-val", x: `${tx}%`, y: Math.max(94 - h - 5, 11), "text-anchor": anchor });
    val.textContent = shortMoney(c.cost);
    const label = svg("text", { class: "stats-chart-label", x: `${tx}%`, y: 108, "text-anchor": anchor });
    label.textContent = monthShort(c.month, lang());
    group.append(title,
      svg("rect", { class: "stats-chart-hit", x: `${left}%`, y: 0, width: `${colW}%`, height: 120, fill: "transparent" }),
      svg("rect", { class: "stats-chart-bar", x: `${left + (colW - barW) / 2}%`, y: 94 - h, width: `${barW}%`, height: h, rx: 2 }),
      val, label);
    chart.append(group);
  });
  wrap.append(chart);
  body.append(wrap);
  return sec;
}

const WORDS = ["bad", "good", "very_good"] as const;

function qualityBlock(s: StatsSummary): HTMLElement[] {
  if (s.books_rated < 5) {
    const { section: sec, body } = section(null, "stats.section.quality", null, 0);
    body.append(el("p", "stats-sparse-note", t("stats.quality.sparse", { rated: s.books_rated, count: s.books_translated })));
    const cta = el("button", "btn-link stats-view-link stats-sparse-cta", t("stats.quality.sparseCta"));
    cta.type = "button";
    cta.addEventListener("click", () => void switchTab("library"));
    body.append(cta);
    return [sec];
  }
  const out: HTMLElement[] = [el("p", "stats-quality-intro", t("stats.quality.intro", { rated: s.books_rated, count: s.books_translated }))];
  const legend = el("div", "stats-quality-legend");
  for (const w of WORDS) {
    const item = el("span", "stats-legend-item");
    item.append(el("span", `stats-legend-swatch qual-${w}`), t(`library.rating.${w}`));
    legend.append(item);
  }
  out.push(legend);
  for (const [id, key, list] of [["translate_quality", "stats.section.translate_quality", s.translate_quality],
    ["polish_quality", "stats.section.polish_quality", s.polish_quality]] as const) {
    if (list.length === 0) continue;
    const { section: sec, body } = section(id, key, String(list.length), list.length);
    body.append(...sortRows(list.slice(), (r) => num(r.avg), true).map((r) => qualityRow(r, s)));
    out.push(sec);
  }
  return out;
}

function qualityRow(r: QualityRow, s: StatsSummary): HTMLElement {
  const row = el("div", "stats-bar-row");
  const avg2 = num(r.avg).toFixed(2);
  row.title = t("stats.quality.rowTitle", { avg: avg2, rated: r.rated, bad: r.bad, good: r.good, very_good: r.very_good });
  row.append(el("span", "stats-bar-label stats-quality-label", `${bidiValue(modelLabel(r.model, s.model_labels))} ${readingArrow()} ${bidiValue(languageLabel(r.language))}`));
  const track = el("span", "stats-bar-track stats-quality-track");
  for (const w of WORDS) {
    const n = r[w];
    if (!n) continue;
    const seg = el("span", `stats-qual-seg qual-${w}`);
    seg.style.width = `${Math.round((n / Math.max(r.rated, 1)) * 100)}%`;
    seg.title = `${t(`library.rating.${w}`)}: ${n}`;
    track.append(seg);
  }
  const value = el("span", "stats-bar-value", `${num(r.avg).toFixed(1)} · ${r.rated}`);
  value.title = t("stats.avgTitle", { avg: avg2, rated: r.rated });
  row.append(track, value);
  spokenApart(row);
  return row;
}

// ---- wiring -----------------------------------------------------------------------------------

registerShellHooks({ reloadStats: loadStats });
registerBootArea("stats", () => {
  byId("stats-refresh-btn")?.addEventListener("click", () => void loadStats());
  byId("stats-empty-cta")?.addEventListener("click", () => void switchTab("translate"));
});
