// What the Library view derives from the listing: chips, money, grouping, filters, sorting and
// the pane's actions. Plain functions over the entries, so the view can be tested without a page.
import { t } from "../shell-api";
import { languageDisplayName } from "./languages";
import { sendableFile } from "./send-ereader-model";
import { recordedProviderOf } from "./catalogue";

export interface LibraryEntry {
  epub_id: string;
  title: string | null;
  author: string | null;
  language: string | null;
  uploaded_at: string | null;
  status: string;
  recoverable: boolean;
  output_path: string | null;
  target_language: string | null;
  error: string | null;
  provider: string | null;
  model: string | null;
  polished: boolean;
  polish_count: number;
  polish_output_path: string | null;
  reusable_chapters: number | null;
  total_chapters: number | null;
  recover_kind: string | null;
  continue_kind: string | null;
  has_glossary: boolean;
  glossary_voice_style: boolean;
  glossary_terms: boolean;
  untranslated_blocks: number | null;
  translate_cost_usd: number | null;
  translate_cost_eur: number | null;
  glossary_cost_usd: number | null;
  translate_model: string | null;
  translate_model_label: string | null;
  polish_cost_usd: number | null;
  polish_cost_eur: number | null;
  polish_model: string | null;
  polish_model_label: string | null;
  glossary_only_cost_usd: number | null;
  glossary_only_model: string | null;
  updated_at: number;
  rating: string | null;
  polish_rating: string | null;
  /** meta.json's target language, trimmed. */
  book_target_language: string | null;
  /** The translation summary's mode, trimmed. */
  translate_mode: string | null;
}

export interface ActiveRun {
  job_id: string;
  epub_id: string | null;
  batch: boolean;
  percent: number | null;
  phase: string | null;
  phase_label: string | null;
  phase_label_key: string | null;
  started_at: number | null;
  cost_usd: number | null;
}

export type StatusFilter = null | string; // a status word, "recoverable" or "polished"
export interface DrillDown {
  kind: "model" | "polish_model" | "provider" | "language" | "book";
  value: string;
  label: string;
}

/** The status words in chip order, with their texts and classes. */
export const STATUS_CHIPS: ReadonlyArray<{ status: string; key: string; cls: string }> = [
  { status: "completed", key: "library.chip.completed", cls: "lib-chip-done" },
  { status: "completed_with_gaps", key: "library.chip.completed_with_gaps", cls: "lib-chip-interrupted" },
  { status: "failed", key: "library.chip.failed", cls: "lib-chip-failed" },
  { status: "cancelled", key: "library.chip.cancelled", cls: "lib-chip-cancelled" },
  { status: "stopping", key: "library.chip.stopping", cls: "lib-chip-progress" },
  { status: "interrupted", key: "library.chip.interrupted", cls: "lib-chip-interrupted" },
  { status: "in_progress", key: "library.chip.in_progress", cls: "lib-chip-progress" },
  { status: "draft", key: "library.chip.draft", cls: "lib-chip-draft" },
  { status: "preview", key: "library.chip.preview", cls: "lib-chip-preview" },
  { status: "glossary", key: "library.chip.glossary_only", cls: "lib-chip-glossary" },
];

export const RATING_WORDS = ["bad", "good", "very_good"] as const;

export const CONTROLS_THRESHOLD = 8;
export const CHIP_THRESHOLD = 3;

export function statusRow(status: string): { status: string; key: string; cls: string } {
  return STATUS_CHIPS.find((c) => c.status === status) ?? STATUS_CHIPS[7];
}

export function titleShown(e: LibraryEntry): string {
  return e.title || t("library.untitled");
}

export function timeKey(e: LibraryEntry): number {
  if (e.updated_at > 0) return e.updated_at * 1000;
  const parsed = e.uploaded_at ? Date.parse(e.uploaded_at) : NaN;
  return Number.isFinite(parsed) ? parsed : 0;
}

const num = (v: number | null | undefined): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function costSum(e: LibraryEntry): number {
  return num(e.translate_cost_usd) + num(e.glossary_cost_usd) + num(e.polish_cost_usd) + num(e.glossary_only_cost_usd);
}

export interface Money {
  amount: number;
  currency: "usd" | "eur";
}

export function translationMoney(e: LibraryEntry): Money | null {
  if (typeof e.translate_cost_usd === "number") return { amount: e.translate_cost_usd + num(e.glossary_cost_usd), currency: "usd" };
  if (typeof e.translate_cost_eur === "number") return { amount: e.translate_cost_eur, currency: "eur" };
  return null;
}

export function polishMoney(e: LibraryEntry): Money | null {
  if (typeof e.polish_cost_usd === "number") return { amount: e.polish_cost_usd, currency: "usd" };
  if (typeof e.polish_cost_eur === "number") return { amount: e.polish_cost_eur, currency: "eur" };
  return null;
}

export function bookTotal(e: LibraryEntry): Money | null {
  const parts = [translationMoney(e), polishMoney(e)];
  if (typeof e.glossary_only_cost_usd === "number") parts.push({ amount: e.glossary_only_cost_usd, currency: "usd" });
  const present = parts.filter((p): p is Money => p !== null);
  if (present.length === 0) return null;
  const currency = present[0].currency;
  if (present.some((p) => p.currency !== currency)) return null;
  return { amount: present.reduce((s, p) => s + p.amount, 0), currency };
}

/** An amount's figure without its sign or currency: cents, or four places below one cent. */
export function amountDigits(amount: number): string {
  const abs = Math.abs(amount);
  return abs.toFixed(abs > 0 && abs < 0.01 ? 4 : 2);
}

export function moneyText(m: Money): string {
  return `${m.amount < 0 ? "−" : ""}${m.currency === "usd" ? "$" : "€"}${amountDigits(m.amount)}`;
}

/** The model's name as the model pickers show it, else the id itself. */
export function modelName(id: string | null | undefined, doc: Document | null = typeof document === "undefined" ? null : document): string {
  if (!id) return "";
  for (const sel of ["#model-select", "#glossary-fast-model-select", "#glossary-style-model-select", "#polish-model-select"]) {
    const select = doc?.querySelector(sel);
    if (!(select instanceof HTMLSelectElement)) continue;
    for (const o of Array.from(select.options)) if (o.value === id && o.text.trim()) return o.text;
  }
  return id;
}

export function modelText(label: string | null | undefined, id: string | null | undefined): string {
  if (label && label.trim()) return label;
  return modelName(id);
}

/** A book's language as the interface names it. */
export function languageText(code: string | null | undefined): string {
  if (!code) return "";
  return languageDisplayName(code);
}

/** The provider a book's model counts under in the statistics (the rule the back end counts by). */
export const providerFamily = recordedProviderOf;

function drillModel(e: LibraryEntry): string {
  return (e.translate_model ?? e.model ?? "").trim();
}

/** The Statistics view counts a book whose summary's mode starts with "polish" under no translation model. */
function polishModeBook(e: LibraryEntry): boolean {
  return (e.translate_mode ?? "").startsWith("polish");
}

/** The language a book is counted under: the run's, else meta.json's, else "Unknown". */
export function drillLanguage(e: LibraryEntry): string {
  return (e.target_language ?? "").trim() || e.book_target_language || "Unknown";
}

/** Whether the book is one the Statistics row counted (drill-downs match what they count). */
export function matchesDrill(e: LibraryEntry, drill: DrillDown): boolean {
  const model = polishModeBook(e) ? "" : drillModel(e);
  switch (drill.kind) {
    case "model":
      return model !== "" && model === drill.value;
    case "polish_model":
      // The polish summary's model; a polish-mode book without one is counted by its production model.
      return (e.polish_model ?? "") === drill.value ||
        (polishModeBook(e) && e.polish_model === null && (e.translate_model ?? "") === drill.value);
    case "provider":
      return model !== "" && providerFamily(model) === drill.value;
    case "language":
      return drillLanguage(e) === drill.value;
    case "book":
      // An untitled book is counted under its id.
      return (e.title ?? "").trim() === drill.value || (!(e.title ?? "").trim() && e.epub_id === drill.value);
  }
}

export function passesFilters(e: LibraryEntry, status: StatusFilter, search: string, drill: DrillDown | null): boolean {
  if (status === "recoverable" && !e.recoverable) return false;
  if (status === "polished" && !e.polished) return false;
  if (status && status !== "recoverable" && status !== "polished" && e.status !== status) return false;
  if (search) {
    const fields = [e.title, e.author, e.target_language, e.translate_model, e.translate_model_label, e.polish_model,
      e.polish_model_label, e.glossary_only_model, e.model];
    if (!fields.some((f) => (f ?? "").toLowerCase().includes(search))) return false;
  }
  if (drill && !matchesDrill(e, drill)) return false;
  return true;
}

export type SortKey = "recent" | "oldest" | "title" | "author" | "cost";

export function sortEntries(list: LibraryEntry[], key: SortKey, lang: string): LibraryEntry[] {
  const collator = new Intl.Collator(lang || "en", { sensitivity: "base" });
  const out = list.slice();
  const byTitle = (a: LibraryEntry, b: LibraryEntry) => collator.compare(titleShown(a), titleShown(b));
  switch (key) {
    case "title":
      return out.sort(byTitle);
    case "author":
      return out.sort((a, b) => {
        const aa = (a.author ?? "").trim();
        const ba = (b.author ?? "").trim();
        if (!aa !== !ba) return aa ? -1 : 1;
        return collator.compare(aa, ba) || byTitle(a, b);
      });
    case "cost": {
      const cost = new Map(out.map((e) => [e, costSum(e)]));
      return out.sort((a, b) => cost.get(b)! - cost.get(a)!);
    }
    case "oldest": {
      // Each book's time worked out once, not once per comparison (a date may need parsing).
      const time = new Map(out.map((e) => [e, timeKey(e)]));
      return out.sort((a, b) => time.get(a)! - time.get(b)!);
    }
    default: {
      const time = new Map(out.map((e) => [e, timeKey(e)]));
      return out.sort((a, b) => time.get(b)! - time.get(a)!);
    }
  }
}

export interface Group {
  label: string;
  entries: LibraryEntry[];
}

export function groupLabel(e: LibraryEntry, key: SortKey, lang: string): string {
  if (key === "cost") return "";
  if (key === "title") {
    const first = Array.from(titleShown(e).trim())[0] ?? "";
    return /\p{L}/u.test(first) ? first.toLocaleUpperCase(lang || "en") : "#";
  }
  if (key === "author") return (e.author ?? "").trim() || t("library.group.untitled");
  const tk = timeKey(e);
  if (tk === 0) return "";
  return monthLabel(lang || "en", new Date(tk));
}

// A formatter is costly to make and formatting is asked for once per book: one formatter per
// language, one text per month.
const monthFormats = new Map<string, Intl.DateTimeFormat>();
const monthTexts = new Map<string, string>();
function monthLabel(lang: string, d: Date): string {
  const key = `${lang}\u0000${d.getFullYear()}-${d.getMonth()}`;
  let text = monthTexts.get(key);
  if (text === undefined) {
    let f = monthFormats.get(lang);
    if (!f) {
      f = new Intl.DateTimeFormat(lang, { month: "long", year: "numeric" });
      monthFormats.set(lang, f);
    }
    text = f.format(d);
    monthTexts.set(key, text);
  }
  return text;
}

export function groupEntries(list: LibraryEntry[], key: SortKey, lang: string,
  labelOf: (e: LibraryEntry) => string = (e) => groupLabel(e, key, lang)): Group[] {
  const groups: Group[] = [];
  for (const e of list) {
    const label = labelOf(e);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.entries.push(e);
    else groups.push({ label, entries: [e] });
  }
  if (groups.length > 1 && groups.length * 2 > list.length) return [{ label: "", entries: list.slice() }];
  return groups;
}

/** The chips of the filter bar: "All statuses", each status present, recoverable, polished. */
export function filterChips(list: LibraryEntry[]): Array<{ filter: StatusFilter; label: string; count: number }> {
  const chips: Array<{ filter: StatusFilter; label: string; count: number }> = [
    { filter: null, label: t("library.filter.allStatuses"), count: list.length },
  ];
  for (const c of STATUS_CHIPS) {
    const n = list.filter((e) => e.status === c.status).length;
    if (n > 0) chips.push({ filter: c.status, label: t(c.key), count: n });
  }
  const recoverable = list.filter((e) => e.recoverable).length;
  if (recoverable > 0) chips.push({ filter: "recoverable", label: t("library.chip.ready_to_recover"), count: recoverable });
  const polished = list.filter((e) => e.polished).length;
  if (polished > 0) chips.push({ filter: "polished", label: `✦ ${t("library.pchip.polished")}`, count: polished });
  return chips;
}

export interface Chip {
  text: string;
  cls: string;
  title: string | null;
}

export function statusChip(e: LibraryEntry, run: ActiveRun | undefined): Chip {
  if (e.status === "in_progress" && run?.batch) return { text: t("library.chip.batch_running"), cls: "lib-chip-glossary", title: null };
  const row = statusRow(e.status);
  if (e.recoverable && e.status !== "completed_with_gaps" && e.status !== "cancelled")
    return { text: t("library.chip.ready_to_recover"), cls: row.cls, title: t("library.chip.ready_to_recover.title") };
  let title: string | null = null;
  if (row.status === "stopping") title = t("library.chip.stopping.title");
  else if (row.status === "completed_with_gaps" && typeof e.untranslated_blocks === "number")
    title = t("library.chip.completed_with_gaps.title", { count: e.untranslated_blocks });
  else if (row.status === "failed" && e.error) title = e.error;
  return { text: t(row.key), cls: row.cls, title };
}

/** The cover's hue: the title folded character by character. */
export function coverHue(title: string): number {
  let hue = 0;
  for (let i = 0; i < title.length; i++) hue = (hue * 31 + title.charCodeAt(i)) % 360;
  return hue;
}

export type Weight = "primary" | "inline" | "overflow";
export interface Action {
  id: string;
  label: string;
  title: string | null;
  weight: Weight;
  paid?: boolean;
  danger?: boolean;
  /** Why the action cannot be taken now; the button is then disabled with this as its tooltip. */
  unavailable?: string | null;
}

/**
 * The pane's actions for an entry, in display order. `revealKey` is the catalogue key of the
 * platform's reveal label; `available` tells which screens exist in this build.
 */
export function entryActions(
  e: LibraryEntry,
  opts: { run: ActiveRun | undefined; sendEnabled: boolean; revealKey: string; available: (id: string) => boolean },
): Action[] {
  const out: Action[] = [];
  const s = e.status;
  const soon = (id: string) => (opts.available(id) ? null : t("library.action.unavailable"));
  const add = (a: Action) => out.push({ ...a, unavailable: a.unavailable ?? soon(a.id) });
  const cancelledRecoverable = s === "cancelled" && e.recoverable;
  if (s === "in_progress" && opts.run)
    add({ id: "show_run", label: t("library.action.show_run"), title: t("library.action.show_run.title"), weight: "primary" });
  if (e.recoverable)
    add({
      id: "recover",
      label: t("library.action.recover"),
      title: s === "cancelled" ? t("library.action.recover.title_cancelled") : e.error || t("library.action.recover.title_default"),
      weight: "primary",
      paid: true,
    });
  if ((s === "cancelled" || s === "interrupted") && e.continue_kind !== "polish")
    add({ id: "resume_translation", label: t("library.action.resume_translation"), title: t("library.action.resume_translation.title"),
      weight: cancelledRecoverable ? "overflow" : "primary" });
  if ((s === "cancelled" || s === "interrupted") && e.continue_kind === "polish")
    add({ id: "resume_polish", label: t("library.action.resume_polish"), title: t("library.action.resume_polish.title"),
      weight: cancelledRecoverable ? "overflow" : "primary" });
  if (s === "glossary")
    add({ id: "continue_translation", label: t("library.action.continue_translation"), title: t("library.action.continue_translation.title"), weight: "primary" });
  if (s === "preview")
    add({ id: "continue_full_translation", label: t("library.action.continue_full_translation"),
      title: t("library.action.continue_full_translation.title"), weight: "primary" });
  const revealPolished = e.polished && !!e.polish_output_path;
  if (revealPolished)
    add({ id: "reveal_polished", label: t("library.action.show_polished"), title: e.polish_output_path, weight: "inline" });
  if (s === "completed" && e.output_path && e.output_path !== e.polish_output_path)
    add({ id: "reveal", label: t(opts.revealKey), title: e.output_path, weight: revealPolished ? "overflow" : "inline" });
  if (opts.sendEnabled && sendableFile(e))
    add({ id: "send_ereader", label: t("library.action.send_ereader"), title: t("library.action.send_ereader.title"), weight: "inline" });
  if (s === "completed")
    add({ id: "polish_book", label: t("library.action.polish_book"), title: t("library.action.polish_book.title"), weight: "inline", paid: true });
  if (s !== "in_progress") {
    const proof = s === "preview" || s === "glossary" || s === "draft";
    add({ id: "compare", label: t(proof ? "library.action.proof" : "library.action.compare_versions"),
      title: t(proof ? "library.action.proof.title" : "library.action.compare_versions.title"), weight: "overflow" });
  }
  if (e.has_glossary || s !== "in_progress")
    add({ id: "glossary", label: t(e.has_glossary ? "library.action.edit_glossary" : "library.action.write_glossary"),
      title: t(e.has_glossary ? "library.action.edit_glossary.title" : "library.action.write_glossary.title"), weight: "overflow" });
  if (!["preview", "glossary", "draft", "in_progress"].includes(s))
    add({ id: "chapters", label: t("library.action.chapters"), title: t("library.action.chapters.title"), weight: "overflow" });
  add({ id: "details", label: t("library.action.details"), title: null, weight: "inline" });
  // A run writing into the folder would be left writing into nothing.
  add({ id: "delete", label: t("library.action.delete_book"), title: t("library.action.delete_book.title"), weight: "overflow", danger: true,
    unavailable: s === "in_progress" || s === "stopping" ? t("library.action.delete_book.busy") : null });
  return out;
}

/** The id of the action that gets the primary look. */
export function primaryActionId(actions: Action[]): string | null {
  const primary = actions.find((a) => a.weight === "primary");
  if (primary) return primary.id;
  return actions.find((a) => a.weight === "inline" && a.id !== "details")?.id ?? null;
}
