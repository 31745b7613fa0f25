// Everything the screens use of the shell, in one place.
export { callCommand, confirmDialog, messageDialog, openExternalUrl, errorText, openChannel } from "./core/commands";
export { debugLog } from "./core/debug-log";
export { navigate, registerRoute, confirmLeaveResult, type Screen } from "./core/navigation";
export { ports, providePorts } from "./core/ports";
export { el, byId, drawBar, scrollRegion } from "./core/dom";
export { registerShellHooks, shellHooks, onRender, renderScreenParts, type ShellHooks, type ViewMode } from "./core/hooks";
export {
  screenState,
  setScreenState,
  runContext,
  isRunning,
  setWorkspaceMode,
  currentWorkspaceMode,
  type ScreenState,
} from "./core/screen-state";
export {
  t,
  uiText,
  catalogueText,
  tHtml,
  escapeHtml,
  setCatalogHtml,
  translateDOM,
  applySpec,
  bindText,
  setI18nText,
  currentLanguage,
  chooseLanguage,
  fillLanguageSelect,
  isolate,
  bidiValue,
  readingArrow,
  interfaceIsRtl,
  formatNumber,
} from "./i18n/i18n";
export { languageDisplayName } from "./model/languages";
export { UI_LANGUAGES } from "./i18n/languages";
export { openModal, registerHelpModal, helpDialog, configureDialog, wireAccordion } from "./shell-ui/modal";
export { registerPopover, wireInfoPopover, closeOpenPopover, registerToggle } from "./shell-ui/popover";
export { switchTab, activateTab, setTabsLocked, lockTabs, currentTab, render, type Tab } from "./shell-ui/tabs";
export { setViewMode, viewMode, syncTranslateModeBtn } from "./shell-ui/view-mode";
export { revealPath, revealLabelKey } from "./shell-ui/reveal";
export { updateDockProgress } from "./shell-ui/dock";
export { ZOOM_STEPS, zoomStep } from "./shell-ui/display";
export { openSettings } from "./settings/settings";
export { maybeShowLibraryIntro, maybeShowFreeTierNotice, setGeminiTier, currentGeminiTier } from "./firstrun/notices";
export { registerBootArea, registerBootStep, keyStatuses } from "./boot/boot";
export { flagGet } from "./firstrun/flags";
export { sanitizeFragment, chapterBodyHtml, textDirectionFor, setBookHtml, markBookText, markInterfaceText, standAloneBlock } from "./widgets/book-html";
