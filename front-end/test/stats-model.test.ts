import { describe, expect, it } from "vitest";
import {
  barHeight,
  builtModelName,
  chartColumns,
  chartMeta,
  duration,
  isDescending,
  isFolded,
  modelLabel,
  money,
  providerLabel,
  shortMoney,
  signedPercent,
  sortRows,
  tokenCount,
} from "../src/screens/stats/stats-model";

describe("stats display rules", () => {
  it("formats money, short money, durations, percents and token counts", () => {
    const cases: Array<[string, string]> = [
      [money(-0.5), "−$0.50"], [money(0.004), "$0.0040"], [money(12), "$12.00"], [money(-1.25), "−$1.25"],
      [shortMoney(0.004), "<$0.01"], [shortMoney(-0.004), "−<$0.01"], [shortMoney(0.02), "$0.02"],
      [duration(0), "—"], [duration(59.4), "59s"], [duration(75), "1m\u00a015s"], [duration(7380), "2h\u00a003m"],
      [signedPercent(-0.4), "0%"], [signedPercent(12.6), "+13%"], [signedPercent(-7), "−7%"],
      [tokenCount(1.25e9), "1.3B"], [tokenCount(2.5e6), "2.5M"], [tokenCount(12_345), "12k"], [tokenCount(9999), "9,999"],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });

  it("names models and providers", () => {
    expect(builtModelName("gpt-4o-mini")).toBe("GPT 4o Mini");
    expect(builtModelName("openrouter/meta-llama/llama-3.1-70b-instruct")).toBe("Llama 3.1 70B Instruct");
    expect(builtModelName("mistral/mistral-large_v2")).toBe("Mistral Large V2");
    expect(modelLabel("m/x", [{ model: "m/x", label: "Nice X" }], null)).toBe("Nice X");
    expect(modelLabel("m/deep-r", [{ model: "m/deep-r", label: "DEEP-R" }], null)).toBe("Deep R");
    expect(["openai", "deepseek", "other", "meta-llama"].map(providerLabel)).toEqual(["OpenAI", "DeepSeek", "Other", "Meta-llama"]);
  });

  it("inverts a section's default with its flag", () => {
    const flags = new Map<string, boolean>();
    expect(isFolded(flags, "translate_quality", 2)).toBe(true);
    expect(isFolded(flags, "translate_quality", 3)).toBe(false);
    flags.set("statsFold.translate_quality", true);
    expect(isFolded(flags, "translate_quality", 2)).toBe(false);
    expect(isFolded(flags, "translate_quality", 3)).toBe(true);
    expect(isDescending(flags, "by_model")).toBe(true);
    expect(isDescending(flags, "cost_by_model")).toBe(false);
    flags.set("statsSort.by_model", true);
    expect(isDescending(flags, "by_model")).toBe(false);
    expect(sortRows([{ v: 1, k: "a" }, { v: 2, k: "b" }, { v: 1, k: "c" }], (r) => r.v, true).map((r) => r.k)).toEqual(["b", "a", "c"]);
  });

  it("fills the month chart's gaps only between readable months", () => {
    const cols = chartColumns([{ month: "2025-02", cost_usd: 2, books: 1 }, { month: "2024-11", cost_usd: 1, books: 1 }]);
    expect(cols.map((c) => [c.month, c.cost])).toEqual([["2024-11", 1], ["2024-12", 0], ["2025-01", 0], ["2025-02", 2]]);
    expect(chartMeta(cols)).toBe("2024–2025");
    const raw = chartColumns([{ month: "unknown", cost_usd: 1, books: 1 }, { month: "2025-03", cost_usd: 1, books: 1 }]);
    expect(raw.map((c) => c.month)).toEqual(["2025-03", "unknown"]);
    expect([barHeight(0, 2), barHeight(0.0001, 2), barHeight(2, 2)]).toEqual([1, 2, 76]);
  });
});
