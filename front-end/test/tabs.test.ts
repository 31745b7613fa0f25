import { beforeEach, describe, expect, it } from "vitest";
import { setBackend } from "../src/core/backend";
import { registerShellHooks } from "../src/core/hooks";
import { setScreenLoader } from "../src/core/navigation";
import { setScreenState, screenState } from "../src/core/screen-state";
import { currentTab, resetTabsForTests, setTabsLocked, switchTab } from "../src/shell-ui/tabs";
import { fakeBackend } from "./fake-backend";

function page() {
  document.body.innerHTML = `
    <button id="translate-mode-btn"></button>
    <button id="tab-translate"></button><button id="tab-collect" title="x"></button>
    <button id="tab-library"></button><button id="tab-stats"></button>
    <section id="view-translate"><div id="s-idle"></div><div id="s-file-ready" hidden></div></section>
    <section id="view-collect" hidden></section><section id="view-library" hidden></section>
    <section id="view-stats" hidden></section><section id="view-polish" hidden></section>
    <section id="s-result"></section>`;
}
const visibleViews = () => [...document.querySelectorAll("section[id^=view-]")].filter((s) => !(s as HTMLElement).hidden).map((s) => s.id);

let confirms: string[];
let answer: boolean | Promise<boolean>;
let resets: number;

beforeEach(() => {
  page();
  localStorage.clear();
  localStorage.setItem("orvik.libraryIntroSeen", "1");
  resetTabsForTests();
  setScreenState({ kind: "idle" });
  const env = fakeBackend();
  confirms = [];
  answer = true;
  env.backend.confirm = async (message, { title }) => {
    confirms.push(`${title}: ${message}`);
    return answer;
  };
  setBackend(env.backend);
  resets = 0;
  registerShellHooks({ resetWorkspace: () => void resets++ });
});

describe("switchTab", () => {
  it("switches views and marks exactly one tab", async () => {
    await switchTab("stats");
    expect(visibleViews()).toEqual(["view-stats"]);
    expect(document.getElementById("tab-stats")!.getAttribute("aria-selected")).toBe("true");
    expect(document.getElementById("tab-translate")!.classList.contains("tab-active")).toBe(false);
    expect(document.getElementById("translate-mode-btn")!.hidden).toBe(true);
    await switchTab("translate");
    expect(visibleViews()).toEqual(["view-translate"]);
    expect(document.getElementById("s-idle")!.hidden).toBe(false);
    expect(document.getElementById("translate-mode-btn")!.hidden).toBe(false);
  });

  it("asks before leaving a result screen, and Cancel keeps everything", async () => {
    setScreenState({ kind: "completed" });
    answer = false;
    await switchTab("library");
    expect(confirms).toEqual([
      "Leave result screen?: The job result and any error details will be cleared. You can't return to this screen.",
    ]);
    expect([currentTab(), screenState().kind, resets]).toEqual(["translate", "completed", 0]);
    answer = true;
    await switchTab("library");
    expect([currentTab(), screenState().kind, resets]).toEqual(["library", "idle", 1]);
  });

  it("drops a second request while the question is open, and skipConfirm asks nothing", async () => {
    setScreenState({ kind: "failed" });
    let release!: (v: boolean) => void;
    answer = new Promise<boolean>((r) => (release = r));
    const first = switchTab("library");
    await switchTab("stats");
    release(true);
    await first;
    expect(confirms).toHaveLength(1);
    expect(currentTab()).toBe("library");
    setScreenState({ kind: "interrupted" });
    await switchTab("translate", { skipConfirm: true });
    expect([confirms.length, currentTab(), screenState().kind]).toEqual([1, "translate", "idle"]);
  });

  it("a tab clicked while another's view still loads stands when that load ends", async () => {
    let loaded!: (v: boolean) => void;
    const statsLoad = new Promise<boolean>((r) => (loaded = r));
    setScreenLoader((need) => ("tab" in need && need.tab === "stats" ? statsLoad : null));
    try {
      const first = switchTab("stats");
      await switchTab("library");
      loaded(true);
      await first;
      expect([currentTab(), visibleViews()]).toEqual(["library", ["view-library"]]);
    } finally {
      setScreenLoader(null);
    }
  });

  it("leaves a running translation alone and never shows the polish view empty", async () => {
    setScreenState({ kind: "translating" });
    await switchTab("stats");
    expect([confirms.length, screenState().kind]).toEqual([0, "translating"]);
    setScreenState({ kind: "idle" });
    await switchTab("polish");
    expect(currentTab()).toBe("library");
    expect(visibleViews()).toEqual(["view-library"]);
  });
});

describe("tab lock", () => {
  it("disables the four tabs with one tooltip and gives each its own back", () => {
    setTabsLocked(true);
    const ids = ["tab-translate", "tab-collect", "tab-library", "tab-stats"];
    for (const id of ids) {
      const b = document.getElementById(id) as HTMLButtonElement;
      expect([b.disabled, b.title]).toEqual([true, "Finish or cancel this step before switching tabs."]);
    }
    setTabsLocked(false);
    expect(ids.map((id) => (document.getElementById(id) as HTMLButtonElement).getAttribute("title"))).toEqual([
      null,
      "Collect article EPUBs and bind them into one book to translate",
      null,
      null,
    ]);
  });
});
