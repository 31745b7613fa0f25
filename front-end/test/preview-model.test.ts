import { describe, expect, it } from "vitest";
import { costPanel } from "../src/screens/preview-result/preview-model";

const group = (n: number) => n.toLocaleString("en");
const base = { preview_chapter_tokens: 2000, total_book_tokens: 100000, cost_usd: 0.5 };

describe("costPanel", () => {
  it("scales a single cost by book tokens over chapter tokens", () => {
    const p = costPanel({ ...base, total_book_words: 81234 }, "translate", group)!;
    expect([p.realtime.value, p.batch.value]).toEqual(["25.00", "12.50"]);
    expect(p.breakdown.map((r) => [r.key, r.value])).toEqual([
      ["preview.cost.thisPreviewCost", "0.500"],
      ["preview.cost.scaleFactor", "50.0×"],
      ["preview.cost.totalBookWords", "81,234"],
    ]);
  });

  it("scales only the translation share when the costs are split; the one-time part is paid once", () => {
    const p = costPanel({ ...base, translation_cost_usd: 0.25, one_time_cost_usd: 0.5 }, "translate", group)!;
    expect([p.realtime.value, p.batch.value]).toEqual(["13.00", "6.75"]);
    expect(p.breakdown).toEqual([
      { key: "preview.cost.translationTimes", values: { ratio: "50.0" }, value: "12.500" },
      { key: "preview.cost.glossaryVoiceOnce", value: "0.500" },
    ]);
    const zero = costPanel({ ...base, translation_cost_usd: 0.25, one_time_cost_usd: 0 }, "translate", group)!;
    expect(zero.breakdown.map((r) => r.key)).toEqual(["preview.cost.translationTimes"]);
    const noSplit = costPanel({ ...base, translation_cost_usd: 0.25, one_time_cost_usd: null }, "translate", group)!;
    expect(noSplit.breakdown[0].key).toBe("preview.cost.thisPreviewCost");
  });

  it("projects onto the chosen chapters only", () => {
    expect(costPanel(base, "translate", group, 0.4)!.realtime.value).toBe("10.00");
    const split = costPanel({ ...base, translation_cost_usd: 0.25, one_time_cost_usd: 0.5 }, "translate", group, 0.5)!;
    expect(split.realtime.value).toBe("6.75");
    expect(split.breakdown[0]).toEqual({ key: "preview.cost.translationTimes", values: { ratio: "25.0" }, value: "6.250" });
    // Chapters skipped by default and ticked make the run larger than what the engine counted.
    expect(costPanel({ ...base, translation_cost_usd: 0.25, one_time_cost_usd: 0.5 }, "translate", group, 1.5)!.breakdown[0].values).toEqual({ ratio: "75.0" });
  });

  it.each([{ cost_usd: 0 }, { preview_chapter_tokens: 0 }, { total_book_tokens: null }])("hides the panel for %j", (over) => {
    expect(costPanel({ ...base, ...over }, "translate", group)).toBeNull();
  });

  it("notes what ran and why the chapter was chosen", () => {
    const notes = (r: object, kind: "translate" | "polish" = "translate") => costPanel({ ...base, ...r }, kind, group)!.notes;
    expect(notes({ selection_reason: "manual_pick" })).toEqual([{ key: "preview.toggleLabel.translationOnly" }, { text: "Manual pick" }]);
    expect(notes({ preview_toggles: ["glossary", "voice"], selection_reason: "first_chapter_meeting_threshold" })).toEqual([
      { key: "preview.toggleLabel.withToggles", values: { toggles: "glossary, voice" } },
      { key: "preview.reason.firstSubstantialChapter" },
    ]);
    expect(notes({ preview_toggles: ["glossary"] }, "polish")).toEqual([{ key: "preview.toggleLabel.polishPass" }]);
  });
});
