// The stations of the glossary screen: the chain's stages while a batch chain runs, and, for a
// glossary built in real time (no chain row), the run's own steps (names and terms, the series
// glossary carried over, voice and style) moved on by the phases of its records.
import { t } from "../../shell-api";
import { applyRecord, newGrid, stepsFor, type GridState } from "../../model/grid-model";
import type { RunStatus } from "../../model/run-model";

export interface Station {
  id: string;
  label: string;
  status: "done" | "running" | "pending" | "failed" | "skipped";
  blurb?: string;
}

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

/** Draws the stations into `glossary-journey`; the live box, when given, rides with the running one. */
export function drawJourneyStations(stations: Station[], live: HTMLElement | null): void {
  const ol = byId("glossary-journey");
  if (!ol) return;
  ol.replaceChildren(
    ...stations.map((s) => {
      const li = document.createElement("li");
      li.className = `journey-step ${s.status}`;
      li.dataset.boxId = s.id;
      const dot = document.createElement("span");
      dot.className = "journey-dot";
      dot.textContent = s.status === "done" ? "✓" : s.status === "failed" ? "✕" : "";
      const label = document.createElement("span");
      label.className = "journey-label";
      label.textContent = s.label;
      li.append(dot, label);
      if (s.blurb) {
        const sub = document.createElement("p");
        sub.className = "journey-sub";
        sub.textContent = s.blurb;
        li.append(sub);
      }
      return li;
    }),
  );
  ol.hidden = stations.length === 0;
  const running = ol.querySelector(".journey-step.running");
  if (live && running) running.append(live);
}

// ---- the steps of a realtime glossary run ----

const STEP_BLURBS: Readonly<Record<string, string>> = {
  glossary_fast: "grid.blurb.glossaryFast",
  glossary_series: "grid.blurb.glossarySeries",
  glossary_style: "grid.blurb.glossaryStyle",
};

/** The steps, all pending, in the order the engine works through them. */
export function newGlossarySteps(namesTerms: boolean, series: boolean, voiceStyle: boolean): GridState {
  const config = { kind: "translate", batch: false, glossary: namesTerms, seriesSeed: series, deepAnalysis: voiceStyle, reviewerOn: false, polishOn: false } as const;
  // Journey rules: a phase found behind the furthest step reached changes nothing.
  return newGrid(stepsFor(config, t).before, [], false, false, true);
}

/** One record: "complete" ends every step, "failed" fails the running one, a later phase moves on. */
export function advanceSteps(steps: GridState, phase: string | null, status: string | null): void {
  applyRecord(steps, { phase, status } as RunStatus, Date.now());
}

export const stepStations = (steps: GridState): Station[] =>
  steps.before.map((b) => ({ id: b.id, label: b.label, status: b.status, blurb: STEP_BLURBS[b.id] ? t(STEP_BLURBS[b.id]) : undefined }));

/** Whether a step is still to be done (the run can be cancelled). */
export const stepsLive = (steps: GridState): boolean => steps.before.some((b) => b.status === "running" || b.status === "pending");

let steps: GridState | null = null;

export function setGlossarySteps(namesTerms: boolean, series: boolean, voiceStyle: boolean): void {
  steps = newGlossarySteps(namesTerms, series, voiceStyle);
  drawGlossarySteps(false);
}

export function advanceGlossarySteps(phase: string | null, status: string | null): void {
  if (steps) advanceSteps(steps, phase, status);
}

export function dropGlossarySteps(): void {
  steps = null;
}

export const hasGlossarySteps = (): boolean => steps !== null && steps.before.length > 0;
export const glossaryStepsLive = (): boolean => steps !== null && stepsLive(steps);

/** While no chain has been seen: the steps as stations, without a live box. */
export function drawGlossarySteps(chainSeen: boolean): void {
  if (chainSeen || !steps || steps.before.length === 0) return;
  const progress = byId("glossary-edit-progress");
  if (progress) progress.hidden = true;
  const box = byId("glossary-chain");
  if (box) box.hidden = false;
  drawJourneyStations(stepStations(steps), null);
}
