// Chapter choices: overrides only for departures, reason labels, titles, summaries, what a run sends.
import { describe, expect, it } from "vitest";
import {
  chapterTitle,
  newChoices,
  reasonLabel,
  runChoices,
  setTick,
  summaryText,
  translatedShare,
  type ChapterRecord,
} from "../src/model/chapter-choices";

const en: Record<string, string> = {
  "reason.skipped": "skipped", "reason.cover": "cover", "reason.contents": "contents", "reason.index": "index",
  "reason.notes": "notes", "reason.titlePage": "title page", "reason.copyright": "copyright",
  "chapterSelection.fresh": "{{count}} of {{total}}", "chapterSelection.skipping": "skipping {{reasons}}",
  "chapterSelection.skippingMore": "skipping {{reasons}} +{{count}} more",
  "chapterSelection.redo": "Re-translating {{count}} of {{total}}",
  "chapterSelection.redoWithReuse": "Re-translating {{count}} of {{total}} · {{reused}} reused free",
  "chapterSelection.allReused": "Nothing to translate · {{count}} chapters reused free",
  "chapterSelection.discarding": "{{count}} translation(s) discarded",
};
const tr = (key: string, vars: Record<string, unknown> = {}) =>
  (en[key] ?? key).replace(/\{\{(\w+)\}\}/g, (_, k) => String(vars[k]));

const ch = (order: number, extra: Partial<ChapterRecord> = {}): ChapterRecord => ({
  ids: [`c${order}`], order, label: `Chapter ${order}`, words: 100, chars: 1000, section: "body", ...extra,
});

describe("chapter choices", () => {
  it("keeps only departures from the default, under every id", () => {
    const c = newChoices();
    const a = ch(1);
    setTick(c, a, false);
    setTick(c, a, true);
    expect(c.overrides.size).toBe(0);
    const two = ch(2, { ids: ["x", "y"] });
    setTick(c, two, false);
    expect(Object.fromEntries(c.overrides)).toEqual({ x: false, y: false });
  });

  it("labels reasons and names machine-made titles after them", () => {
    expect(reasonLabel("boilerplate:title:cover", tr).text).toBe("cover");
    expect(reasonLabel("filename:toc", tr).text).toBe("contents");
    expect(reasonLabel("boilerplate:front_matter--page", tr).text).toBe("front matter page");
    expect(reasonLabel("", tr)).toEqual({ text: "skipped", generic: true });
    expect(chapterTitle(ch(1, { label: "chapter0012", default_skip: true, skip_reason: "boilerplate:title:cover" }), tr)).toBe("Cover");
    expect(chapterTitle(ch(1, { label: "Chapter 12" }), tr)).toBe("Chapter 12");
  });

  it("summarises a fresh selection with at most three reasons", () => {
    const c = newChoices();
    const list = [
      ch(0, { default_skip: true, skip_reason: "boilerplate:cover" }),
      ch(1, { default_skip: true, skip_reason: "filename:toc" }),
      ch(2),
      ch(3, { default_skip: true, skip_reason: "boilerplate:index" }),
      ch(4, { default_skip: true, skip_reason: "boilerplate:endnotes" }),
      ch(5, { default_skip: true }),
    ];
    expect(summaryText(c, list, tr)).toBe("1 of 6 · skipping cover, contents, index +1 more");
    expect(translatedShare(c, list)).toBeCloseTo(1 / 6);
  });

  it("counts discarded translations in re-translation mode", () => {
    const c = newChoices();
    const list = [ch(1, { prior_state: "translated" }), ch(2, { prior_state: "translated" }), ch(3, { prior_state: "missing" })];
    setTick(c, list[0], false);
    expect(summaryText(c, list, tr)).toBe("Re-translating 1 of 3 · 1 reused free · 1 translation(s) discarded");
  });

  it("sends choices only with the book they belong to", () => {
    const c = newChoices();
    c.owner = "/books/a.epub";
    setTick(c, ch(1), false);
    expect(runChoices(c, { path: "/books/a.epub", epubId: null, fileReady: true }).chapterOverrides).toEqual({ c1: false });
    expect(runChoices(c, { path: "/books/b.epub", epubId: null, fileReady: true })).toEqual({ chapterOverrides: null, retranslateChapterIds: null });
    expect(runChoices(c, { path: "/books/a.epub", epubId: null, fileReady: false }).chapterOverrides).toBeNull();
  });
});
