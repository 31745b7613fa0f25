// Proof & Fix: the imported text of a book, one chapter at a time, corrected in place. Every
// correction goes through one queue to the engine (`edit_source`), which answers the whole book;
// the screen always redraws from that answer. This file opens and closes the dialog and wires it;
// the rail and chapter column, the panels and dialogs, and find and replace have files of their own.
import { type Screen, registerRoute } from "../../core/navigation";
import markup from "./proof.html";
import { callCommand, confirmDialog, debugLog, errorText, flagGet, openModal, t } from "../../shell-api";
import { kindOf } from "./blocks";
import { S, el, keepChapters, proofHooks, toast, type Reply } from "./proof-state";
import { applyFocus, blockIndexOf, blockOp, bookHtml, caretOffset, drawRail, drawUndo, dropRename, findSeams, hideBar, moveTo, newChapter, putBack, savePending, send, setKind, setUnsaved, showChapter, undoLast, wireBar } from "./proof-chapter";
import { forgetSearch, patternShown, replaceAll, runSearch, scheduleSearch, stepHit } from "./proof-find";
import { drawPanel, exportSource, runTidy, setFocusMode, setMode, setRailWidth, showKeys, tidyBoxes, tidyEstimate, wireRail, wireRailGrip } from "./proof-panels";

export const proofScreen: Screen = { name: "proof", slot: "dialogs", markup };

// ---- loading and drawing ----

export interface ProofOpening {
  root?: string;
  epubId?: string;
  title: string;
  receipt?: Record<string, unknown> | null;
  /** Runs after the screen closed; `changed` says whether a correction reached the book. */
  onClose?: (changed: boolean) => void;
}

export async function openProofFix(o: ProofOpening): Promise<void> {
  const dialog = el<HTMLDialogElement>("proof-dialog");
  if (!dialog) return;
  wire();
  Object.assign(S, {
    root: o.root ?? "",
    epubId: o.root ? "" : (o.epubId ?? ""),
    title: o.title,
    chapters: [],
    receipt: o.receipt && Object.keys(o.receipt).length ? o.receipt : null,
    dismissed: new Set<string>(),
    seams: [],
    joined: [],
    mended: new Set<string>(),
    undo: [],
    mode: "proofread",
    current: 0,
    snaps: [],
    unsaved: false,
    hits: [],
    hit: -1,
    caret: -1,
    changed: false,
    onClose: o.onClose ?? null,
  });
  dropRename();
  if (S.timer) clearTimeout(S.timer);
  hideBar();
  el("proof-sub")!.textContent = o.title;
  el("proof-export-source")!.hidden = !S.root;
  el("proof-revert-all")!.hidden = true;
  el("proof-saved")!.hidden = true;
  el("proof-find")!.hidden = true;
  el("proof-find-toggle")!.setAttribute("aria-expanded", "false");
  for (const id of ["proof-find-query", "proof-find-replacement"]) el<HTMLInputElement>(id)!.value = "";
  el<HTMLInputElement>("proof-find-re")!.checked = false;
  patternShown();
  el("proof-find-count")!.textContent = "";
  el("proof-find-nav")!.textContent = "";
  el<HTMLButtonElement>("proof-find-replace")!.disabled = true;
  // A search of the last opening still under way answers nothing here.
  forgetSearch();
  setMode("proofread");
  el("proof-column")!.replaceChildren(el("proof-bar")!);
  el("proof-counts")!.textContent = "";
  el("proof-rail-list")!.replaceChildren();
  el("proof-rail-paragraphs")!.textContent = "";
  el("proof-rail-words")!.textContent = "";
  el<HTMLSelectElement>("proof-chapter-select")!.replaceChildren();
  setFocusMode(false);
  showMessage(t("proof.loading"));
  if (!dialog.open) openModal(dialog);
  const width = await callCommand<number>("ui_pref_get_num", { name: "proofRailWidth", fallback: 260 }).catch(() => 260);
  setRailWidth(Number.isFinite(Number(width)) ? Number(width) : 260);
  showKeys(!(await flagGet("proofKeysSeen").catch(() => false)));
  let reply: Reply | null = null;
  try {
    reply = S.root
      ? await callCommand<Reply>("get_source_preview", { root: S.root })
      : await callCommand<Reply>("get_polish_comparison", { epubId: S.epubId });
  } catch (e) {
    showMessage(t("proof.loadFailedWithError", { error: errorText(e) }));
    return;
  }
  if (!reply || reply.ok !== true) {
    showMessage(reply?.error ? t("proof.loadFailedWithError", { error: reply.error }) : t("proof.loadFailed"));
    return;
  }
  S.chapters = keepChapters(reply.chapters);
  if (reply.receipt) S.receipt = reply.receipt;
  S.dismissed = new Set(reply.dismissed ?? []);
  if (!S.chapters.length) {
    showMessage(t("proof.noReadableText"));
    return;
  }
  showMessage(null);
  findSeams();
  redrawAll();
}

function showMessage(text: string | null): void {
  const m = el("proof-message");
  const body = el("proof-body");
  if (!m || !body) return;
  m.hidden = text === null;
  body.hidden = text !== null;
  m.textContent = text ?? "";
}

export function redrawAll(caret?: number): void {
  if (S.current >= S.chapters.length) S.current = 0;
  const select = el<HTMLSelectElement>("proof-chapter-select")!;
  select.replaceChildren(
    ...S.chapters.map((c, i) => {
      const o = document.createElement("option");
      o.value = String(i);
      o.textContent = `${i + 1}. ${c.name}`;
      return o;
    }),
  );
  select.value = String(S.current);
  drawRail();
  showChapter(caret);
  drawPanel();
}

// ---- wiring ----

async function close(): Promise<void> {
  if (!(await savePending())) return;
  hideBar();
  el<HTMLDialogElement>("proof-dialog")?.close();
  const after = S.onClose;
  S.onClose = null;
  after?.(S.changed);
}

let wired = false;
function wire(): void {
  if (wired) return;
  wired = true;
  const dialog = el<HTMLDialogElement>("proof-dialog")!;
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    void close();
  });
  el("proof-close")!.addEventListener("click", () => void close());
  el("proof-prev")!.addEventListener("click", () => void moveTo(S.current - 1));
  el("proof-next")!.addEventListener("click", () => void moveTo(S.current + 1));
  el<HTMLSelectElement>("proof-chapter-select")!.addEventListener("change", (e) => void moveTo(Number((e.target as HTMLSelectElement).value)));
  for (const m of ["proofread", "review", "structure"] as const) el(`proof-mode-${m}`)!.addEventListener("click", () => setMode(m));
  wireRail();
  wireRailGrip();
  el("proof-focus")!.addEventListener("click", () => {
    setFocusMode(!S.focus);
    // The caret goes back to its paragraph, or into the first one when there was none.
    if (S.focus) (S.snaps[S.caret] ?? S.snaps[0])?.el.focus();
  });
  el("proof-keys-toggle")!.addEventListener("click", () => {
    const on = el("proof-keys")!.hidden;
    showKeys(on);
    void callCommand("ui_flag_set", { name: "proofKeysSeen", value: !on }).catch(() => undefined);
  });
  el("proof-undo")!.addEventListener("click", () => void undoLast());
  el("proof-revert-all")!.addEventListener("click", async () => {
    if (!(await confirmDialog(t("proof.revertConfirm"), { title: t("proof.revertTitle"), kind: "warning" }))) return;
    setUnsaved(false);
    S.undo = [];
    if (await send(() => ({ ops: [{ op: "revert_all" }], inverse: null }), t("proof.reverted"), { isUndo: true, silent: true })) {
      toast(t("proof.reverted"));
      el("proof-revert-all")!.hidden = true;
    }
    drawUndo();
  });
  el("proof-export-source")!.addEventListener("click", () => void exportSource());
  el("proof-keys-hide")!.addEventListener("click", () => {
    showKeys(false);
    void callCommand("ui_flag_set", { name: "proofKeysSeen", value: true }).catch(() => undefined);
  });
  const col = el("proof-column")!;
  col.addEventListener("input", () => {
    setUnsaved(true);
    if (S.timer) clearTimeout(S.timer);
    S.timer = setTimeout(() => void savePending(), 2500);
  });
  col.addEventListener("focusout", (e) => {
    if (blockIndexOf(e.target) >= 0 && S.unsaved) void savePending();
  });
  col.addEventListener("focusin", (e) => {
    const i = blockIndexOf(e.target);
    if (i < 0 || i === S.caret) return;
    S.caret = i;
    applyFocus();
  });
  col.addEventListener("keydown", (e) => {
    const i = blockIndexOf(e.target);
    if (i < 0) return;
    const s = S.snaps[i];
    if (e.key === "Escape" && bookHtml(s.el) !== s.html) {
      e.preventDefault();
      e.stopPropagation();
      putBack(s);
      if (S.timer) clearTimeout(S.timer);
      setUnsaved(false);
      el("proof-saved")!.hidden = true;
    } else if (e.altKey && e.key === "Enter") {
      e.preventDefault();
      void blockOp("split", i, caretOffset(s.el));
    } else if (e.altKey && e.key === "ArrowUp") {
      e.preventDefault();
      void blockOp("merge", i);
    } else if (e.altKey && (e.key === "Backspace" || e.key === "Delete")) {
      e.preventDefault();
      void blockOp("delete", i);
    } else if (e.altKey && e.shiftKey && e.code === "KeyN") {
      e.preventDefault();
      void newChapter(i);
    } else if (e.altKey && e.code === "KeyQ") {
      e.preventDefault();
      void setKind(i, kindOf(s.el) === "quote" ? "para" : "quote");
    }
  });
  wireBar(col);
  // Find.
  const toggle = el("proof-find-toggle")!;
  const panel = el("proof-find")!;
  toggle.addEventListener("click", () => {
    panel.hidden = !panel.hidden;
    toggle.setAttribute("aria-expanded", String(!panel.hidden));
    if (!panel.hidden) el("proof-find-query")!.focus();
  });
  panel.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      panel.hidden = true;
      toggle.setAttribute("aria-expanded", "false");
      toggle.focus();
    }
  });
  for (const id of ["proof-find-query", "proof-find-case", "proof-find-word", "proof-find-re"]) el(id)!.addEventListener("input", scheduleSearch);
  el("proof-find-query")!.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void stepHit(e.shiftKey ? -1 : 1);
    }
  });
  el("proof-find-next")!.addEventListener("click", () => void stepHit(1));
  el("proof-find-prev")!.addEventListener("click", () => void stepHit(-1));
  el("proof-find-replace")!.addEventListener("click", () => void replaceAll());
  el("proof-find-example")!.addEventListener("click", () => {
    el<HTMLInputElement>("proof-find-query")!.value = "([.!?”])\\s?\\d{1,3}(?=\\s+[A-Z])";
    el<HTMLInputElement>("proof-find-replacement")!.value = "$1";
    el("proof-find-query")!.focus();
    void runSearch();
  });
  // Tidy dialog.
  const tidy = el<HTMLDialogElement>("tidy-dialog")!;
  tidy.addEventListener("cancel", (e) => {
    if (S.tidyRunning) e.preventDefault();
  });
  el("tidy-cancel")!.addEventListener("click", () => {
    if (S.tidyRunning) void callCommand("cancel_oneshot_run", { runId: S.tidyRunId }).catch(() => undefined);
    else tidy.close();
  });
  el("tidy-run")!.addEventListener("click", () => void runTidy());
  el("tidy-model")!.addEventListener("change", () => {
    localStorage.setItem("orvik.tidyModel", el<HTMLSelectElement>("tidy-model")!.value);
    tidyEstimate();
  });
  el("tidy-all")!.addEventListener("click", () => {
    tidyBoxes().forEach((b) => (b.checked = true));
    tidyEstimate();
  });
  el("tidy-none")!.addEventListener("click", () => {
    tidyBoxes().forEach((b) => (b.checked = false));
    tidyEstimate();
  });
  debugLog("[proof] ready");
}

/** Proof & Fix for a library book, by its id (the title looked up when the caller has none). */
async function openProofForBook(epubId: string, title?: string): Promise<void> {
  let name = title ?? "";
  if (!name) {
    try {
      const list = await callCommand<{ epub_id: string; title?: string | null }[]>("list_library");
      name = (Array.isArray(list) ? list.find((e) => e.epub_id === epubId)?.title : "") ?? "";
    } catch { /* the id stands in for the title */ }
  }
  await openProofFix({ epubId, title: name || epubId });
}

Object.assign(proofHooks, { redrawAll });

// The library and Compare & Edit send a book that is still an import here.
document.addEventListener("orvik:open-proof", (ev) => {
  const d = (ev as CustomEvent<{ epubId?: string; title?: string }>).detail;
  if (d?.epubId) void openProofForBook(d.epubId, d.title);
});

declare module "../../core/navigation" {
  interface Routes {
    /** Proof & Fix for a converted book. */
    proof: ProofOpening;
  }
}
registerRoute("proof", { kind: "dialog", open: (o) => openProofFix(o) });
