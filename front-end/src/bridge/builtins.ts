// Wrappers for the shell's built-in calls that the page makes.
import { invoke } from "./core";
import { listen, type UnlistenFn } from "./event";

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export type MessageKind = "info" | "warning" | "error";

export const dialog = {
  // Shows a message; resolves with the label of the button pressed ("OK" by default), or null.
  message(message: string, opts: { title?: string; kind?: MessageKind; okLabel?: string } = {}): Promise<string | null> {
    return invoke("plugin:dialog|message", {
      message,
      title: opts.title ?? "Orvik",
      kind: opts.kind ?? "info",
      buttons: { ok: opts.okLabel ?? "OK" },
    });
  },
  // An OK/Cancel question; true when the OK button was pressed.
  async ask(
    message: string,
    opts: { title?: string; kind?: MessageKind; okLabel?: string; cancelLabel?: string } = {},
  ): Promise<boolean> {
    const ok = opts.okLabel ?? "OK";
    const answer = await invoke<string | null>("plugin:dialog|message", {
      message,
      title: opts.title ?? "Orvik",
      kind: opts.kind ?? "warning",
      buttons: { ok, cancel: opts.cancelLabel ?? "Cancel" },
    });
    return answer === ok;
  },
  confirm(message: string, opts: { title?: string; okLabel?: string; cancelLabel?: string } = {}): Promise<boolean> {
    return dialog.ask(message, opts);
  },
  open(options: { filters?: DialogFilter[]; multiple?: boolean; directory?: boolean; title?: string } = {}): Promise<
    string | string[] | null
  > {
    return invoke("plugin:dialog|open", { options });
  },
  save(options: { filters?: DialogFilter[]; defaultPath?: string; title?: string } = {}): Promise<string | null> {
    return invoke("plugin:dialog|save", { options });
  },
};

export const path = {
  dirname: (p: string): Promise<string> => invoke("plugin:path|dirname", { path: p }),
  join: (...paths: string[]): Promise<string> => invoke("plugin:path|join", { paths }),
  downloadDir: (): Promise<string> => invoke("plugin:path|resolve_directory", { directory: "download" }),
};

export const opener = {
  openUrl: (url: string): Promise<void> => invoke("plugin:opener|open_url", { url }),
};

export const processApi = {
  restart: (): Promise<void> => invoke("plugin:process|restart"),
};

export const app = {
  version: (): Promise<string> => invoke("plugin:app|version"),
};

export const webview = {
  setZoom: (value: number): Promise<void> => invoke("plugin:webview|set_webview_zoom", { label: "main", value }),
};

export interface DragDropPayload {
  paths: string[];
  position?: { x: number; y: number };
}
export type DragDropEvent =
  | ({ type: "enter" } & DragDropPayload)
  | ({ type: "over" } & DragDropPayload)
  | ({ type: "drop" } & DragDropPayload)
  | { type: "leave" };

// File drag-and-drop on the window, with the files' real paths.
export async function onDragDrop(handler: (e: DragDropEvent) => void): Promise<UnlistenFn> {
  const offs = await Promise.all([
    listen<DragDropPayload>("drag-enter", (e) => handler({ type: "enter", ...e.payload })),
    listen<DragDropPayload>("drag-over", (e) => handler({ type: "over", ...e.payload })),
    listen<DragDropPayload>("drag-drop", (e) => handler({ type: "drop", ...e.payload })),
    listen<Record<string, never>>("drag-leave", () => handler({ type: "leave" })),
  ]);
  return () => offs.forEach((off) => off());
}
