import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import {
  deepseekPricePeriod,
  estimatePolishCost,
  estimateTranslationCost,
  languageTokenRatio,
  maxOutputTokens,
  modelCostUsd,
  peakWindowsLocal,
  priceFor,
  reasoningMultiplier,
  setEstimateClock,
  storedFigure,
  usd,
} from "../src/model/estimate";

const at = (iso: string) => Date.parse(iso);
// A Tuesday at 12:00 UTC, outside the peak windows, after every scheduled price of 2026.
const NOW = at("2026-12-15T12:00:00Z");

afterEach(() => setEstimateClock(null));

describe("translation estimate", () => {
  it.each([
    // chars, model, target, batch, translate
    [280000, "claude-sonnet-4-6", "Spanish", false, "2.17"],
    [280000, "claude-sonnet-4-6", "Spanish", true, "1.08"],
    [280000, "claude-sonnet-4-6", null, false, "2.17"],
    [280000, "claude-haiku-4-5-20251001", "Malayalam", false, "2.49"],
    [22000, "gpt-5.4", "French", false, "0.16"],
  ] as const)("%i chars on %s into %s (batch %s) costs $%s to translate", (chars, model, target, batch, want) => {
    const e = estimateTranslationCost({ model, chars, target, batch, now: NOW });
    expect(usd(e.translate)).toBe(want);
    expect(e.total).toBe(e.translate);
    expect(e.unpriced).toEqual([]);
  });

  it("the worked example: 92,400 input and 118,641.6 output tokens in 13 chunks", () => {
    // The same sum written out: the table prices of claude-sonnet-4-6 (3, 15, 6, 0.3).
    const manual = (92400 * 3 + 118641.6 * 15 + 13 * 2740 * 0.46 * 6 + 13 * 2740 * 0.3) / 1e6;
    const e = estimateTranslationCost({ model: "claude-sonnet-4-6", chars: 280000, now: NOW });
    expect(e.translate).toBeCloseTo(manual, 10);
  });

  it("a default glossary on Haiku adds the base pass and three term slices at either speed", () => {
    for (const batch of [false, true]) {
      const e = estimateTranslationCost({
        model: "claude-sonnet-4-6", glossaryModel: "claude-haiku-4-5-20251001", chars: 280000, batch, termPass: true, basePass: true, now: NOW,
      });
      expect(e.glossary).toBeCloseTo(0.0672 + 0.1512, 10);
      expect(usd(e.glossary)).toBe("0.22");
    }
    const base = estimateTranslationCost({ model: "claude-sonnet-4-6", glossaryModel: "claude-haiku-4-5-20251001", chars: 280000, now: NOW });
    expect(base.glossary).toBeCloseTo(0.0672, 10);
  });

  it("voice, reviewer and unpriced parts", () => {
    const e = estimateTranslationCost({
      model: "claude-sonnet-4-6", voiceOn: true, voiceModel: "custom/x", reviewer: "claude-haiku-4-5-20251001",
      glossaryModel: "openrouter/foo/bar", termPass: true, chars: 280000, now: NOW,
    });
    expect(e.unpriced).toEqual(["glossary", "voice"]);
    // reviewer: 92,400 × (1 + 1.284) input and 13 × 300 output tokens of Haiku
    expect(e.review).toBeCloseTo((92400 * 2.284 * 1 + 3900 * 5) / 1e6, 10);
    expect(estimateTranslationCost({ model: "custom/mine", now: NOW }).unpriced).toEqual(["translate"]);
    // Voice without its own model is priced on the translation model.
    const v = estimateTranslationCost({ model: "claude-sonnet-4-6", voiceOn: true, now: NOW });
    expect(v.voice).toBeCloseTo((19800 * 3 + 5000 * 15) / 1e6, 10);
  });

  it("a DeepSeek model with thinking on gives a low–high spread around the point", () => {
    const base = { model: "deepseek/deepseek-v4-flash", chars: 280000, deepseekThinking: true, now: NOW };
    const [low, point, high] = (["low", "point", "high"] as const).map((p) => estimateTranslationCost({ ...base, deepseekPoint: p }).total);
    expect(low).toBeLessThan(point);
    expect(point).toBeLessThan(high);
    expect(storedFigure({ total: point, unpriced: [], range: { low, high } })).toBe(high);
    expect(storedFigure({ total: point, unpriced: ["voice"], range: null })).toBeNull();
  });
});

describe("ratios, multipliers and limits", () => {
  it.each([
    ["claude-sonnet-4-6", "Malayalam", 3.98],
    ["gpt-5.4", "Malayalam", 1.44],
    ["deepseek/deepseek-v4-pro", "Malayalam", 3.98],
    ["gemini/gemini-3.8-flash", "Japanese", 0.88],
    ["mistral/mistral-small-latest", "German", 0.93],
    ["claude-sonnet-4-6", "Spanish", 1],
    ["gpt-5.4", null, 1],
  ] as const)("%s into %s has ratio %s", (model, lang, want) => expect(languageTokenRatio(model, lang)).toBe(want));

  it.each([
    ["claude-opus-5", { anthropicThinking: true }, 1.8],
    ["claude-sonnet-5-5", { anthropicThinking: true }, 4.5],
    ["claude-sonnet-4-6", { anthropicThinking: true }, 1],
    ["gemini/gemini-4-argon", { geminiLevel: "high" }, 5.3],
    ["gemini/gemini-3.8-flash", { geminiLevel: "medium" }, 3],
    ["deepseek/deepseek-v4-pro", { deepseekThinking: true, deepseekPoint: "high" }, 7.8],
    ["deepseek/deepseek-v4-pro", { deepseekThinking: false }, 1],
    ["gpt-5.6-terra", { openaiHigh: true }, 1.15],
    ["openrouter/openai/gpt-5.6-luna", { openaiHigh: true }, 1.7],
    ["gpt-5.4", { openaiHigh: true }, 1],
    ["gemini/gemini-3.1-pro-preview", {}, 1.9],
  ] as const)("%s with %o multiplies output by %s", (model, levers, want) => expect(reasoningMultiplier(model, levers)).toBe(want));

  it("maximum answer sizes by the id's last part", () => {
    expect(maxOutputTokens("openrouter/openai/gpt-4.1")).toBe(32768);
    expect(maxOutputTokens("deepseek/deepseek-v4-pro")).toBe(64000);
    expect(maxOutputTokens("custom/llama")).toBe(16384);
  });
});

describe("prices over time", () => {
  it.each([
    ["2026-08-22T18:00:00Z", "offpeak"], // a Saturday after the weekend rule began
    ["2026-08-22T02:00:00Z", "peak"], // the same Saturday before the rule began
    ["2026-12-16T02:00:00Z", "peak"], // a Wednesday at 02:00
    ["2026-12-16T04:00:00Z", "offpeak"], // the end hour is not peak
    ["2026-12-16T09:59:00Z", "peak"],
    ["2026-08-16T15:59:00Z", "flat"],
  ])("at %s DeepSeek is %s", (iso, want) => expect(deepseekPricePeriod(at(iso))).toBe(want));

  it("DeepSeek off-peak halves, flat uses its own prices, and the injected clock is the one used", () => {
    const args = ["deepseek/deepseek-v4-flash", 1e6, 0, 0, 0, false] as const;
    expect(modelCostUsd(...args, at("2026-12-16T02:00:00Z"))).toBeCloseTo(0.3, 10);
    expect(modelCostUsd(...args, at("2026-12-19T02:00:00Z"))).toBeCloseTo(0.15, 10);
    expect(modelCostUsd(...args, at("2026-08-01T02:00:00Z"))).toBeCloseTo(0.14, 10);
    setEstimateClock(() => at("2026-12-19T02:00:00Z"));
    expect(modelCostUsd("deepseek/deepseek-v4-flash", 1e6, 0, 0, 0, true)).toBeCloseTo(0.075, 10);
  });

  // The cases the engine's recorded cost is held to as well (a peak and an off-peak hour, a
  // weekend, the flat period, a dated change, a batch, cache writes and reads).
  const cases: Array<{ what: string; model: string; at: string; input: number; output: number; cache_write: number; cache_read: number; batch: boolean; usd: number }> =
    JSON.parse(readFileSync(join(__dirname, "../../tests/support/price_cases.json"), "utf8"));
  it.each(cases.map((c) => [c.what, c] as const))("%s", (_, c) =>
    expect(modelCostUsd(c.model, c.input, c.output, c.cache_write, c.cache_read, c.batch, at(c.at))).toBeCloseTo(c.usd, 12),
  );

  it("scheduled prices take over from their moment", () => {
    expect(priceFor("gemini/gemini-4-argon", at("2026-11-30T23:59:59Z"))?.input).toBe(2);
    expect(priceFor("gemini/gemini-4-argon", at("2026-12-01T00:00:00Z"))?.input).toBe(4);
    expect(priceFor("gemini/gemini-3.8-flash", at("2027-01-01T00:00:00Z"))?.output).toBe(7.5);
    expect(priceFor("gemini/gemini-3.6-flash", NOW)).toBeNull();
  });

  it("peak windows in local time wrap around midnight", () => {
    expect(peakWindowsLocal(0)).toBe("01:00\u201304:00 and 06:00\u201310:00");
    expect(peakWindowsLocal(-120)).toBe("23:00\u201302:00 and 04:00\u201308:00");
    expect(peakWindowsLocal(330, " y ")).toBe("06:30\u201309:30 y 11:30\u201315:30");
  });
});

describe("polish estimate", () => {
  it("prices the critic and the polished share of chapters", () => {
    const e = estimatePolishCost({ polishModel: "claude-sonnet-4-6", criticModel: "claude-haiku-4-5-20251001", chars: 100000, chapters: 10, now: NOW });
    const perChapter = 10000 * 0.81;
    expect(e.critic).toBeCloseTo(((perChapter + 1500) * 10 * 1 + 3000 * 5) / 1e6, 10);
    expect(e.polish).toBeCloseTo((100000 * 0.81 * 0.85 * 3 + 100000 * 0.46 * 0.85 * 15 + 12600 * 8.5 * 0.3) / 1e6, 10);
    const off = estimatePolishCost({ polishModel: "x", criticDisabled: true, chars: 1, chapters: 0, now: NOW });
    expect(off).toEqual({ total: 0, critic: 0, polish: 0, unpriced: ["polish"] });
  });
});
