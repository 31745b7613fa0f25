// The chapter grid and the run journey as data: the boxes (steps before the chapters, one tile per
// chapter, steps after), and how one status record moves them. Drawing is in grid.ts.
import type { RunStatus } from "./run-model";

export type BoxStatus = "pending" | "running" | "done" | "skipped" | "failed";

export interface GridBox {
  kind: "step" | "chapter";
  id: string;
  label: string;
  status: BoxStatus;
  phases?: string[];
  chapterNum?: number;
  doneAt?: number;
  omission?: boolean;
  drift?: boolean;
  wrongLanguage?: boolean;
}

export interface GridState {
  before: GridBox[];
  tiles: GridBox[];
  after: GridBox[];
  tilesEnabled: boolean;
  preview: boolean;
  journey: boolean;
  highest: number;
  labels: string[] | null;
  skipped: Set<number> | null;
  done: Set<number> | null;
  wrongDetail: { expected?: string; detected?: string } | null;
  skippedNames: string[] | null;
}

export interface StepConfig {
  kind: "translate" | "polish";
  batch: boolean;
  glossary: boolean;
  seriesSeed: boolean;
  deepAnalysis: boolean;
  reviewerOn: boolean;
  polishOn: boolean;
}

const step = (id: string, label: string, phases: string[]): GridBox => ({ kind: "step", id, label, status: "pending", phases });

/** The steps before and after the chapters for a run's kind, speed and settings. */
export function stepsFor(c: StepConfig, label: (key: string) => string): { before: GridBox[]; after: GridBox[] } {
  const before: GridBox[] = [];
  const after: GridBox[] = [];
  const polish = c.kind === "polish";
  if (c.batch) before.push(step("prep", label("grid.step.preparing"), polish ? ["starting", "reading_epub"] : ["starting"]));
  if (polish && c.reviewerOn) before.push(step("reviewing", label("grid.step.reviewing"), ["reviewing_translation", "critic_phase"]));
  if (!polish && c.glossary) before.push(step("glossary_fast", label("grid.step.namesTerms"), ["generating_glossary", "glossary_fast"]));
  if (!polish && c.seriesSeed) before.push(step("glossary_series", label("grid.step.series"), ["glossary_series"]));
  if (!polish && c.deepAnalysis) before.push(step("glossary_style", label("grid.step.voiceStyle"), ["glossary_style"]));
  if (c.batch) {
    after.push(
      step(
        "batch_submitted",
        label("grid.step.sending"),
        polish
          ? ["building_polish_batch", "submitting_batch", "batch_submitted"]
          : ["ranking_glossary", "reading_epub", "extracting_markers", "submitting_batch", "batch_submitted"],
      ),
    );
    after.push(step("batch_polling", label("grid.step.processing"), ["batch_polling"]));
    after.push(step("batch_received", label("grid.step.finalizing"), ["batch_completed", "fetching_results"]));
    after.push(step("batch_applying", label("grid.step.applying"), ["reinserting", "recovery", "rebuilding_epub"]));
    if (!polish && c.reviewerOn) after.push(step("reviewing", label("grid.step.reviewing"), ["reviewing_translation", "critic_phase"]));
  } else if (!polish && c.polishOn) {
    after.push(step("polishing", label("grid.step.polish"), ["polishing"]));
  }
  after.push(step("done", label("grid.step.done"), ["done"]));
  return { before, after };
}

export function newGrid(before: GridBox[], after: GridBox[], tilesEnabled: boolean, preview: boolean, journey: boolean): GridState {
  return {
    before: before.map((b) => ({ ...b })),
    tiles: [],
    after: after.map((b) => ({ ...b })),
    tilesEnabled,
    preview,
    journey,
    highest: -1,
    labels: null,
    skipped: null,
    done: null,
    wrongDetail: null,
    skippedNames: null,
  };
}

function markDone(b: GridBox, now: number): void {
  if (b.status === "running" && b.doneAt === undefined) b.doneAt = now;
  b.status = "done";
}

/** Applies one record; answers whether the tiles were rebuilt or relabelled (a full redraw). */
export function applyRecord(g: GridState, r: RunStatus, now: number): boolean {
  let full = false;
  if (!g.labels && r.chapter_labels && r.chapter_labels.length > 0) g.labels = [...r.chapter_labels];
  if (!g.skipped && r.skipped_indices) g.skipped = new Set(r.skipped_indices);
  if (r.done_indices) g.done = new Set(r.done_indices);

  const total = r.total_chapters;
  if (g.tilesEnabled && total && total > 0 && g.tiles.length !== total) {
    g.tiles = [];
    for (let n = 1; n <= total; n++) {
      g.tiles.push({
        kind: "chapter",
        id: `ch-${n}`,
        label: g.labels?.[n - 1] ?? "",
        status: g.skipped?.has(n - 1) ? "skipped" : "pending",
        chapterNum: n,
      });
    }
    full = true;
  } else if (g.labels && g.tiles.length > 0 && !g.tiles[0].label && g.labels[0]) {
    g.tiles.forEach((tile, i) => {
      tile.label = g.labels![i] ?? "";
      if (g.skipped?.has(i)) tile.status = "skipped";
    });
    full = true;
  }

  const tile = (i: number) => (i >= 0 && i < g.tiles.length ? g.tiles[i] : undefined);
  for (const i of r.omission_indices ?? []) {
    const b = tile(i);
    if (b) b.omission = true;
  }
  if (r.wrong_language_detail && Object.keys(r.wrong_language_detail).length > 0) g.wrongDetail = r.wrong_language_detail;
  for (const i of r.wrong_language_indices ?? []) {
    const b = tile(i);
    if (b) b.wrongLanguage = true;
  }
  for (const i of r.drift_indices ?? []) {
    const b = tile(i);
    if (b) b.drift = true;
  }
  for (const i of r.failed_indices ?? []) {
    const b = tile(i);
    if (b) b.status = "failed";
  }

  const all = [...g.before, ...g.tiles, ...g.after];
  if (r.status === "complete") {
    for (const b of all) if (b.status !== "skipped" && b.status !== "failed") markDone(b, now);
  } else if (r.status === "failed") {
    const running = all.find((b) => b.status === "running");
    if (running) running.status = "failed";
  } else if (r.phase) {
    const phase = r.phase;
    const y = g.before.findIndex((b) => b.phases?.includes(phase));
    const v = g.after.findIndex((b) => b.phases?.includes(phase));
    const index = y >= 0 ? y : v >= 0 ? g.before.length + g.tiles.length + v : -1;
    if (index >= 0 && g.journey && index < g.highest) return full;
    const open = (b: GridBox) => b.status !== "skipped";
    if (y >= 0) {
      g.highest = index;
      g.before.forEach((b, i) => (i < y ? markDone(b, now) : (b.status = i === y ? "running" : "pending")));
      for (const b of g.tiles) if (open(b)) b.status = "pending";
      for (const b of g.after) b.status = "pending";
    } else if (v >= 0) {
      g.highest = index;
      for (const b of g.before) markDone(b, now);
      for (const b of g.tiles) if (open(b)) markDone(b, now);
      g.after.forEach((b, i) => (i < v ? markDone(b, now) : (b.status = i === v ? "running" : "pending")));
    } else if (g.tiles.length > 0) {
      for (const b of g.before) markDone(b, now);
      const c = r.current_chapter ?? 0;
      for (const b of g.tiles) {
        if (b.status === "skipped" || b.status === "failed") continue;
        const n = b.chapterNum ?? 0;
        if (g.done) {
          if (g.done.has(n - 1)) markDone(b, now);
          else b.status = n <= c ? "running" : "pending";
        } else if (n < c) markDone(b, now);
        else b.status = n === c ? "running" : "pending";
      }
      for (const b of g.after) b.status = "pending";
    }
  }
  return full;
}

export interface TileCounts {
  done: number;
  running: number;
  pending: number;
  skipped: number;
  failed: number;
}

export function tileCounts(g: GridState): TileCounts {
  const c: TileCounts = { done: 0, running: 0, pending: 0, skipped: 0, failed: 0 };
  for (const b of g.tiles) c[b.status]++;
  return c;
}

/** Labels of the running tiles that have one, in order. */
export function runningLabels(g: GridState): string[] {
  return g.tiles.filter((b) => b.status === "running" && b.label).map((b) => b.label);
}

/** Whether the chapters have started: tiles exist, or a step after them is running or done. */
export function chaptersStarted(g: GridState): boolean {
  return g.tiles.length > 0 || g.after.some((b) => b.status === "running" || b.status === "done");
}
