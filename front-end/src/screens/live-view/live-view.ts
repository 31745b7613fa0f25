// The read-along panel on the progress screen: while a realtime translation or polish run goes on,
// it shows the newest finished chapter as the engine wrote it (or, before any is finished, the
// original of the chapter being translated), or the paragraphs a polish rewrote. It polls every
// 3 s and repaints only when what it shows changes. Book markup goes through the sanitiser.
// A finished tile of the chapter grid pins its chapter here; a polish run's tile, or any tile
// while the panel is hidden, opens the live dialog on it instead.
import type { Screen } from "../../core/navigation";
import { callCommand, debugLog, errorText, markBookText, markInterfaceText, registerBootArea, screenState, setBookHtml, t } from "../../shell-api";
import { readingHooks, redrawChapterTiles } from "../../widgets/chapter-grid";
import { run } from "../../model/run-state";
import type { RunStatus } from "../../model/run-model";
import { dialogStatusUpdate, liveMemory, openLiveDialog, closeLiveDialog } from "./live-dialog";
import { ageText, liveChapterList, type LiveChapterEntry } from "./live-model";
import markup from "./live-view.html";
import { providePorts } from "../../core/ports";

export { closeLiveDialog, openLiveDialog } from "./live-dialog";

/** The live dialog's markup; the read-along panel is built into the progress screen at start-up. */
export const liveViewScreen: Screen = { name: "live-view", slot: "dialogs", markup };

export const PANEL_POLL_MS = 3000;
const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

const panel = {
  list: [] as LiveChapterEntry[],
  chapter: -1,
  sourceTail: false,
  pinned: null as number | null,
  key: "",
  polishNote: null as string | null,
  translatedAt: null as number | null,
  timer: null as ReturnType<typeof setInterval> | null,
  jobKey: "",
};

const isPolish = () => run.book?.kind === "polish";
const runInProgress = () => ["translating", "cancelling"].includes(screenState().kind);
const qualifies = () => runInProgress() && !run.batch;

function ensurePanel(): HTMLElement | null {
  let box = byId("run-read");
  if (box) return box;
  // Below the grid and its legend lines.
  const grid = byId("grid-now") ?? byId("chapter-grid");
  if (!grid?.parentElement) return null;
  box = document.createElement("section");
  box.id = "run-read";
  box.className = "run-read";
  box.hidden = true;
  const head = document.createElement("div");
  head.className = "run-read-head";
  const title = document.createElement("p");
  title.id = "run-read-title";
  title.className = "run-read-title";
  const open = document.createElement("button");
  open.type = "button";
  open.id = "run-read-open";
  open.className = "btn btn-ghost run-read-open";
  open.textContent = t("job.read.openFull");
  open.setAttribute("data-i18n", "job.read.openFull");
  open.hidden = true;
  head.append(title, open);
  const body = document.createElement("div");
  body.id = "run-read-body";
  body.className = "run-read-body";
  // It scrolls on its own: a Tab stop, named by the panel's title.
  body.tabIndex = 0;
  body.setAttribute("role", "region");
  body.setAttribute("aria-labelledby", "run-read-title");
  box.append(head, body);
  grid.after(box);
  return box;
}

function reset(): void {
  if (panel.timer) clearInterval(panel.timer);
  panel.timer = null;
  panel.chapter = -1;
  panel.sourceTail = false;
  panel.key = "";
  panel.polishNote = null;
  panel.translatedAt = null;
  const box = byId("run-read");
  if (box) box.hidden = true;
  byId("run-read-body")?.replaceChildren();
  const title = byId("run-read-title");
  if (title) title.textContent = "";
  const open = byId("run-read-open");
  if (open) open.hidden = true;
}

/** A run's display starts afresh: no list, no pin, the panel hidden and the batch button too. */
export function resetReadingPanel(): void {
  panel.jobKey = "";
  panel.list = [];
  panel.pinned = null;
  liveMemory.lastDone = null;
  reset();
  const btn = byId<HTMLButtonElement>("live-view-btn");
  if (btn) btn.hidden = true;
}

/**
 * "Watch it translate" in the footer: a batch translation lands its chapters one at a time from
 * its applying phase on, without tiles or panel; once its records carry chapter ids, this is its
 * way to the live view.
 */
function syncLiveButton(): void {
  const btn = byId<HTMLButtonElement>("live-view-btn");
  if (!btn) return;
  const show = runInProgress() && run.batch && !isPolish() && panel.list.length > 0;
  btn.hidden = !show;
  btn.disabled = !show;
}

/** Every status record of the followed run passes here first (the progress screen's hook). */
export function liveStatusUpdate(rec: RunStatus): void {
  // A new run starts from an empty panel, without a pin.
  const jobKey = rec.job_id ?? "";
  if (jobKey !== panel.jobKey) {
    resetReadingPanel();
    panel.jobKey = jobKey;
  }
  dialogStatusUpdate(rec);
  panel.list = liveChapterList(rec, panel.list, liveMemory);
  syncLiveButton();
  if (!qualifies() || panel.list.length === 0) {
    reset();
    return;
  }
  const box = ensurePanel();
  if (!box) return;
  box.hidden = false;
  const pinned = panel.pinned !== null && panel.pinned < panel.list.length ? panel.pinned : null;
  const done = panel.list.filter((e) => e.state === "done").map((e) => e.index);
  let chapter = pinned ?? (done.length ? Math.max(...done) : -1);
  const tail = chapter < 0 && !isPolish();
  if (tail) chapter = panel.list.find((e) => e.state === "running")?.index ?? -1;
  if (chapter !== panel.chapter || tail !== panel.sourceTail) {
    panel.chapter = chapter;
    panel.sourceTail = tail;
    panel.key = "";
    panel.polishNote = null;
    panel.translatedAt = null;
  }
  drawTitle();
  void loadBody();
  if (!panel.timer)
    panel.timer = setInterval(() => {
      if (!runInProgress()) {
        if (panel.timer) clearInterval(panel.timer);
        panel.timer = null;
        return;
      }
      void loadBody();
    }, PANEL_POLL_MS);
}

function drawTitle(): void {
  const title = byId("run-read-title");
  if (!title) return;
  const entry = panel.list[panel.chapter];
  const open = byId("run-read-open");
  if (open) open.hidden = !entry || isPolish();
  if (!entry) {
    title.textContent = "";
    return;
  }
  const vars = { num: entry.index + 1, total: panel.list.length, label: entry.label };
  const heading = entry.label ? t("job.read.heading", vars) : t("job.read.headingNoLabel", vars);
  let suffix = "";
  if (panel.sourceTail) suffix = t("job.read.sourceTail");
  else if (panel.polishNote) suffix = panel.polishNote;
  else if (panel.translatedAt !== null) {
    const age = ageText(Date.now() / 1000 - panel.translatedAt);
    suffix = age.count === undefined ? t(age.key) : t(age.key, { count: age.count });
  }
  title.textContent = suffix ? `${heading} · ${suffix}` : heading;
}

function note(text: string): void {
  const p = document.createElement("p");
  p.className = "run-read-waiting";
  markInterfaceText(p);
  p.textContent = text;
  const body = byId("run-read-body");
  if (body) markBookText(body, null);
  body?.replaceChildren(p);
}

/**
 * Replays the panel's fade-in on new text. The class goes back on in a later frame, so nothing
 * forces a layout of the page in the middle of drawing a record (with a 300-box grid that layout
 * was the longest part of a record).
 */
function fresh(body: HTMLElement): void {
  body.classList.remove("is-fresh");
  requestAnimationFrame(() => {
    body.scrollTop = 0;
    requestAnimationFrame(() => body.classList.add("is-fresh"));
  });
}

async function loadBody(): Promise<void> {
  const entry = panel.list[panel.chapter];
  const epubId = run.epubId;
  if (!entry || !epubId) {
    if (panel.key !== "waiting") {
      panel.key = "waiting";
      note(t(isPolish() ? "job.read.waitingPolish" : "job.read.waiting"));
    }
    return;
  }
  if (isPolish()) return loadPolish(epubId, entry);
  let pair: { source_html: string | null; translated_html: string | null; translated_mtime: number | null };
  try {
    pair = await callCommand("get_live_chapter_pair", { epubId, sid: entry.sid });
  } catch (e) {
    debugLog(`[run-read] ${entry.sid}: ${errorText(e)}`);
    return;
  }
  const text = panel.sourceTail ? pair.source_html : pair.translated_html;
  const key = `${panel.sourceTail ? "s" : "t"}|${entry.sid}|${text !== null}`;
  if (key === panel.key) return;
  panel.key = key;
  if (text === null) return note(t("job.read.waiting"));
  panel.translatedAt = panel.sourceTail ? null : pair.translated_mtime;
  drawTitle();
  const body = byId("run-read-body");
  if (!body) return;
  // The source's language is not known here: its own text decides its direction.
  markBookText(body, panel.sourceTail ? null : run.book?.target);
  setBookHtml(body, text);
  body.classList.toggle("is-source", panel.sourceTail);
  fresh(body);
}

async function loadPolish(epubId: string, entry: LiveChapterEntry): Promise<void> {
  let diff: { changes: Array<{ before?: unknown; after?: unknown }>; done: boolean; failed: boolean };
  try {
    diff = await callCommand("get_live_polish_diff", { epubId, sid: entry.sid });
  } catch (e) {
    debugLog(`[run-read] polish ${entry.sid}: ${errorText(e)}`);
    return;
  }
  const count = diff.changes.length;
  const key = `p|${entry.sid}|${diff.done}|${diff.failed}|${count}`;
  if (key === panel.key) return;
  panel.key = key;
  if (!diff.done) {
    panel.polishNote = null;
    drawTitle();
    return note(t("job.read.waitingPolish"));
  }
  if (diff.failed) {
    panel.polishNote = null;
    drawTitle();
    return note(t("job.read.polishFailed"));
  }
  if (count === 0) {
    panel.polishNote = t("job.read.untouchedShort");
    drawTitle();
    return note(t("job.read.untouched"));
  }
  panel.polishNote = t("job.read.changed", { count });
  drawTitle();
  const body = byId("run-read-body");
  if (!body) return;
  const part = (cls: string, labelKey: string, html: unknown) => {
    const div = document.createElement("div");
    div.className = cls;
    setBookHtml(div, typeof html === "string" ? html : "");
    markBookText(div, run.book?.target);
    const label = document.createElement("span");
    label.className = "run-read-side-label";
    markInterfaceText(label);
    label.textContent = t(labelKey);
    div.prepend(label);
    return div;
  };
  body.replaceChildren(
    ...diff.changes.map((c) => {
      const block = document.createElement("div");
      block.className = "run-read-change";
      block.append(part("run-read-before", "job.read.before", c.before), part("run-read-after", "job.read.after", c.after));
      return block;
    }),
  );
  body.classList.remove("is-source");
  fresh(body);
}

const panelShown = () => byId("run-read")?.hidden === false;

/**
 * An openable tile of the grid: pins its chapter in the panel (the same tile again: back to the
 * newest), or, for a polish run or while the panel is hidden, opens the live dialog on it.
 */
export function openChapterReading(index: number): void {
  if (!panelShown() || isPolish()) {
    openLiveDialog(index);
    return;
  }
  panel.pinned = panel.pinned === index ? null : index;
  redrawChapterTiles();
  if (run.latest) liveStatusUpdate(run.latest);
}

readingHooks.openable = (index) => qualifies() && index < panel.list.length;
readingHooks.reading = (index) => panel.pinned === index;
readingHooks.reset = resetReadingPanel;

function tileOf(ev: Event): HTMLElement | null {
  return (ev.target as Element | null)?.closest<HTMLElement>(".grid-box.is-openable") ?? null;
}

registerBootArea("live-view", () => {
  ensurePanel();
  byId("run-read-open")?.addEventListener("click", () => {
    if (panel.chapter >= 0) openLiveDialog(panel.chapter);
  });
  const grid = byId("chapter-grid");
  grid?.addEventListener("click", (ev) => {
    const tile = tileOf(ev);
    if (tile) openChapterReading(Number(tile.dataset.chIndex));
  });
  grid?.addEventListener("keydown", (ev) => {
    const tile = tileOf(ev);
    if (!tile || (ev.key !== "Enter" && ev.key !== " ")) return;
    ev.preventDefault();
    openChapterReading(Number(tile.dataset.chIndex));
  });
});

declare module "../../core/ports" {
  interface Ports {
    liveStatusUpdate: typeof liveStatusUpdate;
    closeLiveDialog: typeof closeLiveDialog;
  }
}
providePorts({ liveStatusUpdate, closeLiveDialog });
