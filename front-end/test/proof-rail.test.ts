// Proof & Fix's pure helpers: the rail foot's word and page figures, where a chapter's picture
// reference points inside the book, and the number a receipt's chip sets in bold.
import { describe, expect, it } from "vitest";
import { countWords, firstNumber, isOutsideRef, picturePath, wordFigures } from "../src/screens/proof/blocks";
import { formatNumber } from "../src/i18n/i18n";

describe("rail foot figures", () => {
  it.each([
    [0, "0", 1],
    [124, "124", 1],
    [375, "375", 2],
    [1234567, "1,234,567", 4938],
  ])("%i words", (words, shown, pages) => {
    expect(wordFigures(words)).toEqual({ words: shown, pages });
  });

  it("groups as the language does, never with a breaking space, and keeps its order right to left", () => {
    for (const [lang, n, shown] of [
      ["fr", 5200, "5\u202f200"],
      ["ru", 5200, "5\u00a0200"],
      ["de", 5200, "5.200"],
      ["he", 5200, "\u20685,200\u2069"],
    ] as const) {
      const s = formatNumber(n, undefined, lang);
      expect(s, lang).toBe(shown);
      expect(s).not.toMatch(/ /);
    }
  });

  it("counts words, not punctuation or blanks", () => {
    expect(countWords("  The lamp — lit, at last!  ")).toBe(5);
    expect(countWords("")).toBe(0);
  });
});

describe("picture references", () => {
  it.each([
    ["one level down, up and into a folder", "Text/ch1.xhtml", "../Images/a%20b.png", "Images/a b.png"],
    ["from the root, the slash dropped", "Text/ch1.xhtml", "/Images/a.png", "Images/a.png"],
    ["beside the chapter, with ./ and empty segments", "OEBPS/Text/ch1.xhtml", ".//pic.png", "OEBPS/Text/pic.png"],
    ["a reference that is no valid escape is kept", "ch1.xhtml", "100%.png", "100%.png"],
  ])("%s", (_name, href, ref, want) => {
    expect(picturePath(href, ref)).toBe(want);
  });

  it("leaves data, web and blob references alone", () => {
    expect(["data:image/png;base64,x", "HTTPS://x/y.png", "http://x", "blob:abc"].map(isOutsideRef)).toEqual([true, true, true, true]);
    expect(isOutsideRef("../Images/x.png")).toBe(false);
  });
});

describe("a receipt chip's first number", () => {
  it.each([
    ["12 page numbers dropped", ["", "12", " page numbers dropped"]],
    ["cut into 1 234,5 chapters.", ["cut into ", "1 234,5", " chapters."]],
    ["3. and 4", ["", "3", ". and 4"]],
    ["1\u202f000 broken words", ["", "1\u202f000", " broken words"]],
    ["no number here", ["no number here", "", ""]],
  ])("%s", (text, want) => {
    expect(firstNumber(text)).toEqual(want);
  });
});
