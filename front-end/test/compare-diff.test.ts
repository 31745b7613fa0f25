// The word diff of Compare & Edit: words compared across inline markup, the markup rebuilt
// around every kept, removed and added word.
import { describe, expect, it } from "vitest";
import { alignedScroll, diffBlocks, lengthChange, rewrittenText } from "../src/model/compare-text";

function pair(left: string, right: string): [string, string] {
  const l = document.createElement("p"), r = document.createElement("p");
  l.innerHTML = left;
  r.innerHTML = right;
  diffBlocks(l, r);
  return [l.innerHTML, r.innerHTML];
}

describe("diffBlocks", () => {
  it.each([
    ["plain words", "a cat", "the cat", '<del class="cmp-del">a</del> cat', '<ins class="cmp-ins">the</ins> cat'],
    ["a word inside emphasis", "Mara <em>waited</em> by the gate.", "Mara <em>stood</em> by the gate.",
      'Mara <em><del class="cmp-del">waited</del></em> by the gate.', 'Mara <em><ins class="cmp-ins">stood</ins></em> by the gate.'],
    ["a word across an element border", "the <b>old</b>gate", "the <b>new</b>gate",
      'the <b><del class="cmp-del">old</del></b><del class="cmp-del">gate</del>', 'the <b><ins class="cmp-ins">new</ins></b><ins class="cmp-ins">gate</ins>'],
    ["the blank before an added word stays unmarked", "one two three", "one four five three",
      'one <del class="cmp-del">two</del> three', 'one <ins class="cmp-ins">four</ins> <ins class="cmp-ins">five</ins> three'],
    ["line breaks and the tail kept", "a<br>b ", "a<br>c ", 'a<br><del class="cmp-del">b</del> ', 'a<br><ins class="cmp-ins">c</ins> '],
    ["identical text unmarked", "same <i>words</i>", "same <i>words</i>", "same <i>words</i>", "same <i>words</i>"],
  ])("%s", (_name, left, right, wantLeft, wantRight) => {
    expect(pair(left, right)).toEqual([wantLeft, wantRight]);
  });

  it("keeps an image as a word of its own", () => {
    const [l, r] = pair('x <img src="a.png"> y', "x y");
    expect(l).toBe('x <del class="cmp-del"><img src="a.png"></del> y');
    expect(r).toBe("x y");
  });
});

describe("lengthChange", () => {
  it.each([
    [1000, 900, { pct: 10, value: "\u221210%", kind: "shorter" }],
    [1000, 1004, { pct: 0, value: "0%", kind: "same" }],
    [200, 250, { pct: 25, value: "+25%", kind: "longer" }],
  ])("%i words to %i", (base, now, want) => expect(lengthChange(base, now)).toEqual(want));
  it("has nothing to say without a base", () => expect(lengthChange(0, 10)).toBeNull());
});

describe("rewrittenText", () => {
  const m = (kept: number, base: number, polished: number, farBase = 0, farPolished = 0) =>
    ({ kept, measured_base: base, measured_polished: polished, unmeasured_base: farBase, unmeasured_polished: farPolished });
  it.each([
    ["one word of 400 replaced", m(399, 400, 400), "<1%"],
    ["one word of 200 replaced is exactly half a per cent", m(199, 200, 200), "1%"],
    ["nothing changed", m(300, 300, 300), "0%"],
    ["everything rewritten", m(0, 50, 60), "100%"],
    ["a quarter of the words kept", m(25, 100, 100), "75%"],
    ["no words at all", m(0, 0, 0), ""],
    ["rows too long to measure under a tenth of the words", m(100, 100, 100, 10, 11), "0%"],
    ["rows too long to measure at a tenth of the words", m(90, 90, 90, 10, 10), ""],
  ])("%s", (_name, measure, want) => expect(rewrittenText(measure)).toBe(want));
});

describe("alignedScroll", () => {
  // Left rows at 0, 100, 300 (end 400); the right column's second row is twice as tall.
  const left = [0, 100, 300], right = [0, 100, 500];
  it.each([
    ["the top", 0, 0],
    ["half way through the first row", 50, 50],
    ["the second row's top", 100, 100],
    ["half way through the second row", 200, 300],
    ["half way through the last row, to the content's end", 350, 550],
  ])("%s", (_name, y, want) => expect(alignedScroll(y, left, right, 400, 600)).toBe(want));
  it("goes proportionally through a heading above the first row", () => expect(alignedScroll(20, [40], [80], 100, 200)).toBe(40));
});
