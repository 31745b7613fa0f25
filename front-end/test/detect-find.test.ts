// The chapter list made from confirmed chapter starts, and the find expression's rules.
import { describe, expect, it } from "vitest";
import { chaptersFromBoundaries, resplitEntry } from "../src/screens/detect-chapters/detect-model";
import { compile, replaceTexts, searchTexts, type FindOptions } from "../src/screens/proof/find";

const tr = (key: string, vars?: Record<string, unknown>) => (key === "assess.chapterNum" ? `Chapter ${vars?.num}` : key === "assess.beginningChapter" ? "Beginning" : key);
const report = [{ ids: ["x"], order: 0, label: "x", words: 2000 }];

describe("chapters from confirmed starts", () => {
  it.each([
    ["no leading chapter", [{ block_index: 0, title: "One", words: 1000 }, { block_index: 40, title: "Two", words: 500 }],
      [["orvikch000", "One", 1000, 4000, false], ["orvikch001", "Two", 500, 2000, false]]],
    ["a leading chapter, an untitled one numbered with it", [{ block_index: 5, title: "One", words: 1000 }, { block_index: 40, title: null, words: 500 }],
      [["orvikch000", "Beginning", 500, 2000, true], ["orvikch001", "One", 1000, 4000, false], ["orvikch002", "Chapter 3", 500, 2000, false]]],
    ["no word counts share evenly", [{ block_index: 5, title: "A" }, { block_index: 9, title: "B" }],
      [["orvikch000", "Beginning", 667, 2667, true], ["orvikch001", "A", 667, 2667, false], ["orvikch002", "B", 667, 2667, false]]],
  ])("%s", (_name, bounds, want) => {
    const got = chaptersFromBoundaries(bounds, report, 8000, tr).map((c) => [c.ids[0], c.label, c.words, c.chars, c.default_skip]);
    expect(got).toEqual(want);
  });

  it("keeps block_index, title, kind and anchor in order, leaves out what is missing, keeps null", () => {
    expect(JSON.stringify(resplitEntry({ words: 3, anchor: { b: 1 }, title: null, block_index: 2 }))).toBe('{"block_index":2,"title":null,"anchor":{"b":1}}');
  });
});

describe("find expression", () => {
  const o = (over: Partial<FindOptions>): FindOptions => ({ query: "", matchCase: false, wholeWords: true, pattern: false, ...over });
  it.each([
    ["whole words skip a longer word", o({ query: "gate" }), ["the gates", "a gate."], [1]],
    ["pattern ignores whole words", o({ query: "gate", pattern: true }), ["the gates"], [0]],
    ["special characters are literal without pattern", o({ query: "a.b", wholeWords: false }), ["axb", "a.b"], [1]],
    ["match case", o({ query: "Gate", matchCase: true }), ["gate", "Gate"], [1]],
  ])("%s", (_n, opts, texts, hits) => {
    const c = compile(opts);
    expect(c.ok).toBe(true);
    if (c.ok) expect(searchTexts(c.re, texts)).toEqual(hits);
  });
  it("refuses bad patterns and patterns that match nothing at all", () => {
    expect(compile(o({ query: "a**", pattern: true }))).toEqual({ ok: false, reason: "badPattern" });
    expect(compile(o({ query: "x*", pattern: true }))).toEqual({ ok: false, reason: "emptyMatch" });
  });
  it("a $ stands for itself without pattern; with whole words the boundary is kept", () => {
    const opts = o({ query: "gate" });
    const c = compile(opts);
    if (!c.ok) throw new Error("no expression");
    expect(replaceTexts(c.re, opts, ["a gate, the gate"], "$1")).toEqual({ out: ["a $1, the $1"], count: 2 });
    const p = o({ query: "(\\w+)@", pattern: true });
    const cp = compile(p);
    if (!cp.ok) throw new Error("no expression");
    expect(replaceTexts(cp.re, p, ["mail me@"], "<$1>").out).toEqual(["mail <me>"]);
  });
});
