// The page's screens, in one list.
//
// A screen lives in its own folder, src/screens/<name>/, with three files:
//
//   <name>.html  its markup: a fragment of plain HTML (no script, no inline
//                handlers), bound to the catalogue with data-i18n /
//                data-i18n-html like the rest of the page. The build inlines
//                it into the script as a string.
//   <name>.ts    its code; exports `<camelName>Screen: Screen` (the type is in
//                core/navigation) with the fragment, and wires itself with
//                registerShellHooks / registerBootArea (from ../../shell-api)
//                and registerRoute / providePorts when it is imported. It
//                imports no other screen's folder and not this list.
//   <name>.css   its styles; the build appends every screen's style sheet,
//                in folder order, after styles/main.css.
//
// To add a screen: make the folder, import its Screen below and put it in
// SCREENS at the place where its markup belongs. `slot` names the marker
// (<template data-screen-slot="...">) before which the markup is inserted:
//
//   "card"      the views and the shared run screens, inside .card
//   "dialogs"   the screen's dialogs, after every dialog of the frame
//   "settings"  sections of the settings dialog, between the key-store alert
//               and the first-run guide row
//   any slot a screen mounted earlier declares in its own markup (the
//   Translate view offers "translate" for the preview options and
//   "glossary-collect" inside its glossary options)
//
// Screens mount in list order, so each slot keeps the document order of the
// list. mountScreens runs once, before the interface-language pass and before
// any wiring, so every element a screen declares exists from start-up on.
// index.html keeps only the frame: header, tabs, strips, the card, and the
// frame's own dialogs.
import { bookDetailsScreen } from "./screens/book-details/book-details";
import { collectScreen } from "./screens/collect/collect";
import { detectChaptersScreen } from "./screens/detect-chapters/detect-chapters";
import { compareScreen } from "./screens/compare/compare";
import { calibreScreen } from "./screens/calibre/calibre";
import { collectFieldsDialogScreen, collectFieldsScreen } from "./screens/collect-fields/collect-fields";
import { collectPasteScreen } from "./screens/collect-paste/collect-paste";
import { pdfConvertScreen } from "./screens/pdf-convert/pdf-convert";
import { glossaryDialogScreen, glossaryScreen } from "./screens/glossary/glossary";
import { libraryScreen } from "./screens/library/library";
import { liveViewScreen } from "./screens/live-view/live-view";
import { newsScreen } from "./screens/news/news";
import { polishDialogScreen, polishScreen } from "./screens/polish/polish";
import { proofScreen } from "./screens/proof/proof";
import { previewConfigScreen } from "./screens/preview-config/preview-config";
import { previewResultScreen } from "./screens/preview-result/preview-result";
import { progressScreen } from "./screens/progress/progress";
import { batchProgressScreen } from "./screens/progress/batch-progress";
import { glossaryChainScreen } from "./screens/progress/glossary-chain";
import { resultScreen } from "./screens/result/result";
import { runRecordsScreen } from "./screens/run-records/run-records";
import { settingsAccountsScreen } from "./screens/settings-accounts/settings-accounts";
import { settingsBugReportScreen } from "./screens/settings-bug-report/settings-bug-report";
import { settingsEndpointScreen } from "./screens/settings-endpoint/settings-endpoint";
import { sendEreaderScreen } from "./screens/send-ereader/send-ereader";
import { settingsEreaderScreen } from "./screens/settings-ereader/settings-ereader";
import { settingsUpdatesScreen } from "./screens/settings-updates/settings-updates";
import { statsScreen } from "./screens/stats/stats";
import { translateScreen } from "./screens/translate/translate";
import { updateDialogScreen } from "./screens/update-dialog/update-dialog";
import type { Screen } from "./core/navigation";

export type { Screen };

export const SCREENS: readonly Screen[] = [
  // .card: the five views, then the shared run screens.
  translateScreen,
  previewConfigScreen,
  collectFieldsScreen,
  collectScreen,
  libraryScreen,
  statsScreen,
  polishScreen,
  progressScreen,
  batchProgressScreen,
  glossaryChainScreen,
  resultScreen,
  glossaryScreen,
  previewResultScreen,
  // Settings, top to bottom.
  settingsAccountsScreen,
  settingsEreaderScreen,
  settingsEndpointScreen,
  settingsBugReportScreen,
  settingsUpdatesScreen,
  // Dialogs.
  bookDetailsScreen,
  sendEreaderScreen,
  proofScreen,
  detectChaptersScreen,
  runRecordsScreen,
  newsScreen,
  updateDialogScreen,
  pdfConvertScreen,
  collectPasteScreen,
  calibreScreen,
  collectFieldsDialogScreen,
  polishDialogScreen,
  compareScreen,
  glossaryDialogScreen,
  liveViewScreen,
];

/**
 * Inserts every screen's markup before its slot marker. A missing slot is a
 * fault of the list above; it is reported and the other screens still mount.
 */
export function mountScreens(doc: Document = document, screens: readonly Screen[] = SCREENS): string[] {
  const faults: string[] = [];
  for (const s of screens) {
    const marker = doc.querySelector(`template[data-screen-slot="${s.slot}"]`);
    if (!marker) {
      faults.push(`screen ${s.name}: no slot "${s.slot}"`);
      continue;
    }
    marker.insertAdjacentHTML("beforebegin", s.markup);
  }
  return faults;
}
