// The page's one door to the desktop shell. Every screen goes through these
// functions, never through the bridge directly, so tests can put a fake in
// its place with setBackend.

export type DialogKind = "info" | "warning" | "error";

export interface DropEvent {
  type: "enter" | "over" | "leave" | "drop";
  paths: string[];
}

export interface Backend {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  message(message: string, options: { title?: string; kind?: DialogKind }): Promise<void>;
  /** OK / Cancel question; resolves true for OK. */
  confirm(message: string, options: { title?: string; kind?: DialogKind }): Promise<boolean>;
  openUrl(url: string): Promise<void>;
  appVersion(): Promise<string>;
  setZoom(factor: number): Promise<void>;
  onDragDrop(handler: (event: DropEvent) => void): Promise<() => void>;
  /** The open-file dialog: the chosen paths, or null on cancel. */
  openFiles(options: { title?: string; filters?: { name: string; extensions: string[] }[]; multiple?: boolean }): Promise<
    string[] | null
  >;
  /** The save-file dialog: the chosen path, or null on cancel. */
  saveFile(options: { title?: string; filters?: { name: string; extensions: string[] }[]; defaultPath?: string }): Promise<string | null>;
  /** The folder of a path, the user's Downloads folder, and joining path parts (the shell's rules). */
  dirname(path: string): Promise<string>;
  downloadDir(): Promise<string>;
  joinPath(...parts: string[]): Promise<string>;
  /** A progress channel to pass among a command's arguments; its messages reach `onmessage` in order. */
  openChannel(onmessage: (message: unknown) => void): unknown;
}

function missing(what: string): Promise<never> {
  return Promise.reject(new Error(`${what} is not available`));
}

/** Stands in until the bridge is installed: every call fails, nothing hangs. */
const unavailable: Backend = {
  invoke: (command) => missing(`command ${command}`),
  message: () => missing("message dialog"),
  confirm: () => missing("confirm dialog"),
  openUrl: () => missing("opener"),
  appVersion: () => missing("app version"),
  setZoom: () => missing("zoom"),
  onDragDrop: () => missing("drag-and-drop"),
  openFiles: () => missing("open dialog"),
  saveFile: () => missing("save dialog"),
  dirname: () => missing("path functions"),
  downloadDir: () => missing("path functions"),
  joinPath: () => missing("path functions"),
  openChannel: () => {
    throw new Error("channels are not available");
  },
};

let current: Backend = unavailable;

export function setBackend(b: Backend): void {
  current = b;
}

export function backend(): Backend {
  return current;
}
