// Puts the desktop shell's bridge client behind the page's Backend interface.
import { app, Channel, dialog, invoke, onDragDrop, opener, path, webview } from "../bridge";
import { setBackend, type Backend } from "./backend";

function asError(e: unknown): Error {
  return e instanceof Error ? e : new Error(String(e));
}

async function wrap<T>(p: Promise<T>): Promise<T> {
  try {
    return await p;
  } catch (e) {
    throw asError(e);
  }
}

const bridgeBackend: Backend = {
  invoke: (command, args) => wrap(invoke(command, args ?? {})),
  message: async (message, options) => {
    await wrap(dialog.message(message, { title: options.title, kind: options.kind }));
  },
  confirm: (message, options) => wrap(dialog.ask(message, { title: options.title, kind: options.kind })),
  openUrl: (url) => wrap(opener.openUrl(url)),
  appVersion: () => wrap(app.version()),
  setZoom: (factor) => wrap(webview.setZoom(factor)),
  onDragDrop: (handler) =>
    wrap(
      onDragDrop((e) => {
        handler({ type: e.type, paths: "paths" in e ? e.paths : [] });
      }),
    ),
  openFiles: async (options) => {
    const r = await wrap(dialog.open({ ...options, directory: false }));
    if (r === null || r === undefined) return null;
    return Array.isArray(r) ? r : [r];
  },
  saveFile: async (options) => (await wrap(dialog.save(options))) ?? null,
  dirname: (p) => wrap(path.dirname(p)),
  downloadDir: () => wrap(path.downloadDir()),
  joinPath: (...parts) => wrap(path.join(...parts)),
  openChannel: (onmessage) => new Channel(onmessage),
};

export function installBridgeBackend(): void {
  setBackend(bridgeBackend);
}
