import { describe, expect, it, vi } from "vitest";
import { runContext } from "../src/shell-api";
import { announceRunEnded, onRunEnded, type RunEnd } from "../src/model/run-ended";

vi.mock("../src/core/commands", async (orig) => {
  const real = await orig<typeof import("../src/core/commands")>();
  // Commands the test does not script (the taskbar's, say) answer nothing.
  return { ...real, callCommand: vi.fn(async () => null) };
});
import { callCommand } from "../src/core/commands";
import { registerShellHooks } from "../src/core/hooks";
import { refreshActiveRuns, releasedRuns } from "../src/screens/progress/active-runs";
// The progress screen hands each status to the live view and draws the end on the result screen.
import "../src/screens/live-view/live-view";
import "../src/screens/result/result";
// The run strip tells the ends of runs that leave the list.
import "../src/screens/progress/run-strip";

// The balance strip listens too; without the page there is no Translate screen to redraw.
registerShellHooks({ refreshStartState: () => {} });

const reply = (...ids: string[]) => ids.map((job_id) => ({ job_id, epub_id: `e-${job_id}` }));

describe("run ends", () => {
  it("announces each job once, and a run that leaves the active list unless it is the followed one", async () => {
    const heard: RunEnd[] = [];
    onRunEnded((e) => heard.push(e));
    onRunEnded(() => {
      throw new Error("a faulty listener");
    });
    const list = vi.mocked(callCommand);
    list.mockResolvedValueOnce(reply("a", "b", "c"));
    await refreshActiveRuns();
    // "b" is followed: its end is the progress screen's to tell, with how it ended.
    runContext.jobId = "b";
    list.mockResolvedValueOnce(reply("c"));
    await refreshActiveRuns();
    expect(heard).toEqual([{ jobId: "a", followed: false, completed: false }]);
    announceRunEnded({ jobId: "b", followed: true, completed: true });
    announceRunEnded({ jobId: "b", followed: true, completed: true });
    runContext.jobId = null;
    list.mockResolvedValueOnce(reply());
    await refreshActiveRuns();
    expect(heard.map((e) => [e.jobId, e.followed, e.completed])).toEqual([
      ["a", false, false],
      ["b", true, true],
      ["c", false, false],
    ]);
  });
});

describe("the desktop notification of an ended run", () => {
  it("is sent once, although the channel, the watchdog and the run strip all bring the end", async () => {
    const { onRunStatus } = await import("../src/screens/progress/progress");
    const { announceEndedRun } = await import("../src/screens/progress/run-done");
    const calls = vi.mocked(callCommand);
    calls.mockClear();
    calls.mockImplementation(async (command) => (command === "get_job_status" ? { status: "complete" } : null));
    document.hasFocus = () => false;
    const done = { job_id: "aster", status: "complete", phase: "done", phase_label: null, current_chapter: 12, total_chapters: 12, error: null, output_path: "/o.epub", epub_id: null, cost_usd: 0.1 };
    onRunStatus(done);
    onRunStatus({ ...done });
    await announceEndedRun("aster", "Aster Hall");
    await announceEndedRun("birch", "Birch Road");
    const sent = calls.mock.calls.filter(([c]) => c === "notify_job_done").map(([, a]) => (a as { body: string }).body);
    expect(sent).toEqual([expect.stringContaining("is finished and saved"), "Birch Road is finished and saved."]);
    calls.mockImplementation(async () => null);
  });
});

describe("lists of active runs that come back out of order", () => {
  it("an older list answered after a newer one neither drops a run nor announces its end", async () => {
    const heard: RunEnd[] = [];
    onRunEnded((e) => heard.push(e));
    const list = vi.mocked(callCommand);
    list.mockResolvedValueOnce(reply("elm"));
    await refreshActiveRuns();
    // A start's check asks before the run exists; the poll asks after, and its answer comes first.
    let older: (v: unknown) => void = () => {};
    list.mockImplementationOnce(() => new Promise((r) => (older = r)));
    const first = refreshActiveRuns();
    list.mockResolvedValueOnce(reply("elm", "fir"));
    expect(await refreshActiveRuns()).toBe(2);
    older(reply("elm"));
    expect(await first).toBe(2);
    expect(heard).toEqual([]);
    list.mockImplementation(async () => null);
  });
});

describe("a run missing from one list while it works", () => {
  it("is not announced until its row says it ended", async () => {
    const calls = vi.mocked(callCommand);
    calls.mockClear();
    let status = "running";
    const oak = [{ job_id: "oak", epub_id: "e-oak", job_kind: "translate", title: "Oak Hill" }];
    const lists: unknown[][] = [oak, [], []];
    calls.mockImplementation(async (command) =>
      command === "list_active_runs" ? (lists.shift() ?? []) : command === "get_job_status" ? { status } : null);
    document.hasFocus = () => false;
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const told = () => calls.mock.calls.filter(([c]) => c === "notify_job_done").map(([, a]) => (a as { body: string }).body);
    await refreshActiveRuns();
    // A list read before oak's row was written, answered after the one that had it.
    await refreshActiveRuns();
    await settle();
    expect(told()).toEqual([]);
    status = "complete";
    await refreshActiveRuns();
    await settle();
    expect(told()).toEqual(["Oak Hill is finished and saved."]);
    calls.mockImplementation(async () => null);
  });

  it("let go before its row was written, is not announced until the row says it ended", async () => {
    const calls = vi.mocked(callCommand);
    calls.mockClear();
    let row: { status: string } | null = null;
    calls.mockImplementation(async (command) => (command === "list_active_runs" ? [] : command === "get_job_status" ? row : null));
    document.hasFocus = () => false;
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const told = () => calls.mock.calls.filter(([c]) => c === "notify_job_done").map(([, a]) => (a as { body: string }).body);
    await refreshActiveRuns();
    releasedRuns.set("ash", "Ash Lane");
    await refreshActiveRuns();
    await settle();
    expect(told()).toEqual([]);
    row = { status: "complete" };
    await refreshActiveRuns();
    await settle();
    expect(told()).toEqual(["Ash Lane is finished and saved."]);
    calls.mockImplementation(async () => null);
  });
});
