import { describe, expect, it } from "vitest";
import {
  auditOutcome,
  badgeMark,
  buildDocument,
  byCount,
  countOf,
  duplicateIndexes,
  exactRepeats,
  findClashes,
  parseOccurrences,
  reaches,
  renderingsOf,
  sortOrder,
  thresholdFigures,
  type Glossary,
  type ScreenContent,
} from "../src/screens/glossary/glossary-model";

function screen(over: Partial<ScreenContent> = {}): ScreenContent {
  return {
    names: [], terms: [], phrases: [], renderings: null, cultural: null, voice: null,
    formality: "auto", namePolicy: "auto", minTermOccurrences: undefined, ...over,
  };
}

describe("the saved glossary document", () => {
  const loaded: Glossary = {
    schema_version: "2.0",
    collect_fields: ["names"],
    names: ["Mara", "Ada"],
    terms: [{ term: "gate", description: "old", suggested_translation: "porte", source_chapter: "ch1" }],
    min_term_occurrences: 4,
  };

  it("replaces the edited members, keeps the others and drops what a term row does not carry", () => {
    const doc = buildDocument(loaded, loaded, screen({
      names: [" Mara ", "", "Ada"],
      terms: [{ term: " gate ", translation: " portail ", note: "" }, { term: "  ", translation: "x", note: "" }, { term: "well", translation: " ", note: "n" }],
      phrases: [{ phrase: "by and by", translation: "peu à peu", frequency: "rare", context: "" }],
      formality: "formal",
    }));
    expect(doc.schema_version).toBe("2.0");
    expect(doc.collect_fields).toEqual(["names"]);
    expect(doc.names).toEqual(["Mara", "Ada"]);
    expect(doc.terms).toEqual([{ term: "gate", description: "", suggested_translation: "portail" }, { term: "well", description: "n" }]);
    expect(doc.idiomatic_phrases).toEqual([{ phrase: "by and by", suggested_translation: "peu à peu", frequency: "rare", context: "" }]);
    expect(doc.formality).toBe("formal");
    expect(doc.name_policy).toBeNull();
    // Counts unknown: the stored threshold stays; sections not on screen are not written.
    expect(doc.min_term_occurrences).toBe(4);
    expect("name_renderings" in doc || "voice_profile" in doc || "cultural_notes" in doc).toBe(false);
  });

  it("writes the threshold only with counts, as null at the default", () => {
    expect(buildDocument(loaded, loaded, screen({ minTermOccurrences: 2 })).min_term_occurrences).toBeNull();
    expect(buildDocument(loaded, loaded, screen({ minTermOccurrences: 5 })).min_term_occurrences).toBe(5);
  });

  it("lists what the user wrote or changed, and keeps it authored across saves", () => {
    const first = buildDocument(loaded, loaded, screen({
      names: ["Mara", "Ada", "Tom"],
      terms: [{ term: "gate", translation: "portail", note: "" }, { term: "well", translation: "puits", note: "" }],
    }));
    expect(first.user_authored).toEqual({ names: ["Tom"], terms: ["gate", "well"] });
    // The saved document is the new baseline: untouched since, the entries stay authored.
    const second = buildDocument(loaded, first, screen({ names: ["Mara", "Tom"], terms: [{ term: "gate", translation: "portail", note: "" }] }));
    expect(second.user_authored).toEqual({ names: ["Tom"], terms: ["gate"] });
    // Nothing changed against the loaded glossary: an empty object.
    expect(buildDocument(loaded, loaded, screen({ names: ["Mara", "Ada"], terms: [{ term: "gate", translation: "porte", note: "old" }] })).user_authored).toEqual({});
  });

  it("keeps renderings as loaded when there were none, and writes the list when there were", () => {
    const withMap: Glossary = { names: ["Mara"], terms: [], name_renderings: { Mara: "Мара" } };
    expect(renderingsOf(withMap)).toEqual([{ source: "Mara", target: "Мара", keepLatin: false, translateMeaning: false, notes: "" }]);
    const removedAll = buildDocument(withMap, withMap, screen({ renderings: [] }));
    expect(removedAll.name_renderings).toEqual([]);
    const changed = buildDocument(withMap, withMap, screen({ renderings: [{ source: "Mara", target: "Марa", keepLatin: true, translateMeaning: false, notes: " " }] }));
    expect(changed.name_renderings).toEqual([{ source: "Mara", target_rendering: "Марa", keep_latin: true, translate_meaning: false }]);
    expect(changed.user_authored).toEqual({ name_renderings: ["Mara"] });
    const empty: Glossary = { names: [], terms: [] };
    expect("name_renderings" in buildDocument(empty, empty, screen())).toBe(false);
  });

  it("writes the voice section from the loaded profile", () => {
    const g: Glossary = { names: ["Mara"], terms: [{ term: "Gate", suggested_translation: "porte" }], voice_profile: { tone: "dry", extra: 1 } };
    const doc = buildDocument(g, g, screen({
      names: ["mara"],
      terms: [{ term: "Gate", translation: "porte", note: "" }],
      voice: {
        fields: { tone: " wry ", register: "", narrator_pov: "first", sentence_rhythm: "", humor_type: "", pacing: "" },
        devices: ["irony", " "], markers: [],
        characters: [{ name: "Mara", speechTraits: "", register: "", gender: "unknown", phrases: ["a", ""], notes: "" }, { name: "", speechTraits: "", register: "", gender: "feminine", phrases: [], notes: "x" }],
        styles: [],
      },
      cultural: [],
    }));
    expect(doc.voice_profile).toEqual({ tone: "wry", extra: 1, register: "", narrator_pov: "first", sentence_rhythm: "", humor_type: "", pacing: "", signature_devices: ["irony"], period_markers: [] });
    expect(doc.character_voices).toEqual([{ name: "Mara", speech_traits: "", register: "", signature_phrases: ["a"] }]);
    expect(doc.cultural_notes).toEqual([]);
    expect(doc.user_authored).toEqual({ names: ["mara"] });
  });
});

describe("occurrence counts", () => {
  const occ = parseOccurrences(JSON.stringify({ names: { Mara: 7, "Old Gate": 1 }, terms: { well: 25 } }));

  it("finds a count by trimmed text, then case-blind, and tells unknown apart", () => {
    expect(countOf(occ, "names", " Mara ")).toBe(7);
    expect(countOf(occ, "names", "old gate")).toBe(1);
    expect(countOf(occ, "names", "Tom")).toBeNull();
    expect(countOf(null, "terms", "well")).toBeNull();
    expect(parseOccurrences("not json")).toBeNull();
    expect(parseOccurrences(null)).toBeNull();
  });

  it("folds the rare unless user-written, and counts unknown only for the fold", () => {
    expect(reaches(1, false, 2, true)).toBe(false);
    expect(reaches(1, true, 2, true)).toBe(true);
    expect(reaches(null, false, 2, true)).toBe(true);
    expect(reaches(null, false, 2, false)).toBe(false);
    expect(thresholdFigures([{ count: 3, authored: false }, { count: null, authored: false }, { count: 0, authored: true }]).get(3)).toBe(2);
  });

  it("orders by count with the user's entries first and ties as given", () => {
    const items = [{ n: "a", c: 2 }, { n: "b", c: null }, { n: "c", c: 9 }, { n: "d", c: 2 }, { n: "e", c: 0, mine: true }];
    expect(byCount(items, (x) => x.c, (x) => !!x.mine).map((x) => x.n)).toEqual(["e", "c", "a", "d", "b"]);
  });

  it.each([
    [1, false, "rare"], [1, true, "authored"], [4, false, ""], [5, false, "middle"], [20, false, "high"],
  ] as const)("marks a badge of %i (authored %s) as %s", (n, mine, mark) => {
    expect(badgeMark(n, mine)).toBe(mark);
  });
});

describe("duplicates, clashes and sorting", () => {
  it("marks case-only repeats as duplicates without offering to remove them", () => {
    expect([...duplicateIndexes(["Mara", "mara ", "Ada"])]).toEqual([0, 1]);
    expect(exactRepeats(["Mara", "mara"])).toBe(0);
    expect(exactRepeats(["Mara", " Mara", "Ada", "Mara"])).toBe(2);
  });

  it("finds a key translated two ways across sections, ignoring case in keys and translations", () => {
    const clash = findClashes([
      { section: "terms", index: 0, key: "Old  Gate", translation: "vieille porte" },
      { section: "phrases", index: 0, key: "old gate", translation: "ancien portail" },
    ]);
    expect(clash.keys).toBe(1);
    expect(clash.marks.get("terms:0")).toEqual({ section: "phrases", form: "ancien portail" });
    const same = findClashes([
      { section: "terms", index: 0, key: "gate", translation: "Porte" },
      { section: "renderings", index: 0, key: "Gate", translation: "porte" },
      { section: "terms", index: 1, key: "well", translation: "puits" },
      { section: "terms", index: 2, key: "well", translation: "source" },
    ]);
    expect(same.keys).toBe(0);
  });

  it("sorts A–Z ignoring accents, and blanks first, ties in built order", () => {
    const rows = [{ term: "éclair", translation: "x", note: "" }, { term: "Zed", translation: "", note: "" }, { term: "apple", translation: "", note: "" }];
    expect(sortOrder(rows, "alpha")).toEqual([2, 0, 1]);
    expect(sortOrder(rows, "blanks")).toEqual([1, 2, 0]);
    expect(sortOrder(rows, "frequency")).toEqual([0, 1, 2]);
  });
});

describe("the audit's outcome", () => {
  it.each([
    [null, { kind: "error", error: null }],
    [{ ok: false, error: "no key" }, { kind: "error", error: "no key" }],
    [{ ok: true, drop: [], reason: "too_few", checked: 4 }, { kind: "tooFew", count: 4 }],
    [{ ok: true, drop: [], reason: "too_few" }, { kind: "tooFew", count: 7 }],
    [{ ok: true, drop: [], reason: "runaway" }, { kind: "runaway" }],
    [{ ok: true, drop: [], reason: "failed" }, { kind: "failed" }],
    [{ ok: true, drop: [], flagged: 3 }, { kind: "noneButFlagged", count: 3 }],
    [{ ok: true, drop: [] }, { kind: "none" }],
    [{ ok: true, drop: ["Dickens", 5], checked: 30 }, { kind: "drop", names: ["Dickens"], checked: 30 }],
  ])("reads %j", (reply, out) => {
    expect(auditOutcome(reply, 7)).toEqual(out);
  });
});
