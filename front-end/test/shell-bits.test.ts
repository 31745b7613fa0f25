import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "./fake-backend";
import { DEBUG_LOG_MAX_LINES, debugLog, debugLogLines } from "../src/core/debug-log";
import { dockKey, resetDockForTests, updateDockProgress } from "../src/shell-ui/dock";
import { revealLabelKey } from "../src/shell-ui/reveal";
import { ZOOM_STEPS, loadStoredZoom, onZoomWheel, setZoomStepForTests, zoomStep } from "../src/shell-ui/display";

describe("debug log", () => {
  it("keeps the newest lines only, oldest first", () => {
    document.body.innerHTML = '<pre id="debug-log"></pre>';
    for (let i = 0; i < DEBUG_LOG_MAX_LINES + 25; i++) debugLog(`[watchdog] tick ${i}`);
    const lines = debugLogLines();
    expect(lines).toHaveLength(DEBUG_LOG_MAX_LINES);
    expect(lines[0]).toBe("[watchdog] tick 25");
    expect(lines.at(-1)).toBe(`[watchdog] tick ${DEBUG_LOG_MAX_LINES + 24}`);
    expect(document.getElementById("debug-log")!.textContent!.endsWith(`tick ${DEBUG_LOG_MAX_LINES + 24}\n`)).toBe(true);
  });
});

describe("taskbar progress", () => {
  it.each([
    [[], "none", false, null],
    [[{ job_kind: "polish_preview", percent: 5 }], "none", false, null],
    [[{ job_kind: null, percent: 12.4 }, { job_kind: "translate", percent: 80 }, { job_kind: "polish", percent: null }], "12", true, 12.4],
    [[{ job_kind: "translate", percent: null }], "?", true, null],
  ])("%j gives key %s", (runs, key, running, percent) => {
    expect(dockKey(runs)).toEqual({ key, running, percent });
  });

  it("sends only when the shown value changes", async () => {
    resetDockForTests();
    const { calls } = fakeBackend({ set_dock_progress: () => null });
    updateDockProgress([{ job_kind: "translate", percent: 12.4 }]);
    updateDockProgress([{ job_kind: "translate", percent: 12.45 }]);
    updateDockProgress([{ job_kind: "translate", percent: 13 }]);
    updateDockProgress([]);
    updateDockProgress([]);
    await Promise.resolve();
    expect(calls.map((c) => c.args)).toEqual([
      { running: true, percent: 12.4 },
      { running: true, percent: 13 },
      { running: false, percent: null },
    ]);
  });
});

describe("reveal label", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "reveal.folder"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "reveal.explorer"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "reveal.finder"],
  ])("%s", (ua, key) => expect(revealLabelKey(ua)).toBe(key));
});

describe("zoom", () => {
  beforeEach(() => {
    localStorage.clear();
    setZoomStepForTests(ZOOM_STEPS.indexOf(1));
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    [null, 1],
    ["1.15", 1.15],
    ["1.1", 1],
    ["2", 2],
    ["abc", 1],
    ["", 1],
  ])("stored %s starts at %s", (stored, factor) => {
    if (stored !== null) localStorage.setItem("orvik.zoom", stored);
    loadStoredZoom();
    expect(ZOOM_STEPS[zoomStep()]).toBe(factor);
  });

  function wheel(deltaY: number, ctrlKey = true) {
    let prevented = false;
    const ev = { deltaY, ctrlKey, metaKey: false, preventDefault: () => void (prevented = true) };
    onZoomWheel(ev as unknown as WheelEvent);
    return prevented;
  }

  it("moves one step per wheel event within the bounds and stores the factor", async () => {
    const zooms: number[] = [];
    const env = fakeBackend();
    env.backend.setZoom = async (f) => void zooms.push(f);
    vi.useFakeTimers();
    document.body.innerHTML = "";
    expect([wheel(-500), wheel(-1), wheel(-3)]).toEqual([true, true, true]);
    await vi.runAllTicks();
    await Promise.resolve();
    expect(zooms).toEqual([1.15, 1.3, 1.5]);
    expect(localStorage.getItem("orvik.zoom")).toBe("1.5");
    expect(document.getElementById("zoom-chip")?.textContent).toBe("150%");
    expect(document.getElementById("zoom-chip")?.classList.contains("visible")).toBe(true);
    vi.advanceTimersByTime(1500);
    expect(document.getElementById("zoom-chip")?.classList.contains("visible")).toBe(false);

    setZoomStepForTests(ZOOM_STEPS.length - 1);
    expect(wheel(-1)).toBe(false);
    expect(wheel(1, false)).toBe(false);
    expect(wheel(1)).toBe(true);
    expect(ZOOM_STEPS[zoomStep()]).toBe(1.75);
  });

  it("keeps storage and chip untouched when the web view refuses the zoom", async () => {
    const env = fakeBackend();
    env.backend.setZoom = async () => {
      throw new Error("refused");
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    document.body.innerHTML = "";
    wheel(-1);
    await new Promise((r) => setTimeout(r, 0));
    expect(warn).toHaveBeenCalledWith("[zoom] setZoom failed:", expect.any(Error));
    expect(localStorage.getItem("orvik.zoom")).toBeNull();
    expect(document.getElementById("zoom-chip")).toBeNull();
  });
});
