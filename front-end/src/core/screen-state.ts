// The Translate/Polish workspace's one current state. The run screens add
// their own kinds and fields; the shell only reads `kind`.
export interface ScreenState {
  kind: string;
  [field: string]: unknown;
}

export type RunKind = "translate" | "polish";

export const LOCKING_KINDS: ReadonlySet<string> = new Set([
  "glossary-generating",
  "glossary-review",
  "preview-running",
  "preview-cancelling",
]);
export const RESULT_KINDS: ReadonlySet<string> = new Set(["completed", "failed", "cancelled", "interrupted"]);
export const PREVIEW_KINDS: ReadonlySet<string> = new Set([
  "preview-result",
  "preview-config",
  "preview-failed",
  "preview-cancelled",
]);

let state: ScreenState = { kind: "idle" };

/** The page-wide context of the followed run (filled by the run screens). */
export const runContext: { jobId: string | null; runKind: RunKind; [k: string]: unknown } = {
  jobId: null,
  runKind: "translate",
};

export function screenState(): ScreenState {
  return state;
}

export function setScreenState(next: ScreenState): void {
  state = next;
}

export function isRunning(s: ScreenState = state): boolean {
  return s.kind === "translating" || s.kind === "cancelling";
}

/** Whether the Translate/Polish workspace currently works on a translation or a polish. */
let workspaceMode: RunKind = "translate";
export function setWorkspaceMode(mode: RunKind): void {
  workspaceMode = mode;
}
export function currentWorkspaceMode(): RunKind {
  return workspaceMode;
}
