// The read-along panel on the progress screen: while a realtime translation or polish run goes on,
// it shows the newest finished chapter as the engine wrote it (or, before any is finished, the
// original of the chapter being translated), or the paragraphs a polish rewrote. It polls every
// 3 s and repaints only when what it shows changes. Book markup goes through the sanitiser.
import { callCommand, chapterBodyHtml, debugLog, errorText, registerBootArea, screenState, t } from "../../shell-api";
import { run } from "../progress/run-state";
import type { RunStatus } from "../progress/run-model";
import { ageText, liveChapterList, type LiveChapterEntry } from "./live-model";

export const PANEL_POLL_MS = 3000;
const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

const panel = {
  list: [] as LiveChapterEntry[],
  memory: { lastDone: null as number[] | null },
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
  const grid = byId("chapter-grid");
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
  head.append(title);
  const body = document.createElement("div");
  body.id = "run-read-body";
  body.className = "run-read-body";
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
}

/** Every status record of the followed run passes here first (the progress screen's hook). */
export function liveStatusUpdate(rec: RunStatus): void {
  // A new run starts from an empty panel, without a pin.
  const jobKey = rec.job_id ?? "";
  if (jobKey !== panel.jobKey) {
    panel.jobKey = jobKey;
    panel.list = [];
    panel.memory.lastDone = null;
    panel.pinned = null;
    reset();
  }
  panel.list = liveChapterList(rec, panel.list, panel.memory);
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
  p.textContent = text;
  byId("run-read-body")?.replaceChildren(p);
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
  body.innerHTML = chapterBodyHtml(text);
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
    div.innerHTML = chapterBodyHtml(typeof html === "string" ? html : "");
    const label = document.createElement("span");
    label.className = "run-read-side-label";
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

/** A chapter box of the grid pins its chapter in the panel (again: back to the newest). */
export function toggleReadingPin(index: number): void {
  panel.pinned = panel.pinned === index ? null : index;
  if (run.latest) liveStatusUpdate(run.latest);
}

registerBootArea(44, () => {
  ensurePanel();
});
