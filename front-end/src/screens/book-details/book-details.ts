// The book-details window: what the engine recorded about a book's runs (model, mode, chapters,
// time, cost, formatting checks, polish caps), with the rating controls for the translation and
// the polish. Every value is written as text.
import { type Screen, registerRoute, navigate } from "../../core/navigation";
import { callCommand, debugLog, errorText, openModal, registerBootArea, t } from "../../shell-api";
import { modelName, moneyText, RATING_WORDS, type LibraryEntry, type Money } from "../../model/library-model";
import markup from "./book-details.html";
import { providePorts } from "../../core/ports";
import { languageOfLocale } from "../../model/languages";

export const bookDetailsScreen: Screen = { name: "book-details", slot: "dialogs", markup };

type Obj = Record<string, unknown>;
interface BookDetails {
  epub_id: string;
  title: string | null;
  author: string | null;
  language: string | null;
  translate: Obj | null;
  polish: Obj | null;
  glossary: { extract_model: string | null; voice_style: boolean; voice_style_model: string | null } | null;
  polish_versions: string[];
  polish_cap_log: Obj | null;
  run_failure: Obj | null;
  fidelity: { translate?: Obj; polish?: Obj } | null;
}

const FIDELITY_KINDS = ["lost_inline_markup", "lost_link_text", "lost_link_target", "lost_anchor", "lost_br_newline", "lost_img"];
const MODE_NAMES: Record<string, string> = {
  standard: "bookdetails.mode.standard", batch: "bookdetails.mode.batch", polish: "bookdetails.mode.polish",
  "polish-source-aware": "bookdetails.mode.polish_source_aware", "polish-batch": "bookdetails.mode.polish_batch",
};
const GLOSSARY_NAMES: Record<string, string> = {
  auto: "bookdetails.glossary.auto", single: "bookdetails.glossary.single", deep: "bookdetails.glossary.deep",
  "freeze-list": "bookdetails.glossary.freeze_list", reused: "bookdetails.glossary.reused", none: "bookdetails.glossary.none",
  off: "bookdetails.glossary.none",
};

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, content?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (content !== undefined) e.textContent = content;
  return e;
}

/** "59s", "1m 1s", "1h 2m": only when the end is after the start. */
export function durationText(start: unknown, end: unknown): string | null {
  if (!isNum(start) || !isNum(end) || end <= start) return null;
  const n = Math.round(end - start);
  if (n < 60) return `${n}s`;
  const m = Math.floor(n / 60);
  const s = n % 60;
  if (m < 60) return s ? `${m}m ${s}s` : `${m}m`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

function runCost(sum: Obj): Money | null {
  if (isNum(sum.cost_usd)) return { amount: sum.cost_usd + (isNum(sum.glossary_cost_usd) ? sum.glossary_cost_usd : 0), currency: "usd" };
  if (isNum(sum.cost_eur)) return { amount: sum.cost_eur, currency: "eur" };
  return null;
}

type Row = [label: string, value: string | number | null | undefined, tip?: string];

const USUAL_CAUSES = ["input_tokens", "output_tokens", "cache_reads", "cache_writes"];

/** "Against your usual": this run's cost against the last runs on its model, with the main cause when known. */
export function usualText(cmp: unknown): string | null {
  if (!isObj(cmp) || !isNum(cmp.delta_pct) || !isNum(cmp.n)) return null;
  const pct = Math.round(cmp.delta_pct);
  const cause = typeof cmp.cause === "string" && USUAL_CAUSES.includes(cmp.cause) ? cmp.cause : null;
  return cause ? t("debrief.value.vsUsualBecause", { pct, count: cmp.n, cause: t(`debrief.cause.${cause}`) })
    : t("debrief.value.vsUsual", { pct, count: cmp.n });
}

/** Source text left in, wrong language, waits and re-sent paragraphs: shared by the sections and the failed-run debrief. */
export function healthRows(sum: Obj, afterLanguage: Row[] = []): Row[] {
  const rows: Row[] = [];
  const residue = isObj(sum.source_script_residue) ? sum.source_script_residue : {};
  if (isNum(residue.nodes) && residue.nodes >= 3)
    rows.push([t("bookdetails.field.sourceScriptResidue"),
      t("bookdetails.value.sourceScriptResidue", { count: residue.nodes,
        chars: t("bookdetails.value.sourceScriptResidue.chars", { count: isNum(residue.chars) ? residue.chars : 0 }) }),
      t("bookdetails.field.sourceScriptResidue.title")]);
  if (isNum(sum.wrong_language_chapters) && sum.wrong_language_chapters > 0) {
    const detected = text(sum.wrong_language_detected);
    rows.push([t("bookdetails.field.wrongLanguage"), detected
      ? t("bookdetails.value.wrongLanguage", { count: sum.wrong_language_chapters, detected })
      : sum.wrong_language_chapters]);
  }
  rows.push(...afterLanguage);
  if (isNum(sum.rate_limit_waits) && sum.rate_limit_waits > 0)
    rows.push([t("bookdetails.field.rateLimitWaits"), sum.rate_limit_waits, t("bookdetails.field.rateLimitWaits.title")]);
  if (isNum(sum.provider_retry_waits) && sum.provider_retry_waits > 0)
    rows.push([t("bookdetails.field.providerRetries"), sum.provider_retry_waits, t("bookdetails.field.providerRetries.title")]);
  if (isNum(sum.blocks_rescued) && sum.blocks_rescued > 0)
    rows.push([t("bookdetails.field.blocksRescued"), sum.blocks_rescued, t("bookdetails.field.blocksRescued.title")]);
  return rows;
}

function section(title: string, sum: Obj, extra: Row[], fidelity: Obj | undefined): HTMLElement {
  return rowsBox(title, [...summaryRows(sum, extra), ...fidelityRows(fidelity)]);
}

function summaryRows(sum: Obj, extra: Row[]): Row[] {
  const rows: Row[] = [];
  const label = text(sum.model_label);
  rows.push([t("bookdetails.field.model"), label && label.trim() ? label : modelName(text(sum.model))]);
  const mode = text(sum.mode);
  rows.push([t("bookdetails.field.mode"), mode && MODE_NAMES[mode] ? t(MODE_NAMES[mode]) : mode]);
  const gm = text(sum.glossary_mode);
  rows.push([t("bookdetails.field.glossary"), gm && GLOSSARY_NAMES[gm] ? t(GLOSSARY_NAMES[gm]) : gm]);
  const intensity = text(sum.intensity);
  rows.push([t("bookdetails.field.intensity"), intensity && ["light", "standard", "strong"].includes(intensity) ? t(`bookdetails.intensity.${intensity}`) : intensity]);
  rows.push(...extra);
  rows.push([t("bookdetails.field.chapters"), isNum(sum.translatable_chapters) ? sum.translatable_chapters : isNum(sum.total_chapters) ? sum.total_chapters : null]);
  rows.push([t("bookdetails.field.time"), durationText(sum.started_at, sum.finished_at)]);
  const cost = runCost(sum);
  rows.push([t("bookdetails.field.cost"), cost ? moneyText(cost) : null]);
  if (cost?.currency === "usd" && isNum(sum.glossary_cost_usd) && sum.glossary_cost_usd > 0 && isNum(sum.cost_usd))
    rows.push([t("bookdetails.field.cost.split"), t("bookdetails.field.cost.splitValue", {
      translation: sum.cost_usd.toFixed(2), glossary: sum.glossary_cost_usd.toFixed(2) })]);
  if (cost?.currency === "usd" && isNum(sum.cache_savings_usd) && sum.cache_savings_usd !== 0) {
    const saved = sum.cache_savings_usd > 0;
    rows.push([t(saved ? "bookdetails.field.cacheSavings" : "bookdetails.field.cacheCost"),
      moneyText({ amount: Math.abs(sum.cache_savings_usd), currency: "usd" })]);
  }
  if (isNum(sum.untranslated_blocks) && sum.untranslated_blocks > 0) rows.push([t("bookdetails.field.untranslated"), sum.untranslated_blocks]);
  rows.push(...healthRows(sum));
  if (isNum(sum.split_fallback_events) && sum.split_fallback_events > 0)
    rows.push([t("bookdetails.field.batchSplits"), sum.split_fallback_events, t("bookdetails.field.batchSplits.title")]);
  if (isNum(sum.translate_temperature)) rows.push([t("bookdetails.field.temperature"), sum.translate_temperature]);
  const realign = isObj(sum.realign_stats) ? sum.realign_stats : {};
  if (isNum(realign.polish_response_realigned) && realign.polish_response_realigned > 0) {
    rows.push([t("bookdetails.field.realigned"), realign.polish_response_realigned, t("bookdetails.field.realigned.title")]);
    if (isNum(realign.polish_blocks_rescued_after_realign) && realign.polish_blocks_rescued_after_realign > 0)
      rows.push([t("bookdetails.field.realignRescued"), realign.polish_blocks_rescued_after_realign, t("bookdetails.field.realignRescued.title")]);
  }
  const vsUsual = usualText(sum.comparison);
  if (vsUsual) rows.push([t("debrief.field.vsUsual"), vsUsual, t("debrief.field.vsUsual.title")]);
  if (cost?.currency === "usd" && isNum(sum.cost_estimate_usd)) {
    let v = moneyText({ amount: sum.cost_estimate_usd, currency: "usd" });
    if (sum.cost_estimate_usd > 0) {
      const p = Math.round(((cost.amount - sum.cost_estimate_usd) / sum.cost_estimate_usd) * 100);
      const delta = p === 0 ? t("bookdetails.value.estimate.onTarget") : `${p > 0 ? "+" : "−"}${Math.abs(p)}%`;
      v = t("bookdetails.value.estimate", { estimate: v, delta });
    }
    rows.push([t("bookdetails.field.estimate"), v]);
  }
  return rows;
}

function fidelityRows(fidelity: Obj | undefined): Row[] {
  const rows: Row[] = [];
  if (fidelity && isNum(fidelity.blocks_compared) && fidelity.blocks_compared > 0) {
    const findings = isObj(fidelity.findings) ? fidelity.findings : {};
    const kinds = [...FIDELITY_KINDS.filter((k) => k in findings), ...Object.keys(findings).filter((k) => !FIDELITY_KINDS.includes(k))];
    if (kinds.length === 0) rows.push([t("bookdetails.field.fidelity"), t("bookdetails.value.fidelityClean", { count: fidelity.blocks_compared })]);
    for (const k of kinds) {
      const f = isObj(findings[k]) ? findings[k] : {};
      rows.push([t(`bookdetails.field.fidelity.${k}`, { defaultValue: k }),
        t("bookdetails.value.fidelityLoss", { count: isNum(f.blocks) ? f.blocks : 0,
          chapters: t("bookdetails.value.fidelityLoss.chapters", { count: isNum(f.chapters) ? f.chapters : 0 }) })]);
    }
  }
  return rows;
}

function rowsBox(title: string, rows: Row[]): HTMLElement {
  const box = el("div", "bd-section");
  box.append(el("h3", undefined, title));
  const dl = el("dl", "bd-dl");
  for (const [l, v, tip] of rows) {
    if (v === null || v === undefined || v === "" || v === "None") continue;
    const dt = el("dt", undefined, l);
    const dd = el("dd", undefined, String(v));
    if (tip) dt.title = dd.title = tip;
    dl.append(dt, dd);
  }
  box.append(dl);
  return box;
}

/** "How far this run got": the receipt of a failed run from its run_failure record. */
export function failedRunRows(f: Obj): Row[] {
  const rows: Row[] = [[t("bookdetails.field.model"), modelName(text(f.model))]];
  if (isNum(f.chapters_written) && f.chapters_written > 0) {
    const done = f.chapters_written;
    rows.push([t("debrief.field.gotThrough"), isNum(f.total_chapters) && f.total_chapters !== 0
      ? t("debrief.value.chaptersKept", { done, total: f.total_chapters })
      : t("debrief.value.chaptersKeptNoTotal", { done }), t("debrief.field.gotThrough.title")]);
  }
  if (isNum(f.cost_usd)) {
    const spent = moneyText({ amount: f.cost_usd, currency: "usd" });
    rows.push([t("debrief.field.spentBeforeStopping"), isNum(f.cost_estimate_usd) && f.cost_estimate_usd > 0
      ? t("debrief.value.spentOfQuote", { spent, quoted: moneyText({ amount: f.cost_estimate_usd, currency: "usd" }) })
      : spent, t("debrief.field.spentBeforeStopping.title")]);
  }
  const critic: Row[] = isNum(f.critic_failed) && f.critic_failed > 0 ? [[t("debrief.field.criticFailed"), f.critic_failed]] : [];
  rows.push(...healthRows(f, critic));
  return rows;
}

/**
 * The result screen's receipt of the run just finished: the book's translation (or polish)
 * section for a completed run, "How far this run got" for a failed one. Stays hidden when there
 * is nothing to show or the details cannot be read.
 */
export async function renderRunDebrief(
  epubId: string,
  outcome: "completed" | "failed",
  kind: "translate" | "polish",
  stillShown: () => boolean,
): Promise<void> {
  const box = document.getElementById("run-debrief");
  if (!box) return;
  box.replaceChildren();
  box.hidden = true;
  let d: BookDetails;
  try {
    d = await callCommand<BookDetails>("get_book_details", { epubId });
  } catch {
    return;
  }
  let part: HTMLElement | null = null;
  if (outcome === "failed") {
    if (isObj(d.run_failure)) part = rowsBox(t("debrief.section.failedRun"), failedRunRows(d.run_failure));
  } else if (kind === "polish") {
    if (isObj(d.polish)) part = section(t("bookdetails.section.polish"), d.polish, [], d.fidelity?.polish);
  } else if (isObj(d.translate)) {
    part = section(t("bookdetails.section.translation"), d.translate, [], d.fidelity?.translate);
  }
  if (!part || !stillShown()) return;
  box.replaceChildren();
  box.append(part);
  box.hidden = false;
}

function ratingSection(entry: LibraryEntry, phase: "translate" | "polish", onChange: (u: Partial<LibraryEntry>) => void): HTMLElement {
  const field = phase === "translate" ? "rating" : "polish_rating";
  const box = el("div", "bd-section bd-rating");
  box.dataset.phase = phase;
  box.append(el("h3", undefined, t(`bookdetails.rating.${phase}.heading`)), el("p", "modal-hint", t(`bookdetails.rating.${phase}.hint`)));
  const control = el("div", "rating-control");
  const clear = el("button", "btn-link rating-clear", t("bookdetails.rating.clear"));
  clear.type = "button";
  const paint = () => {
    const current = entry[field];
    for (const b of control.querySelectorAll<HTMLButtonElement>(".rating-btn")) {
      const on = b.dataset.rating === current;
      b.classList.toggle("rating-active", on);
      b.setAttribute("aria-pressed", on ? "true" : "false");
    }
    clear.hidden = !current;
  };
  const change = async (word: string | null, tag: "set" | "clear") => {
    try {
      if (word) await callCommand("set_book_rating", { epubId: entry.epub_id, phase, rating: word });
      else await callCommand("clear_book_rating", { epubId: entry.epub_id, phase });
    } catch (e) {
      debugLog(`[rating] ${tag} error: ${errorText(e)}`);
      return;
    }
    entry[field] = word;
    paint();
    onChange({ [field]: word });
  };
  for (const word of RATING_WORDS) {
    const b = el("button", `btn btn-secondary btn-small rating-btn rating-${word}`, t(`library.rating.${word}`));
    b.type = "button";
    b.dataset.rating = word;
    b.addEventListener("click", () => void change(entry[field] === word ? null : word, "set"));
    control.append(b);
  }
  clear.addEventListener("click", () => void change(null, "clear"));
  box.append(control, clear);
  paint();
  return box;
}

function capLog(log: Obj | null): HTMLElement | null {
  if (!log) return null;
  const items: Array<{ chapter: string; cap: number; blocks: number | null; halvings: number; at: number }> = [];
  for (const [key, raw] of Object.entries(log)) {
    const v: Obj = isNum(raw) ? { cap: raw } : isObj(raw) ? raw : {};
    if (!isNum(v.cap) || v.cap < 1) continue;
    const ch = text(v.chapter);
    items.push({ chapter: ch && ch.trim() ? ch : key, cap: v.cap, blocks: isNum(v.blocks) && v.blocks > 0 ? v.blocks : null,
      halvings: isNum(v.halvings) && v.halvings > 0 ? v.halvings : 1, at: isNum(v.at) ? v.at : 0 });
  }
  if (!items.length) return null;
  items.sort((a, b) => b.at - a.at);
  const box = el("div", "bd-section");
  box.append(el("h3", undefined, t("bookdetails.capLog.heading", { count: items.length })), el("p", "modal-hint", t("bookdetails.capLog.hint")));
  const ul = el("ul", "bd-versions");
  for (const i of items) {
    let line = i.blocks !== null ? t("bookdetails.capLog.entry", { chapter: i.chapter, count: i.blocks, cap: i.cap })
      : t("bookdetails.capLog.entryLegacy", { chapter: i.chapter, count: i.cap });
    if (i.halvings > 1) line += ` ${t("bookdetails.capLog.repeats", { count: i.halvings })}`;
    ul.append(el("li", undefined, line));
  }
  box.append(ul);
  return box;
}

/** Opens the window for one library entry; `onChange` receives rating changes. */
export async function openBookDetails(entry: LibraryEntry, onChange: (u: Partial<LibraryEntry>) => void): Promise<void> {
  const dialog = document.getElementById("book-details-modal") as HTMLDialogElement | null;
  const body = document.getElementById("book-details-body");
  if (!dialog || !body) return;
  body.replaceChildren(el("p", "modal-hint", t("common.loading")));
  if (!dialog.open) openModal(dialog);
  let d: BookDetails;
  try {
    d = await callCommand<BookDetails>("get_book_details", { epubId: entry.epub_id });
  } catch (e) {
    body.replaceChildren(el("p", "modal-hint", t("bookdetails.load_error", { error: errorText(e) })));
    return;
  }
  body.replaceChildren();
  const language = d.language ? (languageOfLocale(d.language) ?? d.language) : null;
  const head = [d.title, d.author, language].filter((x): x is string => !!x);
  body.append(el("p", "bd-head", head.length ? head.join(" · ") : entry.epub_id));
  if (d.translate) body.append(ratingSection(entry, "translate", onChange));
  if (d.polish) body.append(ratingSection(entry, "polish", onChange));
  if (isObj(d.translate)) {
    const extra: Row[] = [];
    if (d.glossary) {
      if (d.glossary.extract_model) extra.push([t("bookdetails.field.glossary_model"), modelName(d.glossary.extract_model)]);
      extra.push([t("bookdetails.field.voice_and_style"), d.glossary.voice_style
        ? t("bookdetails.field.voice_and_style.yes", { model: modelName(d.glossary.voice_style_model) })
        : t("bookdetails.field.voice_and_style.no")]);
    }
    body.append(section(t("bookdetails.section.translation"), d.translate, extra, d.fidelity?.translate));
  }
  if (isObj(d.polish)) body.append(section(t("bookdetails.section.polish"), d.polish, [], d.fidelity?.polish));
  if (!isObj(d.translate) && !isObj(d.polish)) body.append(el("p", "modal-hint", t("bookdetails.no_summary")));
  const caps = capLog(d.polish_cap_log);
  if (caps) body.append(caps);
  body.append(recordsSection(entry.epub_id, !!entry.has_glossary));
  if (d.polish_versions.length > 1) {
    const box = el("div", "bd-section");
    box.append(el("h3", undefined, t("bookdetails.polished_versions_heading", { count: d.polish_versions.length })));
    const ul = el("ul", "bd-versions");
    for (const n of d.polish_versions) ul.append(el("li", undefined, n));
    box.append(ul);
    body.append(box);
  }
}

/** The run's own records: the model log (with its retry and reviewer counts), the quality report,
 * the prompt and the glossary. */
function recordsSection(epubId: string, hasGlossary: boolean): HTMLElement {
  const box = el("div", "bd-section bd-records-section");
  box.append(el("h3", undefined, t("bookdetails.records.heading")));
  const dl = el("dl", "bd-dl");
  const buttons = el("div", "bd-records");
  const button = (id: string, label: string, open: () => void) => {
    const b = el("button", "btn btn-secondary btn-small", label);
    b.type = "button";
    b.id = id;
    b.addEventListener("click", open);
    buttons.append(b);
  };
  button("bd-exchange-log-btn", t("exchange.btn"), () => void navigate("exchange-log", { epubId }));
  button("bd-critic-log-btn", t("result.qualityReport.btn"), () => void navigate("critic-log", { epubId }));
  // The quality report is the reviewer's: offered only once its log shows the reviewer ran.
  const report = buttons.lastElementChild as HTMLButtonElement;
  report.hidden = true;
  callCommand<unknown[]>("get_critic_log", { epubId }).then(
    (chapters) => (report.hidden = !Array.isArray(chapters) || chapters.length === 0),
    (e) => debugLog(`[library] get_critic_log error: ${errorText(e)}`),
  );
  button("bd-prompt-btn", t("bookdetails.records.prompt"), () => void navigate("prompt", { epubId, kind: "translate" }));
  if (hasGlossary) {
    button("bd-terms-btn", t("bookdetails.records.terms"), () => void navigate("glossary-peek", { epubId, view: "terms" }));
    button("bd-voice-btn", t("bookdetails.records.voice"), () => void navigate("glossary-peek", { epubId, view: "voice" }));
  }
  box.append(dl, buttons);
  callCommand<Array<Record<string, unknown>>>("get_exchange_log", { epubId }).then((log) => {
    const retries = log.filter((e) => isNum(e.attempt) && e.attempt > 1).length;
    const reviews = log.filter((e) => e.caller === "review" || e.caller === "critic_chapter").length;
    for (const [label, n] of [[t("bookdetails.field.retries"), retries], [t("bookdetails.field.reviewerCalls"), reviews]] as const) {
      if (n > 0) dl.append(el("dt", undefined, label), el("dd", undefined, String(n)));
    }
  }, (e) => debugLog(`[library] get_exchange_log error: ${errorText(e)}`));
  return box;
}

registerBootArea("book-details", () => {
  const dialog = document.getElementById("book-details-modal") as HTMLDialogElement | null;
  document.getElementById("book-details-close")?.addEventListener("click", () => dialog?.close());
});

declare module "../../core/ports" {
  interface Ports {
    renderRunDebrief: typeof renderRunDebrief;
  }
}
providePorts({ renderRunDebrief });

declare module "../../core/navigation" {
  interface Routes {
    /** A library book's details; onChange hears the edits made there. */
    "book-details": { entry: LibraryEntry; onChange: (u: Partial<LibraryEntry>) => void };
  }
}
registerRoute("book-details", { kind: "dialog", open: ({ entry, onChange }) => openBookDetails(entry, onChange) });
