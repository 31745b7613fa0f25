// The seams through which the later screens (Translate, runs, Library,
// Collect, polish, settings sections) plug into the shell. The shell calls
// these at the moments its rules name; each screen replaces the ones it owns
// with registerShellHooks. The defaults do nothing, so the shell runs whole
// before those screens exist.

export interface ShellHooks {
  renderRunStrip(): void;
  /** Forgets the chosen book and the current run's job id; hides the book panels. */
  resetWorkspace(): void;
  /** Shows the Simple or the Standard Translate setup for the view mode. */
  showTranslateSetup(mode: ViewMode): void;
  refreshStartState(): void;
  loadLibraryViewChoice(): void;
  reloadLibrary(): void | Promise<void>;
  reloadStats(): void | Promise<void>;
  setCollectMessage(text: string): void;
  listPile(): void | Promise<void>;
  openNewsView(): void | Promise<void>;
  /** Re-applies the Gemini free-tier limits to the model pickers. */
  applyFreeTierLimits(tier: string | null): void;
  /** Applies key statuses to the model pickers and the settings rows. */
  applyKeyStatuses(statuses: Record<string, boolean>, unreadable: string | null): void;
  /** Refreshes key statuses shown in Settings; resolves when done. */
  refreshKeyStatuses(): Promise<void>;
  /** Own-endpoint settings last loaded, for the settings form. */
  customEndpointSettings(): { url?: string; mode?: string } | null;
  isLocalAddress(url: string): boolean;
  loadBatchBanners(): void | Promise<void>;
  loadInterruptedBanners(): void | Promise<void>;
  /** Loads the active runs; resolves with the number of books at work. */
  refreshActiveRuns(): Promise<number>;
  restoreActiveBatch(): void | Promise<void>;
  syncRunPoll(): void;
  restoreGlossaryChain(): void | Promise<void>;
  /** The silent update check, 4 s after the script starts. */
  silentUpdateCheck(): void | Promise<void>;
  /** The news feed's first load, 4.2 s after the script starts. */
  initialNewsLoad(): void | Promise<void>;
}

export type ViewMode = "simple" | "standard";

const noop = () => {};

export const shellHooks: ShellHooks = {
  renderRunStrip: noop,
  resetWorkspace: noop,
  showTranslateSetup: noop,
  refreshStartState: noop,
  loadLibraryViewChoice: noop,
  reloadLibrary: noop,
  reloadStats: noop,
  setCollectMessage: noop,
  listPile: noop,
  openNewsView: noop,
  applyFreeTierLimits: noop,
  applyKeyStatuses: noop,
  refreshKeyStatuses: async () => {},
  customEndpointSettings: () => null,
  isLocalAddress: () => false,
  loadBatchBanners: noop,
  loadInterruptedBanners: noop,
  refreshActiveRuns: async () => 0,
  restoreActiveBatch: noop,
  syncRunPoll: noop,
  restoreGlossaryChain: noop,
  silentUpdateCheck: noop,
  initialNewsLoad: noop,
};

export function registerShellHooks(partial: Partial<ShellHooks>): void {
  Object.assign(shellHooks, partial);
}

// ---- drawing the current ScreenState ----

/**
 * The parts of the page that draw the workspace's ScreenState, in the order every render runs
 * them. Each part shows its own screens for the kinds it owns and hides them for every other kind,
 * so a part later in the list has the last word over what an earlier one showed:
 *   - "glossary-review": the glossary review screen, opened from the state a glossary run ended with.
 *   - "glossary-run": a glossary run started from the Translate screen; it locks the tabs while it runs.
 *   - "run-screens": the progress and result screens of a translation or polish run.
 *   - "glossary-chain": starts and stops the glossary chain's poll as its kind comes and goes.
 *   - "preview": the preview screens; after the run screens, which hide the progress screen for
 *     every kind but their own, because a running preview shows it too.
 *   - "run-strip": last, once the screen is drawn: a state that is not a run ends the followed
 *     run's timers; then the start-another button and the strip of books at work.
 */
export const RENDER_ORDER = ["glossary-review", "glossary-run", "run-screens", "glossary-chain", "preview", "run-strip"] as const;
export type RenderPart = (typeof RENDER_ORDER)[number];

const renderParts = new Map<RenderPart, () => void>();

/** Sets what a part draws on every render from now on (a second call replaces the first). */
export function onRender(part: RenderPart, draw: () => void): void {
  renderParts.set(part, draw);
}

/** Runs every part that has registered, in RENDER_ORDER. */
export function renderScreenParts(): void {
  for (const part of RENDER_ORDER) renderParts.get(part)?.();
}
