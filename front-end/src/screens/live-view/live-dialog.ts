// The live dialog "Watch it translate": one chapter of a run in progress, the original and the
// translation side by side paragraph by paragraph, a rail of the book's chapters, and "Follow the
// run", which keeps it on the newest finished chapter. It reads what the engine has written every
// 2 s and repaints only when another chapter is picked or the picked one's files arrive. Book
// markup goes through the sanitiser; labels and messages only as text.
import { callCommand, configureDialog, errorText, markBookText, markInterfaceText, openModal, registerBootArea, setBookHtml, standAloneBlock, t } from "../../shell-api";
import { run } from "../../model/run-state";
import type { RunStatus } from "../../model/run-model";
import { followTarget, leafBlocks, liveChapterList, type LiveChapterEntry } from "./live-model";
import { coupleScrolling } from "../../widgets/couple-scrolling";

export const DIALOG_POLL_MS = 2000;

export interface LiveChapterPair {
  sid: string;
  source_html: string | null;
  translated_html: string | null;
  translated_mtime: number | null;
}

/** The done set of the latest record that carried one, shared by the dialog and the panel. */
export const liveMemory = { lastDone: null as number[] | null };

const dlg = {
  list: [] as LiveChapterEntry[],
  selection: -1,
  key: "",
  railSig: "",
  timer: null as ReturnType<typeof setInterval> | null,
  coupled: false,
};

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;
const dialogEl = () => byId<HTMLDialogElement>("live-dialog");
const isOpen = () => dialogEl()?.open === true;
const followBox = () => byId<HTMLInputElement>("live-follow");

function stopTimer(): void {
  if (dlg.timer) clearInterval(dlg.timer);
  dlg.timer = null;
}

/** Opens the dialog on `index`, or following the run when no chapter is given. */
export function openLiveDialog(index?: number): void {
  const dialog = dialogEl();
  if (!dialog) return;
  dlg.key = "";
  dlg.selection = -1;
  dlg.list = [];
  dlg.railSig = "";
  const sub = byId("live-sub");
  if (sub) sub.textContent = byId("progress-filename")?.textContent ?? "";
  const follow = followBox();
  if (follow) follow.checked = index === undefined;
  const status = byId("live-status");
  if (status) status.textContent = "";
  byId("live-rail-list")?.replaceChildren();
  showNote(t("live.notStartedYet"));
  if (!dialog.open) openModal(dialog);
  const src = byId("live-col-source");
  const tgt = byId("live-col-target");
  if (!dlg.coupled && src && tgt) {
    dlg.coupled = true;
    coupleScrolling(src, tgt);
  }
  if (run.latest) dialogStatusUpdate(run.latest);
  if (index !== undefined && index >= 0 && index < dlg.list.length) {
    dlg.selection = index;
    dlg.key = "";
    drawRail();
    void loadPair(true);
  }
  if (!dlg.timer) dlg.timer = setInterval(() => void loadPair(false), DIALOG_POLL_MS);
}

/** Stops the refresh and closes the dialog (the run has left the progress screen). */
export function closeLiveDialog(): void {
  stopTimer();
  const dialog = dialogEl();
  if (dialog?.open) dialog.close();
}

/** A status record of the followed run, while the dialog is open. */
export function dialogStatusUpdate(rec: RunStatus): void {
  if (!isOpen()) return;
  dlg.list = liveChapterList(rec, dlg.list, liveMemory);
  if (dlg.list.length === 0) {
    showNote(t("live.notStartedYet"));
    return;
  }
  const running = dlg.list.find((e) => e.state === "running");
  const status = byId("live-status");
  if (status) {
    status.textContent = running
      ? t("live.status.translating", { num: running.index + 1, total: dlg.list.length, name: running.label }).trim()
      : t("live.status.idle");
  }
  if (followBox()?.checked) {
    const target = followTarget(dlg.list);
    if (target >= 0 && target !== dlg.selection) {
      dlg.selection = target;
      dlg.key = "";
    }
  }
  drawRail();
  void loadPair(false);
}

function drawRail(): void {
  const box = byId("live-rail-list");
  if (!box) return;
  // A record comes every half second on a big book; the rail is rebuilt only when it changed.
  const sig = `${dlg.selection}|${dlg.list.map((e) => `${e.sid}:${e.state}:${e.label}`).join("/")}`;
  if (sig === dlg.railSig && box.children.length === dlg.list.length) return;
  dlg.railSig = sig;
  let selected: HTMLElement | null = null;
  box.replaceChildren(
    ...dlg.list.map((e) => {
      const row = document.createElement("button");
      row.type = "button";
      row.className = `live-rail-row is-${e.state}`;
      row.setAttribute("role", "option");
      row.setAttribute("aria-selected", String(e.index === dlg.selection));
      row.dataset.index = String(e.index);
      const dot = document.createElement("span");
      dot.className = "live-rail-dot";
      const num = document.createElement("span");
      num.className = "live-rail-num";
      num.textContent = String(e.index + 1);
      const name = document.createElement("span");
      name.className = "live-rail-name";
      name.textContent = e.label || t("grid.chapterLabel", { num: e.index + 1 });
      row.title = name.textContent;
      row.append(dot, num, name);
      if (e.index === dlg.selection) selected = row;
      return row;
    }),
  );
  const row = selected as HTMLElement | null;
  if (!row) return;
  // The least movement that brings the picked row into the rail's view.
  const top = row.offsetTop - box.offsetTop;
  const bottom = top + row.offsetHeight;
  if (top < box.scrollTop) box.scrollTop = top;
  else if (bottom > box.scrollTop + box.clientHeight) box.scrollTop = bottom - box.clientHeight;
}

function pick(index: number): void {
  if (index === dlg.selection || !dlg.list[index]) return;
  const follow = followBox();
  if (follow) follow.checked = false;
  dlg.selection = index;
  dlg.key = "";
  drawRail();
  void loadPair(true);
}

async function loadPair(forced: boolean): Promise<void> {
  const entry = dlg.list[dlg.selection];
  const epubId = run.epubId;
  if (!isOpen() || !epubId || !entry) return;
  let pair: LiveChapterPair;
  try {
    pair = await callCommand<LiveChapterPair>("get_live_chapter_pair", { epubId, sid: entry.sid });
  } catch (e) {
    if (!isCurrent(entry)) return;
    // The note empties the columns: the next read that works draws the chapter again.
    dlg.key = "";
    showNote(t("live.loadFailed", { error: errorText(e) }));
    return;
  }
  // Another chapter was picked, or the dialog closed, while this one was read.
  if (!isCurrent(entry)) return;
  const key = `${entry.sid}|${pair.source_html !== null}|${pair.translated_html !== null}`;
  if (!forced && key === dlg.key) return;
  dlg.key = key;
  if (pair.source_html === null) {
    showNote(t("live.noSourceYet"));
    return;
  }
  hideNote();
  drawPair(pair.source_html, pair.translated_html);
}

const isCurrent = (entry: LiveChapterEntry) => isOpen() && dlg.list[dlg.selection]?.sid === entry.sid;

function showNote(text: string): void {
  const note = byId("live-empty");
  if (note) {
    note.textContent = text;
    note.hidden = false;
  }
  byId("live-col-source")?.replaceChildren();
  const tgt = byId("live-col-target");
  tgt?.replaceChildren();
  tgt?.classList.remove("is-waiting");
}

function hideNote(): void {
  const note = byId("live-empty");
  if (!note) return;
  note.hidden = true;
  note.textContent = "";
}

/** The sanitised body of a chapter document, as nodes of an inert fragment. */
function chapterDocument(text: string): DocumentFragment {
  const tpl = document.createElement("template");
  setBookHtml(tpl, text);
  return tpl.content;
}

function head(key: string): HTMLElement {
  const h = document.createElement("div");
  h.className = "live-col-head";
  markInterfaceText(h);
  h.textContent = t(key);
  return h;
}

function drawPair(sourceHtml: string, translatedHtml: string | null): void {
  const src = byId("live-col-source");
  const tgt = byId("live-col-target");
  if (!src || !tgt) return;
  const source = chapterDocument(sourceHtml);
  tgt.classList.toggle("is-waiting", translatedHtml === null);
  // Each side in its own language's direction: the source's is not known here, so its text decides.
  markBookText(src, null);
  markBookText(tgt, run.book?.target);
  if (translatedHtml === null) {
    const wait = document.createElement("p");
    wait.className = "live-waiting";
    markInterfaceText(wait);
    wait.textContent = t("live.waiting");
    src.replaceChildren(head("live.col.source"), source);
    tgt.replaceChildren(wait);
  } else {
    const target = chapterDocument(translatedHtml);
    const a = leafBlocks(source);
    const b = leafBlocks(target);
    if (a.length === 0 || a.length !== b.length) {
      // Paragraphs that do not line up are not paired: each side reads whole.
      src.replaceChildren(head("live.col.source"), source);
      tgt.replaceChildren(head("live.col.target"), target);
    } else {
      const row = (e: Element) => {
        const copy = standAloneBlock(e.cloneNode(true) as HTMLElement);
        copy.classList.add("live-row");
        return copy;
      };
      src.replaceChildren(head("live.col.source"), ...a.map(row));
      tgt.replaceChildren(
        head("live.col.target"),
        ...b.map((e) => {
          const copy = row(e);
          if (e.getAttribute("data-vurn-untranslated") === "true") {
            copy.classList.add("is-untranslated");
            copy.title = t("live.untranslatedBlock");
          }
          return copy;
        }),
      );
    }
  }
  src.scrollTop = 0;
  tgt.scrollTop = 0;
}

export function wireLiveDialog(): void {
  const dialog = dialogEl();
  if (!dialog) return;
  // Escape and the backdrop close it like the close button; any closing stops the refresh.
  configureDialog(dialog, { backdropCloses: true, focusBack: true });
  dialog.addEventListener("close", stopTimer);
  byId("live-close")?.addEventListener("click", closeLiveDialog);
  followBox()?.addEventListener("change", () => {
    if (followBox()?.checked && run.latest) dialogStatusUpdate(run.latest);
  });
  byId("live-rail-list")?.addEventListener("click", (ev) => {
    const row = (ev.target as Element | null)?.closest<HTMLElement>(".live-rail-row");
    if (row) pick(Number(row.dataset.index));
  });
  byId("live-view-btn")?.addEventListener("click", () => openLiveDialog());
}

registerBootArea("live-dialog", wireLiveDialog);
