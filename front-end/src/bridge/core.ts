// The page's bridge to the back end. One client for both back ends:
// - in the desktop window, commands go to the script-message handler "orvik" (its reply is the
//   answer) and channel messages are pushed into the page by the back end;
// - in a browser (headless back end), commands are POSTs to /ipc/<name> with the token from the
//   page's address, and each channel is a WebSocket on /channel/<id>.
// Every answer is {ok: true, value} or {ok: false, error}; invoke resolves with the value or
// rejects with the error text, which the page shows unchanged.

type Answer = { ok: true; value: unknown } | { ok: false; error: string };

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>;
}
declare global {
  interface Window {
    webkit?: { messageHandlers?: { orvik?: WebkitHandler } };
    __orvik_channel?: (id: string, message: unknown) => boolean;
  }
}

import { inPageMessage, inPagePath } from "./in-page-dialog";

const TOKEN_KEY = "orvik.bridgeToken";
const IN_PAGE_DIALOG = "orvik:in-page-dialog";

// The back end asked the page to answer a dialog itself.
async function answerInPage(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  if (cmd === "plugin:dialog|message") {
    const b = (args.buttons ?? {}) as { ok?: string; cancel?: string };
    const buttons = [b.ok ?? "OK", ...(b.cancel !== undefined ? [b.cancel] : [])];
    return inPageMessage(String(args.title ?? "Orvik"), String(args.message ?? ""), buttons);
  }
  const o = (args.options ?? {}) as { title?: string; multiple?: boolean; defaultPath?: string };
  const multiple = cmd === "plugin:dialog|open" && !!o.multiple;
  const paths = await inPagePath(o.title ?? (cmd === "plugin:dialog|save" ? "Save as" : "Open"), o.defaultPath ?? "", multiple);
  if (!paths) return null;
  return multiple ? paths : paths[0];
}

function desktopHandler(): WebkitHandler | undefined {
  return window.webkit?.messageHandlers?.orvik;
}

export function backend(): "gtk" | "headless" {
  return desktopHandler() ? "gtk" : "headless";
}

let cachedToken: string | null = null;
function token(): string {
  if (cachedToken !== null) return cachedToken;
  const m = /(?:^#|&)token=([A-Za-z0-9_-]+)/.exec(location.hash);
  if (m) {
    cachedToken = m[1];
    try {
      sessionStorage.setItem(TOKEN_KEY, cachedToken);
    } catch {
      /* storage refused: the token lives in memory only */
    }
    // Keep the token out of the visible address and out of links copied from it.
    history.replaceState(null, "", location.pathname + location.search);
  } else {
    try {
      cachedToken = sessionStorage.getItem(TOKEN_KEY) ?? "";
    } catch {
      cachedToken = "";
    }
  }
  return cachedToken;
}

// The headless back end can go away under the page (it was stopped or started again with a new
// token). The page then hears it once, through onBridgeLost, instead of failing command by command.
type LostListener = (reason: "stopped" | "token") => void;
const lostListeners: LostListener[] = [];
let lostReason: "stopped" | "token" | null = null;

export function onBridgeLost(fn: LostListener): void {
  lostListeners.push(fn);
  if (lostReason) fn(lostReason);
}

function bridgeLost(reason: "stopped" | "token"): void {
  if (lostReason) return;
  lostReason = reason;
  for (const fn of lostListeners) {
    try {
      fn(reason);
    } catch {
      /* a listener's fault is its own */
    }
  }
}

// Opening the address of a restarted back end in the same tab changes only the fragment: the page
// starts again with the new token rather than going on with the old one.
if (typeof window !== "undefined" && !window.webkit?.messageHandlers?.orvik) {
  window.addEventListener("hashchange", () => {
    const m = /(?:^#|&)token=([A-Za-z0-9_-]+)/.exec(location.hash);
    if (m && m[1] !== cachedToken) location.reload();
  });
}

function settle(answer: unknown): unknown {
  const a = answer as Answer | null;
  if (!a || typeof a !== "object" || typeof (a as { ok?: unknown }).ok !== "boolean") {
    throw new Error("malformed answer from the back end");
  }
  if (a.ok) return a.value;
  throw a.error;
}

// Calls a command of the back end (or a built-in "plugin:<name>|<command>") with named arguments.
// Channels among the arguments are sent as their ids.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const pending: Promise<void>[] = [];
  const body = JSON.stringify(args, (_k, v) => {
    if (v instanceof Channel) {
      pending.push(v.ready);
      return v.id;
    }
    return v;
  });
  await Promise.all(pending);
  const h = desktopHandler();
  if (h) {
    return settle(await h.postMessage({ cmd, args: JSON.parse(body) })) as T;
  }
  if (!IN_ORDER.has(cmd)) return post<T>(cmd, args, body);
  const turn = inOrder.then(() => post<T>(cmd, args, body));
  inOrder = turn.catch(() => undefined);
  return turn;
}

// The page's small stores (a flag, a number) are often written without waiting for the answer, a
// switch flipped twice in a row for one. In a browser each command is a request of its own, and two
// requests can overtake each other on their way, so the earlier value could be written last and
// stand. These go one after another, the reads too, so that a read finds the writes before it.
const IN_ORDER = new Set(["ui_flag_get", "ui_flag_set", "ui_pref_get_num", "ui_pref_set_num"]);
let inOrder: Promise<unknown> = Promise.resolve();

async function post<T>(cmd: string, args: Record<string, unknown>, body: string): Promise<T> {
  let res: Response;
  try {
    res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token()}`, "Content-Type": "application/json" },
      body,
    });
  } catch (e) {
    // No answer at all: the back end is not there any more.
    bridgeLost("stopped");
    throw `${cmd}: ${e instanceof Error ? e.message : String(e)}`;
  }
  if (res.status === 401) bridgeLost("token");
  if (res.status !== 200) {
    // A refusal may carry its reason (the back end's body budget is spent: 503).
    const refused = (await res.json().catch(() => null)) as Answer | null;
    if (refused && !refused.ok && typeof refused.error === "string") throw refused.error;
    throw `${cmd}: the back end answered HTTP ${res.status}`;
  }
  const answer = (await res.json()) as Answer;
  if (!answer.ok && answer.error === IN_PAGE_DIALOG) return (await answerInPage(cmd, args)) as T;
  return settle(answer) as T;
}

const channels = new Map<string, Channel<unknown>>();

// The back end's entry for channel messages in the desktop window. False tells it the channel is
// gone, so its sender stops.
window.__orvik_channel = (id: string, message: unknown): boolean => {
  const ch = channels.get(id);
  if (!ch) return false;
  ch.deliver(message);
  return true;
};

function newId(): string {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// A one-way stream of messages from a back-end task, bound to one command call: pass the channel
// as an argument; messages arrive in order through onmessage.
export class Channel<T = unknown> {
  readonly id: string = newId();
  readonly ready: Promise<void>;
  private handler: ((message: T) => void) | null = null;
  private early: T[] = [];
  private socket: WebSocket | null = null;
  private closed = false;

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.handler = onmessage;
    channels.set(this.id, this as Channel<unknown>);
    if (desktopHandler()) {
      this.ready = Promise.resolve();
    } else {
      const proto = location.protocol === "https:" ? "wss:" : "ws:";
      const ws = new WebSocket(`${proto}//${location.host}/channel/${this.id}?token=${encodeURIComponent(token())}`);
      this.socket = ws;
      ws.onmessage = (ev) => {
        try {
          this.deliver(JSON.parse(String(ev.data)) as T);
        } catch {
          /* not JSON: not ours */
        }
      };
      this.ready = new Promise((resolve) => {
        ws.onopen = () => resolve();
        ws.onerror = () => resolve();
      });
    }
  }

  set onmessage(fn: (message: T) => void) {
    this.handler = fn;
    const early = this.early;
    this.early = [];
    for (const m of early) fn(m);
  }

  deliver(message: unknown): void {
    if (this.closed) return;
    if (this.handler) this.handler(message as T);
    else this.early.push(message as T);
  }

  // Drops the channel: later sends into it are refused on the back end.
  close(): void {
    if (this.closed) return;
    this.closed = true;
    channels.delete(this.id);
    if (this.socket) this.socket.close();
    else void desktopHandler()?.postMessage({ channelDrop: this.id }).catch(() => undefined);
  }
}
