import { shellHooks } from "../core/hooks";
import { LOCKING_KINDS, screenState } from "../core/screen-state";
import { setTabsLocked } from "./tabs";
import { syncTranslateModeBtn } from "./view-mode";

/** Draws the current ScreenState: the tab lock first, then the run screens' own drawing. */
export function render(): void {
  const kind = screenState().kind;
  setTabsLocked(false);
  if (LOCKING_KINDS.has(kind)) setTabsLocked(true);
  shellHooks.render();
  syncTranslateModeBtn();
}
