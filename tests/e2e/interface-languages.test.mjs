// The interface in other languages: German, Arabic (right to left) and Japanese, each on the
// Translate and Library screens with a real translated book, in light and dark. Every visible text
// and every label a reader can meet (aria-label, title, placeholder) is checked against the English
// catalogue: a text that is an English catalogue text, where the language's catalogue has its own,
// is English left on the screen. Then a run started from the page in German, Japanese, Arabic and
// Hebrew: the pickers name and sort the languages in the reader's language while the run still
// receives the English value, and in the right-to-left languages the summary, the result, the
// Library and Compare & Edit keep names, dates, paths and arrows in order and book text in its
// own direction.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./harness.mjs";
import { openStartPage, shotsDir, startApp, startMock, step, translationArgs, until, writeEpub, chooseSpeed } from "./book-fixtures.mjs";

const locales = resolve(dirname(fileURLToPath(import.meta.url)), "../../front-end/locales");
const readCatalogue = (code) => JSON.parse(readFileSync(join(locales, `${code}.json`), "utf8"));
const english = readCatalogue("en");

/** English texts that, shown in `code`, mean an untranslated text (the language has its own). */
function englishLeftovers(code) {
  const cat = readCatalogue(code);
  const state = JSON.parse(readFileSync(join(locales, "state", `${code}.json`), "utf8"));
  // Texts the language writes the same as English on purpose (a name, an id).
  const same = new Set(Object.entries(state).filter(([, v]) => v.startsWith("=")).map(([k]) => cat[k]?.trim()));
  const out = new Set();
  for (const v of Object.values(english)) {
    const text = v.trim();
    // Texts with placeholders or markup are filled in by code; their fixed parts are checked through
    // the texts that carry no values. Very short texts (a dash, an arrow) are not telling.
    if (/\{\{|<[a-z]/i.test(text) || text.length < 3 || same.has(text)) continue;
    out.add(text);
  }
  return out;
}

/** Visible texts and labels of the page, each trimmed. */
const visibleTexts = (page) =>
  page.evaluate(() => {
    const out = [];
    const shown = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.display === "none" || s.visibility === "hidden" || e.hidden) return false;
      }
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const t = n.textContent.trim();
      if (t && n.parentElement && shown(n.parentElement)) out.push(t);
    }
    for (const el of document.querySelectorAll("[aria-label],[title],[placeholder]")) {
      if (!shown(el)) continue;
      for (const a of ["aria-label", "title", "placeholder"]) {
        const v = el.getAttribute(a);
        if (v && v.trim()) out.push(v.trim());
      }
    }
    return out;
  });

let browser;
let mock;
let home;
let app;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-lang-"));
  app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  await app.invoke("save_key", { provider: "openai", key: "sk-e2e-0123456789abcdef" });
  const epub = join(home, "The Quiet Garden.epub");
  writeEpub(epub);
  mkdirSync(join(home, "Out"), { recursive: true });
  await app.invoke("start_translation", translationArgs(home, epub, "German"));
  await until("the book in the library", async () => (await app.invoke("list_library")).some((b) => b.title === "The Quiet Garden"), 120000);
});
after(async () => {
  await app?.stop();
  await browser?.close();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

for (const [code, dir] of [["de", "ltr"], ["ar", "rtl"], ["ja", "ltr"]]) {
  test(`${code}: the Translate and Library screens show no English texts`, async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    try {
      const page = await openStartPage(context, app);
      await page.evaluate((c) => localStorage.setItem("orvik.uiLanguage", c), code);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
      assert.equal(await page.evaluate(() => document.documentElement.lang), code);
      assert.equal(await page.evaluate(() => document.documentElement.dir), dir);

      const leftovers = englishLeftovers(code);
      const check = async (screen) => {
        const found = [...new Set((await visibleTexts(page)).filter((t) => leftovers.has(t)))];
        assert.deepEqual(found, [], `${code} ${screen}: English left on screen`);
      };
      const shoot = async (screen) => {
        for (const scheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme: scheme });
          await page.waitForTimeout(150);
          await page.screenshot({ path: join(shotsDir, `lang-${code}-${screen}-${scheme}.png`) });
        }
      };
      await check("translate");
      await shoot("translate");

      await page.click("#tab-library");
      // The row's title, not the cover's: a cover picture arriving hides the cover's own text.
      const row = page.locator("#library-list .library-row .library-title, #library-shelf .library-book", { hasText: "The Quiet Garden" }).first();
      await row.click();
      await page.waitForTimeout(300);
      await check("library");
      await shoot("library");
    } finally {
      await context.close();
    }
  });
}

const requests = async () => (await fetch(`http://127.0.0.1:${mock.port}/control/requests`)).json();
const FSI = "\u2068", PDI = "\u2069";

/** A page in the interface language `code`, with the model the runs use. */
async function pageIn(context, code) {
  const page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.4-mini", "orvik.uiLanguage": code });
  assert.equal(await page.evaluate(() => document.documentElement.lang), code);
  return page;
}

async function shootBoth(page, name) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(shotsDir, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });
}

// [interface language, the target chosen, its tag, reads right to left]
for (const [code, target, tag, rtl] of [["de", "Japanese", "ja", false], ["ja", "Arabic", "ar", false], ["ar", "German", "de", true], ["he", "Hebrew", "he", true]]) {
  test(`${code}: the language pickers speak the interface language, the run gets "${target}"${rtl ? "; right to left reads in order" : ""}`, async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    try {
      const page = await pageIn(context, code);
      const epub = join(home, `garden-${code}.epub`);
      writeEpub(epub, `The Quiet Garden ${code}`);
      await app.dialogs([{ kind: "open", paths: [epub] }]);
      await page.click("#pick-btn");
      await page.waitForSelector("#s-file-ready:not([hidden])");

      // Both lists: each value's name as the platform gives it in this language, in this
      // language's order, the values the engine's English names.
      for (const id of ["#target-language-select", "#source-language-select"]) {
        const { got, sorted, german, english } = await page.$$eval(`${id} option`, (os, ui) => {
          const names = new Intl.DisplayNames([ui], { type: "language" });
          const got = os.filter((o) => o.value !== "auto").map((o) => ({ value: o.value, text: o.textContent }));
          const sorted = got.map((o) => o.text).sort(new Intl.Collator(ui).compare);
          return { got, sorted, german: names.of("de"), english: names.of("en") };
        }, code);
        assert.deepEqual(got.map((o) => o.text), sorted, `${id}: sorted in ${code}`);
        assert.equal(got.find((o) => o.value === "German").text, german, `${id}: German named in ${code}`);
        assert.equal(got.find((o) => o.value === "English").text, english, `${id}: English named in ${code}`);
      }
      const shown = await page.evaluate((tg) => new Intl.DisplayNames([document.documentElement.lang], { type: "language" }).of(tg), tag);
      await step(page, (async () => {
        if (!(await page.isVisible("#target-language-select"))) await page.click("#lang-change-btn");
        await page.selectOption("#target-language-select", target, { timeout: 30000 });
      })());
      assert.equal(await page.$eval("#target-language-select", (s) => s.selectedOptions[0].textContent), shown);
      await page.waitForFunction((name) => document.getElementById("lang-summary").textContent.includes(name), shown);
      const summary = await page.textContent("#lang-summary");
      assert.ok(summary.includes(shown), `summary "${summary}" names ${shown}`);
      if (rtl) {
        // Set apart, the two names keep the arrow between them in reading order.
        assert.ok(summary.includes(`${FSI}${shown}${PDI}`), `summary "${summary}" isolates the target`);
        // Drawn, the arrow sits between the two names and points from the source (right) to the target (left).
        const layout = await page.evaluate(() => {
          const box = document.getElementById("lang-summary");
          const arrow = box.querySelector("svg[data-symbol]");
          const rectOf = (text) => {
            for (const n of box.childNodes) {
              const i = n.nodeType === 3 ? n.nodeValue.indexOf(text) : -1;
              if (i < 0) continue;
              const r = document.createRange();
              r.setStart(n, i);
              r.setEnd(n, i + text.length);
              return r.getBoundingClientRect();
            }
            return null;
          };
          const isolated = [...box.textContent.matchAll(/\u2068([^\u2069]*)\u2069/g)].map((m) => m[1]);
          const src = rectOf(isolated[0]), tgt = rectOf(isolated[1]), a = arrow.getBoundingClientRect();
          return { symbol: arrow.dataset.symbol, transform: getComputedStyle(arrow).transform, srcLeft: src.left, arrowRight: a.right, arrowLeft: a.left, tgtRight: tgt.right };
        });
        assert.equal(layout.symbol, "\u2190");
        assert.match(layout.transform, /^matrix\(-1, 0, 0, 1/, "the arrow drawn pointing left");
        assert.ok(layout.srcLeft >= layout.arrowRight - 1 && layout.tgtRight <= layout.arrowLeft + 1, `source, arrow, target from right to left: ${JSON.stringify(layout)}`);
        await page.locator("#lang-summary").scrollIntoViewIfNeeded();
        await shootBoth(page, `rtl-${code}-translate-summary`);
      }

      await chooseSpeed(page, "realtime");
      if (await page.isVisible("#glossary-toggle") && (await page.isChecked("#glossary-toggle"))) await page.uncheck("#glossary-toggle");
      await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
      const out = join(home, "Out", `garden-${code} (${target}).epub`);
      await app.dialogs([{ kind: "save", path: out }]);
      await page.click("#start-btn");
      await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
      // The engine was asked for the English name.
      const asked = (await requests()).filter((r) => String(r.system).startsWith("TASK: translate")).map((r) => String(r.system));
      assert.ok(asked.some((sys) => sys.includes(`into ${target}.`)), `a translation request into ${target}`);
      const book = (await app.invoke("list_library")).find((b) => b.title === `The Quiet Garden ${code}`);
      assert.equal(book?.target_language, target);
      if (!rtl) return;

      // The result's path reads left to right, its leading slash first.
      assert.equal(await page.getAttribute("#result-path", "dir"), "ltr");
      assert.equal(await page.textContent("#result-path"), out);
      await shootBoth(page, `rtl-${code}-result`);

      // The Library: the author, the language and the date each set apart, the arrow pointing on.
      // Leaving the result asks first.
      await app.dialogs([{ kind: "message", button: "ok" }]);
      await page.click("#tab-library");
      // Books by one author may stack together: the search, where shown, brings this one's row up.
      await page.waitForSelector("#library-list .library-row, #library-list .library-group, #library-shelf .library-book");
      if (await page.isVisible("#library-search")) await page.fill("#library-search", `The Quiet Garden ${code}`);
      await page.locator(`#library-list .library-row[data-epub-id="${book.epub_id}"] .library-row-select`).click();
      const meta = await page.textContent(`#library-list .library-row[data-epub-id="${book.epub_id}"] .library-meta`);
      assert.ok(meta.startsWith(`${FSI}Ada Lind${PDI} · \u2190 ${FSI}${shown}${PDI} · ${FSI}`), `library line "${meta}"`);
      await page.waitForTimeout(300);
      await shootBoth(page, `rtl-${code}-library`);

      // Compare & Edit: the English original left to right, the translation in its own direction
      // (Hebrew right to left, German left to right), whatever the interface reads.
      await page.click('#library-detail .lib-d-btn[data-action="compare"]');
      await page.waitForSelector("#compare-dialog[open] #compare-col-right [data-cmp-block]");
      const dirs = await page.evaluate(() => ["left", "right"].map((side) => {
        const col = document.getElementById(`compare-col-${side}`);
        return { dir: col.dir, lang: col.lang, text: getComputedStyle(col.querySelector("[data-cmp-block]")).direction, head: getComputedStyle(col.querySelector(".compare-col-head")).direction };
      }));
      assert.deepEqual(dirs[0], { dir: "auto", lang: "en", text: "ltr", head: "rtl" });
      assert.deepEqual(dirs[1], tag === "he" ? { dir: "rtl", lang: "he", text: "rtl", head: "rtl" } : { dir: "auto", lang: tag, text: "ltr", head: "rtl" });
      await shootBoth(page, `rtl-${code}-compare`);
    } finally {
      await context.close();
    }
  });
}
