// The Translate view's mode ("simple" or "standard") and the header button
// that switches it.
import { shellHooks, type ViewMode } from "../core/hooks";
import { screenState } from "../core/screen-state";
import { t } from "../i18n/i18n";
import { currentTabValue } from "./tab-value";

const KEY = "orvik.translateViewMode";

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function viewMode(): ViewMode {
  const v = stored(KEY);
  if (v === "simple" || v === "standard") return v;
  return stored("orvik.onboardingCompleted") === "1" ? "standard" : "simple";
}

export function setViewMode(mode: ViewMode): void {
  try {
    localStorage.setItem(KEY, mode);
  } catch {
    /* the mode still applies for this page */
  }
  applyViewMode(mode);
}

/** Puts the page in a mode without storing it (start-up applies the stored one). */
export function applyViewMode(mode: ViewMode): void {
  document.body.classList.toggle("simple-view", mode === "simple");
  syncTranslateModeBtn(mode);
  const kind = screenState().kind;
  if (kind === "idle" || kind === "file-picked") shellHooks.showTranslateSetup(mode);
}

export function syncTranslateModeBtn(mode: ViewMode = viewMode()): void {
  const btn = document.getElementById("translate-mode-btn");
  if (!btn) return;
  const kind = screenState().kind;
  // Hidden keeps its place in the header (see shell.css), so the header does
  // not shift between tabs.
  btn.hidden = !(currentTabValue() === "translate" && (kind === "idle" || kind === "file-picked"));
  const label = btn.querySelector<HTMLElement>(".translate-mode-label") ?? btn;
  // The accessible name is the visible label, so voice control finds the
  // button by what it reads; the long text is its tooltip and description.
  label.textContent = t(mode === "simple" ? "simple.switch.standard" : "simple.switch.simple");
  btn.setAttribute("title", t(mode === "simple" ? "simple.switch.toStandard" : "simple.switch.toSimple"));
  btn.removeAttribute("aria-label");
}

export function wireTranslateModeBtn(): void {
  document.getElementById("translate-mode-btn")?.addEventListener("click", () => {
    setViewMode(viewMode() === "simple" ? "standard" : "simple");
  });
}
