import { describe, expect, it } from "vitest";
import {
  batchBoxView,
  batchChecksView,
  durationText,
  moneyText,
  providerName,
  typicalWait,
  type BatchCounts,
  type BatchProgress,
} from "../src/screens/progress/batch-progress-model";
import { endedRuns } from "../src/screens/progress/run-strip-model";
import { chainLiveView, chainStations, type GlossaryChainProgress } from "../src/screens/progress/glossary-chain";
import { advanceSteps, newGlossarySteps, stepStations } from "../src/screens/progress/glossary-chain-steps";

// The English catalogue is loaded: expectations are the texts the user reads.
const NOW = 1_800_000_000_000;
const counts = (over: Partial<BatchCounts>): BatchCounts => ({ total: 40, completed: 0, succeeded: 0, failed: 0, checked_at: null, started: null, ...over });
const rec = (over: Partial<BatchProgress>): BatchProgress => ({
  epub_id: "e",
  provider: "mistral",
  kind: "translate",
  model: null,
  provider_batch_id: null,
  status: "polling",
  last_provider_status: null,
  last_check_error: null,
  total_chapters: null,
  updated_at: null,
  next_check_at: null,
  counts: null,
  provider_health: null,
  ...over,
});
const box = (r: BatchProgress, wait = "", sentAt: number | null = null) => batchBoxView({ rec: r, wait, sentAt, now: NOW });
const MIN = 60_000;
const HOUR = 60 * MIN;

describe("batch box", () => {
  it("counts succeeded sections for the percent and names the failed ones", () => {
    const v = box(rec({ counts: counts({ completed: 10, succeeded: 8, failed: 2 }) }))!;
    expect(v.pct).toBe(20);
    expect(v.headline).toBe("Mistral is translating your book — 20% done");
    expect(v.detail).toBe("8 of 40 sections complete, 2 failed and will be retried.");
  });

  it("adds the split note only when chapters and sections differ", () => {
    const c = counts({ total: 26, completed: 2, succeeded: 2 });
    expect(box(rec({ counts: c, total_chapters: 20 }))!.detail).toMatch(/The 20 chapters were split into 26 sections\.$/);
    expect(box(rec({ counts: { ...c, total: 20 }, total_chapters: 20 }))!.detail).toBe("2 of 20 sections complete.");
  });

  it("gives an indeterminate bar while nothing is done, by what the provider reports", () => {
    const anth = box(rec({ provider: "anthropic", kind: "polish", counts: counts({}) }), " WAIT")!;
    expect(anth.pct).toBeNull();
    expect(anth.headline).toBe("Anthropic is polishing your book");
    expect(anth.detail.endsWith(" WAIT")).toBe(true);
    expect(box(rec({ counts: counts({ started: true }) }))!.headline).toBe("Mistral has started translating your book");
    expect(box(rec({ counts: counts({}) }))!.headline).toBe("Mistral has accepted your book but hasn't started yet");
    expect(box(rec({ provider: "openai" }))!.headline).toBe("Waiting for OpenAI's first count");
    expect(box(rec({ provider: "deepseek", counts: counts({ total: 0 }) }))!.headline).toBe("DeepSeek is working on your book");
  });

  it("hides for a batch that is no longer live, and says stopping while cancelling", () => {
    for (const status of ["ready_to_finalize", "finalized", "failed", null]) expect(box(rec({ status }))).toBeNull();
    const v = box(rec({ status: "cancelling" }))!;
    expect(v.headline).toBe("Mistral is stopping the batch");
    expect(v.title).toBe("Stopping");
  });

  it("puts the counts, the provider and the time since sending in the window title", () => {
    expect(box(rec({ counts: counts({ completed: 9, succeeded: 8 }), model: "mistral/mistral-small" }), "", NOW - 12 * MIN)!.title).toBe("8/40 · Mistral · 12m");
    expect(box(rec({ counts: counts({}) }))!.title).toBe("Mistral");
    expect(box(rec({ model: "custom/mock" }))!.detail).toMatch(/ Running on mock\.$/);
  });
});

describe("batch checks", () => {
  const checks = (r: BatchProgress, sentAgo: number | null, submittedAgo: number | null = null) =>
    batchChecksView(r, { sentAt: sentAgo === null ? null : NOW - sentAgo, submittedAt: submittedAgo === null ? null : NOW - submittedAgo, now: NOW });

  it("warns of the 24-hour limit only within its last 6 hours", () => {
    expect(checks(rec({}), null, 19 * HOUR).checked).toContain("5h 0m left of the provider's 24-hour limit");
    expect(checks(rec({}), null, 25 * HOUR).checked).toContain("past the provider's 24-hour limit");
    expect(checks(rec({}), null, 10 * HOUR).checked).toBe("re-checks every few minutes");
  });

  it("joins the last check, the next check and the time since sending", () => {
    const r = rec({ counts: counts({ checked_at: (NOW - 3 * MIN) / 1000 }), next_check_at: (NOW + 20_500) / 1000 });
    expect(checks(r, 2 * HOUR).checked).toBe("checked 3m ago · next check in 21 s · sent 2h 0m ago");
    expect(checks(rec({ next_check_at: (NOW + 5 * MIN) / 1000 }), null).checked).toBe("next check in 5m");
  });

  it("shows a stall after an hour with nothing done, never the missing-key error", () => {
    const started = rec({ counts: counts({ started: true }) });
    expect(checks(started, 61 * MIN).stall).toMatch(/^Mistral started 1h 1m ago and has finished none of the 40 sections/);
    expect(checks(started, 59 * MIN).stall).toBeNull();
    expect(checks(rec({ last_check_error: "no_api_key" }), null).pollError).toBeNull();
    expect(checks(rec({ last_check_error: "HTTP 502" }), null).pollError).toBe("The last check failed: HTTP 502. Orvik keeps trying.");
  });

  it("shows a fresh overloaded report with 503 when it has no code", () => {
    const health = (ago: number) => rec({ model: "mistral/large", provider_health: { state: "overloaded", checked_at: (NOW - ago) / 1000 } });
    expect(checks(health(19 * MIN), null).health).toBe("Mistral reported mistral/large overloaded (error 503) 19m ago; the batch may take longer.");
    expect(checks(health(21 * MIN), null).health).toBeNull();
    expect(checks(rec({ provider_health: { state: "overloaded" } }), null).health).toBeNull();
  });
});

describe("texts shared by the strip and the banners", () => {
  it("rounds durations down to whole minutes", () => {
    expect([59_999, 60_000, 61 * MIN + 59_000, 125 * MIN].map(durationText)).toEqual(["less than a minute", "1m", "1h 1m", "2h 5m"]);
  });

  it("names providers, with gemini as Google and an unknown id unchanged", () => {
    expect([providerName("gemini"), providerName("google"), providerName("acme"), providerName(null)]).toEqual(["Google", "Google", "acme", "provider"]);
  });

  it("averages the typical wait over at least three earlier batch books of the mode", () => {
    const rows = [
      { mode: "batch", books: 2, total_seconds: 7200 },
      { mode: "standard", books: 9, total_seconds: 900 },
    ];
    expect(typicalWait(rows, "batch")).toBe("");
    expect(typicalWait([...rows, { mode: "batch", books: 1, total_seconds: 3600 }], "batch")).toBe(" Your last 3 batch books took 1h 0m on average.");
  });

  it("writes money with four decimals below a cent", () => {
    expect([moneyText(1.2), moneyText(0.004), moneyText(-0.5), moneyText(0)]).toEqual(["$1.20", "$0.0040", "−$0.50", "$0.00"]);
  });
});

describe("runs that end unwatched", () => {
  const m = (...ids: string[]) => new Map(ids.map((id) => [id, id.toUpperCase()]));
  const ended = (o: Partial<Parameters<typeof endedRuns>[0]>) =>
    endedRuns({ known: m(), current: m(), released: m(), followed: null, lastShown: null, ...o });

  it("announces the runs that left the list, never the followed one", () => {
    expect(ended({ known: m("a", "b", "c"), current: m("b"), followed: "c" }).ended).toEqual([["a", "A"]]);
  });

  it("leaves the last run drawn on screen to its own result, unless it was let go since", () => {
    expect(ended({ known: m("a"), lastShown: "a" }).ended).toEqual([]);
    expect(ended({ known: m("a"), lastShown: "a", released: m("a") }).ended).toEqual([["a", "A"]]);
  });

  it("asks about let-go runs no reply has listed yet", () => {
    const r = ended({ known: m("b"), current: m("b"), released: m("a", "b") });
    expect(r.unlisted).toEqual([["a", "A"]]);
    expect(r.ended).toEqual([]);
  });
});

describe("glossary chain", () => {
  const chainRec = (over: Partial<GlossaryChainProgress>): GlossaryChainProgress => ({
    epub_id: "e", status: "polling", stage: null, stage_index: null, stage_total: null, stage_plan: null, provider: "anthropic",
    model: null, request_count: null, submitted_at: null, next_check_at: null, last_provider_status: null, last_check_error: null,
    updated_at: null, counts: null, chain_cost_usd: null, ...over,
  });
  const plan = ["pass1a", "candidates", "terms", "topups", "pass1b"];

  it("marks stations done before the current stage and pending after it", () => {
    const st = (over: Partial<GlossaryChainProgress>) => chainStations(chainRec(over)).map((s) => s.status[0]).join("");
    expect(st({ stage_plan: plan, stage_index: 3 })).toBe("ddrpp");
    expect(st({ stage_plan: plan, stage_index: 3, status: "failed" })).toBe("ddfpp");
    expect(st({ stage_plan: plan, stage: "topups" })).toBe("dddrp");
    expect(st({ stage: "terms" })).toBe("r");
    expect(chainStations(chainRec({ stage_plan: plan, stage_index: 1 }))[1].label).toBe("Second look");
  });

  it("draws the live box from the slices and the cost, never the missing-key error", () => {
    const v = chainLiveView(
      chainRec({ submitted_at: (NOW - 5 * MIN) / 1000, counts: counts({ total: 4, completed: 1, failed: 1 }), chain_cost_usd: 0.01234, last_check_error: "no_api_key" }),
      NOW,
    );
    expect(v).toEqual({
      pct: 25,
      headline: "Anthropic is working on this step (5m so far)",
      detail: "1 of 4 parts done, 1 failed · $0.0123 so far",
      checked: "re-checks every few minutes",
    });
    expect(chainLiveView(chainRec({ status: "ready_to_collect", counts: counts({ total: 1 }) }), NOW)).toMatchObject({ headline: "Collecting the results…", detail: "One request", checked: "" });
  });
});

describe("glossary steps of a realtime glossary run", () => {
  const ids = (n: boolean, s: boolean, v: boolean) => stepStations(newGlossarySteps(n, s, v)).map((x) => x.id);
  it("lays out the steps the options ask for, in the engine's order", () => {
    expect(ids(true, true, true)).toEqual(["glossary_fast", "glossary_series", "glossary_style"]);
    expect(ids(false, true, true)).toEqual(["glossary_series", "glossary_style"]);
    expect(ids(true, false, false)).toEqual(["glossary_fast"]);
    const [first] = stepStations(newGlossarySteps(true, false, false));
    expect(first).toMatchObject({ label: "Names & terms", status: "pending", blurb: "Finding the names and terms to keep consistent." });
  });

  it("moves on with the phases, never back, and ends with the run", () => {
    // Each row: the record (phase, status), then the steps' statuses after it.
    const table: Array<[string | null, string, string]> = [
      ["glossary_register", "running", "ppp"], // a phase of no step: nothing moves
      ["generating_glossary", "running", "rpp"],
      ["glossary_fast", "running", "rpp"],
      ["glossary_style", "running", "ddr"], // the series step was passed over: done with the rest
      ["glossary_fast", "running", "ddr"], // an earlier phase again: nothing moves back
      [null, "failed", "ddf"],
    ];
    const steps = newGlossarySteps(true, true, true);
    for (const [phase, status, want] of table) {
      advanceSteps(steps, phase, status);
      expect(stepStations(steps).map((x) => x.status[0]).join(""), `${phase} ${status}`).toBe(want);
    }
    const done = newGlossarySteps(true, false, true);
    advanceSteps(done, "glossary_fast", "running");
    advanceSteps(done, "complete", "complete");
    expect(stepStations(done).map((x) => x.status)).toEqual(["done", "done"]);
  });
});
