// The import views' rules: the intake's link test, Markdown detection, reorder slots, the kept
// articles' language, the Calibre shelf and filter, the description's allow-list, and what the PDF
// conversion's log line and receipt say about the split words.
import { describe, expect, it } from "vitest";
import { articleSized, articlePrefix, isLink, linkAddress, looksLikeMarkdown, paragraphsHtml, reorder, sharedLanguage, sourceHost } from "../src/model/collect-rules";
import { deriveShelf, descriptionNodes, matches, sizeText, yearOf, type CalibreBook } from "../src/model/calibre-rules";

describe("intake link test", () => {
  it.each([
    ["https://example.org/a b", false],
    ["example.org/news/1?x=2", true],
    ["HTTP://Example.org", true],
    ["some words here", false],
    ["localhost/path", false],
    ["example.org:8080", false],
    ["mailto:a@b.org", false],
    ["javascript:alert(1)", false],
    ["", false],
    ["a.b", false],
    ["news.example.co.uk#frag", true],
  ])("%s → %s", (value, link) => expect(isLink(value)).toBe(link));

  it("adds https:// to a bare host only", () => {
    expect(linkAddress(" example.org/x ")).toBe("https://example.org/x");
    expect(linkAddress("Http://a.org")).toBe("Http://a.org");
  });
});

describe("pasted text", () => {
  it.each([
    ["# Title", true],
    ["- item\nplain", false],
    ["- item\nsome **bold** word", true],
    ["```\ncode\n```", true],
    ["| a | b |\n|---|---|", true],
    ["just text\n\nmore text", false],
  ])("%j is Markdown: %s", (text, md) => expect(looksLikeMarkdown(text)).toBe(md));

  it("cuts paragraphs at blank lines and escapes them", () => {
    expect(paragraphsHtml(' one <b>\n\n  \n two & "three" ')).toBe("<p>one &lt;b&gt;</p><p>two &amp; &quot;three&quot;</p>");
    expect(articleSized("one line")).toBe(false);
    expect(articleSized("two\nlines")).toBe(true);
    expect(articleSized("x".repeat(301))).toBe(true);
  });
});

describe("pile order and binding", () => {
  it("moves a row to a slot", () => {
    expect(reorder(["A", "B", "C"], 0, 3)).toEqual(["B", "C", "A"]);
    expect(reorder(["A", "B", "C"], 2, 0)).toEqual(["C", "A", "B"]);
    expect(reorder(["A", "B", "C"], 0, -1)).toBeNull(); // Alt+Up on the first row
    expect(reorder(["A", "B", "C"], 1, 1)).toBeNull();
  });

  it("shares a language only when the kept articles agree", () => {
    expect(sharedLanguage(["de", "de-AT", ""])).toBe("de");
    expect(sharedLanguage(["de", "fr"])).toBe("");
    expect(sharedLanguage(["", ""])).toBe("");
    expect(articlePrefix(1)).toBe("a001_");
    expect(articlePrefix(12)).toBe("a012_");
  });

  it("names a row's source by its host", () => {
    expect(sourceHost("https://www.example.org/a")).toBe("example.org");
    expect(sourceHost("not a url")).toBeNull();
    expect(sourceHost(null)).toBeNull();
  });
});

const book = (tags: string[], extra: Partial<CalibreBook> = {}): CalibreBook => ({
  id: Math.random(), title: "T", authors: "A", series: "", series_index: 1, tags, custom: {}, added: "", pubdate: "",
  formats: [], chosen_format: "", file_path: "", cover_path: "", size: 0, comments: "", translations_count: 0, ...extra,
});

describe("Calibre shelf", () => {
  // Fiction and Non-fiction never meet; each is common and goes with many of the other tags.
  const lib = [
    ...Array.from({ length: 5 }, (_, i) => book(["Fiction", `f${i}`])),
    ...Array.from({ length: 5 }, (_, i) => book(["Non-fiction", `n${i}`])),
  ];
  it("splits exclusive common tags into a top row", () => {
    const s = deriveShelf(lib);
    expect(s.flat).toBe(false);
    expect(s.top.sort()).toEqual(["Fiction", "Non-fiction"]);
  });
  it("falls back to one flat row when the candidates overlap", () => {
    const s = deriveShelf([...lib, book(["Fiction", "Non-fiction"])]);
    expect(s.flat).toBe(true);
    expect(deriveShelf([book(["a", "b"])]).flat).toBe(true);
  });
  it("filters by every word of the search, in any field", () => {
    const b = book(["Sea"], { title: "The Bell", authors: "Ada Marlow", series: "Coast" });
    const f = { search: "bell SEA", topTag: null, tag: null, flag: null, series: null };
    expect(matches(b, f)).toBe(true);
    expect(matches(b, { ...f, search: "bell war" })).toBe(false);
    expect(matches(b, { ...f, search: "marlow coast" })).toBe(true);
  });
  it("shows years from 1400 and sizes", () => {
    expect(yearOf("0101-01-01T00:00:00+00:00")).toBeNull();
    expect(yearOf("1851-10-18")).toBe(1851);
    expect(sizeText(1048576)).toBe("1.0 MB");
    expect(sizeText(2048)).toBe("2 KB");
    expect(sizeText(0)).toBe("—");
  });
  it("rebuilds a description without attributes or other elements", () => {
    const div = document.createElement("div");
    div.append(descriptionNodes('<div class="x"><p onclick="x()">A <a href="javascript:y">link</a> <em>soft</em></p><script>bad()</script><img src=x onerror=y></div>'));
    expect(div.innerHTML).toBe("<p>A link <em>soft</em></p>");
  });
});

describe("pasted HTML", () => {
  it("drops scripts, styles and classes, keeps data pictures, marks remote ones and puts them back", async () => {
    const { cleanPastedHtml, bodyHtml } = await import("../src/screens/collect-paste/collect-paste");
    const body = document.createElement("div");
    body.append(
      cleanPastedHtml(
        '<style>p{color:red}</style><p class="c" style="color:red" onclick="x()">Hi</p><script>bad()</script>' +
          '<img src="data:image/png;base64,AA"><img src="/rel.png"><img src=" https://e.org/p.png " alt="A bell"><img src="https://e.org/q.png">',
      ),
    );
    expect(body.innerHTML).toBe(
      '<p>Hi</p><img src="data:image/png;base64,AA">' +
        '<span class="paste-pic" data-orvik-remote="https://e.org/p.png" data-orvik-alt="A bell">A bell</span>' +
        '<span class="paste-pic" data-orvik-remote="https://e.org/q.png">picture</span>',
    );
    expect(bodyHtml(body)).toBe('<p>Hi</p><img src="data:image/png;base64,AA"><img src="https://e.org/p.png" alt="A bell"><img src="https://e.org/q.png">');
  }, 30000);
});

describe("what to collect", async () => {
  const r = await import("../src/screens/collect-fields/collect-fields-rules");
  it("sends null for all three and a fixed order otherwise", () => {
    expect(r.collectFieldsValue({ names: true, terms: true, idioms: true })).toBeNull();
    expect(r.collectFieldsValue({ names: true, terms: false, idioms: false })).toEqual(["names", "name_renderings"]);
    expect(r.collectFieldsValue({ names: false, terms: true, idioms: false })).toEqual(["terms"]);
    expect(r.namesInEstimate({ names: false, terms: true, idioms: false })).toBe(false);
  });
  it("restores only a non-empty list and never leaves all unticked", () => {
    expect(r.restoreBoxes('["terms"]')).toEqual({ names: false, terms: true, idioms: false });
    expect(r.restoreBoxes('["nothing known"]')).toEqual({ names: true, terms: true, idioms: true });
    expect(r.restoreBoxes("[]")).toBeNull();
    expect(r.restoreBoxes("not json")).toBeNull();
    expect(r.changeBox({ names: false, terms: true, idioms: false }, "terms", false)).toEqual({ names: false, terms: true, idioms: false });
  });
  it("routes the illustration's marks", () => {
    expect(r.routing(true, null, false, "preserve")).toMatchObject({ name: "held", sense: "held", term: "sent", senseCarries: false });
    expect(r.routing(true, null, true, "")).toMatchObject({ name: "sent", sense: "sent" });
    expect(r.routing(true, ["names", "name_renderings"], false, "")).toMatchObject({ name: "held", sense: "held", term: "off" });
    expect(r.routing(false, null, true, "")).toMatchObject({ name: "off", sense: "off", term: "off", idiom: "off" });
    expect(r.isNonLatin(" Mandarin (Simplified) ")).toBe(true);
    expect(r.isNonLatin("Swedish")).toBe(false);
  });
});

describe("the PDF conversion's log line and receipt", async () => {
  const { convertedLine, conversionReceipt } = await import("../src/screens/pdf-convert/pdf-convert");
  const asked = { mode: "book" as const, repairHyphens: true, hyphenModel: "gpt-5.4-mini" };
  const base = { ok: true, epub_path: "/t/pdf-1/source.epub", hyphens_repaired: 12 };
  it.each([
    ["the model mended them", asked, { hyphens_by: "model", hyphen_model: "gpt-5.4-mini" }, "12 word(s) mended with gpt-5.4-mini;"],
    ["the rules mended them, the model could not be asked", asked,
      { hyphens_by: "rules", hyphens_kept: 2, hyphen_note: "Split words were mended by Orvik's own rules: gpt-5.4-mini could not be asked (no key)." },
      "12 word(s) mended by Orvik's own rules, 2 kept with their hyphen; Split words were mended by Orvik's own rules: gpt-5.4-mini could not be asked (no key).;"],
    ["the repair was off", { ...asked, repairHyphens: false }, { hyphens_by: "off", hyphens_repaired: 0 }, "0 word(s) mended (repair off);"],
    ["a reply that does not say who mended them claims no model", asked, {}, "12 word(s) mended;"],
  ])("%s", (_n, a, r, part) => {
    const line = convertedLine("/b/a.pdf", a, { ...base, ...r });
    expect(line.startsWith(`[pdf] converted /b/a.pdf → /t/pdf-1/source.epub (book); ${part}`)).toBe(true);
  });
  it("the receipt carries the counts and says what became of the split words", () => {
    const r = conversionReceipt({ ...base, hyphens_by: "rules", hyphen_note: "x", hyphens_kept: 3, folios_dropped: 9 });
    expect(r.hyphens_repaired).toBe(12);
    expect(r.folios_dropped).toBe(9);
    expect((r.notes as string[]).length).toBe(2);
    expect(conversionReceipt({ ...base, hyphens_by: "model" }).notes).toBeUndefined();
  });
  it("a printed contents list left out counts as discarded blocks, and the log line says so", () => {
    expect(conversionReceipt({ ...base, blocks_discarded: 4 }).blocks_discarded).toBe(4);
    expect(conversionReceipt(base).blocks_discarded).toBeUndefined();
    const line = convertedLine("/b/a.pdf", asked, { ...base, blocks_discarded: 4 });
    expect(line.endsWith("; 4 line(s) of a printed contents list left out")).toBe(true);
  });
});
