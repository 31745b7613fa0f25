import { describe, expect, it } from "vitest";
import { t } from "../src/shell-api";
import { providerFamily } from "../src/model/models";
import { chosenRecoverModel, recoverModelOptions, recoverSummary, type RecoverEntry } from "../src/screens/progress/recover-model";

const entry = (over: Partial<RecoverEntry> = {}): RecoverEntry => ({
  epub_id: "0123456789ab", title: "Book", status: "failed", recoverable: true, error: null, provider: "openai",
  model: "gpt-5.4-mini", target_language: "French", reusable_chapters: null, total_chapters: null, recover_kind: "translate",
  ...over,
});

describe("recover dialog", () => {
  it.each([
    [{ reusable_chapters: 10, total_chapters: 12 }, /^10 of 12 chapters .* The 2 chapters that were cut off are/],
    [{ reusable_chapters: 11, total_chapters: 12 }, /^11 of 12 chapters .* The 1 chapter that was cut off is/],
    [{ reusable_chapters: 12, total_chapters: 12 }, /^All 12 chapters came back/],
    [{ reusable_chapters: 14, total_chapters: 12 }, /^All 12 chapters came back/],
    [{ reusable_chapters: 0, total_chapters: 0 }, /^The already-translated chapters are reused for free/],
    [{ reusable_chapters: null, total_chapters: 12 }, /^The already-translated chapters are reused for free/],
    [{ recover_kind: "polish", reusable_chapters: 3, total_chapters: 12 }, /^The polished chapters are still held by the provider/],
  ])("summary for %o", (over, text) => {
    expect(recoverSummary(entry(over), t)).toMatch(text);
  });

  it("offers the picker's models with the entry's own first and marks other providers", () => {
    const picker = [
      { value: "", text: "Choose" },
      { value: "gpt-5.4", text: "GPT-5.4" },
      { value: "claude-sonnet-4-6", text: "Sonnet 4.6" },
    ];
    const opts = recoverModelOptions(entry(), picker, providerFamily, t);
    expect(opts).toEqual([
      { value: "gpt-5.4-mini", text: "gpt-5.4-mini (original)", selected: true },
      { value: "gpt-5.4", text: "GPT-5.4", selected: false },
      { value: "claude-sonnet-4-6", text: "Sonnet 4.6 — different provider (mixed voice)", selected: false },
    ]);
    // "google" is the provider of the gemini family.
    const g = recoverModelOptions(entry({ provider: "google", model: "gemini/gemini-3-flash" }), [{ value: "gemini/gemini-3-pro", text: "Pro" }], providerFamily, t);
    expect(g.map((o) => o.text)).toEqual(["gemini/gemini-3-flash (original)", "Pro"]);
    expect(recoverModelOptions(entry({ model: null }), [], providerFamily, t)).toEqual([{ value: "", text: "Same as original", selected: true }]);
  });

  it("sends a model only when a different one is chosen for a translation", () => {
    expect(chosenRecoverModel(entry(), "gpt-5.4-mini")).toBeNull();
    expect(chosenRecoverModel(entry(), "")).toBeNull();
    expect(chosenRecoverModel(entry(), "gpt-5.4")).toBe("gpt-5.4");
    expect(chosenRecoverModel(entry({ recover_kind: "polish" }), "gpt-5.4")).toBeNull();
  });
});
