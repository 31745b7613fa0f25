import { describe, expect, it } from "vitest";
import { startBlocker, type StartInputs } from "../src/screens/translate/start-rules";
import {
  balanceProviderOf,
  batchBlockReason,
  chapterConcurrencyFor,
  concurrencyChoices,
  chapterConcurrencyCap,
  modelReasons,
  providerFamily,
  sentTemperature,
  glossaryFastDefault,
} from "../src/model/models";
import { deletePreset, savePreset, parsePresets, type Preset } from "../src/model/setup-store";
import { SOURCE_LANGUAGES, TARGET_LANGUAGES, defaultTarget, languageDisplayName, languageOptions, tagOfLanguage } from "../src/model/languages";
import { clampStep, stepComplete, type FlowFacts } from "../src/screens/translate/simple-flow";

const ready: StartInputs = {
  tab: "anthropic",
  keys: { anthropic: true, openai: true },
  endpointSaved: true,
  localEndpoint: false,
  localAck: false,
  model: "claude-sonnet-4-6",
  source: "English",
  target: "Spanish",
  glossaryOn: false,
  glossaryFastModel: "",
  voiceOn: false,
  voiceInherited: false,
  glossaryStyleModel: "claude-opus-4-8",
};

describe("start blockers", () => {
  it.each<[string, Partial<StartInputs>, string | null, string?]>([
    ["nothing missing", {}, null],
    ["no key, even with equal languages", { keys: {}, target: "English" }, "start.blocker.noKey"],
    ["own endpoint not saved", { tab: "custom", endpointSaved: false, model: "" }, "start.blocker.noEndpoint"],
    ["own endpoint without a model", { tab: "custom", model: "" }, "start.blocker.customModel"],
    ["local endpoint not acknowledged", { tab: "custom", model: "custom/llama", localEndpoint: true }, "start.blocker.localAck"],
    ["local endpoint acknowledged", { tab: "custom", model: "custom/llama", localEndpoint: true, localAck: true }, null],
    ["no target chosen", { target: "" }, "start.blocker.noTarget"],
    ["equal languages", { target: "English" }, "start.blocker.sameLanguage"],
    ["extraction model without its key", { glossaryOn: true, glossaryFastModel: "gemini/gemini-3.1-flash-lite" }, "start.blocker.secondaryKey", "google"],
    ["extraction model left on its default", { glossaryOn: true, glossaryFastModel: "" }, null],
    ["extraction model of an unused glossary", { glossaryFastModel: "mistral/mistral-small-latest" }, null],
    ["style model without its key", { voiceOn: true, glossaryStyleModel: "deepseek/deepseek-v4-pro" }, "start.blocker.secondaryKey", "deepseek"],
    ["style model taken over by the series", { voiceOn: true, voiceInherited: true, glossaryStyleModel: "deepseek/deepseek-v4-pro" }, null],
    ["own-endpoint style model with no endpoint", { voiceOn: true, endpointSaved: false, glossaryStyleModel: "custom/x" }, "start.blocker.secondaryKey", "custom"],
  ])("%s", (_name, change, key, provider) => {
    const b = startBlocker({ ...ready, ...change });
    expect(b?.key ?? null).toBe(key);
    if (provider) expect(b?.params?.provider).toBe(provider);
  });
});

describe("model rules", () => {
  it.each([
    ["deepseek/deepseek-v4-flash", 4, 4],
    ["mistral/mistral-small-latest", 8, 4],
    ["mistral/mistral-large-latest", 8, 4],
    ["claude-sonnet-4-6", 8, null],
    ["gemini/gemini-3.8-flash", 4, null],
    ["gpt-4.1", 8, null],
    ["openrouter/openai/gpt-4.1", 8, null],
    ["gpt-5.4", 1, null],
    ["gpt-5.4", 8, 8],
  ] as const)("%s with a stored %i sends %s chapters at once", (model, stored, want) =>
    expect(chapterConcurrencyFor(model, stored, { parallel: "", mode: "local" })).toBe(want));

  it("own endpoints take their parallel setting, else 6 in the cloud and 1 locally; choices stop at the cap", () => {
    expect(chapterConcurrencyCap("custom/x", { parallel: "3", mode: "local" })).toBe(3);
    expect(chapterConcurrencyCap("custom/x", { parallel: "", mode: "cloud" })).toBe(6);
    expect(chapterConcurrencyCap("custom/x", { parallel: "0", mode: "local" })).toBe(1);
    expect(concurrencyChoices(chapterConcurrencyCap("mistral/mistral-large-latest", { parallel: "", mode: "" }))).toEqual([1, 2, 4]);
  });

  it.each([
    ["custom/claude-x", "custom"],
    ["claude-opus-5", "anthropic"],
    ["o3", "openai"],
    ["o4-mini", "unknown"],
    ["gemini/gemini-4-argon", "gemini"],
    ["openrouter/anthropic/claude", "openrouter"],
  ])("%s belongs to %s", (id, fam) => expect(providerFamily(id)).toBe(fam));

  it("the temperature sent is capped for Claude models only; reasoning models hide the slider", () => {
    expect(sentTemperature("claude-sonnet-4-6", 1.4)).toBe(1);
    expect(sentTemperature("gpt-5.4", 1.4)).toBe(1.4);
    expect(modelReasons("claude-opus-4-8", "off")).toBe(true);
    expect(modelReasons("deepseek/deepseek-v4-pro", "off")).toBe(false);
    expect(modelReasons("openrouter/openai/gpt-5.4", "off")).toBe(true);
    expect(modelReasons("mistral/mistral-large-latest", "off")).toBe(false);
  });

  it("batch is blocked for OpenRouter, own endpoints, DeepSeek and a free Google key", () => {
    expect(batchBlockReason("deepseek/deepseek-v4-flash", null)).toBe("speed.batchBlocked.deepseek");
    expect(batchBlockReason("openrouter/x/y", null)).toBe("speed.batchBlocked.openrouter");
    expect(batchBlockReason("custom/x", null)).toBe("speed.batchBlocked.custom");
    expect(batchBlockReason("gemini/gemini-3.8-flash", "free")).toBe("speed.batchBlocked.geminiFree");
    expect(batchBlockReason("gemini/gemini-3.8-flash", "paid")).toBeNull();
    expect(batchBlockReason("gpt-5.4", "free")).toBeNull();
  });

  it("an own-endpoint model never draws on the OpenAI account; the glossary follows the provider", () => {
    expect(balanceProviderOf("custom/gpt-5.4")).toBe("custom");
    expect(balanceProviderOf("gpt-5.4")).toBe("openai");
    expect(glossaryFastDefault("claude-opus-5")).toBe("claude-haiku-4-5-20251001");
    expect(glossaryFastDefault("openrouter/a/b")).toBe("openrouter/a/b");
  });
});

describe("presets", () => {
  const p = (name: string): Preset => ({ name, settings: { model: name } as Preset["settings"] });

  it("cuts names to 40, puts new ones first, replaces in place and keeps 20", () => {
    let list: Preset[] = [];
    list = savePreset(list, p("x".repeat(45)));
    expect(list[0].name).toBe("x".repeat(40));
    for (let i = 1; i <= 20; i++) list = savePreset(list, p(`setup ${i}`));
    expect(list).toHaveLength(20);
    expect(list[0].name).toBe("setup 20");
    expect(list.some((x) => x.name === "x".repeat(40))).toBe(false);
    const replaced = savePreset(list, { name: "setup 5", settings: { model: "new" } as Preset["settings"] });
    expect(replaced.findIndex((x) => x.name === "setup 5")).toBe(list.findIndex((x) => x.name === "setup 5"));
    expect(deletePreset(replaced, "setup 5")).toHaveLength(19);
  });

  it("ignores stored entries without a text name or an object of settings", () => {
    expect(parsePresets('[{"name":"a","settings":{}},{"name":1,"settings":{}},{"name":"b","settings":[]},{"name":"c"}]').map((x) => x.name)).toEqual(["a"]);
    expect(parsePresets("not json")).toEqual([]);
  });
});

describe("languages", () => {
  it("offers 54 source and 57 target languages and picks the default target", () => {
    expect(new Set(SOURCE_LANGUAGES).size).toBe(54);
    expect(new Set(TARGET_LANGUAGES).size).toBe(57);
    expect(defaultTarget(null, "de-AT")).toBe("German");
    expect(defaultTarget(null, "pt-BR")).toBe("Portuguese (Brazil)");
    expect(defaultTarget("Portuguese", "pt-BR")).toBe("Portuguese (Brazil)");
    expect(defaultTarget("Portuguese", "en-US")).toBe("Portuguese (Portugal)");
    // A locale that names no language gives no default: not the list's first entry.
    for (const locale of ["xx", "C", "c.utf-8", ""]) expect(defaultTarget("Klingon", locale)).toBeNull();
    expect(defaultTarget("Swedish", "de")).toBe("Swedish");
  });

  it.each(["de", "ja", "ar"])("names and sorts the target list in %s, the values staying English", (ui) => {
    const options = languageOptions(TARGET_LANGUAGES, ui);
    const names = new Intl.DisplayNames([ui], { type: "language" });
    expect(options.map((o) => o.value).sort()).toEqual([...TARGET_LANGUAGES].sort());
    const labels = options.map((o) => o.label);
    expect(labels).toEqual([...labels].sort(new Intl.Collator(ui).compare));
    expect(options.find((o) => o.value === "German")!.label).toBe(names.of("de"));
    expect(options.find((o) => o.value === "Japanese")!.label).toBe(names.of("ja"));
    expect(options.find((o) => o.value === "Portuguese (Brazil)")!.label).toBe(names.of("pt-BR"));
    // Every entry is named by the platform in that language: none is left as its English value.
    for (const o of options) expect(o.label, o.value).toBe(names.of(tagOfLanguage(o.value)!));
  });

  it.each([
    // [value, interface language, shown]
    ["Mandarin (Simplified)", "en", "Mandarin (Simplified)"],
    ["German", "de", "Deutsch"],
    ["fr", "en", "French"],
    ["fr-CA", "de", "Französisch (Kanada)"],
    ["Klingon", "de", "Klingon"],
    ["xx", "de", "xx"],
    ["", "de", ""],
  ])("shows %j in %s as %j", (value, ui, shown) => {
    expect(languageDisplayName(value, ui)).toBe(shown);
  });
});

describe("simplified flow steps", () => {
  const f = (o: Partial<FlowFacts>): FlowFacts => ({ picked: true, targetChosen: true, sameLanguage: false, providerChosen: true, providerKeyed: true, ...o });
  it("never opens past the first incomplete step", () => {
    expect(clampStep("start", f({ picked: false }))).toBe("book");
    expect(clampStep("start", f({ sameLanguage: true }))).toBe("lang");
    expect(clampStep("start", f({ targetChosen: false }))).toBe("lang");
    expect(clampStep("speed", f({ providerKeyed: false }))).toBe("model");
    expect(clampStep("start", f({}))).toBe("start");
    expect(clampStep("lang", f({}))).toBe("lang");
    expect(stepComplete("start", f({}))).toBe(false);
  });
});
