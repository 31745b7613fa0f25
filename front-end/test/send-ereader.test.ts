import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, type Call } from "./fake-backend";
import { t } from "../src/shell-api";
import { applyStatus, sendableFile, sendView, startErrorText, type CurrentSend } from "../src/model/send-ereader-model";
import { qrModules } from "../src/screens/send-ereader/send-ereader-qr";
import {
  currentSendState,
  initSendToEreader,
  openSendDialog,
  pollSendStatus,
  registerSendHost,
  sendToEreaderEnabled,
} from "../src/screens/send-ereader/send-ereader";
import dialogMarkup from "../src/screens/send-ereader/send-ereader.html";
import settingsMarkup from "../src/screens/settings-ereader/settings-ereader.html";

const entry = (over: Record<string, unknown> = {}) => ({
  epub_id: "b1",
  title: "The Book",
  author: "A. Writer",
  status: "completed",
  output_path: "/lib/b1/out.epub",
  polished: false,
  polish_output_path: null as string | null,
  ...over,
});

// The catalogue is not loaded in these tests: a text is its key, with the values after it.
const text = (key: string, vars?: Record<string, string>) =>
  vars ? `${key} ${Object.values(vars).join(",")}` : key;

describe("sendableFile", () => {
  it.each([
    ["completed translation", {}, "/lib/b1/out.epub"],
    ["polished book offers the polished file", { polished: true, polish_output_path: "/lib/b1/pol.epub" }, "/lib/b1/pol.epub"],
    ["polished but no polished path falls back to the translation", { polished: true, polish_output_path: "" }, "/lib/b1/out.epub"],
    ["polished file of a failed run is still offered", { status: "failed", polished: true, polish_output_path: "/p.epub" }, "/p.epub"],
    ["failed", { status: "failed" }, null],
    ["running", { status: "running" }, null],
    ["cancelled", { status: "cancelled" }, null],
    ["completed without a path", { output_path: "" }, null],
    ["completed with a null path", { output_path: null }, null],
  ])("%s", (_name, over, want) => {
    expect(sendableFile(entry(over))).toBe(want);
  });
});

describe("what the dialog shows", () => {
  const info = { url: "http://10.0.0.5:8123", port: 8123, filename: "b.epub", size_bytes: 10, token: "t" };
  const send = (phase: CurrentSend["phase"], over: Partial<CurrentSend> = {}): CurrentSend => ({
    epubId: "b1",
    phase,
    info: null,
    fetchCount: 0,
    error: null,
    ...over,
  });
  it.each([
    ["no send", null, { showing: false, url: "", statusClass: "", statusText: "", kepubDisabled: false, stopKey: "library.send.cancel" }],
    ["converting", send("converting"), { showing: false, url: "", statusClass: "", statusText: "library.send.converting", kepubDisabled: true, stopKey: "library.send.cancel" }],
    ["serving before the reply", send("serving"), { showing: true, url: "", statusClass: "", statusText: "library.send.waiting", kepubDisabled: false, stopKey: "library.send.cancel" }],
    ["serving", send("serving", { info }), { showing: true, url: info.url, statusClass: "", statusText: "library.send.waiting", kepubDisabled: false, stopKey: "library.send.cancel" }],
    ["sent once", send("sent", { info, fetchCount: 1 }), { showing: true, url: info.url, statusClass: "is-sent", statusText: "library.send.sent", kepubDisabled: false, stopKey: "library.send.done" }],
    ["sent twice", send("sent", { info, fetchCount: 2 }), { showing: true, url: info.url, statusClass: "is-sent", statusText: "library.send.sent_times 2", kepubDisabled: false, stopKey: "library.send.done" }],
    ["closed hides the address", send("closed", { info }), { showing: false, url: "", statusClass: "is-error", statusText: "library.send.closed", kepubDisabled: false, stopKey: "library.send.done" }],
    ["error", send("error", { error: "boom" }), { showing: false, url: "", statusClass: "is-error", statusText: "boom", kepubDisabled: false, stopKey: "library.send.done" }],
  ])("%s", (_name, s, want) => {
    expect(sendView(s, text)).toEqual(want);
  });

  it("maps a failed start to the no-network text or the generic one", () => {
    expect(startErrorText("lan address: no-network", text)).toBe("library.send.error.no_network");
    expect(startErrorText("port busy", text)).toBe("library.send.error.generic port busy");
  });
});

describe("a status answer", () => {
  it.each([
    ["active, not fetched: unchanged", "serving", 0, { active: true, fetched: false, fetch_count: 0 }, { phase: "serving", fetchCount: 0, stopPoll: false }],
    ["active, fetched: sent", "serving", 0, { active: true, fetched: true, fetch_count: 1 }, { phase: "sent", fetchCount: 1, stopPoll: false }],
    ["sent, a second download", "sent", 1, { active: true, fetched: true, fetch_count: 2 }, { phase: "sent", fetchCount: 2, stopPoll: false }],
    ["ended without a download: closed", "serving", 0, { active: false, fetched: false, fetch_count: 0 }, { phase: "closed", fetchCount: 0, stopPoll: true }],
    ["ended after downloads: stays sent", "sent", 2, { active: false, fetched: true, fetch_count: 2 }, { phase: "sent", fetchCount: 2, stopPoll: true }],
  ] as const)("%s", (_name, phase, fetchCount, status, want) => {
    expect(applyStatus({ phase, fetchCount }, status)).toEqual(want);
  });
});

describe("QR code", () => {
  it("encodes the address into a square of modules", () => {
    const { size, path } = qrModules("http://192.168.1.20:8123");
    expect(size).toBeGreaterThanOrEqual(21);
    expect((size - 17) % 4).toBe(0);
    expect(path).toMatch(/^(M\d+ \d+h1v1h-1z)+$/);
  });
});

// ---- the dialog against a scripted back end ----------------------------------------------------

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: Error): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const flush = () => new Promise((r) => setTimeout(r, 0));
const dialog = () => byId<HTMLDialogElement>("send-ereader-modal");
const statusText = () => byId("send-ereader-status-text").textContent;
const stops = (calls: Call[]) => calls.filter((c) => c.command === "stop_ereader_send").map((c) => c.args);

let starts: Deferred<unknown>[] = [];
let converts: Deferred<unknown>[] = [];
let status: () => unknown = () => ({ active: true, fetched: false, fetch_count: 0, url: null, filename: null });
let calls: Call[] = [];
const flags: Record<string, boolean> = {};
let enabledSeen: boolean[] = [];

beforeAll(async () => {
  document.body.innerHTML = settingsMarkup + dialogMarkup + '<div id="debug-log"></div>';
  // happy-dom's dialog may lack the modal API; the page only needs open/close and the close event.
  const proto = HTMLDialogElement.prototype as unknown as Record<string, unknown>;
  proto.showModal = function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  proto.close = function (this: HTMLDialogElement) {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
  registerSendHost({
    entries: () => [entry(), entry({ epub_id: "b2", title: "Other" })],
    coverElement: () => {
      const c = document.createElement("span");
      c.className = "lib-cover lib-cover-pane";
      return c;
    },
    enabledChanged: (on) => enabledSeen.push(on),
  });
  calls = fakeBackend(answers()).calls;
  await initSendToEreader();
});

function answers() {
  return {
    ui_flag_get: ({ name }: Record<string, unknown>) => flags[name as string] === true,
    ui_flag_set: ({ name, value }: Record<string, unknown>) => {
      flags[name as string] = value as boolean;
      return null;
    },
    start_ereader_send: () => {
      const d = deferred<unknown>();
      starts.push(d);
      return d.promise;
    },
    kepub_convert: () => {
      const d = deferred<unknown>();
      converts.push(d);
      return d.promise;
    },
    ereader_send_status: () => status(),
    stop_ereader_send: () => null,
  };
}

const info = (token: string) => ({ url: "http://192.168.1.20:8123", port: 8123, filename: "out.epub", size_bytes: 42, token });

beforeEach(() => {
  // Sending is switched on, as a user does in Settings; a test that needs it off says so.
  const check = byId<HTMLInputElement>("send-ereader-check");
  if (!check.checked) {
    check.checked = true;
    check.dispatchEvent(new Event("change"));
  }
  calls.length = 0;
  starts = [];
  converts = [];
  enabledSeen = [];
  status = () => ({ active: true, fetched: false, fetch_count: 0, url: null, filename: null });
});
afterEach(async () => {
  vi.useRealTimers();
  if (dialog().open) dialog().close();
  const k = byId<HTMLInputElement>("send-ereader-kepub-check");
  if (k.checked) {
    k.checked = false;
    k.dispatchEvent(new Event("change"));
  }
  await flush();
});

describe("the send dialog", () => {
  it("opens nothing and starts no server while sending is switched off", async () => {
    const check = byId<HTMLInputElement>("send-ereader-check");
    check.checked = false;
    check.dispatchEvent(new Event("change"));
    openSendDialog(entry());
    await flush();
    expect(dialog().open).toBe(false);
    expect(starts).toHaveLength(0);
    expect(calls.some((c) => c.command === "start_ereader_send" || c.command === "kepub_convert")).toBe(false);
    expect(currentSendState()).toBeNull();
  });

  it("the settings switch stores the flag, tells the Library, and closes an open dialog", async () => {
    const check = byId<HTMLInputElement>("send-ereader-check");
    check.checked = true;
    check.dispatchEvent(new Event("change"));
    expect(sendToEreaderEnabled()).toBe(true);
    expect(enabledSeen).toEqual([true]);
    openSendDialog(entry());
    await flush();
    starts[0].resolve(info("t1"));
    await flush();
    check.checked = false;
    check.dispatchEvent(new Event("change"));
    await flush();
    expect(dialog().open).toBe(false);
    expect(currentSendState()).toBeNull();
    expect(stops(calls)).toEqual([{ token: "t1" }]);
    expect(flags.sendToEreaderEnabled).toBe(false);
    expect(enabledSeen).toEqual([true, false]);
  });

  it("waits, shows the address, follows downloads through the poll, and stops on close", async () => {
    vi.useFakeTimers();
    openSendDialog(entry({ author: null }));
    expect(dialog().open).toBe(true);
    expect(byId("send-ereader-book-author").hidden).toBe(true);
    expect(byId("send-ereader-cover-slot").querySelector(".lib-cover-pane")).not.toBeNull();
    expect(statusText()).toBe(t("library.send.waiting"));
    expect(byId("send-ereader-url").textContent).toBe("");
    await vi.advanceTimersByTimeAsync(0);
    const start = calls.find((c) => c.command === "start_ereader_send")!.args;
    expect(start).toMatchObject({ path: "/lib/b1/out.epub", title: "The Book", author: null, epubId: "b1" });
    expect(Object.keys(start.page as object)).toEqual(["heading", "download", "hint"]);
    starts[0].resolve(info("t1"));
    await vi.advanceTimersByTimeAsync(0);
    expect(byId("send-ereader-url").textContent).toBe("http://192.168.1.20:8123");
    expect(byId("send-ereader-qr").querySelector("svg path")).not.toBeNull();
    expect(byId("send-ereader-stop").textContent).toBe(t("library.send.cancel"));

    // A failed status call changes nothing; the next tick tries again.
    status = () => {
      throw new Error("busy");
    };
    await vi.advanceTimersByTimeAsync(1000);
    expect(statusText()).toBe(t("library.send.waiting"));
    status = () => ({ active: true, fetched: true, fetch_count: 1, url: null, filename: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(statusText()).toBe(t("library.send.sent"));
    expect(byId("send-ereader-status").classList.contains("is-sent")).toBe(true);
    expect(byId("send-ereader-stop").textContent).toBe(t("library.send.done"));
    const polls = calls.filter((c) => c.command === "ereader_send_status");
    expect(polls.every((c) => c.args.token === "t1")).toBe(true);

    // The server ends after the download: the phase stays, the poll stops.
    status = () => ({ active: false, fetched: true, fetch_count: 2, url: null, filename: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(statusText()).toBe(t("library.send.sent_times", { count: 2 }));
    const n = calls.filter((c) => c.command === "ereader_send_status").length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls.filter((c) => c.command === "ereader_send_status").length).toBe(n);

    byId("send-ereader-stop").click();
    expect(dialog().open).toBe(false);
    expect(stops(calls)).toEqual([{ token: "t1" }]);
  });

  it("an idle end without a download shows the closed text and hides the address", async () => {
    vi.useFakeTimers();
    openSendDialog(entry());
    await vi.advanceTimersByTimeAsync(0);
    starts[0].resolve(info("t1"));
    await vi.advanceTimersByTimeAsync(0);
    status = () => ({ active: false, fetched: false, fetch_count: 0, url: null, filename: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(statusText()).toBe(t("library.send.closed"));
    expect(byId("send-ereader-url").hidden).toBe(true);
    expect(byId("send-ereader-qr").hidden).toBe(true);
    expect(byId("send-ereader-instructions").hidden).toBe(true);
  });

  it("a start that answers after the dialog closed is stopped by its own token", async () => {
    openSendDialog(entry());
    await flush();
    dialog().close();
    expect(stops(calls)).toEqual([{}]);
    starts[0].resolve(info("late"));
    await flush();
    expect(stops(calls)).toEqual([{}, { token: "late" }]);
    expect(statusText()).toBe("");
  });

  it("a late failure after close is not shown", async () => {
    openSendDialog(entry());
    await flush();
    dialog().close();
    starts[0].reject(new Error("no-network"));
    await flush();
    expect(statusText()).toBe("");
    expect(byId("debug-log").textContent).not.toContain("no-network");
  });

  it.each([
    ["no network", "lan: no-network", () => t("library.send.error.no_network")],
    ["any other failure", "bind failed", () => t("library.send.error.generic", { error: "bind failed" })],
  ])("a failed start (%s) shows its text, no address, and Done", async (_n, message, shown) => {
    openSendDialog(entry());
    await flush();
    starts[0].reject(new Error(message));
    await flush();
    expect(statusText()).toBe(shown());
    expect(byId("send-ereader-url").hidden).toBe(true);
    expect(byId("send-ereader-stop").textContent).toBe(t("library.send.done"));
    expect(byId("debug-log").textContent).toContain(`[send] start failed: ${message}`);
  });

  it("Kobo format converts first with the checkbox disabled, and a change restarts the send", async () => {
    openSendDialog(entry());
    await flush();
    starts[0].resolve(info("t1"));
    await flush();
    const k = byId<HTMLInputElement>("send-ereader-kepub-check");
    k.checked = true;
    k.dispatchEvent(new Event("change"));
    expect(flags.sendToEreaderKepub).toBe(true);
    expect(statusText()).toBe(t("library.send.converting"));
    expect(k.disabled).toBe(true);
    await flush();
    expect(calls.find((c) => c.command === "kepub_convert")?.args).toEqual({ epubPath: "/lib/b1/out.epub" });
    converts[0].resolve("/lib/b1/out.kepub.epub");
    await flush();
    expect(statusText()).toBe(t("library.send.converting"));
    expect(starts[1]).toBeDefined();
    expect(calls.filter((c) => c.command === "start_ereader_send")[1].args.path).toBe("/lib/b1/out.kepub.epub");
    starts[1].resolve(info("t2"));
    await flush();
    expect(statusText()).toBe(t("library.send.waiting"));
    expect(k.disabled).toBe(false);
    expect(currentSendState()?.info?.token).toBe("t2");
  });

  it("a restart's stale start answer never replaces the newer send", async () => {
    openSendDialog(entry());
    await flush();
    const k = byId<HTMLInputElement>("send-ereader-kepub-check");
    k.checked = true; // restart while the first start is still running (phase serving)
    k.dispatchEvent(new Event("change"));
    await flush();
    starts[0].resolve(info("old"));
    await flush();
    expect(currentSendState()?.info).toBeNull();
    expect(stops(calls)).toEqual([{ token: "old" }]);
    converts[0].resolve("/k.epub");
    await flush();
    starts[1].resolve(info("new"));
    await flush();
    expect(currentSendState()?.info?.token).toBe("new");
  });

  it("a book without a sendable file starts nothing", async () => {
    await pollSendStatus();
    openSendDialog(entry({ status: "failed" }));
    await flush();
    expect(calls.some((c) => c.command === "start_ereader_send")).toBe(false);
  });
});
