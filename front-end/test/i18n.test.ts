import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  applySpec,
  chooseLanguage,
  initI18n,
  setReloadPage,
  loadCatalog,
  resetI18nForTests,
  setCatalogHtml,
  setCatalogUrls,
  setLanguage,
  t,
  tHtml,
  translateDOM,
  readingArrow,
  catalogCache,
} from "../src/i18n/i18n";
import en from "../locales/en.json";

// A stand-in for the synchronous XMLHttpRequest the loader uses.
function stubXhr(responses: Record<string, { status: number; body: string } | Error>) {
  const requested: string[] = [];
  class FakeXhr {
    status = 0;
    responseText = "";
    private url = "";
    open(_m: string, url: string, async: boolean) {
      expect(async).toBe(false);
      this.url = url;
    }
    send() {
      requested.push(this.url);
      const r = responses[this.url];
      if (!r) throw new Error("NetworkError: no route");
      if (r instanceof Error) throw r;
      this.status = r.status;
      this.responseText = r.body;
    }
  }
  vi.stubGlobal("XMLHttpRequest", FakeXhr);
  return requested;
}

beforeEach(() => {
  resetI18nForTests();
  localStorage.clear();
  document.documentElement.removeAttribute("lang");
  document.documentElement.removeAttribute("dir");
  document.body.innerHTML = "";
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("t", () => {
  it("fills placeholders, ignores blanks in braces, leaves missing ones, and never escapes", () => {
    setLanguage("xx", { greet: "Hi {{ name }}, {{name}} has {{count}} of {{total}}" });
    expect(t("greet", { name: "<b>Ann</b>", total: 3 })).toBe("Hi <b>Ann</b>, <b>Ann</b> has {{count}} of 3");
    expect(t("greet")).toBe("Hi {{ name }}, {{name}} has {{count}} of {{total}}");
  });

  it.each([
    // [language, its catalogue, count, expected]
    ["en", undefined, 1, "1 chapter done"],
    ["en", undefined, 2, "2 chapters done"],
    ["en", undefined, 0, "0 chapters done"],
    // Russian 3 is "few": its own form when the catalogue has it, else its own "other", never English.
    ["ru", { "grid.status.done_one": "RU {{count}} one", "grid.status.done_few": "RU {{count}} few", "grid.status.done_other": "RU {{count}} other" }, 3, "RU 3 few"],
    ["ru", { "grid.status.done_one": "RU {{count}} one", "grid.status.done_other": "RU {{count}} other" }, 3, "RU 3 other"],
    ["ru", { "grid.status.done_one": "RU {{count}} one", "grid.status.done_other": "RU {{count}} other" }, 21, "RU 21 one"],
    // Japanese knows only "other": it serves every count.
    ["ja", { "grid.status.done_other": "JA {{count}}" }, 1, "JA 1"],
    ["fr", { "grid.status.done_zero": "FR aucun", "grid.status.done_one": "FR {{count}}" }, 0, "FR aucun"],
  ])("plural of grid.status.done in %s with count %s", (lang, cat, count, expected) => {
    setLanguage(lang, cat);
    expect(t("grid.status.done", { count })).toBe(expected);
  });

  it.each([
    ["en", 1, "≈ 1 page", "Nothing to translate · 1 chapter reused free"],
    ["en", 3, "≈ 3 pages", "Nothing to translate · 3 chapters reused free"],
    ["fr", 0, "≈ 0 page", "Rien à traduire · 0 chapitre réutilisé gratuitement"],
    ["ar", 1, "≈ صفحة واحدة", "لا شيء للترجمة · أُعيد استخدام فصل واحد مجانًا"],
    ["ar", 5, "≈ 5 صفحات", "لا شيء للترجمة · أُعيد استخدام 5 فصول مجانًا"],
  ])("the page estimate and the reuse summary agree with %s count %s", async (lang, count, pages, reused) => {
    if (lang !== "en") setLanguage(lang, (await import(`../locales/${lang}.json`)).default);
    expect(t("collect.book.pages", { count })).toBe(pages);
    expect(t("chapterSelection.allReused", { count })).toBe(reused);
  });

  it.each([
    // Arabic has all six forms: zero, one, two, few (3-10), many (11-99), other (100, 0).
    ["ar", "bookdetails.value.fidelityLoss.chapters", {}, [[0, "0 فصل"], [1, "فصل واحد"], [2, "فصلين"], [3, "3 فصول"], [11, "11 فصلًا"], [100, "100 فصل"]]],
    ["ar", "compare.chip.edited", {}, [[1, "فقرة أعدت كتابتها"], [2, "فقرتان أعدت كتابتهما"], [3, "فقرات أعدت كتابتها"]]],
    // Russian: one (1, 21), few (2-4), many (5-20).
    ["ru", "compare.meta.chapters", { done: 1 }, [[1, "1 из 1 главы"], [2, "1 из 2 глав"], [5, "1 из 5 глав"], [21, "1 из 21 главы"]]],
    ["ru", "compare.chip.edited", {}, [[1, "абзац переписан вами"], [2, "абзаца переписано вами"], [5, "абзацев переписано вами"], [21, "абзац переписан вами"]]],
    // Polish: few is 2-4 and 22-24, but not 12-14; many the rest.
    ["pl", "compare.chip.edited", {}, [[2, "przepisane przez ciebie akapity"], [5, "przepisanych przez ciebie akapitów"], [22, "przepisane przez ciebie akapity"]]],
    ["en", "compare.meta.chapters", { done: 1 }, [[1, "1 of 1 chapter"], [2, "1 of 2 chapters"]]],
    // A count is written with the language's own grouping.
    ["en", "collect.book.words", {}, [[1, "1 word"], [5200, "5,200 words"]]],
    ["de", "collect.book.words", {}, [[1, "1 Wort"], [5200, "5.200 Wörter"]]],
  ] as const)("the real %s forms of %s", async (lang, key, vars, cases) => {
    setLanguage(lang, lang === "en" ? undefined : (await import(`../locales/${lang}.json`)).default);
    for (const [count, want] of cases) expect(t(key, { ...vars, count }), `${count}`).toBe(want);
  });

  it("a text with two counts takes each one's form from its own family", () => {
    const many = (hits: number, chapters: number) =>
      t("proof.find.many", { count: hits, chapters: t("proof.find.many.chapters", { count: chapters }) });
    expect(many(2, 1)).toBe("2 matches in 1 chapter");
    expect(many(1, 3)).toBe("1 match in 3 chapters");
  });

  it("falls back from the language to its bare part to English to the key itself", () => {
    setLanguage("sr", { "only.bare": "bare text" });
    setLanguage("sr-Latn", { "only.script": "script text", "tabs.stats": "Statistika" });
    expect(t("only.script")).toBe("script text");
    expect(t("only.bare")).toBe("bare text");
    expect(t("tabs.library")).toBe((en as Record<string, string>)["tabs.library"]);
    expect(t("tabs.stats")).toBe("Statistika");
    expect(t("no.such.key")).toBe("no.such.key");
    expect(t("no.such.key", { defaultValue: "fallback" })).toBe("fallback");
  });

  it("escapes values, and only values, for catalogue texts with markup", () => {
    setLanguage("xx", { "book.line": "<strong>{{title}}</strong> by {{author}}" });
    expect(tHtml("book.line", { title: "<img src=x onerror=alert(1)>", author: "A & B" })).toBe(
      "<strong>&lt;img src=x onerror=alert(1)&gt;</strong> by A &amp; B",
    );
  });
});

describe("direction of inserted values", () => {
  const FSI = "\u2068", PDI = "\u2069";
  it.each([
    // Right to left: every value set apart, so the arrow reads from the source to the target.
    ["ar", { line: "الترجمة {{source}} ← {{target}}" }, { source: "French", target: "English" }, `الترجمة ${FSI}French${PDI} ← ${FSI}English${PDI}`],
    // A path keeps its leading slash, a date its order; a bare count needs nothing.
    ["he", { line: "{{path}} · {{date}} · {{count}}" }, { path: "/home/lea/Out/a.epub", date: "2026/12/28", count: 3 }, `${FSI}/home/lea/Out/a.epub${PDI} · ${FSI}2026/12/28${PDI} · 3`],
    // Left to right: only a value with right-to-left letters is set apart.
    ["en", { line: "{{title}} by {{author}}" }, { title: "שלום", author: "Lea Moor" }, `${FSI}שלום${PDI} by Lea Moor`],
  ])("in %s", (lang, cat, vars, expected) => {
    setLanguage(lang, cat);
    expect(t("line", vars)).toBe(expected);
  });

  it("escapes inside the isolate and turns the arrow with the reading direction", () => {
    setLanguage("ar", { line: "<strong>{{title}}</strong>" });
    expect(tHtml("line", { title: "A & B" })).toBe(`<strong>${FSI}A &amp; B${PDI}</strong>`);
    expect(readingArrow()).toBe("←");
    setLanguage("de", {});
    expect(readingArrow()).toBe("→");
  });
});

describe("markup pass", () => {
  it("sets text, attributes and markup from specs, skipping empty items", () => {
    document.body.innerHTML =
      '<button id="b" data-i18n="header.minimalism;;[aria-label]header.minimalism.aria; [title]header.minimalism.title">x</button>' +
      '<p id="p" data-i18n-html="prose.termsGate.list.rights"></p>';
    translateDOM();
    const b = document.getElementById("b")!;
    expect(b.textContent).toBe("Minimalism");
    expect(b.getAttribute("aria-label")).toBe("Turn minimalism on or off");
    expect(b.getAttribute("title")).toBe("Hide or show help text, descriptions, and badges");
    expect(document.querySelector("#p strong")?.textContent).toBe("You need the right to translate the books you open.");
  });

  it("keeps only inline tags and class attributes from catalogue markup", () => {
    const el = document.createElement("div");
    setCatalogHtml(el, '<strong class="x" onclick="evil()">ok</strong><script>bad()</script><a href="javascript:x">link</a><img src=x onerror=y>');
    expect(el.innerHTML).toBe('<strong class="x">ok</strong>bad()link');
  });

  it("does nothing for an absent spec", () => {
    const el = document.createElement("span");
    el.textContent = "kept";
    applySpec(el, null, false);
    applySpec(el, "", true);
    expect(el.textContent).toBe("kept");
  });
});

describe("catalogue loading", () => {
  const warning = (code: string, reason: string) =>
    `[i18n] catalog for "${code}" did not load (${reason}) \u2014 falling back to English`;

  it.each([
    [{ status: 404, body: "" }, "HTTP 404"],
    [{ status: 200, body: "[1,2]" }, "not a JSON object"],
    [{ status: 200, body: "null" }, "not a JSON object"],
    [new Error("boom"), "boom"],
  ])("warns once and yields nothing for %o", (response, reason) => {
    setCatalogUrls({ de: "/assets/de-x.json" });
    stubXhr({ "/assets/de-x.json": response });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(loadCatalog("de")).toBeUndefined();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith(warning("de", reason));
  });

  it("accepts status 0 with an object, caches it, and fetches a failed one again", () => {
    setCatalogUrls({ de: "/de.json", fr: "/fr.json" });
    const requested = stubXhr({ "/de.json": { status: 0, body: '{"tabs.stats":"Statistik"}' }, "/fr.json": { status: 500, body: "" } });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(loadCatalog("de")).toEqual({ "tabs.stats": "Statistik" });
    expect(loadCatalog("de")).toBe(catalogCache.get("de"));
    loadCatalog("fr");
    loadCatalog("fr");
    expect(requested).toEqual(["/de.json", "/fr.json", "/fr.json"]);
    expect(loadCatalog("xx")).toBeUndefined();
  });
});

describe("start-up language", () => {
  function page() {
    document.body.innerHTML = '<select id="ui-lang-select"></select><span id="s" data-i18n="tabs.stats"></span>';
  }
  const root = () => document.documentElement;
  const picker = () => document.getElementById("ui-lang-select") as HTMLSelectElement;

  it("starts in English with nothing stored", () => {
    page();
    initI18n();
    expect([root().lang, root().dir, picker().value, picker().options.length]).toEqual(["en", "ltr", "en", 56]);
  });

  it("maps zh to zh-Hans and sets rtl for Arabic", () => {
    setCatalogUrls({ "zh-Hans": "/zh.json", ar: "/ar.json" });
    stubXhr({ "/zh.json": { status: 200, body: '{"tabs.stats":"统计"}' }, "/ar.json": { status: 200, body: '{"tabs.stats":"إحصاءات"}' } });
    page();
    localStorage.setItem("orvik.uiLanguage", "zh");
    initI18n();
    expect([root().lang, root().dir, picker().value, document.getElementById("s")!.textContent]).toEqual(["zh-Hans", "ltr", "zh-Hans", "统计"]);
    resetI18nForTests();
    setCatalogUrls({ ar: "/ar.json" });
    page();
    localStorage.setItem("orvik.uiLanguage", "ar");
    initI18n();
    expect([root().lang, root().dir]).toEqual(["ar", "rtl"]);
  });

  it("ignores an unknown stored code without a warning and leaves it stored", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    page();
    localStorage.setItem("orvik.uiLanguage", "xx");
    initI18n();
    expect([root().lang, picker().value, localStorage.getItem("orvik.uiLanguage")]).toEqual(["en", "en", "xx"]);
    expect(warn).not.toHaveBeenCalled();
  });

  it("shows the stored language in the picker while the page falls back to English", () => {
    setCatalogUrls({ de: "/de.json" });
    stubXhr({ "/de.json": { status: 404, body: "" } });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    page();
    localStorage.setItem("orvik.uiLanguage", "de");
    initI18n();
    expect([root().lang, picker().value, document.getElementById("s")!.textContent]).toEqual(["en", "de", "Stats"]);
  });
});

describe("choosing a language", () => {
  it("stores the choice and reloads", () => {
    let reloads = 0;
    setReloadPage(() => void reloads++);
    chooseLanguage("fr");
    expect([localStorage.getItem("orvik.uiLanguage"), reloads]).toEqual(["fr", 1]);
  });

  it("switches in place without a reload when storage refuses the write", () => {
    let reloads = 0;
    setReloadPage(() => void reloads++);
    setCatalogUrls({ de: "/de.json" });
    stubXhr({ "/de.json": { status: 200, body: '{"tabs.stats":"Statistik"}' } });
    document.body.innerHTML = '<span id="s" data-i18n="tabs.stats"></span><span id="l" data-i18n="tabs.library"></span>';
    const setItem = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    chooseLanguage("de");
    expect(setItem).toHaveBeenCalled();
    expect(reloads).toBe(0);
    expect([document.documentElement.lang, document.getElementById("s")!.textContent, document.getElementById("l")!.textContent]).toEqual([
      "de",
      "Statistik",
      "Library",
    ]);
  });
});
