import { describe, expect, it } from "vitest";
import {
  PRESET_EN,
  carrySnippet,
  instructionsValue,
  outputName,
  parallelLimit,
  polishModelOf,
  polishQuote,
  presetOfText,
  previewArgs,
  saveInstruction,
  startArgs,
  startBlocker,
  storedTemperature,
  temperatureKey,
  type BlockInputs,
  type StartSettings,
  type Style,
} from "../src/screens/polish/polish-model";

const cloud = { configured: true, cloud: true, shape: { parallel: "", mode: "cloud" } };
const base: StartSettings = {
  epubId: "0123456789ab",
  language: "French",
  model: "claude-sonnet-4-6",
  intensity: "standard",
  instructions: "",
  outputPath: "/home/u/Downloads/B (Polished).epub",
  reviewerOn: false,
  reviewerModel: "claude-haiku-4-5-20251001",
  forceFresh: false,
  temperature: 0.5,
  translateModel: "gpt-5.4",
  anthropicThinking: "off",
  geminiThinking: "high",
  deepseekThinking: "high",
  openaiReasoning: "low",
  includeColophon: false,
  chapterConcurrency: 1,
  batch: false,
  endpoint: cloud,
  costEstimateUsd: null,
};

describe("the values a polish start sends", () => {
  it("turns the reviewer into its three switches", () => {
    const off = startArgs(base);
    expect([off.criticModel, off.criticDisable, off.criticGuidanceOnly, off.includeAnalysis]).toEqual([null, true, false, false]);
    const on = startArgs({ ...base, reviewerOn: true });
    expect([on.criticModel, on.criticDisable, on.criticGuidanceOnly, on.includeAnalysis]).toEqual(["claude-haiku-4-5-20251001", null, true, true]);
    expect(startArgs({ ...base, reviewerOn: true, reviewerModel: "" }).criticModel).toBeNull();
  });

  it.each([
    // model, stored concurrency, batch, sent
    ["mistral/mistral-small-latest", 4, false, 4],
    ["mistral/mistral-small-latest", 8, false, 4],
    ["claude-sonnet-4-6", 4, false, null],
    ["gpt-5.5", 8, false, 8],
    ["gpt-5.5", 1, false, null],
    ["gpt-5.5", 8, true, undefined],
  ] as const)("sends %s with concurrency %d (batch %s) as %s", (model, stored, batch, sent) => {
    const a = startArgs({ ...base, model, chapterConcurrency: stored, batch });
    expect(a.chapterConcurrency).toBe(sent);
    expect("chapterConcurrency" in a).toBe(!batch);
  });

  it("caps the temperature only when sent, at 1 for claude and 2 otherwise", () => {
    expect(startArgs({ ...base, model: "claude-sonnet-4-6", temperature: 1.7 }).polishTemperature).toBe(1);
    expect(startArgs({ ...base, model: "gpt-5.4", temperature: 1.7 }).polishTemperature).toBe(1.7);
    expect(storedTemperature("gpt-5.4", "2.5")).toBe(0.5);
    expect(storedTemperature("gemini/gemini-3.8-flash", null)).toBe(1);
    expect(temperatureKey("gemini/gemini-3.8-flash")).toBe("orvik.polishTemperature.gemini");
    expect(temperatureKey("custom/gemini-3")).toBe("orvik.polishTemperature");
  });

  it("takes the thinking levels from the polish model, not the Translate view's", () => {
    const s = { ...base, anthropicThinking: "on", translateModel: "claude-sonnet-5" };
    expect(startArgs({ ...s, model: "claude-sonnet-4-6" }).anthropicThinking).toBe("off");
    expect(startArgs({ ...s, model: "claude-opus-5" }).anthropicThinking).toBe("on");
    expect(startArgs({ ...base, model: "gemini/gemini-4-argon" }).geminiThinking).toBe("high");
    expect(startArgs({ ...base, model: "gemini/gemini-3.1-flash-lite" }).geminiThinking).toBe("low");
  });

  it("gives the sample only its own ten fields", () => {
    expect(Object.keys(previewArgs({ ...base, reviewerOn: true, forceFresh: true }))).toEqual([
      "epubId", "targetLanguage", "model", "intensity", "customInstructions", "polishTemperature",
      "deepseekThinking", "openaiReasoning", "anthropicThinking", "geminiThinking",
    ]);
  });

  it("names the output after the author and the title", () => {
    expect(outputName("The Garden", "")).toBe("The Garden (Polished).epub");
    expect(outputName("A/B", "Ann Lee")).toBe("Ann Lee - A_B (Polished).epub");
  });
});

describe("the polish model and what blocks a start", () => {
  const v = { hidden: "claude-sonnet-4-6", orSelect: "custom", orCustom: " x/y ", ceSelect: "custom", ceInput: "" };
  it("reads the model of each family", () => {
    expect(polishModelOf("anthropic", v)).toBe("claude-sonnet-4-6");
    expect(polishModelOf("openrouter", v)).toBe("openrouter/x/y");
    expect(polishModelOf("openrouter", { ...v, orCustom: "openrouter/a" })).toBe("openrouter/a");
    expect(polishModelOf("custom", v)).toBe("");
    expect(polishModelOf("custom", { ...v, ceInput: "llama" })).toBe("custom/llama");
  });

  const ok: BlockInputs = { family: "anthropic", model: "claude-sonnet-4-6", orSelect: "", keys: { anthropic: true }, endpoint: cloud, ceAck: false, reviewerOn: false, reviewerModel: "" };
  it.each([
    [{ keys: {} }, "polish.hint.noKey", true],
    [{ family: "custom", model: "custom/m", endpoint: { ...cloud, configured: false } }, "polish.hint.noEndpoint", true],
    [{ family: "openrouter", keys: { openrouter: true }, orSelect: "custom", model: "" }, "polish.hint.orCustomEmpty", true],
    [{ family: "custom", model: "" }, "polish.hint.customEmpty", true],
    [{ family: "custom", model: "custom/m", endpoint: { ...cloud, cloud: false } }, "polish.hint.localAck", false],
    [{ reviewerOn: true, reviewerModel: "gpt-5.4" }, "polish.hint.reviewerKey", false],
  ] as const)("blocks %o with %s", (change, key, preview) => {
    const b = startBlocker({ ...ok, ...(change as Partial<BlockInputs>) });
    expect(b?.key).toBe(key);
    expect(b?.blocksPreview).toBe(preview);
  });
  it("lets a ready panel start, and tests no key for a reviewer of an unknown provider", () => {
    expect(startBlocker(ok)).toBeNull();
    expect(startBlocker({ ...ok, reviewerOn: true, reviewerModel: "some-model" })).toBeNull();
  });
  it("limits parallel chapters by model", () => {
    expect(parallelLimit("custom/m", { ...cloud, cloud: false, shape: { parallel: "", mode: "local" } })).toBe(1);
    expect(parallelLimit("gpt-4.1", cloud)).toBe(0);
    expect(parallelLimit("deepseek/deepseek-v4-pro", cloud)).toBe(8);
  });
});

describe("the estimate", () => {
  const q = { model: "claude-sonnet-4-6", reviewerModel: null, chars: 300000, chapters: 10, batch: false, language: "French", googleFreeTier: false };
  it("prices polish and reviewer, halves batch and knows free and unpriced runs", () => {
    const rt = polishQuote(q);
    const bt = polishQuote({ ...q, batch: true });
    expect(rt.kind).toBe("usd");
    if (rt.kind !== "usd" || bt.kind !== "usd") return;
    expect(bt.total).toBeLessThan(rt.total);
    const rev = polishQuote({ ...q, reviewerModel: "" });
    expect(rev.kind === "usd" && rev.critic > 0 && rev.total > rt.total).toBe(true);
    expect(polishQuote({ ...q, chapters: 0 }).kind).toBe("none");
    expect(polishQuote({ ...q, model: "custom/m" }).kind).toBe("varies");
    expect(polishQuote({ ...q, model: "gemini/gemini-3.8-flash", googleFreeTier: true }).kind).toBe("free");
  });
});

describe("presets and saved instructions", () => {
  const german = (s: Style) => `DE ${s}`;
  it("sends the English preset while the box still holds the interface-language text", () => {
    expect(presetOfText(" DE natural ", german)).toBe("natural");
    expect(instructionsValue("DE natural", "natural", german)).toBe(PRESET_EN.natural);
    expect(instructionsValue("DE natural!", "natural", german)).toBe("DE natural!");
    expect(instructionsValue("  mine  ", null, german)).toBe("mine");
  });
  it("keeps a same-named entry in place, puts new ones first and keeps 30", () => {
    let list = Array.from({ length: 30 }, (_, i) => ({ name: `n${i}`, text: `t${i}` }));
    list = saveInstruction(list, "n5", "changed");
    expect(list[5]).toEqual({ name: "n5", text: "changed" });
    list = saveInstruction(list, "new", "x");
    expect(list).toHaveLength(30);
    expect(list[0].name).toBe("new");
    expect(list.some((e) => e.name === "n29")).toBe(false);
    expect(saveInstruction(list, "  ", "x")).toEqual(list);
  });
  it("names the carried-over instructions by entry, preset, or their first 90 characters", () => {
    expect(carrySnippet("x", "Saved", "Preset")).toBe("Saved");
    expect(carrySnippet("x", null, "Preset")).toBe("Preset");
    const long = `${"word ".repeat(30)}`;
    const s = carrySnippet(long, null, null);
    expect(s.endsWith("…")).toBe(true);
    expect(s.length).toBeLessThanOrEqual(91);
  });
});
