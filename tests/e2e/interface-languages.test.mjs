// The interface in other languages: German, Arabic (right to left) and Japanese, each on the
// Translate and Library screens with a real translated book, in light and dark. Every visible text
// and every label a reader can meet (aria-label, title, placeholder) is checked against the English
// catalogue: a text that is an English catalogue text, where the language's catalogue has its own,
// is English left on the screen.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { chromiumPath, openStartPage, shotsDir, startApp, startMock, translationArgs, until, writeEpub } from "./book-fixtures.mjs";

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
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-lang-"));
  app = await startApp(home, mock.port);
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
