// The chapter list made from confirmed chapter starts, and the find expression's rules.
import { describe, expect, it } from "vitest";
import { chaptersFromBoundaries, resplitEntry } from "../src/screens/detect-chapters/detect-model";
import { answer, compile, type FindOptions } from "../src/screens/proof/find";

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
  // Each block as its text nodes; the search answers one entry per match.
  const search = (opts: FindOptions, blocks: string[][]) => {
    const r = answer({ kind: "search", id: 1, options: opts, nodes: blocks });
    return r.ok ? r.hits : r.reason;
  };
  const replace = (opts: FindOptions, blocks: string[][], replacement: string) => {
    const r = answer({ kind: "replace", id: 1, options: opts, replacement, nodes: blocks });
    return r.ok ? { nodes: r.nodes, count: r.count } : r.reason;
  };
  it.each([
    ["whole words skip a longer word", o({ query: "gate" }), [["the gates"], ["a gate."]], [1]],
    ["pattern ignores whole words", o({ query: "gate", pattern: true }), [["the gates"]], [0]],
    ["special characters are literal without pattern", o({ query: "a.b", wholeWords: false }), [["axb"], ["a.b"]], [1]],
    ["match case", o({ query: "Gate", matchCase: true }), [["gate"], ["Gate"]], [1]],
    ["every match counts, not every block", o({ query: "gate" }), [["gate to gate"], ["no"], ["the gate, the gate, the gate"]], [0, 0, 2, 2, 2]],
    ["a match across an inline edge is none", o({ query: "old gate" }), [["the ", "old", " gate"]], []],
    ["the boundary is read across an inline edge", o({ query: "gate" }), [["the ", "gate", "s"], ["a ", "gate"]], [1]],
    ["an anchor is the block's start, not a node's", o({ query: "^Gate", pattern: true }), [["Gate ", "Gate"]], [0]],
  ])("%s", (_n, opts, blocks, hits) => {
    expect(search(opts, blocks)).toEqual(hits);
  });
  it("Replace all makes exactly the matches the search counted", () => {
    const blocks = [["gate to ", "gate"], ["the ", "old", " gate, old gate"], ["<", "gate", "s"]];
    for (const [query, replacement] of [["gate", "door"], ["old gate", "new door"]]) {
      const opts = o({ query });
      const found = search(opts, blocks) as number[];
      const made = replace(opts, blocks, replacement);
      expect(typeof made).toBe("object");
      if (typeof made === "object") expect(made.count).toBe(found.length);
    }
    expect(replace(o({ query: "old gate" }), blocks, "new door")).toEqual({
      nodes: [["gate to ", "gate"], ["the ", "old", " gate, new door"], ["<", "gate", "s"]],
      count: 1,
    });
  });
  it("refuses bad patterns and patterns that match nothing at all", () => {
    expect(compile(o({ query: "a**", pattern: true }))).toEqual({ ok: false, reason: "badPattern" });
    expect(compile(o({ query: "x*", pattern: true }))).toEqual({ ok: false, reason: "emptyMatch" });
    expect(search(o({ query: "(", pattern: true }), [["("]])).toBe("badPattern");
  });
  it("a $ stands for itself without pattern; with whole words the boundary is kept", () => {
    expect(replace(o({ query: "gate" }), [["a gate, the gate"]], "$1")).toEqual({ nodes: [["a $1, the $1"]], count: 2 });
    expect(replace(o({ query: "(\\w+)@", pattern: true }), [["mail me@"]], "<$1>$2$$")).toEqual({ nodes: [["mail <me>$2$"]], count: 1 });
  });
});
