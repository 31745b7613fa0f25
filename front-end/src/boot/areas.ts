// The start-up wiring, area by area, in the one order bootPage runs it (its third step, after the
// tier check and the settings-side loads have started). The module that owns an area's controls
// registers it by its name (registerBootArea); a screen loaded on first use wires its areas as
// soon as its markup is in, in this same order among themselves. An area runs once. Only the
// areas in WAITED_AREAS are waited for; every other one is started and the wiring goes on.
export const BOOT_AREAS = [
  // The frame first: the tab buttons, then the buttons of the seen-once notices, then the
  // free-tier notice's text (it fills the notice those buttons close).
  "tabs",
  "notices",
  "free-tier-notice",
  // The window drop, waited for: the PDF dialog a dropped PDF opens, then the book opening with
  // the drop zones and the window's drag-and-drop listener, so that every later area finds the
  // book's road in place.
  "pdf-dialog",
  "book-opening",
  // The views: the Translate setup (its controls, cost figures, simplified flow and start), the
  // Collect view with its paste and Calibre dialogs, the Library, Stats, the book's details and
  // the run records; then the collect fields, which hear the setup's glossary toggle and target
  // language after the setup itself, and the Polish view.
  "translate-setup",
  "collect",
  "collect-paste",
  "calibre",
  "library",
  "stats",
  "book-details",
  "run-records",
  "collect-fields",
  "polish",
  // The frame's dialogs: the two help dialogs, the terms gate and the guide (all wired before
  // the first-run gate opens one of them).
  "api-help",
  "how-it-works",
  "terms-gate",
  "onboarding",
  // Settings: the dialog's frame, the key rows, the balance controls on those rows (so after
  // them), the own endpoint and the OpenRouter editor, sending to an e-reader; then the News
  // button, the update check, the News dialog, the stored minimalism and the bug report.
  "settings",
  "key-rows",
  "balances",
  "own-endpoint",
  "send-to-ereader",
  "news-button",
  "updates",
  "news",
  "minimalism",
  "bug-report",
  // The run screens last: progress, the glossary run's cancel, the recover dialog and the result,
  // the glossary review, the preview result and options, the live view and its dialog, the
  // provider batch's progress, the strip of books at work and the run-done banner.
  "progress",
  "glossary-run",
  "recover-dialog",
  "result",
  "glossary-review",
  "preview-result",
  "preview-options",
  "live-view",
  "live-dialog",
  "batch-progress",
  "run-strip",
  "run-done",
] as const;

export type BootArea = (typeof BOOT_AREAS)[number];

/** The areas start-up waits for before it goes on: the window drop's. */
export const WAITED_AREAS: ReadonlySet<BootArea> = new Set<BootArea>(["pdf-dialog", "book-opening"]);
