import { beforeEach, describe, expect, it } from "vitest";
import { fakeBackend, type Call } from "./fake-backend";
import {
  checkForUpdate,
  installUpdate,
  SKIPPED_VERSION_KEY,
  type InstallTarget,
  type UpdateRecord,
} from "../src/screens/settings-updates/settings-updates";
import settingsMarkup from "../src/screens/settings-updates/settings-updates.html";
import dialogMarkup from "../src/screens/update-dialog/update-dialog.html";

const record = (over: Partial<UpdateRecord> = {}): UpdateRecord => ({
  rid: 7,
  currentVersion: "0.4.6",
  version: "0.4.7",
  date: null,
  body: "Notes.",
  rawJson: {},
  ...over,
});

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

function settingsTarget(errors: string[]): InstallTarget {
  return {
    button: $<HTMLButtonElement>("install-update-btn"),
    idleLabel: "idle",
    wrap: $("update-progress-wrap"),
    bar: $<HTMLProgressElement>("update-progress-bar"),
    label: $("update-progress-label"),
    onError: (e) => errors.push(e),
  };
}

let calls: Call[];
let events: ((m: unknown) => void) | null;
// What download_and_install does while it runs: the events it sends, and its outcome.
let download: { events: unknown[]; seen: { bar: number; label: string }[]; fail?: string };

function setup(update: UpdateRecord | null) {
  document.body.innerHTML = '<span id="update-badge" hidden></span>' + settingsMarkup + dialogMarkup + '<pre id="debug-log"></pre>';
  localStorage.clear();
  events = null;
  download = { events: [], seen: [] };
  const fake = fakeBackend({
    "plugin:updater|check": () => update,
    "plugin:updater|download_and_install": () => {
      for (const ev of download.events) {
        events?.(ev);
        download.seen.push({ bar: $<HTMLProgressElement>("update-progress-bar").value, label: $("update-progress-label").textContent ?? "" });
      }
      if (download.fail) throw new Error(download.fail);
      return null;
    },
    "plugin:process|restart": () => null,
  });
  fake.backend.openChannel = (fn) => {
    events = fn;
    return { channel: "c1" };
  };
  calls = fake.calls;
}

describe("the check", () => {
  beforeEach(() => setup(record({ body: "  \n " })));

  it("shows the dot and the install row, and opens the dialog without a notes box for blank notes", async () => {
    await checkForUpdate(true);
    expect($("update-badge").hidden).toBe(false);
    expect($("update-install-row").hidden).toBe(false);
    expect($("update-status-msg").className).toBe("update-status-msg success");
    expect($<HTMLDialogElement>("update-dialog").open).toBe(true);
    expect($("update-dialog-notes").hidden).toBe(true);
  });

  it("opens no dialog for the skipped version, but still prepares the install", async () => {
    localStorage.setItem(SKIPPED_VERSION_KEY, "0.4.7");
    await checkForUpdate(true);
    expect($<HTMLDialogElement>("update-dialog").open).toBe(false);
    expect($("update-badge").hidden).toBe(false);
    expect($("update-install-row").hidden).toBe(false);
  });

  it("a copy the package manager keeps says why from the start, with no install button, and a newer check gives it back", async () => {
    const reason = "Orvik in /usr/lib/orvik was installed by the system's package manager (package orvik-desktop): install the update with it";
    setup(record({ installBlocked: reason }));
    await checkForUpdate(true);
    expect($<HTMLDialogElement>("update-dialog").open).toBe(true);
    expect($("update-dialog-blocked").textContent).toBe(reason);
    expect($("update-dialog-blocked").hidden).toBe(false);
    expect($("update-dialog-now").hidden).toBe(true);
    expect($("update-install-blocked").textContent).toBe(reason);
    expect($("install-update-btn").hidden).toBe(true);
    expect($("update-status-msg").textContent).toBe("Version 0.4.7 is available.");

    // The same page offered an installable update later: the buttons are back, the reason gone.
    $<HTMLDialogElement>("update-dialog").close();
    const fake = fakeBackend({ "plugin:updater|check": () => record({ version: "0.4.8", installBlocked: null }) });
    calls = fake.calls;
    await checkForUpdate(true);
    expect($("update-dialog-now").hidden).toBe(false);
    expect($("update-dialog-blocked").hidden).toBe(true);
    expect($("install-update-btn").hidden).toBe(false);
    expect($("update-install-blocked").hidden).toBe(true);
  });

  it("a failed automatic check shows nothing and logs; a manual one says so", async () => {
    setup(null);
    const fake = fakeBackend({ "plugin:updater|check": () => Promise.reject(new Error("offline")) });
    calls = fake.calls;
    await checkForUpdate(true);
    expect($("update-status-msg").hidden).toBe(true);
    expect($("debug-log").textContent).toContain("[updater] check failed: offline");
    await checkForUpdate(false);
    expect($("update-status-msg").hidden).toBe(false);
    expect($("update-status-msg").className).toBe("update-status-msg danger");
  });
});

describe("the install", () => {
  beforeEach(async () => {
    setup(record());
    await checkForUpdate(false);
  });

  it("shows progress only when the size is announced, then restarts", async () => {
    download.events = [
      { event: "Started", data: { contentLength: 200 } },
      { event: "Progress", data: { chunkLength: 50 } },
      { event: "Progress", data: { chunkLength: 150 } },
      { event: "Finished", data: {} },
    ];
    await installUpdate(settingsTarget([]));
    expect(download.seen.map((s) => s.label)).toEqual(["0%", "25%", "100%", "100%"]);
    const install = calls.find((c) => c.command === "plugin:updater|download_and_install");
    expect(install?.args).toEqual({ rid: 7, onEvent: { channel: "c1" } });
    expect(calls.at(-1)?.command).toBe("plugin:process|restart");
  });

  it("keeps the bar at 0 until the end when the size is not announced", async () => {
    download.events = [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 5000 } }, { event: "Finished" }];
    await installUpdate(settingsTarget([]));
    expect(download.seen.map((s) => s.bar)).toEqual([0, 0, 100]);
  });

  it("a failure gives the button back, hides the progress, and hands on the updater's text", async () => {
    download.fail = "the package does not match its signature";
    const errors: string[] = [];
    await installUpdate(settingsTarget(errors));
    expect(errors).toEqual(["the package does not match its signature"]);
    expect($<HTMLButtonElement>("install-update-btn").disabled).toBe(false);
    expect($("install-update-btn").textContent).toBe("idle");
    expect($("update-progress-wrap").hidden).toBe(true);
    expect($("debug-log").textContent).toContain("[updater] install failed: the package does not match its signature");
    expect(calls.some((c) => c.command === "plugin:process|restart")).toBe(false);
  });
});
