// Taskbar progress: the least advanced running book, sent only when what the
// taskbar would show changes.
import { callCommand } from "../core/commands";

export interface DockRun {
  job_kind?: string | null;
  percent?: number | null;
}

let lastKey = "";

export function dockKey(runs: readonly DockRun[]): { key: string; running: boolean; percent: number | null } {
  const counted = runs.filter((r) => r.job_kind == null || r.job_kind === "translate" || r.job_kind === "polish");
  if (counted.length === 0) return { key: "none", running: false, percent: null };
  let min: number | null = null;
  for (const r of counted) {
    if (typeof r.percent === "number" && (min === null || r.percent < min)) min = r.percent;
  }
  return { key: min === null ? "?" : String(Math.round(min)), running: true, percent: min };
}

/** Called after every successful poll of the active runs. */
export function updateDockProgress(runs: readonly DockRun[]): void {
  const { key, running, percent } = dockKey(runs);
  if (key === lastKey) return;
  lastKey = key;
  callCommand("set_dock_progress", { running, percent }).catch(() => {});
}

export function resetDockForTests(): void {
  lastKey = "";
}
