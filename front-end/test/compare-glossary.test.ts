// The glossary check of Compare & Edit: which entries are probed, how a row matches, the book's own
// word, a drift from some chapter on, and the warning an edit earns by dropping a glossary word.
import { describe, expect, it } from "vitest";
import {
  accounting, containsExact, containsForm, droppedTargets, probesOf, retarget, scoreGlossary, stem, stemWordRanges,
  type ScoreRow,
} from "../src/screens/compare/compare-glossary";

/** Rows from [original, translation, chapter] triples, with filler rows that make words rare. */
function rows(pairs: [string, string, number?][], filler = 80): ScoreRow[] {
  const out: ScoreRow[] = pairs.map(([l, r, ch], n) => ({ left: l.toLowerCase(), right: r.toLowerCase(), chapter: ch ?? 0, block: n }));
  for (let n = 0; n < filler; n++) out.push({ left: `plain line ${n}`, right: `das schiff der alten schien ruhig, die zeile ${n}`, chapter: 0, block: 1000 + n });
  return out;
}
const term = (from: string, to: string) => ({ terms: [{ term: from, suggested_translation: to }] });
const repeat = <T>(n: number, f: (i: number) => T): T[] => Array.from({ length: n }, (_, i) => f(i));

describe("text helpers", () => {
  it.each([
    ["English word of 8 letters keeps 6", "lanterns", "lanter"],
    ["short word keeps 4", "ship", "ship"],
    ["Japanese word stays whole", "灯台守", "灯台守"],
  ])("stem: %s", (_, word, want) => expect(stem(word)).toBe(want));

  it("a phrase's form is found through the stems of its significant words", () => {
    expect(containsForm("the lanterna burned", "The lanterns")).toBe(true);
    expect(containsForm("灯台守が来た", "灯台守")).toBe(true);
    expect(containsForm("灯台が来た", "灯台守")).toBe(false);
    expect(containsForm("anything", "the of")).toBe(false);
  });

  it("an exact term needs word borders", () => {
    expect(containsExact("rosemary grew", "Rose")).toBe(false);
    expect(containsExact("rosemary and rose.", "Rose")).toBe(true);
    expect(containsExact("rose_bud", "rose")).toBe(false);
  });

  it("highlight ranges cover whole words holding a stem, merged", () => {
    expect(stemWordRanges("The Lanterns, lanternlight!", "lanterns")).toEqual([[4, 12], [14, 26]]);
  });
});

describe("probes and accounting", () => {
  const g = {
    terms: [{ term: "Harbour", suggested_translation: "harbour" }, { term: "Lamp", suggested_translation: "Lampe" },
      { term: "lamp", suggested_translation: "lampe" }, { term: "Oar", suggested_translation: "" }],
    name_renderings: [{ source: "Mara", target_rendering: "Mára" }],
    idiomatic_phrases: [{ phrase: "in a pickle", suggested_translation: "in der Klemme" }],
    names: ["Mara", "Tove"],
  };
  it("leaves out keep-as-is and repeated pairs and reads the told flag from the prompt", () => {
    const p = probesOf(g, "use lampe for lamp. mara is mára.");
    expect(p.map((x) => [x.kind, x.source, x.target, x.told])).toEqual([
      ["term", "Lamp", "Lampe", true], ["name", "Mara", "Mára", true], ["phrase", "in a pickle", "in der Klemme", false]]);
    expect(probesOf(g, null)[0].told).toBeNull();
    expect(accounting(g)).toEqual({ bareNames: 1, keepAsIs: 2 });
  });
});

describe("scoreGlossary", () => {
  it("scores an entry from 5 matched paragraphs and counts 4 as too few", () => {
    const five = rows(repeat(5, () => ["The lamp was lit.", "Die Lampe brannte."]));
    const four = rows(repeat(4, () => ["The lamp was lit.", "Die Lampe brannte."]));
    const probes = probesOf(term("lamp", "Lampe"), null);
    expect(scoreGlossary(probes, five, false)).toMatchObject({ hits: 5, total: 5, flagged: 0, notEnough: 0, entries: [{ hits: 5, total: 5 }] });
    expect(scoreGlossary(probes, four, false)).toMatchObject({ notEnough: 1, entries: [] });
  });

  it("does not take Rosemary for Rose in the original", () => {
    const r = rows([...repeat(5, () => ["Rosemary grew.", "Rosmarin wuchs."] as [string, string]),
      ...repeat(5, () => ["Rose waited.", "Rosa wartete."] as [string, string])]);
    const s = scoreGlossary(probesOf(term("Rose", "Rosa"), null), r, false)!;
    expect(s.entries[0]).toMatchObject({ hits: 5, total: 5 });
  });

  it("finds the steady word of the book's own when the glossary's is followed in 3 of 10", () => {
    // Rows 0-2 use the glossary's word, rows 3-9 and row 0 the book's own: 8 of 10.
    const r = rows(repeat(10, (i) => [`The beacon shone ${i}.`, i === 0 ? "Das Leuchtfeuer und der Blinker schien."
      : i < 3 ? "Das Leuchtfeuer schien." : "Der Blinker schien."]));
    const s = scoreGlossary(probesOf(term("beacon", "Leuchtfeuer"), null), r, false)!;
    const e = s.entries[0];
    expect([e.hits, e.total]).toEqual([3, 10]);
    expect(e.ownWord).toEqual({ word: "blinker", share: 0.8 });
    expect(e.consistency).toBe(0.8);
    expect(s).toMatchObject({ flagged: 1, steady: 1, imperfect: 0 });
    expect(e.firstMiss).toEqual({ chapter: 0, block: 3 });
  });

  it("reports the chapter from which the glossary's word stopped being used", () => {
    const pairs: [string, string, number][] = [
      ...repeat(10, (i) => [`The beacon shone ${i}.`, "Das Leuchtfeuer schien.", 1 + Math.floor(i / 2)] as [string, string, number]),
      ...repeat(5, (i) => [`The beacon shone ${i}.`, "Der Blinker schien.", 6 + i] as [string, string, number]),
    ];
    const e = scoreGlossary(probesOf(term("beacon", "Leuchtfeuer"), null), rows(pairs), false)!.entries[0];
    expect([e.hits, e.total, e.chapters]).toEqual([10, 15, 10]);
    expect(e.ownWord).toBeNull();
    expect(e.drift).toEqual({ word: "leuchtfeuer", chapter: 6, before: 10, after: 5 });
  });

  it("in Translation ⇄ Polished matches the target's form on both sides and counts an untold entry apart", () => {
    const r = rows(repeat(6, (i) => ["Das Leuchtfeuer schien.", i < 2 ? "Das Leuchtfeuer schien." : "Das Licht schien."]));
    const probes = probesOf(term("beacon", "Leuchtfeuer"), "nothing about it");
    const s = scoreGlossary(probes, r, true)!;
    expect(s).toMatchObject({ hits: 2, total: 6, flagged: 0, untold: 1 });
  });
});

describe("editing against the glossary", () => {
  it("names the targets an edit dropped, and none once the word is back", () => {
    const e = scoreGlossary(probesOf(term("lamp", "Lampe"), null), rows(repeat(5, () => ["The lamp.", "Die Lampe."])), false)!.entries;
    expect(droppedTargets(e, "Die Lampe brannte.", "Die Leuchte brannte.")).toEqual(["Lampe"]);
    expect(droppedTargets(e, "Die Lampe brannte.", "Die Lampen brannten.")).toEqual([]);
  });

  it("retargets a name rendering", () => {
    const g = { name_renderings: [{ source: "Mara", target_rendering: "Mára" }], terms: [] };
    expect(retarget(g, { kind: "name", source: "Mara", target: "Mára", told: null }, "Marra")).toBe(1);
    expect(g.name_renderings[0].target_rendering).toBe("Marra");
  });
});
