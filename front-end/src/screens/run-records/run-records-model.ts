// What the run-record windows derive from the engine's records: the model log's step names,
// result texts and summary, and the reviewer report's verdict, sentence, counts and examples.
// Plain functions, so the rules can be tested without a page.
import { t } from "../../shell-api";

export type LogEntry = Record<string, unknown>;

const numOf = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const textOf = (v: unknown): string => (typeof v === "string" ? v : "");

/** The entries the window shows: those from 2 s before the page began following the run on. */
export function entriesSince(entries: LogEntry[], followedSince: number): LogEntry[] {
  if (!(followedSince > 0)) return entries;
  return entries.filter((e) => numOf(e.ts) >= followedSince - 2);
}

const RESCUE = ["_translate_single_block", "_translate_single_block_self_correct", "_translate_single_block_plaintext"];

/** The step name of a `caller`, or the caller itself. */
export function stepName(caller: unknown): string {
  const c = textOf(caller);
  if (c === "_request_translations") return t("exchange.step.translate");
  if (RESCUE.includes(c)) return t("exchange.step.rescue");
  if (c === "_polish_single_block") return t("exchange.step.polish");
  if (c === "critic_chapter") return t("exchange.step.review");
  if (c === "chapter_detect") return t("exchange.step.check");
  const lower = c.toLowerCase();
  if (lower.includes("polish")) return t("exchange.step.polish");
  if (["gloss", "schema", "extract", "term", "voice", "style"].some((w) => lower.includes(w))) return t("exchange.step.glossary");
  return c;
}

export const isFailed = (e: LogEntry): boolean => e.outcome === "error";

export function resultOf(e: LogEntry): { text: string; tone: "" | "is-bad" | "is-warn" } {
  if (isFailed(e)) {
    const status = numOf(e.status);
    return { text: textOf(e.error) + (status ? ` (HTTP ${status})` : ""), tone: "is-bad" };
  }
  if (e.finish_reason === "length") return { text: t("exchange.result.cut"), tone: "is-warn" };
  if (numOf(e.answer_chars) !== 0) return { text: t("exchange.result.done"), tone: "" };
  return { text: t("exchange.result.empty"), tone: "is-warn" };
}

/** "—" for an absent value, else the number with the locale's grouping. */
export function numberCell(v: unknown, lang: string): string {
  return typeof v === "number" && Number.isFinite(v) ? v.toLocaleString(lang) : "—";
}

export function logSummary(entries: LogEntry[]): string {
  const parts = [t("exchange.summary", {
    count: entries.length,
    failed: entries.filter(isFailed).length,
    cut: entries.filter((e) => e.finish_reason === "length").length,
  })];
  const out = entries.reduce((s, e) => s + numOf(e.completion_tokens), 0);
  const thinking = entries.reduce((s, e) => s + numOf(e.reasoning_tokens), 0);
  if (out > 0 && thinking > 0) parts.push(t("exchange.summaryThinking", { share: Math.round((100 * thinking) / out) }));
  const newest = entries[entries.length - 1];
  const model = newest ? textOf(newest.model) : "";
  if (model) parts.push(textOf(newest.thinking) ? `${model} · ${textOf(newest.thinking)}` : model);
  return parts.join(" · ");
}

/** The last-request line of the progress screen, from the newest entry. */
export function lastRequestLine(e: LogEntry, lang: string): { text: string; warn: boolean } {
  const seconds = Math.round(numOf(e.seconds));
  if (isFailed(e)) return { text: t("exchange.last.error", { seconds, error: resultOf(e).text }), warn: true };
  const chars = numOf(e.answer_chars);
  let text = t("exchange.last.answered", {
    seconds,
    count: numOf(e.prompt_tokens),
    outTokens: numberCell(e.completion_tokens, lang),
    thinking: numberCell(numOf(e.reasoning_tokens), lang),
    answer: chars !== 0 ? t("exchange.last.answer", { count: chars }) : t("exchange.last.noAnswer"),
  });
  const cut = e.finish_reason === "length";
  if (cut) text += ` · ${t("exchange.result.cut")}`;
  return { text, warn: cut || chars === 0 };
}

// ---- the reviewer's report --------------------------------------------------------------------

export interface CriticIssue { issue_type: string; severity: string; explanation: string; span: string | null }
export interface CriticChapter {
  chapter_id: string;
  decision: string;
  decision_reason: string;
  critic_model: string;
  critical: number;
  moderate: number;
  minor: number;
  issues: CriticIssue[];
  after_critical: number | null;
  after_moderate: number | null;
  after_minor: number | null;
  after_critic_model: string | null;
  after_issues: CriticIssue[] | null;
  chapter_number: number;
}

export const CATEGORIES = ["cultural_miss", "lost_subtext", "register_mismatch", "voice_drift", "dialogue_flat", "mistranslation",
  "omission", "addition", "literalism", "awkward_prose", "glossary_violation"];
export const EXAMPLE_LIMIT = 25;
const WEIGHT: Record<string, number> = { critical: 3, moderate: 2, minor: 1 };

export interface CriticReport {
  hasAfter: boolean;
  before: [number, number, number];
  after: [number, number, number];
  flagged: number;
  flaggedAfter: number;
  classes: { clean: number; minorModerate: number; attention: number };
  verdict: "needs_attention" | "mostly_solid" | "light_polish_only" | "solid";
  examples: Array<CriticIssue & { chapter: number }>;
}

export function criticReport(chapters: CriticChapter[]): CriticReport {
  const hasAfter = chapters.some((c) => c.after_critical !== null || c.after_moderate !== null || c.after_minor !== null);
  const before: [number, number, number] = [0, 0, 0];
  const after: [number, number, number] = [0, 0, 0];
  const classes = { clean: 0, minorModerate: 0, attention: 0 };
  for (const c of chapters) {
    before[0] += c.critical;
    before[1] += c.moderate;
    before[2] += c.minor;
    after[0] += c.after_critical ?? c.critical;
    after[1] += c.after_moderate ?? c.moderate;
    after[2] += c.after_minor ?? c.minor;
    if (c.critical > 0) classes.attention++;
    else if (c.moderate > 0 || c.minor > 0) classes.minorModerate++;
    else classes.clean++;
  }
  const sums = hasAfter ? after : before;
  const verdict = sums[0] > 0 ? "needs_attention" : sums[1] > 0 ? "mostly_solid" : sums[2] > 0 ? "light_polish_only" : "solid";
  const examples: Array<CriticIssue & { chapter: number }> = [];
  for (const c of chapters) {
    const issues = hasAfter && c.after_issues && c.after_issues.length ? c.after_issues : c.issues;
    for (const i of issues) examples.push({ ...i, chapter: c.chapter_number });
  }
  const weighted = examples.map((e, i) => ({ e, i, w: WEIGHT[e.severity] ?? 0 }));
  weighted.sort((a, b) => b.w - a.w || a.i - b.i);
  return {
    hasAfter, before, after,
    flagged: before[0] + before[1] + before[2],
    flaggedAfter: after[0] + after[1] + after[2],
    classes, verdict,
    examples: weighted.map((x) => x.e),
  };
}

/** The sentence under the report's heading. */
export function criticSentence(r: CriticReport, total: number): string {
  const F = r.flagged;
  const F2 = r.flaggedAfter;
  if (r.hasAfter) {
    const R = F - F2;
    if (R > 0) return t("criticlog.summary.resolved", { resolved: R, flagged: F, afterFlagged: F2, count: F });
    if (R === 0 && F > 0) return t("criticlog.summary.reworked", { afterFlagged: F2 });
    if (R < 0) return t("criticlog.summary.worse", { afterFlagged: F2, count: F2, more: -R });
    return t("criticlog.summary.clean_after");
  }
  if (F === 0) return t("criticlog.summary.clean", { count: total });
  return t("criticlog.summary.flagged", { count: total, flagged: F });
}

export function categoryLabel(type: string): string {
  return CATEGORIES.includes(type) ? t(`criticlog.category.${type}`) : type;
}
