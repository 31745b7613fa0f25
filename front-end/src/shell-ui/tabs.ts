// Tabs and views: activateTab changes the view without checks; switchTab is
// what the tab buttons and the screens call, with the leave-result rule; render
// draws the current ScreenState with the tab lock it asks for.
import { confirmLeaveResult, ensureScreen, resetLeaveQuestion, settle } from "../core/navigation";
import { debugLog } from "../core/debug-log";
import { renderScreenParts, shellHooks } from "../core/hooks";
import {
  LOCKING_KINDS,
  PREVIEW_KINDS,
  RESULT_KINDS,
  isRunning,
  runContext,
  screenState,
  setScreenState,
} from "../core/screen-state";
import { t } from "../i18n/i18n";
import { syncTranslateModeBtn, viewMode } from "./view-mode";

import { currentTabValue, setCurrentTabValue, type Tab } from "./tab-value";
export type { Tab };

const TAB_BUTTONS: ReadonlyArray<[string, Tab]> = [
  ["tab-translate", "translate"],
  ["tab-collect", "collect"],
  ["tab-library", "library"],
  ["tab-stats", "stats"],
];
const VIEWS: Readonly<Record<Tab, string>> = {
  translate: "view-translate",
  polish: "view-polish",
  library: "view-library",
  stats: "view-stats",
  collect: "view-collect",
};
const RUN_SCREENS = ["s-progress", "s-result", "s-preview-config", "s-preview-result", "s-preview-error", "s-idle", "s-file-ready"];

let libraryChoiceLoaded = false;

/** What else a move to the Library starts, after the Library reloads (the Library intro, once). */
const libraryOpeners: Array<() => void> = [];
export function onLibraryOpened(fn: () => void): void {
  libraryOpeners.push(fn);
}

export function currentTab(): Tab {
  return currentTabValue();
}

function byId(id: string): HTMLElement | null {
  return document.getElementById(id);
}

/** Counts the moves between tabs, so a switch that waited for its view's load can tell it was overtaken. */
let activations = 0;

export function activateTab(tab: Tab): void {
  activations++;
  setCurrentTabValue(tab);
  syncTranslateModeBtn();
  for (const [id, value] of TAB_BUTTONS) {
    const btn = byId(id);
    if (!btn) continue;
    const on = value === tab;
    btn.classList.toggle("tab-active", on);
    btn.setAttribute("aria-selected", on ? "true" : "false");
  }
  resetRovingStop();
  for (const [value, id] of Object.entries(VIEWS)) {
    const view = byId(id);
    if (view) view.hidden = value !== tab;
  }
  shellHooks.renderRunStrip();
}

/** Shows the current tab's view and hides the others (a view whose markup came in later, say). */
export function showCurrentView(): void {
  const tab = currentTabValue();
  for (const [value, id] of Object.entries(VIEWS)) {
    const view = byId(id);
    if (view) view.hidden = value !== tab;
  }
}

export interface SwitchOptions {
  skipConfirm?: boolean;
}

export async function switchTab(tab: Tab, options: SwitchOptions = {}): Promise<void> {
  // A view loaded on first use is there before anything is left; a failed load stays put. A move
  // made while the load went on (another tab clicked meanwhile) is the later one and stands.
  const seen = activations;
  if (!(await ensureScreen({ tab }))) {
    debugLog(`[tabs] ${tab}: its view did not load`);
    return;
  }
  if (activations !== seen) {
    debugLog(`[tabs] ${tab}: overtaken by another move`);
    return;
  }
  const s = screenState();
  const running = isRunning(s);
  if (RESULT_KINDS.has(s.kind)) {
    if (!options.skipConfirm) {
      if (!(await confirmLeaveResult())) return;
    }
    shellHooks.resetWorkspace();
  } else if (PREVIEW_KINDS.has(s.kind)) {
    shellHooks.resetWorkspace();
  }
  for (const id of RUN_SCREENS) {
    const el = byId(id);
    if (el) el.hidden = true;
  }
  if (!running && s.kind !== "idle" && s.kind !== "file-picked") {
    setScreenState({ kind: "idle" });
    runContext.runKind = "translate";
    runContext.jobId = null;
  }
  activateTab(tab);
  const after = screenState();
  switch (tab) {
    case "library":
      if (!libraryChoiceLoaded) {
        libraryChoiceLoaded = true;
        shellHooks.loadLibraryViewChoice();
      }
      void shellHooks.reloadLibrary();
      for (const fn of libraryOpeners) fn();
      return;
    case "stats":
      void shellHooks.reloadStats();
      return;
    case "collect":
      shellHooks.setCollectMessage("");
      void shellHooks.listPile();
      return;
    case "polish":
      if (running && runContext.runKind === "polish") {
        render();
        return;
      }
      {
        const v = byId("view-polish");
        if (v) v.hidden = true;
      }
      await switchTab("library");
      return;
    default:
      if (running && runContext.runKind === "translate") {
        debugLog(`[tabs] ${tab}: the run on screen (${s.kind}) stays`);
        render();
        return;
      }
      shellHooks.showTranslateSetup(viewMode());
      if (after.kind === "file-picked") {
        const ready = byId("s-file-ready");
        if (ready) ready.hidden = false;
        const adv = byId("advanced-btn") as HTMLButtonElement | null;
        if (adv) adv.disabled = false;
        shellHooks.refreshStartState();
      } else {
        const idle = byId("s-idle");
        if (idle) idle.hidden = false;
      }
  }
}

/** Locks or unlocks the four tab buttons. */
export function setTabsLocked(locked: boolean): void {
  for (const [id] of TAB_BUTTONS) {
    const btn = byId(id) as HTMLButtonElement | null;
    if (!btn) continue;
    btn.disabled = locked;
    if (locked) btn.setAttribute("title", t("tabs.lockedTitle"));
    else if (id === "tab-collect") btn.setAttribute("title", t("tabs.collect.title"));
    else btn.removeAttribute("title");
  }
}
export const lockTabs = setTabsLocked;

/** Draws the current ScreenState: the tab lock first, then the screens' parts in their order, then the mode button. */
export function render(): void {
  const kind = screenState().kind;
  setTabsLocked(false);
  if (LOCKING_KINDS.has(kind)) setTabsLocked(true);
  renderScreenParts();
  syncTranslateModeBtn();
}

// Keyboard use follows the tabs pattern with manual activation: the tab list
// is one Tab stop (the selected tab, or the first when none is, as on
// "polish"); the arrow keys (mirrored in right-to-left pages), Home and End
// move the focus among the enabled tabs; Enter or Space switches.
function tabButtons(): HTMLButtonElement[] {
  return TAB_BUTTONS.map(([id]) => byId(id)).filter((b): b is HTMLButtonElement => b instanceof HTMLButtonElement);
}

function resetRovingStop(): void {
  const buttons = tabButtons();
  const stop = buttons.find((b) => b.getAttribute("aria-selected") === "true") ?? buttons[0];
  for (const b of buttons) b.tabIndex = b === stop ? 0 : -1;
}

function onTabKey(ev: KeyboardEvent): void {
  const buttons = tabButtons().filter((b) => !b.disabled);
  const at = buttons.indexOf(ev.target as HTMLButtonElement);
  if (at < 0 || buttons.length === 0) return;
  const rtl = getComputedStyle(ev.currentTarget as HTMLElement).direction === "rtl";
  const step = (n: number) => buttons[(at + n + buttons.length) % buttons.length];
  let to: HTMLButtonElement | undefined;
  if (ev.key === "ArrowRight") to = step(rtl ? -1 : 1);
  else if (ev.key === "ArrowLeft") to = step(rtl ? 1 : -1);
  else if (ev.key === "Home") to = buttons[0];
  else if (ev.key === "End") to = buttons[buttons.length - 1];
  if (!to) return;
  ev.preventDefault();
  for (const b of tabButtons()) b.tabIndex = b === to ? 0 : -1;
  to.focus();
}

/** Wires the four tab buttons (start-up, area "tabs"). */
export function wireTabs(): void {
  for (const [id, value] of TAB_BUTTONS) {
    byId(id)?.addEventListener("click", () => {
      void switchTab(value).then(() => {
        // A switch the user made takes the focus into the view (not when the leave question kept the tab).
        if (currentTabValue() === value) settle(true);
      });
    });
  }
  const list = document.querySelector<HTMLElement>(".view-tabs");
  list?.addEventListener("keydown", onTabKey);
  // Leaving the list gives the Tab stop back to the selected tab.
  list?.addEventListener("focusout", (ev) => {
    if (!list.contains(ev.relatedTarget as Node | null)) resetRovingStop();
  });
  resetRovingStop();
}

/** Tests only. */
export function resetTabsForTests(): void {
  setCurrentTabValue("translate");
  resetLeaveQuestion();
  libraryChoiceLoaded = false;
}
