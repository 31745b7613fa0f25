// Drawing of the chapter grid (realtime runs) and the run journey (batch runs) from grid-model.
import { t } from "../i18n/i18n";
import {
  applyRecord,
  chaptersStarted,
  newGrid,
  runningLabels,
  tileCounts,
  type GridBox,
  type GridState,
} from "../model/grid-model";
import type { RunStatus } from "../model/run-model";
import { run } from "../model/run-state";
import { navigate } from "../core/navigation";

let grid: GridState = newGrid([], [{ kind: "step", id: "done", label: "", status: "pending", phases: ["done"] }], false, false, false);
let actionsSig = "";
let statusSig = "";

/**
 * Up to this many chapters a tile that gets done pops. A longer book finishes several tiles per
 * record; each pop is an animation of its own, and together they kept the page busy.
 */
export const POP_UP_TO_TILES = 120;

const byId = (id: string) => document.getElementById(id);

export function currentGrid(): GridState {
  return grid;
}

/**
 * The read-along panel's hooks (set by the live views): which finished tiles open a chapter, which
 * one it shows, what opening does, and its reset when a run's grid starts afresh.
 */
export const readingHooks = {
  openable: (_index: number): boolean => false,
  reading: (_index: number): boolean => false,
  reset: (): void => {},
};

/** Redraws the tiles whose look changed (after the panel's pin moved). */
export function redrawChapterTiles(): void {
  incrementalRedraw();
}

const tileIndex = (b: GridBox) => (b.chapterNum ?? 1) - 1;
const isOpenable = (b: GridBox) =>
  b.kind === "chapter" && b.status === "done" && grid.tilesEnabled && !grid.journey && !grid.preview && readingHooks.openable(tileIndex(b));

/**
 * An openable tile is a button: focusable, named by its tooltip, led by the number it shows when
 * the tooltip names the chapter by its title.
 */
function markOpenable(e: HTMLElement, b: GridBox, tip: string): void {
  if (isOpenable(b)) {
    e.setAttribute("role", "button");
    e.tabIndex = 0;
    const num = String(b.chapterNum ?? "");
    e.setAttribute("aria-label", new RegExp(`(^|\\D)${num}(\\D|$)`).test(tip) ? tip : `${num} · ${tip}`);
  } else if (e.hasAttribute("role")) {
    e.removeAttribute("role");
    e.removeAttribute("tabindex");
    e.removeAttribute("aria-label");
  }
}

export function initChapterGrid(before: GridBox[], after: GridBox[], tilesEnabled: boolean, preview: boolean, journey: boolean): void {
  grid = newGrid(before, after, tilesEnabled, preview, journey);
  actionsSig = "";
  statusSig = "";
  for (const id of ["grid-status", "grid-now", "chapter-current-label"]) {
    const e = byId(id);
    if (e) e.hidden = true;
  }
  const actions = byId("glossary-actions");
  if (actions) actions.replaceChildren();
  readingHooks.reset();
  fullRedraw();
  renderGridStatus();
}

export function updateChapterGrid(r: RunStatus): void {
  if (!byId("chapter-grid")) return;
  const label = byId("chapter-current-label");
  if (label) {
    if (r.current_chapter_label) {
      label.textContent = t("job.nowChapter", { label: r.current_chapter_label });
      label.hidden = false;
    } else if (r.status && ["complete", "failed", "cancelled", "interrupted"].includes(r.status)) {
      label.hidden = true;
    }
  }
  if (r.skipped_chapter_names) grid.skippedNames = [...r.skipped_chapter_names];
  const full = applyRecord(grid, r, Date.now());
  if (full) fullRedraw();
  else incrementalRedraw();
  renderGridStatus();
}

function tooltipOf(b: GridBox): string {
  const tip = plainTooltipOf(b);
  return isOpenable(b) ? `${t("job.read.openChapter")} — ${tip}` : tip;
}

function plainTooltipOf(b: GridBox): string {
  const base = b.label || (b.kind === "chapter" ? t("grid.chapterLabel", { num: b.chapterNum }) : "");
  if (b.status === "skipped") return t("grid.skipped", { base });
  if (b.status === "failed") return t("grid.failed", { base });
  if (b.wrongLanguage) {
    const d = grid.wrongDetail;
    return d?.expected && d?.detected
      ? t("grid.wrongLanguage", { base, expected: d.expected, detected: d.detected })
      : t("grid.wrongLanguage.noDetail", { base });
  }
  if (b.omission) return t("grid.omission", { base });
  if (b.drift) return t("grid.drift", { base });
  return base;
}

function classOf(b: GridBox): string {
  let c = `grid-box grid-box-${b.kind} ${b.status}`;
  if (b.omission) c += " has-omission";
  if (b.drift) c += " has-drift";
  if (b.wrongLanguage) c += " has-wrong-language";
  if (isOpenable(b)) c += " is-openable";
  if (b.kind === "chapter" && readingHooks.reading(tileIndex(b))) c += " is-reading";
  return c;
}

const allBoxes = () => [...grid.before, ...grid.tiles, ...grid.after];

/**
 * Tiles drawn in the first step of a full redraw; the rest follow this many a frame. A 300-chapter
 * grid inserted at once was laid out and styled in one long step right after Start.
 */
export const TILES_PER_FRAME = 60;

/** The full redraw still adding tiles frame by frame (0: none), and whether a record came meanwhile. */
let drawing = 0;
let drawingStale = false;

/** What a box looks like; a drawn box keeps it, and only a box whose look changed is touched. */
function sigOf(b: GridBox, cls: string): string {
  const detail = grid.wrongDetail ? `${grid.wrongDetail.expected ?? ""}>${grid.wrongDetail.detected ?? ""}` : "";
  return `${cls}|${b.label}|${b.wrongLanguage ? detail : ""}`;
}

function boxElement(b: GridBox): HTMLElement {
  const e = document.createElement("span");
  e.dataset.boxId = b.id;
  if (b.id === "done") e.id = "grid-box-done";
  if (b.kind === "chapter") {
    e.dataset.chIndex = String((b.chapterNum ?? 1) - 1);
    e.textContent = String(b.chapterNum);
  } else {
    e.textContent = b.label;
  }
  const cls = classOf(b);
  e.className = cls;
  e.dataset.sig = sigOf(b, cls);
  e.title = tooltipOf(b);
  markOpenable(e, b, e.title);
  return e;
}

function fullRedraw(): void {
  if (drawing) cancelAnimationFrame(drawing);
  drawing = 0;
  drawingStale = false;
  if (grid.journey) {
    renderJourney(true);
    renderGlossaryActions();
    return;
  }
  const el = byId("chapter-grid");
  if (!el) return;
  if (grid.tilesEnabled && grid.tiles.length === 0) {
    el.hidden = true;
    el.replaceChildren();
    return;
  }
  el.hidden = false;
  grid.tiles.forEach((b, i) => void (b.chapterNum = i + 1));
  const boxes = allBoxes();
  // The steps before the chapters, the first chapters and the steps after them go in at once, so
  // the grid's frame and its ends show from the first frame; the chapters between follow in
  // slices, each inserted before the closing steps.
  const lead = grid.before.length + Math.min(grid.tiles.length, TILES_PER_FRAME);
  const tail = boxes.length - grid.after.length;
  const frag = document.createDocumentFragment();
  for (const b of boxes.slice(0, lead)) frag.append(boxElement(b));
  const closing = boxes.slice(Math.max(lead, tail)).map(boxElement);
  frag.append(...closing);
  el.replaceChildren(frag);
  renderGlossaryActions();
  if (lead >= tail) return;
  let next = lead;
  const step = (): void => {
    drawing = 0;
    const now = allBoxes();
    if (!el.isConnected || now.length !== boxes.length) return;
    const part = document.createDocumentFragment();
    const end = Math.min(tail, next + TILES_PER_FRAME);
    for (const b of now.slice(next, end)) part.append(boxElement(b));
    el.insertBefore(part, closing[0] ?? null);
    next = end;
    if (next < tail) {
      drawing = requestAnimationFrame(step);
    } else if (drawingStale) {
      drawingStale = false;
      incrementalRedraw();
    }
  };
  drawing = requestAnimationFrame(step);
}

function incrementalRedraw(): void {
  if (grid.journey) {
    renderJourney(false);
    renderGlossaryActions();
    return;
  }
  const el = byId("chapter-grid");
  if (!el) return;
  const boxes = allBoxes();
  if (drawing) {
    // The tiles still to come are drawn as they are now; the ones already drawn catch up after.
    drawingStale = true;
    renderGlossaryActions();
    return;
  }
  if (el.children.length !== boxes.length) {
    fullRedraw();
    return;
  }
  const pop = grid.tiles.length <= POP_UP_TO_TILES;
  boxes.forEach((b, i) => {
    const e = el.children[i] as HTMLElement;
    const cls = classOf(b);
    // Only a box whose look or label changed is touched: a 300-chapter grid gets a record every
    // half second, and most boxes stay as they were.
    const sig = sigOf(b, cls);
    if (e.dataset.sig === sig) return;
    e.dataset.sig = sig;
    if (e.className.replace(" just-done", "") !== cls) {
      const wasDone = e.classList.contains("done");
      e.className = cls;
      if (pop && b.kind === "chapter" && b.status === "done" && !wasDone) {
        e.classList.add("just-done");
        e.addEventListener("animationend", () => e.classList.remove("just-done"), { once: true });
      }
    }
    const tip = tooltipOf(b);
    if (e.title !== tip) e.title = tip;
    markOpenable(e, b, tip);
  });
  renderGlossaryActions();
}

function renderGridStatus(): void {
  const status = byId("grid-status");
  const now = byId("grid-now");
  if (!status || !now) return;
  if (!grid.tilesEnabled || grid.journey || grid.tiles.length === 0) {
    status.hidden = true;
    now.hidden = true;
    statusSig = "";
    return;
  }
  const c = tileCounts(grid);
  const segs: [string, number][] = [
    ["done", c.done],
    ["running", c.running],
    ["pending", c.pending],
  ];
  if (c.skipped > 0) segs.push(["skipped", c.skipped]);
  if (c.failed > 0) segs.push(["failed", c.failed]);
  const names = runningLabels(grid);
  // Rebuilt only when a count or a running chapter changed: most records change neither.
  const sig = JSON.stringify([document.documentElement.lang, segs, names.slice(0, 2), names.length]);
  if (sig === statusSig && !status.hidden) return;
  statusSig = sig;
  const frag = document.createDocumentFragment();
  segs.forEach(([s, n], i) => {
    if (i > 0) {
      const sep = document.createElement("span");
      sep.className = "grid-status-sep";
      sep.textContent = "·";
      frag.append(sep);
    }
    const seg = document.createElement("span");
    seg.className = `grid-status-seg is-${s}`;
    seg.textContent = t(`grid.status.${s}`, { count: n });
    frag.append(seg);
  });
  status.replaceChildren(frag);
  status.hidden = false;
  if (names.length === 0) {
    now.hidden = true;
  } else {
    const quoted = names.slice(0, 2).map((n) => `“${n}”`).join(", ");
    now.textContent = names.length > 2 ? t("grid.now.more", { names: quoted, count: names.length - 2 }) : t("grid.now", { names: quoted });
    now.hidden = false;
  }
}

const BLURBS: Readonly<Record<string, [string, string?]>> = {
  prep: ["grid.blurb.preparing"],
  glossary_fast: ["grid.blurb.glossaryFast"],
  glossary_series: ["grid.blurb.glossarySeries"],
  glossary_style: ["grid.blurb.glossaryStyle"],
  reviewing: ["grid.blurb.reviewing"],
  batch_submitted: ["grid.blurb.batchSendingTranslate", "grid.blurb.batchSendingPolish"],
  batch_polling: ["grid.blurb.batchPollingTranslate", "grid.blurb.batchPollingPolish"],
  batch_received: ["grid.blurb.batchReceived"],
  batch_applying: ["grid.blurb.batchApplyingTranslate", "grid.blurb.batchApplyingPolish"],
  polishing: ["grid.blurb.polishing"],
  done: ["grid.blurb.doneTranslate", "grid.blurb.donePolish"],
};

let journeyPolish = false;
export function setJourneyPolish(polish: boolean): void {
  journeyPolish = polish;
}

function blurbOf(id: string): string {
  const b = BLURBS[id];
  if (!b) return "";
  return t(journeyPolish && b[1] ? b[1] : b[0]);
}

const stamp = (at: number | undefined) =>
  at === undefined ? "" : new Date(at).toLocaleTimeString(document.documentElement.lang || undefined, { hour: "2-digit", minute: "2-digit" });

/** The journey of a batch run: one station per box, the running one carrying its live box. */
export function renderJourney(full = false): void {
  const el = byId("job-journey");
  if (!el) return;
  const stations = [...grid.before, ...grid.after];
  if (full || el.children.length !== stations.length) {
    const frag = document.createDocumentFragment();
    stations.forEach((s, i) => {
      const li = document.createElement("li");
      li.dataset.boxId = s.id;
      const rail = document.createElement("div");
      rail.className = "journey-rail";
      const dot = document.createElement("span");
      dot.className = "journey-dot";
      rail.append(dot);
      if (i < stations.length - 1) {
        const line = document.createElement("span");
        line.className = "journey-line";
        rail.append(line);
      }
      const main = document.createElement("div");
      main.className = "journey-main";
      const head = document.createElement("div");
      head.className = "journey-head";
      const label = document.createElement("span");
      label.className = "journey-label";
      label.textContent = s.label;
      const st = document.createElement("span");
      st.className = "journey-stamp";
      head.append(label, st);
      const sub = document.createElement("p");
      sub.className = "journey-sub";
      sub.textContent = blurbOf(s.id);
      const note = document.createElement("p");
      note.className = "journey-note";
      const detail = document.createElement("div");
      detail.className = "journey-detail";
      main.append(head, sub, note, detail);
      li.append(rail, main);
      frag.append(li);
    });
    // The live boxes a station carries belong to the progress screen: they go back to their home
    // before the stations are rebuilt, or they would go with the old ones.
    const home = byId("batch-progress-home");
    if (home) for (const box of el.querySelectorAll<HTMLElement>(".journey-detail > [id]")) home.append(box);
    el.replaceChildren(frag);
  }
  stations.forEach((s, i) => {
    const li = el.children[i] as HTMLElement;
    li.className = `journey-step ${s.status}`;
    const dot = li.querySelector(".journey-dot");
    if (dot) dot.textContent = s.status === "done" ? "✓" : s.status === "failed" ? "✕" : "";
    const st = li.querySelector(".journey-stamp");
    if (st) st.textContent = s.status === "done" ? stamp(s.doneAt) : "";
    const note = li.querySelector<HTMLElement>(".journey-note");
    if (note) {
      const names = s.id === "reviewing" ? grid.skippedNames : null;
      note.textContent = names && names.length ? t("grid.note.criticSkipped", { count: names.length }) : "";
      note.title = names && names.length ? names.join("\n") : "";
    }
  });
}

function renderGlossaryActions(): void {
  const el = byId("glossary-actions");
  if (!el) return;
  const terms = grid.before.some((b) => b.id === "glossary_fast" && b.status === "done");
  const style = grid.before.some((b) => b.id === "glossary_style" && b.status === "done");
  const started = chaptersStarted(grid);
  const sig = `${terms}|${style}|${started}`;
  if (sig === actionsSig) return;
  actionsSig = sig;
  const frag = document.createDocumentFragment();
  const preview = grid.preview;
  const button = (key: string, view: "terms" | "voice") => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "glossary-action-btn btn btn-ghost";
    b.textContent = t(key);
    b.disabled = !started;
    b.addEventListener("click", () => void navigate("glossary-peek", { epubId: run.epubId, view, preview }));
    frag.append(b);
  };
  if (terms) button("grid.action.viewTerms", "terms");
  if (style) button("grid.action.viewVoiceStyle", "voice");
  if ((terms || style) && !started) {
    const p = document.createElement("p");
    p.className = "glossary-actions-note";
    p.textContent = t("grid.action.availableAfterStart");
    frag.append(p);
  }
  el.replaceChildren(frag);
}

/** The phase blurb under the phase text of a realtime run. */
export function phaseBlurbKey(phase: string | null | undefined, batch: boolean): string {
  if (batch || grid.tiles.length > 0) return "";
  switch (phase ?? "") {
    case "":
    case "starting":
    case "reading_epub":
      return "grid.blurb.preparing";
    case "glossary_fast":
    case "ranking_glossary":
    case "generating_glossary":
      return "grid.blurb.glossaryFast";
    case "glossary_series":
      return "grid.blurb.glossarySeries";
    case "glossary_style":
      return "grid.blurb.glossaryStyle";
    case "reviewing":
      return "grid.blurb.reviewing";
    case "polishing":
      return "grid.blurb.polishing";
    default:
      return "";
  }
}
