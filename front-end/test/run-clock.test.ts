import { describe, expect, it, vi } from "vitest";
import { setScreenState } from "../src/shell-api";
import { invoke } from "../src/bridge";
import { run } from "../src/model/run-state";
import { resetReadouts, updateRunReadouts } from "../src/screens/progress/readouts";
// The progress screen stops the run's clocks when the application behind the page goes.
import "../src/screens/progress/progress";

describe("the progress screen's clock", () => {
  it("stops where it stands once the application behind the page has gone", async () => {
    vi.useFakeTimers({ now: new Date("2026-05-01T12:00:00Z") });
    try {
      document.body.innerHTML = `<div id="run-stats"><span id="run-stat-elapsed"><span class="run-stat-v"></span></span></div>`;
      setScreenState({ kind: "translating", jobId: "j", name: "Cedar Lane" });
      run.batch = false;
      run.startedAt = Date.now();
      resetReadouts(true);
      updateRunReadouts({ job_id: "j", status: "running", phase: "translating", phase_label: null, current_chapter: 2, total_chapters: 9, error: null, output_path: null, epub_id: null, cost_usd: null });
      const elapsed = () => document.querySelector("#run-stat-elapsed .run-stat-v")!.textContent;
      await vi.advanceTimersByTimeAsync(2 * 60_000);
      expect(elapsed()).toBe("2 min 0 s");
      // The next command finds nobody there.
      vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new Error("connection refused"))));
      await invoke("list_active_runs").catch(() => undefined);
      await vi.advanceTimersByTimeAsync(5 * 60_000);
      expect(elapsed()).toBe("2 min 0 s");
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
      document.body.innerHTML = "";
    }
  });
});
