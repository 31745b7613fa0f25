// The windows that show what a run left in its book folder: the model log (`#exchange-modal`), the
// reviewer's quality report (`#critic-log-dialog`), the prompt record ("What the model is told")
// and the glossary peek. Each opens for one book id; the run screens and the book-details window
// open them. Every text from a record is written as text, never as markup.
import { type Screen, registerRoute } from "../../core/navigation";
import { byId, callCommand, configureDialog, el, errorText, formatNumber, openModal, registerBootArea, t } from "../../shell-api";
import {
  EXAMPLE_LIMIT,
  categoryLabel,
  criticReport,
  criticSentence,
  entriesSince,
  isFailed,
  lastRequestLine,
  logSummary,
  numberCell,
  resultOf,
  stepName,
  type CriticChapter,
  type LogEntry,
} from "./run-records-model";
import markup from "./run-records.html";

export const runRecordsScreen: Screen = { name: "run-records", slot: "dialogs", markup };

const EXCHANGE_REFRESH_MS = 5000;
const COPIED_MS = 1500;

function lang(): string {
  return document.documentElement.lang || "en";
}

// ---- the model log ----------------------------------------------------------------------------

let exchangeTimer: ReturnType<typeof setInterval> | null = null;

async function loadExchange(epubId: string, since: number): Promise<LogEntry[] | string> {
  try {
    return entriesSince(await callCommand<LogEntry[]>("get_exchange_log", { epubId }), since);
  } catch (e) {
    return errorText(e);
  }
}

function renderExchange(entries: LogEntry[] | string): void {
  const status = byId("exchange-modal-status");
  const summary = byId("exchange-modal-summary");
  const table = byId("exchange-table");
  const tbody = byId("exchange-tbody");
  if (!status || !summary || !table || !tbody) return;
  if (typeof entries === "string") {
    status.textContent = t("exchange.loadError", { error: entries });
    status.hidden = false;
    return;
  }
  if (entries.length === 0) {
    table.hidden = summary.hidden = true;
    status.textContent = t("exchange.empty");
    status.hidden = false;
    return;
  }
  status.hidden = true;
  summary.textContent = logSummary(entries);
  summary.hidden = false;
  const rows: HTMLElement[] = [];
  const L = lang();
  for (const e of entries.slice().reverse()) {
    const failed = isFailed(e);
    const tr = el("tr");
    const attempt = typeof e.attempt === "number" ? e.attempt : 1;
    const ts = typeof e.ts === "number" ? e.ts : 0;
    const result = resultOf(e);
    const cells: Array<[string, string]> = [
      [new Date(ts * 1000).toLocaleTimeString(L), ""],
      [stepName(e.caller) + (attempt > 1 ? ` · ${t("exchange.retry", { n: attempt })}` : ""), ""],
      [result.text, `exchange-result ${result.tone}`.trim()],
      [t("exchange.seconds", { value: Math.round(typeof e.seconds === "number" ? e.seconds : 0) }), "num"],
      [numberCell(e.max_tokens, L), "num exchange-muted"],
      [failed ? "—" : numberCell(e.prompt_tokens, L), "num"],
      [failed ? "—" : numberCell(e.completion_tokens, L), "num"],
      [failed ? "—" : numberCell(typeof e.reasoning_tokens === "number" ? e.reasoning_tokens : 0, L), "num"],
      [failed ? "—" : t("exchange.chars", { count: typeof e.answer_chars === "number" ? e.answer_chars : 0 }), "num"],
    ];
    for (const [text, cls] of cells) tr.append(el("td", cls || undefined, text));
    rows.push(tr);
    const message = typeof e.message === "string" ? e.message : "";
    if (failed && message) {
      tr.classList.add("has-message");
      const extra = el("tr", "exchange-message");
      const td = el("td", undefined, message);
      td.colSpan = 9;
      extra.append(td);
      rows.push(extra);
    }
  }
  tbody.replaceChildren(...rows);
  table.hidden = false;
}

/** Opens the model log of a book; `followedSince` is when the page began following the run (0: all). */
export async function openExchangeLog(epubId: string | null, followedSince = 0): Promise<void> {
  const dialog = byId<HTMLDialogElement>("exchange-modal");
  if (!epubId || !dialog) return;
  byId("exchange-table")!.hidden = true;
  byId("exchange-modal-summary")!.hidden = true;
  const status = byId("exchange-modal-status")!;
  status.textContent = t("common.loading");
  status.hidden = false;
  if (!dialog.open) openModal(dialog);
  if (exchangeTimer) clearInterval(exchangeTimer);
  renderExchange(await loadExchange(epubId, followedSince));
  exchangeTimer = setInterval(() => {
    if (!dialog.open) return;
    void loadExchange(epubId, followedSince).then(renderExchange);
  }, EXCHANGE_REFRESH_MS);
}

/** Fills the progress screen's last-request line from the newest entry; failures change nothing. */
export async function refreshLastRequestLine(line: HTMLElement | null, epubId: string | null, followedSince = 0): Promise<void> {
  if (!line || !epubId || !line.parentElement || line.parentElement.getClientRects().length === 0) return;
  const entries = await loadExchange(epubId, followedSince);
  if (typeof entries === "string" || entries.length === 0) return;
  const { text, warn } = lastRequestLine(entries[entries.length - 1], lang());
  line.textContent = text;
  line.classList.toggle("is-warn", warn);
  line.hidden = false;
}

// ---- the reviewer's quality report --------------------------------------------------------------

/** The host that opens the polish screen for a book (the polish view registers it). */
let openPolishFor: ((epubId: string) => void) | null = null;
export function registerPolishOpener(fn: (epubId: string) => void): void {
  openPolishFor = fn;
}

function severityChip(severity: string): HTMLElement {
  const known = severity === "critical" || severity === "moderate" ? severity : "minor";
  return el("span", `critic-sev-chip critic-sev-chip-${known}`, t(`criticlog.severity.${known}`));
}

function drawReport(box: HTMLElement, chapters: CriticChapter[], epubId: string, dialog: HTMLDialogElement): void {
  const r = criticReport(chapters);
  const head = el("div", "review-head");
  head.append(el("h3", undefined, t("criticlog.heading")),
    el("span", `review-verdict review-verdict-${r.verdict}`, `● ${t(`criticlog.verdict.${r.verdict}`)}`));
  box.append(head, el("p", "review-sentence", criticSentence(r, chapters.length)));
  const stats = el("div", "review-stats");
  if (r.hasAfter) {
    stats.append(el("p", "review-stats-heading", t("criticlog.stats.before_after")));
    (["critical", "moderate", "minor"] as const).forEach((k, i) => {
      const b = r.before[i];
      const a = r.after[i];
      const arrow = a < b ? "↓" : a > b ? "↑" : "→";
      const cell = el("span", "review-stat");
      cell.append(el("strong", undefined, `${b} `), el("span", `review-arrow review-arrow-${a < b ? "down" : a > b ? "up" : "same"}`, arrow),
        el("strong", undefined, ` ${a}`), ` ${t(`criticlog.stats.${k}`)}`);
      stats.append(cell);
    });
  } else {
    for (const [n, key, cls] of [[r.classes.clean, "clean_chapters", "clean"], [r.classes.minorModerate, "minor_moderate", "minor"],
      [r.classes.attention, "needs_attention", "attention"]] as const) {
      const cell = el("span", `review-stat review-stat-${cls}`);
      cell.append(el("strong", undefined, formatNumber(n)), ` ${t(`criticlog.stats.${key}`, { count: n })}`);
      stats.append(cell);
    }
  }
  box.append(stats);
  if (r.examples.length) {
    box.append(el("h4", "review-examples-heading", t(r.hasAfter ? "criticlog.examples_heading.after" : "criticlog.examples_heading.default")));
    for (const ex of r.examples.slice(0, EXAMPLE_LIMIT)) {
      const card = el("div", "review-example");
      const top = el("div", "review-example-top");
      top.append(severityChip(ex.severity), el("span", "review-example-cat", categoryLabel(ex.issue_type)),
        el("span", "review-example-ch", t("criticlog.example.chapter", { n: ex.chapter })));
      card.append(top);
      if (ex.span) card.append(el("blockquote", "review-example-span", `«${ex.span}»`));
      card.append(el("p", "review-example-expl", ex.explanation));
      box.append(card);
    }
    if (r.examples.length > EXAMPLE_LIMIT)
      box.append(el("p", "modal-hint", t("criticlog.example.more_note", { count: r.examples.length - EXAMPLE_LIMIT })));
  }
  if (!r.hasAfter && r.flagged > 0) {
    const cta = el("div", "review-cta");
    // The bold words come from the catalogue text itself, split at its markers and built as nodes.
    const marked = t("criticlog.cta.text", { strong_open: "\u0001", strong_close: "\u0002" });
    const p = el("p");
    for (const [i, part] of marked.split(/[\u0001\u0002]/).entries()) p.append(i % 2 ? el("strong", undefined, part) : part);
    const btn = el("button", "btn btn-primary btn-small", t("criticlog.cta.button"));
    btn.type = "button";
    btn.id = "review-report-polish-btn";
    btn.addEventListener("click", () => {
      dialog.close();
      openPolishFor?.(epubId);
    });
    btn.hidden = openPolishFor === null;
    cta.append(p, btn);
    box.append(cta);
  }
}

function chapterRow(c: CriticChapter): HTMLElement {
  const tr = el("tr", c.decision === "skip" ? "critic-row-skip" : "critic-row-polish");
  const chapter = el("td", "critic-col-chapter", c.chapter_id || "—");
  chapter.title = c.chapter_id || "—";
  const issues = el("td", "critic-col-issues");
  const counts = [[c.critical, "critical", "✕C"], [c.moderate, "moderate", "✕M"], [c.minor, "minor", "✕m"]] as const;
  const spans = counts.filter(([n]) => n > 0).map(([n, k, mark]) => el("span", `critic-sev-${k}`, `${n}${mark}`));
  if (spans.length === 0) issues.append(el("span", "critic-sev-clean", "—"));
  spans.forEach((s, i) => issues.append(...(i ? [" ", s] : [s])));
  tr.append(chapter, el("td", `critic-col-decision critic-decision-${c.decision}`, `${c.decision === "skip" ? "✓" : "↻"} ${c.decision}`),
    el("td", "critic-col-reason", c.decision_reason.replaceAll("_", " ")), issues);
  return tr;
}

export async function openCriticLog(epubId: string | null): Promise<void> {
  const dialog = byId<HTMLDialogElement>("critic-log-dialog");
  const summary = byId("critic-log-summary");
  const report = byId("review-report");
  const tbody = byId("critic-log-tbody");
  if (!epubId || !dialog || !summary || !report || !tbody) return;
  report.replaceChildren();
  tbody.replaceChildren();
  summary.textContent = t("common.loading");
  if (!dialog.open) openModal(dialog);
  let chapters: CriticChapter[];
  try {
    chapters = await callCommand<CriticChapter[]>("get_critic_log", { epubId });
  } catch (e) {
    summary.textContent = t("criticlog.error", { error: errorText(e) });
    return;
  }
  if (chapters.length === 0) {
    summary.textContent = t("criticlog.not_enabled");
    return;
  }
  summary.textContent = t("criticlog.summary", { count: chapters.length, polished: chapters.filter((c) => c.decision === "polish").length,
    skipped: chapters.filter((c) => c.decision === "skip").length });
  drawReport(report, chapters, epubId, dialog);
  tbody.replaceChildren(...chapters.map(chapterRow));
}

// ---- "What the model is told" -------------------------------------------------------------------

export async function openPromptModal(epubId: string | null, kind: "translate" | "polish", jobId: string | null = null): Promise<void> {
  const dialog = byId<HTMLDialogElement>("prompt-modal");
  const status = byId("prompt-modal-status");
  const meta = byId("prompt-modal-meta");
  const wrap = byId("prompt-modal-system-wrap");
  if (!epubId || !dialog || !status || !meta || !wrap) return;
  byId("prompt-modal-title")!.textContent = t("promptmodal.title");
  byId("prompt-modal-hint")!.textContent = t(kind === "polish" ? "promptmodal.hint.polish" : "promptmodal.hint.translate");
  meta.replaceChildren();
  wrap.hidden = true;
  const show = (text: string) => {
    status.textContent = text;
    status.hidden = false;
  };
  show(t("common.loading"));
  if (!dialog.open) openModal(dialog);
  let answer: string | null;
  try {
    answer = await callCommand<string | null>(kind === "polish" ? "get_polish_prompt" : "get_translate_prompt", { epubId });
  } catch (e) {
    show(t("promptmodal.load_error", { error: errorText(e) }));
    return;
  }
  if (!answer) {
    show(t(kind === "polish" ? "promptmodal.not_ready.polish" : "promptmodal.not_ready.translate"));
    return;
  }
  let rec: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(answer);
    rec = typeof parsed === "object" && parsed !== null ? (parsed as Record<string, unknown>) : {};
  } catch (e) {
    show(t("promptmodal.parse_error", { error: errorText(e) }));
    return;
  }
  if (typeof rec.job_id === "string" && rec.job_id && jobId && rec.job_id !== jobId) {
    show(t("promptmodal.still_preparing"));
    return;
  }
  status.hidden = true;
  const chip = (text: string, off = false) => meta.append(el("span", off ? "prompt-chip is-off" : "prompt-chip", text));
  if (rec.model) chip(String(rec.model));
  if (rec.target_language) chip(`→ ${String(rec.target_language)}`);
  if (rec.intensity) chip(t("promptmodal.chip.intensity", { intensity: String(rec.intensity) }));
  if (rec.voice_profile_included) chip(t("promptmodal.chip.voice_on"));
  else if (rec.voice_overridden_by_custom) chip(t("promptmodal.chip.voice_overridden"), true);
  else chip(t("promptmodal.chip.voice_off"), true);
  if (rec.custom_instructions_included) chip(t("promptmodal.chip.custom_instructions_on"));
  const textOr = (v: unknown) => (v === undefined || v === null ? t("promptmodal.empty") : String(v));
  byId("prompt-modal-system")!.textContent = textOr(rec.system_prompt);
  byId("prompt-modal-user")!.textContent = textOr(rec.user_prompt_template);
  wrap.hidden = false;
}

// ---- the glossary peek ------------------------------------------------------------------------

type Glossary = Record<string, unknown>;
const VOICE_FIELDS: Array<[string, string]> = [["tone", "tone"], ["register", "register"], ["narrator_pov", "narrator"], ["humor_type", "humor"],
  ["sentence_rhythm", "rhythm"], ["pacing", "pacing"], ["signature_devices", "devices"], ["period_markers", "periodMarkers"]];

const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const textItem = (item: unknown, key: string): string => {
  const v = typeof item === "object" && item !== null ? (item as Record<string, unknown>)[key] : undefined;
  return typeof v === "string" ? v : JSON.stringify(item);
};

/** A missing glossary file, told apart from one that exists but cannot be read. */
function peekSection(title: string, content: HTMLElement): HTMLElement {
  const s = el("div", "gp-section");
  s.append(el("h3", undefined, title), content);
  return s;
}

function termsView(g: Glossary): HTMLElement[] {
  const out: HTMLElement[] = [];
  const names = list(g.names).filter((n): n is string => typeof n === "string");
  if (names.length) {
    const box = el("div", "gp-names");
    for (const n of names) box.append(el("span", "gp-name-chip", n));
    out.push(peekSection(t("glossaryPeek.namesCount", { count: names.length }), box));
  }
  const terms = list(g.terms);
  if (terms.length) {
    const box = el("div", "gp-terms");
    for (const term of terms) {
      const o = (typeof term === "object" && term !== null ? term : {}) as Record<string, unknown>;
      const row = el("div", "gp-term");
      row.append(el("span", "gp-term-name", typeof o.term === "string" ? o.term : ""),
        el("span", "gp-term-desc", typeof o.description === "string" ? o.description : ""));
      if (typeof o.suggested_translation === "string" && o.suggested_translation)
        row.append(el("span", "gp-term-translation", `→ ${o.suggested_translation}`));
      box.append(row);
    }
    out.push(peekSection(t("glossaryPeek.termsCount", { count: terms.length }), box));
  }
  return out.length ? out : [el("p", "modal-hint", t("glossaryPeek.noNamesOrTerms"))];
}

function voiceView(g: Glossary): HTMLElement[] {
  const out: HTMLElement[] = [];
  const vp = g.voice_profile;
  if (typeof vp === "object" && vp !== null && !Array.isArray(vp)) {
    const dl = el("dl", "gp-voice-dl");
    for (const [key, label] of VOICE_FIELDS) {
      const v = (vp as Record<string, unknown>)[key];
      if (v === undefined || v === null || v === "") continue;
      dl.append(el("dt", undefined, t(`glossaryPeek.voice.${label}`)), el("dd", undefined, Array.isArray(v) ? v.join(", ") : String(v)));
    }
    out.push(peekSection(t("glossaryPeek.voiceProfile"), dl));
  }
  for (const [key, title, member] of [["idiomatic_phrases", "idiomaticPhrases", "phrase"], ["character_voices", "characterVoices", "character"],
    ["style_examples", "styleExamples", "source"], ["cultural_notes", "culturalNotes", "note"]]) {
    const items = list(g[key]);
    if (!items.length) continue;
    const ul = el("ul", "gp-list");
    for (const item of items) ul.append(el("li", undefined, textItem(item, member)));
    out.push(peekSection(t(`glossaryPeek.${title}`), ul));
  }
  return out.length ? out : [el("p", "modal-hint", t("glossaryPeek.noVoiceStyleData"))];
}

export async function openGlossaryPeek(epubId: string | null, view: "terms" | "voice", preview = false): Promise<void> {
  const dialog = byId<HTMLDialogElement>("glossary-peek-modal");
  const body = byId("glossary-peek-body");
  if (!epubId || !dialog || !body) return;
  byId("glossary-peek-title")!.textContent = t(view === "terms" ? "glossaryPeek.namesTerms" : "glossaryPeek.voiceStyle");
  body.replaceChildren(el("p", "modal-hint", t("common.loading")));
  if (!dialog.open) openModal(dialog);
  let g: Glossary;
  try {
    // null: the book has no glossary; a failure: it has one that cannot be read.
    const text = await callCommand<string | null>(preview ? "get_preview_glossary" : "get_glossary", { epubId });
    if (text === null) {
      body.replaceChildren(el("p", "modal-hint", t("glossaryPeek.noGlossaryAvailable")));
      return;
    }
    const parsed: unknown = JSON.parse(text);
    g = typeof parsed === "object" && parsed !== null ? (parsed as Glossary) : {};
  } catch (e) {
    body.replaceChildren(el("p", "gp-error", t("glossaryPeek.couldNotLoad", { error: errorText(e) })));
    return;
  }
  body.replaceChildren(...(view === "terms" ? termsView(g) : voiceView(g)));
}

// ---- wiring -----------------------------------------------------------------------------------

registerBootArea("run-records", () => {
  for (const [dialogId, closeId] of [["exchange-modal", "exchange-modal-close"], ["critic-log-dialog", "critic-log-close"],
    ["prompt-modal", "prompt-modal-close"], ["glossary-peek-modal", "glossary-peek-close-btn"]]) {
    const dialog = byId<HTMLDialogElement>(dialogId);
    if (!dialog) continue;
    byId(closeId)?.addEventListener("click", () => dialog.close());
    configureDialog(dialog, { escape: "close", backdropCloses: dialogId === "glossary-peek-modal", focusBack: true });
  }
  byId("exchange-modal")?.addEventListener("close", () => {
    if (exchangeTimer) clearInterval(exchangeTimer);
    exchangeTimer = null;
  });
  const copy = byId<HTMLButtonElement>("prompt-copy-btn");
  copy?.addEventListener("click", () => {
    const text = byId("prompt-modal-system")?.textContent ?? "";
    navigator.clipboard?.writeText(text).then(() => {
      const before = copy.textContent;
      copy.textContent = t("promptmodal.copied");
      setTimeout(() => (copy.textContent = before), COPIED_MS);
    }, () => {});
  });
});

declare module "../../core/navigation" {
  interface Routes {
    /** The exchange log of a book's run; followedSince keeps to the lines since a moment. */
    "exchange-log": { epubId: string | null; followedSince?: number };
    "critic-log": { epubId: string | null };
    prompt: { epubId: string | null; kind: "translate" | "polish"; jobId?: string | null };
    "glossary-peek": { epubId: string | null; view: "terms" | "voice"; preview?: boolean };
  }
}
registerRoute("exchange-log", { kind: "dialog", open: ({ epubId, followedSince }) => openExchangeLog(epubId, followedSince) });
registerRoute("critic-log", { kind: "dialog", open: ({ epubId }) => openCriticLog(epubId) });
registerRoute("prompt", { kind: "dialog", open: ({ epubId, kind, jobId }) => openPromptModal(epubId, kind, jobId) });
registerRoute("glossary-peek", { kind: "dialog", open: ({ epubId, view, preview }) => openGlossaryPeek(epubId, view, preview) });
