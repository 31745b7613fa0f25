// Zoom of the whole page, minimalism and the developer-tools keys.
import { backend } from "../core/backend";
import { callCommand } from "../core/commands";
import { t } from "../i18n/i18n";
import { closeOpenPopover } from "./popover";

export const ZOOM_STEPS: readonly number[] = [0.5, 0.67, 0.75, 0.85, 1, 1.15, 1.3, 1.5, 1.75, 2];
const DEFAULT_STEP = ZOOM_STEPS.indexOf(1);
const ZOOM_KEY = "orvik.zoom";
const MINIMAL_KEY = "orvik.minimalism";

let step = DEFAULT_STEP;
let chipTimer: ReturnType<typeof setTimeout> | null = null;

export function zoomStep(): number {
  return step;
}

export function setZoomStepForTests(n: number): void {
  step = n;
}

export function loadStoredZoom(): void {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(ZOOM_KEY);
  } catch {
    raw = null;
  }
  if (raw === null) return;
  const value = Number(raw.trim());
  if (raw.trim() === "" || !Number.isFinite(value)) return;
  const i = ZOOM_STEPS.indexOf(value);
  if (i >= 0) step = i;
}

export async function applyZoom(showChip = true): Promise<void> {
  const factor = ZOOM_STEPS[step];
  try {
    await backend().setZoom(factor);
  } catch (e) {
    console.warn("[zoom] setZoom failed:", e);
    return;
  }
  try {
    localStorage.setItem(ZOOM_KEY, String(factor));
  } catch {
    return; // applied, but not stored: no chip either
  }
  if (showChip) showZoomChip(factor);
}

export function showZoomChip(factor: number): void {
  let chip = document.getElementById("zoom-chip");
  if (!chip) {
    chip = document.createElement("div");
    chip.id = "zoom-chip";
    chip.setAttribute("aria-hidden", "true");
    document.body.appendChild(chip);
  }
  chip.textContent = `${Math.round(factor * 100)}%`;
  chip.classList.add("visible");
  if (chipTimer !== null) clearTimeout(chipTimer);
  const el = chip;
  chipTimer = setTimeout(() => {
    el.classList.remove("visible");
    chipTimer = null;
  }, 1500);
}

function stepBy(delta: 1 | -1): boolean {
  const next = step + delta;
  if (next < 0 || next >= ZOOM_STEPS.length) return false;
  step = next;
  return true;
}

export function onZoomWheel(ev: WheelEvent): void {
  if (!(ev.ctrlKey || ev.metaKey) || ev.deltaY === 0) return;
  if (!stepBy(ev.deltaY < 0 ? 1 : -1)) return;
  ev.preventDefault();
  void applyZoom(true);
}

/** Keyboard zoom: Ctrl (or Meta) with "=" / "+", "-", "0". */
export function onZoomKey(ev: KeyboardEvent): void {
  if (!(ev.ctrlKey || ev.metaKey) || ev.altKey || ev.shiftKey && ev.key !== "+") return;
  let changed = false;
  if (ev.key === "=" || ev.key === "+") changed = stepBy(1);
  else if (ev.key === "-") changed = stepBy(-1);
  else if (ev.key === "0") {
    if (step === DEFAULT_STEP) return;
    step = DEFAULT_STEP;
    changed = true;
  } else return;
  ev.preventDefault();
  if (changed) void applyZoom(true);
}

export function onDevtoolsKey(ev: KeyboardEvent): void {
  const isF12 = ev.key === "F12";
  const isCtrlShiftI = ev.ctrlKey && ev.shiftKey && (ev.key === "I" || ev.key === "i");
  if (!isF12 && !isCtrlShiftI) return;
  callCommand("toggle_devtools").catch(() => {});
}

/** Document-wide handlers registered while the script is evaluated, then the stored zoom. */
export function installDisplayHandlers(): void {
  document.addEventListener("keydown", onDevtoolsKey);
  document.addEventListener("keydown", onZoomKey);
  window.addEventListener("wheel", onZoomWheel, { passive: false });
  loadStoredZoom();
  if (step !== DEFAULT_STEP) void applyZoom(false);
}

export function applyMinimalism(on: boolean): void {
  document.body.classList.toggle("is-minimal", on);
  const btn = document.getElementById("minimalism-btn");
  if (btn) {
    btn.classList.toggle("is-active", on);
    btn.setAttribute("aria-pressed", on ? "true" : "false");
    btn.setAttribute("title", t(on ? "minimalism.show" : "minimalism.hide"));
  }
  if (on) closeOpenPopover();
}

/** Applies the stored minimalism and wires its button (start-up, area "minimalism"). */
export function wireMinimalism(): void {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(MINIMAL_KEY);
  } catch {
    stored = null;
  }
  applyMinimalism(stored === "1");
  document.getElementById("minimalism-btn")?.addEventListener("click", () => {
    const on = !document.body.classList.contains("is-minimal");
    applyMinimalism(on);
    try {
      localStorage.setItem(MINIMAL_KEY, on ? "1" : "0");
    } catch {
      /* applies until the page reloads */
    }
  });
}
