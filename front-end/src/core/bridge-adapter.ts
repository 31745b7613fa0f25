// Puts the desktop shell's bridge behind the page's Backend interface.
// Over the headless shell the bridge speaks HTTP to 127.0.0.1 with the token
// from the page address; this adapter is the only place that knows.
import { setBackend, type Backend, type DropEvent } from "./backend";

function token(): string {
  const m = /(?:^|[#&])token=([^&]+)/.exec(location.hash);
  if (m) {
    try {
      sessionStorage.setItem("orvik.bridgeToken", decodeURIComponent(m[1]));
    } catch {
      /* kept in the address only */
    }
    return decodeURIComponent(m[1]);
  }
  try {
    return sessionStorage.getItem("orvik.bridgeToken") ?? "";
  } catch {
    return "";
  }
}

async function ipc(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const res = await fetch(`/ipc/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token()}` },
    body: JSON.stringify(args),
  });
  const body = (await res.json()) as { ok: boolean; value?: unknown; error?: string };
  if (!body.ok) throw new Error(body.error ?? `HTTP ${res.status}`);
  return body.value ?? null;
}

const httpBackend: Backend = {
  invoke: (command, args) => ipc(command, args ?? {}),
  message: async (message, options) => {
    await ipc("plugin:dialog|message", { message, title: options.title, kind: options.kind });
  },
  confirm: async (message, options) =>
    (await ipc("plugin:dialog|ask", { message, title: options.title, kind: options.kind })) === true,
  openUrl: async (url) => {
    await ipc("plugin:opener|open_url", { url });
  },
  appVersion: async () => String(await ipc("plugin:app|version")),
  setZoom: async (factor) => {
    await ipc("plugin:webview|set_webview_zoom", { label: "main", value: factor });
  },
  onDragDrop: async (_handler: (e: DropEvent) => void) => () => {},
};

export function installBridgeBackend(): void {
  setBackend(httpBackend);
}
