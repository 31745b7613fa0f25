// The Translate view (tab "translate"): the Standard setup with its drop zone, chosen-book panel,
// languages, speed, model picker, options, cost figures and start row, and the Simple setup.
import type { Screen } from "../../core/navigation";
import { debugLog, registerBootArea, registerShellHooks, viewMode } from "../../shell-api";
import markup from "./translate.html";
import { familyPanelsMarkup, familyTabsMarkup, withCatalogueMarkup } from "../../widgets/provider-markup";
import { resetToIdle, wireBookOpening } from "./book-opening";
import { wireCostFigures } from "./cost-figures";
import { refreshSetup, setClearBook, wireSetup, currentModel } from "./setup";
import { showTranslateSetup, wireSimpleFlow, setSimpleStart } from "./simple-flow";
import { wireCustomTuning } from "./custom-tuning";
import { wireStartRun } from "./start-run";

export const translateScreen: Screen = {
  name: "translate",
  slot: "card",
  markup: withCatalogueMarkup(markup, { "family-tabs": familyTabsMarkup, "family-panels": familyPanelsMarkup }),
};

/** The Start action; the run start (start-run.ts) listens for it. */
function startPressed(): void {
  debugLog(`[start] pressed: model=${currentModel()}`);
  document.dispatchEvent(new CustomEvent("orvik:start-run"));
}

// Area 11: the window drop area, which start-up waits for.
registerBootArea(11, wireBookOpening);
// Area 12: the setup's controls, after the settings sections have built their pickers' data.
registerBootArea(12, () => {
  wireSetup();
  wireCostFigures();
  wireSimpleFlow();
  wireCustomTuning();
  wireStartRun();
  setClearBook(resetToIdle);
  setSimpleStart(startPressed);
  document.getElementById("start-btn")?.addEventListener("click", startPressed);
  document.addEventListener("orvik:setup-changed", refreshSetup);
  showTranslateSetup(viewMode());
  refreshSetup();
});

registerShellHooks({
  resetWorkspace: () => resetToIdle(),
});
