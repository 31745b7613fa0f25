import { describe, expect, it } from "vitest";
import {
  batchArgs,
  defaultOutputName,
  glossaryArgs,
  glossaryUsesBatch,
  polishTemperatureFor,
  runProviderOf,
  runProviderName,
  translateTemperatureFor,
  translationArgs,
  requestForLibraryBook,
  type RunRequest,
} from "../src/model/start-args";
import type { RunSettings } from "../src/model/setup-store";

const settings: RunSettings = {
  temperature: 0.3,
  geminiTemperature: 1,
  deepseekThinking: "high",
  openaiReasoning: "low",
  anthropicThinking: false,
  geminiThinking: "low",
  chapterConcurrency: 1,
  includeColophon: false,
};
const temps = { polish: 0.5, polishGemini: 1 };
const form = (over: Partial<RunRequest> = {}): RunRequest => ({
  path: "/books/Quiet Garden.epub",
  epubId: null,
  name: "Quiet Garden.epub",
  target: "French",
  targetName: "French",
  model: "gpt-5.4",
  batch: false,
  glossaryOn: false,
  voiceOn: false,
  voiceInherited: false,
  reviewFirst: false,
  seriesSeed: "",
  polishOn: false,
  polishIntensity: "standard",
  polishInstructions: "",
  polishModel: "",
  translateInstructions: "",
  glossaryFastModel: "",
  glossaryStyleModel: "",
  namePolicy: "",
  bilingual: false,
  bilingualOrder: "",
  reviewerOn: false,
  reviewModel: "",
  glossaryScope: false,
  collectFields: null,
  chapterOverrides: null,
  retranslateChapterIds: null,
  chapterShare: 1,
  resplitBoundaries: null,
  costEstimateUsd: 1.25,
  free: false,
  chapterConcurrency: null,
  ...over,
});

describe("the offered output name", () => {
  it.each([
    ["Quiet Garden.epub", null, "Quiet Garden (French).epub"],
    ["Quiet Garden.EPUB", null, "Quiet Garden (French).epub"],
    ['a<b>c:d"e/f\\g|h?i*j\u0007.epub', null, "abcdefghij (French).epub"],
    ["  two   blanks \t here .epub", null, "two blanks here (French).epub"],
    ["...dotted...", null, "dotted (French).epub"],
    ['<>:"/\\|?*', null, "output (French).epub"],
    ["emoji \u{1F600} book.epub", null, "emoji book (French).epub"],
    ["x".repeat(200) + ".epub", null, "x".repeat(150) + " (French).epub"],
    ["ignored.epub", "Ada Lind - The Quiet Garden", "Ada Lind - The Quiet Garden (French).epub"],
  ])("%j (library name %j) gives %j", (name, lib, want) => expect(defaultOutputName(name, "French", lib)).toBe(want));
});

describe("the shared-speed provider", () => {
  it.each([
    ["claude-sonnet-5", "anthropic"],
    ["claude-haiku-4-5-20251001", "anthropic"],
    ["gemini/gemini-3.8-flash", "google"],
    ["mistral/mistral-small-latest", "mistral"],
    ["deepseek/deepseek-v4-flash", "deepseek"],
    ["openrouter/meta/llama", "openrouter"],
    ["__or_custom__", "openrouter"],
    ["custom/mock", "custom"],
    ["gpt-5.4", "openai"],
  ])("%s runs on %s", (model, want) => expect(runProviderOf(model)).toBe(want));

  it("names the provider as the question shows it", () => {
    expect(runProviderName(runProviderOf("custom/mock"), "your own endpoint")).toBe("your own endpoint");
    expect(runProviderName(runProviderOf("gpt-5.4"), "your own endpoint")).toBe("OpenAI");
    expect(runProviderName(runProviderOf("gemini/gemini-3.8-flash"), "x")).toBe("Google");
  });
});

describe("temperatures", () => {
  it("caps the translate temperature at 1 for Claude only and uses the Gemini 3 value", () => {
    const s = { temperature: 1.4, geminiTemperature: 0.9 };
    expect(translateTemperatureFor("claude-sonnet-5", s)).toBe(1);
    expect(translateTemperatureFor("gpt-5.4", s)).toBe(1.4);
    expect(translateTemperatureFor("gemini/gemini-3.8-flash", s)).toBe(0.9);
    expect(translateTemperatureFor("custom/gemini-3-local", s)).toBe(1.4);
  });
  it("with no polish model uses the general polish value and the cap 2", () => {
    expect(polishTemperatureFor("", { polish: 1.8, polishGemini: 0.4 })).toBe(1.8);
    expect(polishTemperatureFor("claude-opus-5", { polish: 1.8, polishGemini: 0.4 })).toBe(1);
  });
});

describe("the starters' arguments", () => {
  it("a picked file sends the 36 keys in order with the screen's values", () => {
    const a = translationArgs(form({ bilingual: true, reviewerOn: true, reviewModel: "gpt-4.1", namePolicy: "preserve" }), settings, temps, "/out/x.epub");
    expect(Object.keys(a)).toHaveLength(36);
    expect(Object.keys(a).slice(0, 5)).toEqual(["epubPath", "epubId", "costEstimateUsd", "target", "model"]);
    expect(a).toMatchObject({
      epubPath: "/books/Quiet Garden.epub",
      epubId: null,
      glossaryMode: "off",
      polishMode: "off",
      polishTemperature: null,
      glossaryFastModel: "gpt-5.4-mini",
      glossaryStyleModel: "gpt-5.4",
      deepTerms: true,
      anthropicThinking: "off",
      bilingualMode: true,
      bilingualOrder: "translation_first",
      reviewModel: "gpt-4.1",
      namePolicy: "preserve",
      outputPath: "/out/x.epub",
      includeColophon: null,
      skipBoilerplate: null,
      glossaryScope: null,
    });
  });

  it("a library book sends its id and no path, boundaries or collect list", () => {
    const f = form({ path: "", epubId: "0123456789ab", resplitBoundaries: [{ block_index: 3 }], collectFields: ["terms"] });
    const a = translationArgs(f, settings, temps, "/out/x.epub");
    expect([a.epubPath, a.epubId, a.resplitBoundaries, a.collectFields]).toEqual([null, "0123456789ab", null, null]);
    const b = batchArgs(f, settings, "/out/x.epub");
    expect(Object.keys(b)).toHaveLength(30);
    expect([b.epubPath, b.epubId, b.translateCustomInstructions]).toEqual([null, "0123456789ab", null]);
  });

  it("a file's request handed to the library book its glossary run made keeps the chosen chapters", () => {
    const file = form({ glossaryOn: true, reviewFirst: true, chapterOverrides: { c3: false }, retranslateChapterIds: ["c1"], resplitBoundaries: [{ block_index: 3 }], collectFields: ["terms"], translateInstructions: "Keep it formal." });
    const req = requestForLibraryBook(file, "0123456789ab", "Quiet Garden");
    expect([req.path, req.epubId, req.name, req.reviewFirst]).toEqual(["", "0123456789ab", "Quiet Garden", false]);
    const a = translationArgs(req, settings, temps, "/out/x.epub");
    expect(a).toMatchObject({ epubPath: null, epubId: "0123456789ab", chapterOverrides: { c3: false }, retranslateChapterIds: ["c1"], glossaryMode: "auto", translateCustomInstructions: "Keep it formal.", resplitBoundaries: null, collectFields: null });
    expect(batchArgs(req, settings, "/out/x.epub")).toMatchObject({ epubId: "0123456789ab", chapterOverrides: { c3: false } });
  });

  it("the glossary run sends 18 keys; batch only for queueable models without a series volume", () => {
    const f = form({ glossaryOn: true, model: "claude-sonnet-5" });
    expect(Object.keys(glossaryArgs(f, settings, false))).toHaveLength(18);
    expect(glossaryUsesBatch(f, true, false)).toBe(true);
    expect(glossaryUsesBatch(f, false, false)).toBe(false);
    expect(glossaryUsesBatch({ ...f, seriesSeed: "0123456789ab" }, true, false)).toBe(false);
    expect(glossaryUsesBatch({ ...f, model: "deepseek/deepseek-v4-flash" }, true, false)).toBe(false);
    expect(glossaryUsesBatch({ ...f, model: "gemini/gemini-3.8-flash" }, true, true)).toBe(false);
  });
});
