// The seams through which the later screens (Translate, runs, Library,
// Collect, polish, settings sections) plug into the shell. The shell calls
// these at the moments its rules name; each screen replaces the ones it owns
// with registerShellHooks. The defaults do nothing, so the shell runs whole
// before those screens exist.

export interface ShellHooks {
  /** Draws the current ScreenState (run screens). */
  render(): void;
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
  render: noop,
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
