// The "Detect chapters" dialog: the assessment's proposed chapter starts for a book stored as one
// long document, "Refine with AI" (one short paid engine run), unticking wrong breaks and
// confirming. A conversion folder is cut at once (`resplit_book`); any other book keeps the starts
// as the pending choice the next run start sends.
import { type Screen, registerRoute } from "../../core/navigation";
import markup from "./detect-chapters.html";
import { callCommand, debugLog, errorText, openModal, t } from "../../shell-api";
import { chapterChoices } from "../../widgets/chapter-panel";
import { clearChoices, type ChapterRecord } from "../../model/chapter-choices";
import { chaptersFromBoundaries, resplitEntry, type ChapterBoundary } from "./detect-model";
import { providePorts, ports } from "../../core/ports";

export const detectChaptersScreen: Screen = { name: "detect-chapters", slot: "dialogs", markup };

/** The confirmed starts waiting for the next run of this very file. */
export const pending: { boundaries: Record<string, unknown>[] | null; path: string | null } = { boundaries: null, path: null };

/** What the run starters send as `resplitBoundaries`: the pending starts when the run is for their file. */
export function resplitBoundariesFor(path: string | null): Record<string, unknown>[] | null {
  return pending.boundaries && path && pending.path === path ? pending.boundaries : null;
}

export function clearPending(): void {
  pending.boundaries = null;
  pending.path = null;
}

interface Row {
  b: ChapterBoundary;
  on: boolean;
}
const state = { rows: [] as Row[], source: "heuristic" as "heuristic" | "ai", busy: false, runId: "" };
const el = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

function reasonText(): string {
  const r = ports.book.report ?? {};
  const key = typeof r.monolith_confidence_reason_key === "string" ? r.monolith_confidence_reason_key : "";
  const fallback = typeof r.monolith_confidence_reason === "string" ? r.monolith_confidence_reason : "";
  if (!key) return fallback;
  const params = (r.monolith_confidence_reason_params ?? {}) as Record<string, unknown>;
  const s = t(key, { ...params, defaultValue: "\u0000" });
  return s === "\u0000" ? fallback : s;
}

/** The model chosen on the Translate tab, whichever card it is on (a provider's, OpenRouter, your own). */
function selectedModel(): { id: string; name: string } {
  const id = ports.currentModel();
  return { id, name: ports.modelLabel(id) };
}

/** An error text inside a sentence of ours: its own closing full stop would double ours. */
const withoutFinalStop = (text: string): string => text.replace(/\s*[.。]+\s*$/u, "");

function drawBadge(): void {
  const badge = el("detect-badge");
  if (!badge) return;
  if (state.source === "ai") {
    badge.className = "detect-badge detect-badge--ai";
    badge.textContent = t("detect.badgeAi");
    badge.title = "";
    return;
  }
  const c = ports.book.report?.monolith_confidence;
  const conf = c === "high" || c === "low" ? c : "none";
  badge.className = `detect-badge detect-badge--${typeof c === "string" && c ? c : "none"}`;
  badge.textContent = t(conf === "high" ? "detect.badgeReliable" : conf === "low" ? "detect.badgeUncertain" : "detect.badgeNoPattern");
  badge.title = reasonText();
}

function drawList(): void {
  const list = el("detect-list");
  if (!list) return;
  list.replaceChildren(
    ...state.rows.map((row) => {
      const li = document.createElement("li");
      li.classList.toggle("detect-off", !row.on);
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = row.on;
      const title = document.createElement("span");
      title.className = "detect-row-title";
      title.textContent = row.b.title ? String(row.b.title) : t("detect.untitled");
      box.setAttribute("aria-label", title.textContent);
      box.addEventListener("change", () => {
        row.on = box.checked;
        drawList();
      });
      const kind = document.createElement("span");
      kind.className = "detect-row-kind";
      kind.textContent = String(row.b.kind ?? "");
      li.append(box, title, kind);
      return li;
    }),
  );
  const confirm = el<HTMLButtonElement>("detect-confirm");
  if (confirm) confirm.disabled = !state.rows.some((r) => r.on);
  drawBadge();
}

/** How the dialog is opened: `onClose` runs once it has closed (at once when it cannot open). */
export interface DetectOpening {
  onClose?: () => void;
}

export function openDetectChapters(o: DetectOpening = {}): void {
  const dialog = el<HTMLDialogElement>("detect-dialog");
  if (!dialog || ports.book.report?.is_monolith !== true) {
    o.onClose?.();
    return;
  }
  wire();
  const bounds = (ports.book.report.monolith_boundaries ?? []) as ChapterBoundary[];
  state.rows = bounds.map((b) => ({ b, on: true }));
  state.source = "heuristic";
  const sub = el("detect-sub");
  if (sub) sub.textContent = state.rows.length ? t("detect.chaptersGuessed", { count: state.rows.length }) : t("detect.noneFound");
  const status = el("detect-status");
  if (status) status.textContent = reasonText();
  const note = el("detect-ai-note");
  if (note) {
    const strong = document.createElement("strong");
    strong.textContent = selectedModel().name;
    note.replaceChildren(t("detect.aiNoteIntro"), strong, t("detect.aiNoteOutro"));
  }
  const ai = el<HTMLButtonElement>("detect-ai-btn");
  if (ai) ai.disabled = ports.book.path === "";
  drawList();
  if (o.onClose) {
    const done = o.onClose;
    dialog.addEventListener("close", () => done(), { once: true });
  }
  if (!dialog.open) openModal(dialog);
}

async function refine(): Promise<void> {
  const status = el("detect-status");
  const ai = el<HTMLButtonElement>("detect-ai-btn");
  const stop = el<HTMLButtonElement>("detect-ai-stop");
  if (!ports.book.path) {
    if (status) status.textContent = t("detect.needsOriginalFile");
    return;
  }
  if (state.busy) return;
  const model = selectedModel();
  state.busy = true;
  state.runId = `detect-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  if (status) status.textContent = t("detect.detectingWithModel", { model: model.name });
  if (ai) ai.disabled = true;
  if (stop) stop.hidden = false;
  try {
    const reply = await callCommand<{ ok?: boolean; boundaries?: ChapterBoundary[]; error?: string }>("get_chapter_detection", {
      epubPath: ports.book.path,
      model: model.id,
      runId: state.runId,
    });
    if (reply?.ok === true && Array.isArray(reply.boundaries) && reply.boundaries.length > 0) {
      state.rows = reply.boundaries.map((b) => ({ b, on: true }));
      state.source = "ai";
      if (status) status.textContent = t("detect.aiFoundChapters", { count: state.rows.length });
    } else if (reply?.ok === true) {
      if (status) status.textContent = t("detect.aiFoundNone");
    } else if (status) {
      status.textContent = t("detect.aiErrorResult", { error: withoutFinalStop(reply?.error ?? t("common.unknownError")) });
    }
  } catch (e) {
    if (status) status.textContent = t("detect.aiErrorException", { error: withoutFinalStop(errorText(e)) });
  } finally {
    state.busy = false;
    if (ai) ai.disabled = false;
    if (stop) stop.hidden = true;
    drawList();
  }
}

async function confirm(): Promise<void> {
  const kept = state.rows.filter((r) => r.on).map((r) => r.b);
  if (!kept.length || !ports.book.report) return;
  const entries = kept.map(resplitEntry);
  const dialog = el<HTMLDialogElement>("detect-dialog");
  const status = el("detect-status");
  if (ports.book.conversionRoot) {
    try {
      const reply = await callCommand<{ ok?: boolean; chapters?: number; error?: string; reason?: string }>("resplit_book", {
        root: ports.book.conversionRoot,
        boundariesJson: JSON.stringify({ boundaries: entries }),
      });
      if (reply?.ok === true) {
        debugLog(`[detect] cut into ${reply.chapters} chapters in ${ports.book.conversionRoot}`);
        dialog?.close();
        clearPending();
        clearChoices(chapterChoices);
        ports.book.report = null;
        ports.book.reportFor = null;
        await ports.startAssessment();
        return;
      }
      debugLog(`[detect] resplit refused: ${reply?.error ?? "unknown"}`);
      if (reply?.reason === "fragment_unreadable") {
        if (status) status.textContent = t("detect.resplitRefusedUnreadable", { error: reply.error ?? "" });
        return;
      }
    } catch (e) {
      debugLog(`[detect] resplit failed: ${errorText(e)}`);
    }
  }
  pending.boundaries = entries;
  pending.path = ports.book.path;
  const report = ports.book.report;
  if (!report) return;
  report.chapters = chaptersFromBoundaries(
    kept,
    (report.chapters ?? []) as ChapterRecord[],
    typeof report.total_bytes === "number" ? report.total_bytes : 0,
    t,
  );
  clearChoices(chapterChoices);
  ports.redrawReport();
  dialog?.close();
}

let wired = false;
function wire(): void {
  if (wired) return;
  wired = true;
  const dialog = el<HTMLDialogElement>("detect-dialog");
  el("detect-close")?.addEventListener("click", () => dialog?.close());
  dialog?.addEventListener("click", (e) => {
    if (e.target === dialog) dialog.close();
  });
  el("detect-ai-btn")?.addEventListener("click", () => void refine());
  el("detect-ai-stop")?.addEventListener("click", () => {
    if (state.runId) void callCommand("cancel_oneshot_run", { runId: state.runId }).catch(() => undefined);
  });
  el("detect-confirm")?.addEventListener("click", () => void confirm());
}

declare module "../../core/ports" {
  interface Ports {
    clearPending: typeof clearPending;
    resplitBoundariesFor: typeof resplitBoundariesFor;
  }
}
providePorts({ clearPending, resplitBoundariesFor });

declare module "../../core/navigation" {
  interface Routes {
    /** Chapter detection for the picked book. */
    "detect-chapters": DetectOpening;
  }
}
registerRoute("detect-chapters", { kind: "dialog", open: (o) => openDetectChapters(o) });
