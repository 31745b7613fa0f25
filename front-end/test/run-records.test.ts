import { describe, expect, it } from "vitest";
import { criticReport, criticSentence, entriesSince, resultOf, stepName, type CriticChapter } from "../src/screens/run-records/run-records-model";

function chapter(over: Partial<CriticChapter>): CriticChapter {
  return { chapter_id: "c", decision: "polish", decision_reason: "", critic_model: "m", critical: 0, moderate: 0, minor: 0, issues: [],
    after_critical: null, after_moderate: null, after_minor: null, after_critic_model: null, after_issues: null, chapter_number: 1, ...over };
}

describe("model log", () => {
  it("names steps, results and keeps the entries of the followed run", () => {
    expect(["_request_translations", "_translate_single_block_plaintext", "critic_chapter", "deep_STYLE", "x_polish", "other", undefined]
      .map(stepName)).toEqual(["Translation", "Translation, one paragraph", "Review", "Glossary", "Polish", "other", ""]);
    expect(resultOf({ outcome: "error", error: "Too many", status: 429 })).toEqual({ text: "Too many (HTTP 429)", tone: "is-bad" });
    expect(resultOf({ finish_reason: "length", answer_chars: 20 }).tone).toBe("is-warn");
    expect(resultOf({ answer_chars: 0 }).text).toBe("Empty answer");
    expect(entriesSince([{ ts: 97 }, { ts: 98 }, {}], 100)).toEqual([{ ts: 98 }]);
    expect(entriesSince([{ ts: 1 }], 0)).toEqual([{ ts: 1 }]);
  });
});

describe("quality report", () => {
  it("judges from the after counts when there are any and says what polishing resolved", () => {
    const r = criticReport([chapter({ critical: 1, minor: 4, after_critical: 0, after_minor: 2, after_moderate: 0 }), chapter({})]);
    expect(r.hasAfter).toBe(true);
    expect([r.flagged, r.flaggedAfter, r.verdict]).toEqual([5, 2, "light_polish_only"]);
    expect(criticSentence(r, 2)).toContain("cleared 3 of the 5");
  });

  it("orders examples by severity, keeping the book's chapter numbers", () => {
    const issue = (severity: string) => ({ issue_type: "omission", severity, explanation: "", span: null });
    const r = criticReport([chapter({ chapter_number: 2, issues: [issue("minor"), issue("odd")] }), chapter({ chapter_number: 10, issues: [issue("critical")] })]);
    expect(r.examples.map((e) => [e.severity, e.chapter])).toEqual([["critical", 10], ["minor", 2], ["odd", 2]]);
  });
});

describe("series merge panel", () => {
  it("applies the chosen wordings, matching keys without regard to case", async () => {
    const { seriesMergePanel, applySeriesChoices } = await import("../src/widgets/series-merge");
    const report = { seed_title: "Vol 1", conflicts: [
      { field: "names", key: "mara", kept: "Mara", found: "Marra" },
      { field: "terms", key: "Gate", kept: "Port", found: "Grind" },
      { field: "odd", key: "x", kept: "a", found: "b" },
    ] };
    const panel = seriesMergePanel(report);
    document.body.append(panel);
    expect(panel.querySelectorAll(".ge-series-conflict").length).toBe(3);
    expect(panel.querySelector("h3")?.textContent).toBe("Carried over from Vol 1");
    panel.querySelector<HTMLInputElement>('input[name="ge-conflict-0"][value="Marra"]')!.checked = true;
    const g: Record<string, unknown> = { names: ["MARA", "Ines"], terms: [{ term: "gate ", suggested_translation: "Grind" }] };
    applySeriesChoices(g, report, panel);
    expect(g).toEqual({ names: ["Marra", "Ines"], terms: [{ term: "gate ", suggested_translation: "Port" }] });
  });
});
