import { describe, expect, it } from "vitest";
import { applyRecord, newGrid, stepsFor, tileCounts, runningLabels, type GridBox } from "../src/model/grid-model";
import { barPercent, finishedCost, phaseText, recordFromRow, rowSignature, type RunStatus } from "../src/model/run-model";
import { estimateTimeLeft, rateLimitView, spendOf } from "../src/screens/progress/readouts-model";
import { errorHintKey, isRecoverableError, outcomeLine, runOutcome, stopMessage } from "../src/model/result-model";

// The English catalogue is loaded: expectations are the texts the user reads.
const rec = (over: Partial<RunStatus>): RunStatus => ({
  job_id: "j",
  status: "running",
  phase: "translating",
  phase_label: null,
  current_chapter: null,
  total_chapters: null,
  error: null,
  output_path: null,
  epub_id: null,
  cost_usd: null,
  ...over,
});

const realtimeGrid = () => {
  const { before, after } = stepsFor(
    { kind: "translate", batch: false, glossary: true, seriesSeed: false, deepAnalysis: false, reviewerOn: false, polishOn: false },
    (k) => k,
  );
  return newGrid(before, after, true, false, false);
};
const statuses = (boxes: GridBox[]) => boxes.map((b) => b.status[0]).join("");

describe("chapter grid", () => {
  it("builds no tiles until the total is known, then one per chapter with the skipped kept", () => {
    const g = realtimeGrid();
    expect(applyRecord(g, rec({ phase: "reading_epub" }), 0)).toBe(false);
    expect(g.tiles).toHaveLength(0);
    expect(applyRecord(g, rec({ total_chapters: 4, skipped_indices: [1] }), 0)).toBe(true);
    expect(statuses(g.tiles)).toBe("psss".replace("sss", "spp"));
  });

  it("draws out-of-order chapters from the done set, else from the current chapter", () => {
    const g = realtimeGrid();
    applyRecord(g, rec({ total_chapters: 20, current_chapter: 7, done_indices: [0, 1, 2, 5] }), 0);
    expect(statuses(g.tiles.slice(0, 8))).toBe("dddrrdrp");
    expect(tileCounts(g)).toMatchObject({ done: 4, running: 3, pending: 13 });
    expect(g.before[0].status).toBe("done");
    const h = realtimeGrid();
    applyRecord(h, rec({ total_chapters: 10, current_chapter: 7 }), 0);
    expect(statuses(h.tiles.slice(0, 8))).toBe("ddddddrp");
  });

  it("keeps skipped and failed chapters at complete and fails only the running box", () => {
    const g = realtimeGrid();
    applyRecord(g, rec({ total_chapters: 3, skipped_indices: [0], current_chapter: 2, failed_indices: [2] }), 0);
    applyRecord(g, rec({ status: "complete", phase: "complete" }), 5);
    expect(statuses(g.tiles)).toBe("sdf");
    expect(g.after.at(-1)!.status).toBe("done");
    const h = realtimeGrid();
    applyRecord(h, rec({ phase: "generating_glossary" }), 0);
    applyRecord(h, rec({ status: "failed", phase: "failed" }), 0);
    expect(h.before[0].status).toBe("failed");
  });

  it("fills labels that arrive late and names the running chapters", () => {
    const g = realtimeGrid();
    applyRecord(g, rec({ total_chapters: 4, current_chapter: 4, done_indices: [] }), 0);
    expect(applyRecord(g, rec({ chapter_labels: ["A", "B", "C", "D"], current_chapter: 4 }), 0)).toBe(true);
    expect(runningLabels(g)).toEqual(["A", "B", "C", "D"]);
  });

  it("never moves a batch journey back", () => {
    const { before, after } = stepsFor(
      { kind: "translate", batch: true, glossary: false, seriesSeed: false, deepAnalysis: false, reviewerOn: false, polishOn: false },
      (k) => k,
    );
    const g = newGrid(before, after, false, false, true);
    applyRecord(g, rec({ phase: "batch_polling" }), 0);
    applyRecord(g, rec({ phase: "reading_epub" }), 0);
    expect(g.after.find((b) => b.id === "batch_polling")!.status).toBe("running");
    expect(g.before[0].status).toBe("done");
  });
});

describe("progress bar and texts", () => {
  it.each([
    ["done count wins over the current chapter", { batchPolling: false, current: 3, total: 10, done: 5 }, 50],
    ["current chapter without a done count", { batchPolling: false, current: 3, total: 10, done: null }, 30],
    ["capped at 100", { batchPolling: false, current: 12, total: 10, done: null }, 100],
    ["batch waiting is indeterminate", { batchPolling: true, current: 3, total: 10, done: 5 }, null],
    ["no total", { batchPolling: false, current: 3, total: null, done: null }, null],
  ])("%s", (_n, opts, want) => expect(barPercent(opts)).toBe(want));

  it("shows a label, else the phase text, else the phase itself", () => {
    expect(phaseText("Custom", "translating")).toBe("Custom");
    expect(phaseText(null, "translating")).toBe("Translating chapters…");
    expect(phaseText(null, "weird_phase")).toBe("weird_phase");
    expect(phaseText(null, null)).toBe("Working…");
  });

  it("rebuilds a record from a row, ignoring an unreadable extra", () => {
    const r = recordFromRow("j", { status: "running", current_chapter: 2, extra: '{"done_indices":[0,"x",1],"error_key":"e.k"}' });
    expect(r.done_indices).toEqual([0, 1]);
    expect(r.error_key).toBe("e.k");
    expect(r.rate_limit).toBeUndefined();
    expect(recordFromRow("j", { extra: "{not json" }).done_indices).toBeNull();
  });

  it("carries a row's provider wait into the record and its change signature", () => {
    const waiting = { consecutive_failures: 1, waiting_seconds: 6, waiting_until: 1700000006, waiting_is_rate_limit: true };
    const row = (rl: object | null) => ({ status: "running", phase: "translating", current_chapter: 1, extra: JSON.stringify(rl ? { rate_limit: rl } : {}) });
    expect(recordFromRow("j", row(waiting)).rate_limit).toEqual(waiting);
    const idle = rowSignature(row({ consecutive_failures: 0, waiting_seconds: null, waiting_until: null }));
    expect(rowSignature(row(waiting))).not.toBe(idle);
    // Only the wait and the failures move it; request counters do not wake the watchdog.
    expect(rowSignature(row({ ...waiting, requests_sent: 9 }))).toBe(rowSignature(row(waiting)));
  });
});

describe("readouts", () => {
  it.each([
    [2.49, 2, false, "$2.49 of ~$2.00", false],
    [2.51, 2, false, "$2.51 — more than the $2.00 estimate", true],
    [9, 2, true, "nothing — free plan", false],
    [1.5, null, false, "$1.50", false],
  ])("spend %s against quote %s (free %s)", (cost, quote, free, text, over) => {
    expect(spendOf(cost, quote, free)).toEqual({ text, over });
  });

  it("estimates only from chapters finished after the first record", () => {
    expect(estimateTimeLeft({ done: 5, total: 10, at: 1000 }, 0, 5, 1000)).toBeNull();
    // 2 chapters in 60 s since the first record, 4 left, 10 s into the next: 110 s.
    expect(estimateTimeLeft({ done: 2, total: 6, at: 60_000 }, 0, 0, 70_000)).toBe(110_000);
  });

  it.each([
    ["one failure shows nothing", { consecutive_failures: 1 }, 0, null],
    ["two failures: failing, waiting", { consecutive_failures: 2, provider: "openai" }, 0, { text: "OpenAI: 2 calls failed in a row, retrying", waiting: true, tight: false }],
    ["five: stalled and tight", { consecutive_failures: 5 }, 0, { text: " has not answered 5 calls in a row — the run is stalled", waiting: true, tight: true }],
    ["a wait still running", { waiting_seconds: 90, waiting_is_rate_limit: true, provider: "custom" }, 30, { text: "Your own endpoint rate limit reached — waiting 1 min", waiting: true, tight: false }],
    ["a wait over falls through to headroom", { waiting_seconds: 10, tightest: "tokens", tokens: { remaining: 2000, limit: 10000 } }, 12, null],
    ["19% of tokens left is tight", { tightest: "tokens", provider: "gemini", tokens: { remaining: 1900, limit: 10000 }, reset_in_seconds: 20 }, 5, { text: "Google: 1,900 of 10,000 tokens left this minute · refills in 15 s", waiting: false, tight: true }],
  ])("rate limit: %s", (_n, rl, age, want) => expect(rateLimitView(rl, age)).toEqual(want));
});

describe("result rules", () => {
  it("counts the outcome, flagged indices once across lists", () => {
    const o = runOutcome(
      rec({ total_chapters: 14, done_indices: [...Array(12).keys()], skipped_indices: [12], failed_indices: [13], omission_indices: [3], drift_indices: [3] }),
    );
    expect(o).toEqual({ total: 14, done: 12, skipped: 1, flagged: 1, failed: 1 });
    expect(outcomeLine(o)).toEqual({
      text: "12 of 14 sections translated · 1 kept as-is · 1 failed · 1 to check",
      warn: true,
    });
    expect(runOutcome(rec({}))).toBeNull();
  });

  it.each([
    ["Error 429: too many requests", "error.rateLimit"],
    ["HTTP 429", ""],
    ["batch finalize aborted: insufficient_quota", "error.batch.recoverable.credits"],
    ["Recovery paused at chapter 4", "error.batch.recoverable"],
    ["You exceeded your current quota", "error.budget.exceeded"],
    ["exceeded your current quota google.rpc.QuotaFailure", "error.budget.exceeded"],
    ["request timeout", "error.network"],
    ["maximum token count", "error.chapterTooLongForModel"],
    ["", ""],
  ])("hint for %j", (text, key) => expect(errorHintKey(text)).toBe(key));

  it("reads an interrupted run as paused, a cancelled one as cancelled", () => {
    const base = { runKind: "translate" as const, current: 3, total: 10, batch: false };
    expect(stopMessage({ ...base, kind: "interrupted" })).toBe("Translation paused at chapter 3 of 10.");
    expect(stopMessage({ ...base, kind: "interrupted", current: null })).toBe("Translation paused.");
    expect(stopMessage({ ...base, kind: "cancelled" })).toBe("Translation cancelled at chapter 3 of 10.");
    expect(stopMessage({ ...base, kind: "cancelled", batch: true })).toMatch(/^Translation cancelled at chapter 3 of 10\. Your progress is saved/);
    expect(isRecoverableError("")).toBe(false);
  });

  it("tells a cancelled batch by what came back, not by where it stood", () => {
    const batch = { kind: "cancelled" as const, runKind: "translate" as const, current: 16, total: 30, batch: true };
    expect(stopMessage({ ...batch, done: 0 })).toBe("Translation cancelled before any chapter came back from the provider.");
    expect(stopMessage({ ...batch, done: 4 })).toBe(
      "Translation cancelled with 4 of 30 chapters back from the provider. Your progress is saved — you can finish this book from the Library.",
    );
    expect(stopMessage({ ...batch, total: 1, done: 1 })).toMatch(/^Translation cancelled with 1 of 1 chapter back from the provider\./);
    // A polish batch and a realtime run keep their wording.
    expect(stopMessage({ ...batch, runKind: "polish", done: 0 })).toBe("Polish cancelled at chapter 16 of 30.");
    expect(stopMessage({ ...batch, batch: false, done: 0 })).toBe("Translation cancelled at chapter 16 of 30.");
  });
});

describe("a finished run's cost", () => {
  const match = { status: "match", charged_usd: 0.1 };
  it.each([
    ["its own, with the provider's word", { cost_usd: 0.1, cost_reconciliation: match }, { costUsd: 0.1, reconciliation: match }],
    ["its own and the parts it carried on, without a comparison that covers one part", { cost_usd: 0.1, cost_reconciliation: match, earlier_parts_cost_usd: 0.16 }, { costUsd: 0.26, reconciliation: null }],
    ["earlier parts of nothing change nothing", { cost_usd: 0.1, earlier_parts_cost_usd: 0 }, { costUsd: 0.1, reconciliation: null }],
    ["no figure of its own: what the earlier parts cost", { cost_usd: null, earlier_parts_cost_usd: 0.16 }, { costUsd: 0.16, reconciliation: null }],
    ["no figure at all", { cost_usd: null }, { costUsd: null, reconciliation: null }],
  ])("%s", (_, rec, want) => {
    const got = finishedCost(rec as RunStatus);
    expect(got.reconciliation).toEqual(want.reconciliation);
    if (want.costUsd === null) expect(got.costUsd).toBeNull();
    else expect(got.costUsd).toBeCloseTo(want.costUsd, 10);
  });

  it("reads the earlier parts from a row's extra", () => {
    expect(recordFromRow("j", { status: "complete", cost_usd: 0.1, extra: JSON.stringify({ earlier_parts_cost_usd: 0.16 }) }).earlier_parts_cost_usd).toBe(0.16);
    expect(recordFromRow("j", { status: "complete", cost_usd: 0.1, extra: JSON.stringify({ earlier_parts_cost_usd: -1 }) }).earlier_parts_cost_usd).toBeNull();
  });
});
