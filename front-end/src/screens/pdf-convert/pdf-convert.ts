// The PDF flow of the book opener: the question (what kind of PDF, whether split words are mended
// by a model), the conversion with its page-by-page progress (Stop or Escape ends it), and the
// hand-over of the new EPUB, under the book's own name, to the file-picked routine; then chapter
// detection when the book came out as one long document, and Proof & Fix on the conversion folder.
import type { Screen } from "../../core/navigation";
import markup from "./pdf-convert.html";
import { Channel } from "../../bridge";
import { callCommand, configureDialog, debugLog, errorText, keyStatuses, openModal, registerBootArea, t } from "../../shell-api";
import { providePorts, ports } from "../../core/ports";
import { navigate } from "../../core/navigation";
import { CONVERSION_COUNTS } from "../../model/conversion-receipt";
import { fillCustomModelGroups, isCustomEndpointConfigured } from "../../accounts/endpoint";

export const pdfConvertScreen: Screen = { name: "pdf-convert", slot: "dialogs", markup };

export interface PdfConvertProgress {
  phase: string;
  done: number;
  total: number;
}

export interface PdfReply {
  ok?: boolean;
  error?: string;
  epub_path?: string;
  preview_root?: string | null;
  title?: string;
  hyphens_repaired?: number;
  /** Who mended the split words: "model", "rules" (Orvik's own) or "off". */
  hyphens_by?: string;
  /** The model that mended them, when it did. */
  hyphen_model?: string | null;
  /** Why the named model could not be asked, when it could not. */
  hyphen_note?: string;
  /** Split words left with their hyphen. */
  hyphens_kept?: number;
  references_carried?: number;
  apparatus_carried?: number;
  folios_dropped?: number;
  running_heads_dropped?: number;
  publisher_marks_dropped?: number;
  sections_written?: number;
  /** Lines of a printed contents list left out (the book has its own contents). */
  blocks_discarded?: number;
}

type Mode = "book" | "article" | "magazine";
interface Answer {
  mode: Mode;
  repairHyphens: boolean;
  hyphenModel: string;
}

const HYPHEN_MODELS: { value: string; key: string; provider: string }[] = [
  { value: "gemini/gemini-3.1-flash-lite", key: "pdf.hyphen.opt.geminiFlashLite", provider: "gemini" },
  { value: "gemini/gemini-3.8-flash", key: "pdf.hyphen.opt.gemini38Flash", provider: "gemini" },
  { value: "deepseek/deepseek-v4-flash", key: "pdf.hyphen.opt.deepseekFlash", provider: "deepseek" },
  { value: "gpt-5.4-mini", key: "pdf.hyphen.opt.gptMini", provider: "openai" },
  { value: "claude-haiku-4-5-20251001", key: "pdf.hyphen.opt.haiku", provider: "anthropic" },
];

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

/** What a conversion leaves in hand for Proof & Fix and chapter detection. */
export const conversion = { root: null as string | null, title: "" };

/** The bar, count and phase line for one progress record. */
export function progressView(p: { done: number; total: number }): { value: number | null; count: string | null; phase: string } {
  if (p.total > 0) {
    const pct = Math.round((p.done * 100) / p.total);
    const phase = p.done >= p.total ? t("pdf.working.assembling") : t("pdf.working.reading", { done: p.done, total: p.total });
    return { value: Math.min(100, pct), count: `${pct}%`, phase };
  }
  return { value: null, count: null, phase: t("pdf.working.reading", { done: p.done, total: p.total }) };
}

function renderHyphenModels(): void {
  const select = el<HTMLSelectElement>("pdf-hyphen-model");
  if (!select) return;
  for (const opt of [...select.options]) {
    const m = HYPHEN_MODELS.find((h) => h.value === opt.value);
    if (!m) continue;
    const label = t(m.key);
    opt.textContent = keyStatuses.statuses[m.provider] === true ? label : t("pdf.hyphen.noKey", { label });
  }
}

/** Whether the engine can ask this model: its provider's key is saved, or it is the own endpoint's. */
function reachable(model: string): boolean {
  if (model.startsWith("custom/")) return isCustomEndpointConfigured();
  const m = HYPHEN_MODELS.find((h) => h.value === model);
  return !!m && keyStatuses.statuses[m.provider] === true;
}

function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* a storage failure is ignored */
  }
}

let working = false;
let stopCurrent: (() => void) | null = null;
let answerWith: ((a: Answer | null) => void) | null = null;

function questionState(): void {
  working = false;
  stopCurrent = null;
  const q = el("pdf-mode-question");
  const f = el("pdf-mode-footer");
  const w = el("pdf-mode-working");
  if (q) q.hidden = false;
  if (f) f.hidden = false;
  if (w) w.hidden = true;
  const title = el("pdf-mode-title");
  if (title) title.textContent = t("pdf.mode.title");
}

function workingBegin(name: string, repair: boolean): void {
  working = true;
  const title = el("pdf-mode-title");
  if (title) title.textContent = t("pdf.working.title");
  const priv = el("pdf-working-privacy");
  if (priv) priv.textContent = repair ? t("pdf.working.hintRepair") : t("pdf.working.hint");
  const q = el("pdf-mode-question");
  const f = el("pdf-mode-footer");
  const w = el("pdf-mode-working");
  if (q) q.hidden = true;
  if (f) f.hidden = true;
  if (w) w.hidden = false;
  const bar = el<HTMLProgressElement>("pdf-working-bar");
  bar?.removeAttribute("value");
  const count = el("pdf-working-count");
  if (count) count.textContent = "";
  const phase = el("pdf-working-phase");
  if (phase) phase.textContent = t("pdf.working.opening", { name });
}

function showProgress(p: PdfConvertProgress): void {
  const v = progressView(p);
  const bar = el<HTMLProgressElement>("pdf-working-bar");
  const count = el("pdf-working-count");
  if (v.value !== null && bar) bar.value = v.value;
  if (v.count !== null && count) count.textContent = v.count;
  const phase = el("pdf-working-phase");
  if (phase) phase.textContent = v.phase;
}

function closeDialog(): void {
  questionState();
  const dlg = el<HTMLDialogElement>("pdf-mode-dialog");
  if (dlg?.open) dlg.close();
}

function ask(path: string): Promise<Answer | null> {
  const dlg = el<HTMLDialogElement>("pdf-mode-dialog");
  if (!dlg) return Promise.resolve(null);
  const name = path.split(/[/\\]/).pop() || path;
  const fn = el("pdf-mode-filename");
  if (fn) fn.textContent = name;
  // The own endpoint's models are offered beside the providers' ones.
  fillCustomModelGroups();
  renderHyphenModels();
  const check = el<HTMLInputElement>("pdf-hyphen-repair");
  const select = el<HTMLSelectElement>("pdf-hyphen-model");
  if (check) check.checked = readStored("orvik.pdfHyphenRepair") !== "0";
  const stored = readStored("orvik.pdfHyphenModel");
  if (select && stored && [...select.options].some((o) => o.value === stored)) select.value = stored;
  if (select && check) select.disabled = !check.checked;
  questionState();
  if (!dlg.open) openModal(dlg);
  return new Promise((resolve) => {
    answerWith = (a) => {
      answerWith = null;
      resolve(a);
    };
  });
}

function answer(mode: Mode): void {
  const check = el<HTMLInputElement>("pdf-hyphen-repair");
  const select = el<HTMLSelectElement>("pdf-hyphen-model");
  const repair = check?.checked ?? true;
  const model = select?.value ?? "";
  store("orvik.pdfHyphenRepair", repair ? "1" : "0");
  store("orvik.pdfHyphenModel", model);
  answerWith?.({ mode, repairHyphens: repair, hyphenModel: model });
}

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

/**
 * The converted-line of the debug log. It says who mended the split words as the reply says it:
 * a model only when the engine reached one, Orvik's own rules otherwise, with the reason a named
 * model could not be asked, and how many split words kept their hyphen.
 */
export function convertedLine(pdf: string, a: Answer, r: PdfReply): string {
  let s = `[pdf] converted ${pdf} → ${r.epub_path} (${a.mode}); ${num(r.hyphens_repaired)} word(s) mended`;
  const by = r.hyphens_by ?? (a.repairHyphens ? "" : "off");
  if (by === "off") s += " (repair off)";
  else if (by === "model") s += ` with ${r.hyphen_model || a.hyphenModel}`;
  else if (by === "rules") s += " by Orvik's own rules";
  if (num(r.hyphens_kept)) s += `, ${num(r.hyphens_kept)} kept with their hyphen`;
  if (by !== "off" && r.hyphen_note) s += `; ${r.hyphen_note}`;
  if (num(r.references_carried) || num(r.apparatus_carried))
    s += `; ${num(r.references_carried)} reference and ${num(r.apparatus_carried)} apparatus block(s) carried untranslated`;
  s += `; dropped ${num(r.folios_dropped)} page number(s), ${num(r.running_heads_dropped)} running head(s), ${num(r.publisher_marks_dropped)} publisher mark(s)`;
  if (num(r.sections_written)) s += `; ${num(r.sections_written)} chapter(s) cut at the document's own headings`;
  if (num(r.blocks_discarded)) s += `; ${num(r.blocks_discarded)} line(s) of a printed contents list left out`;
  return s;
}

/** What Proof & Fix shows of the conversion: its counts, and what became of the split words. */
export function conversionReceipt(r: PdfReply): Record<string, unknown> {
  const receipt: Record<string, unknown> = {};
  for (const k of CONVERSION_COUNTS) receipt[k] = num(r[k]);
  // A printed contents list left out counts as discarded blocks ("… and contents listings").
  if (num(r.blocks_discarded)) receipt.blocks_discarded = num(r.blocks_discarded);
  const notes: string[] = [];
  if (r.hyphens_by === "rules" && r.hyphen_note) notes.push(t("pdf.receipt.modelNotAsked"));
  if (num(r.hyphens_kept)) notes.push(t("pdf.receipt.hyphensKept", { count: num(r.hyphens_kept) }));
  if (notes.length) receipt.notes = notes;
  return receipt;
}

/** What the opener knows of a PDF: a book of a Calibre library has its name and metadata there. */
export interface PdfSource {
  name?: string;
  calibre?: { library: string; id: number };
}

/** The whole PDF flow for one path. */
export async function convertPdf(path: string, from: PdfSource = {}): Promise<void> {
  const a = await ask(path);
  if (!a) {
    closeDialog();
    return;
  }
  const name = path.split(/[/\\]/).pop() || path;
  // Without a key for the chosen model the engine mends by its own rules, and nothing is sent.
  workingBegin(name, a.repairHyphens && reachable(a.hyphenModel));
  const channel = new Channel<PdfConvertProgress>((p) => showProgress(p));
  stopCurrent = () => channel.close();
  let reply: PdfReply | null = null;
  try {
    reply = await callCommand<PdfReply>("convert_pdf", {
      pdfPath: path,
      mode: a.mode,
      repairHyphens: a.repairHyphens,
      hyphenModel: a.hyphenModel,
      channel,
    });
  } catch (e) {
    const msg = errorText(e);
    channel.close();
    closeDialog();
    ports.showDropMessage(t("pdf.convertFailed", { error: msg }));
    debugLog(`[pdf] convert_pdf failed for ${path}: ${msg}`);
    return;
  }
  channel.close();
  if (!reply || reply.ok !== true || !reply.epub_path) {
    const error = reply?.error;
    closeDialog();
    ports.showDropMessage(error ?? t("pdf.convertFailed", { error: "unknown" }));
    debugLog(`[pdf] refused ${path}: ${error ?? "unknown"}`);
    return;
  }
  debugLog(convertedLine(path, a, reply));
  stopCurrent = null;
  el<HTMLProgressElement>("pdf-working-bar")?.removeAttribute("value");
  const count = el("pdf-working-count");
  if (count) count.textContent = "";
  const phase = el("pdf-working-phase");
  if (phase) phase.textContent = t("pdf.working.checking");
  const epub = reply.epub_path;
  const root = reply.preview_root || null;
  if (from.calibre) {
    // The converted book takes the title, authors, series and language of Calibre's database.
    try {
      await callCommand("calibre_book", { library: from.calibre.library, bookId: from.calibre.id, into: epub });
    } catch (e) {
      debugLog(`[pdf] Calibre's metadata not written into ${epub}: ${errorText(e)}`);
    }
  }
  const title = from.name || (reply.title ? reply.title : name);
  conversion.root = root;
  conversion.title = title;
  // A Calibre book's translation is offered in Downloads, never in the library's book folder.
  const picked = { name: title, conversionRoot: root, madeFrom: path, ...(from.calibre ? { saveNear: null } : {}) };
  // The book goes on under its own name; the file-picked routine waits for the assessment.
  await ports.filePicked(epub, picked);
  closeDialog();
  if (ports.book.path !== epub) return;
  // One long document: chapter detection first, then the proofreading. An article is one chapter
  // with its sections as headings, as the user said it is.
  if (a.mode !== "article" && ports.book.report?.is_monolith === true && !ports.resplitBoundariesFor(epub)) {
    debugLog(`[pdf] ${epub} is one long document`);
    await new Promise<void>((resolve) => void navigate("detect-chapters", { onClose: resolve }));
    if (ports.book.path !== epub) return;
  }
  if (!root) return;
  await navigate("proof", {
    root,
    title,
    receipt: conversionReceipt(reply),
    // Corrected there, the book is read again (its figures and assessment) once the screen closes.
    onClose: (changed) => {
      if (changed && ports.book.path === epub) void ports.filePicked(epub, picked);
    },
  });
}

let wired = false;
export function wirePdfDialog(): void {
  if (wired) return;
  const dlg = el<HTMLDialogElement>("pdf-mode-dialog");
  if (!dlg) return;
  wired = true;
  // Escape: in the question it answers nothing; while converting it stops the conversion.
  configureDialog(dlg, {
    escape: () => {
      if (working) stopCurrent?.();
      else {
        answerWith?.(null);
        closeDialog();
      }
    },
  });
  el("pdf-mode-book")?.addEventListener("click", () => answer("book"));
  el("pdf-mode-article")?.addEventListener("click", () => answer("article"));
  el("pdf-mode-magazine")?.addEventListener("click", () => answer("magazine"));
  el("pdf-mode-cancel")?.addEventListener("click", () => {
    answerWith?.(null);
    closeDialog();
  });
  el("pdf-working-stop")?.addEventListener("click", () => stopCurrent?.());
  const check = el<HTMLInputElement>("pdf-hyphen-repair");
  check?.addEventListener("change", () => {
    const select = el<HTMLSelectElement>("pdf-hyphen-model");
    if (select) select.disabled = !check.checked;
  });
}

registerBootArea(11, wirePdfDialog);

declare module "../../core/ports" {
  interface Ports {
    convertPdf: typeof convertPdf;
  }
}
providePorts({ convertPdf });
