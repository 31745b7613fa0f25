// Opening a book on the Translate screen, against the real app and engine: the open dialog and
// window drops (through the headless test hooks), the language summary, the checking state and
// the verdict, the cover and the chapter tiles, the chapter picker, a second book dropped before
// the first report arrives, and damaged files.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { startApp, launchBrowser, BIN } from "./harness.mjs";
import { assertAccessible } from "./axe.mjs";

const binDir = dirname(resolve(BIN));
const shotsDir = process.env.ORVIK_E2E_SHOTS ?? resolve(binDir, "../e2e-screenshots");
const work = mkdtempSync(join(tmpdir(), "orvik-e2e-books-"));

function fixture(name, args = []) {
  const out = join(work, name);
  const r = spawnSync(join(binDir, "orvik-epub-fixture"), [out, ...args], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return out;
}

// A ZIP with one stored entry and no META-INF/container.xml.
function zipWithout(name) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const data = Buffer.from("application/epub+zip");
  const fname = Buffer.from("mimetype");
  let crc = 0xffffffff;
  for (const b of data) crc = crcTable[(crc ^ b) & 0xff] ^ (crc >>> 8);
  crc = (crc ^ 0xffffffff) >>> 0;
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(10, 4); local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(fname.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(10, 6); central.writeUInt32LE(crc, 16);
  central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24); central.writeUInt16LE(fname.length, 28);
  const cdOffset = local.length + fname.length + data.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + fname.length, 12); end.writeUInt32LE(cdOffset, 16);
  const out = join(work, name);
  writeFileSync(out, Buffer.concat([local, fname, data, central, fname, end]));
  return out;
}

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

async function withPage(options, fn) {
  const app = await startApp();
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, ...options });
  const page = await context.newPage();
  try {
    await page.goto(app.url);
    await page.evaluate(() => {
      for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"])
        localStorage.setItem(k, "1");
    });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await fn({ page, app });
  } finally {
    await context.close();
    await app.stop();
  }
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

test("picking a book shows its name, language, the checking state, then the verdict, cover and chapters", async () => {
  const book = fixture("lantern.epub", ["--chapters", "8", "--images", "3"]);
  await withPage({ colorScheme: "light" }, async ({ page, app }) => {
    // Every class the verdict panel takes on its way, recorded from before the pick.
    await page.evaluate(() => {
      const panel = document.getElementById("translatability-panel");
      window.panelStates = [];
      new MutationObserver(() => window.panelStates.push(panel.className)).observe(panel, { attributes: true });
    });
    await app.dialogs([{ kind: "open", paths: [book] }]);
    await page.click("#pick-btn");
    await page.waitForSelector("#s-file-ready:not([hidden])");
    assert.equal(await text(page, "#file-name"), "lantern.epub");
    await page.waitForSelector(".translatability-panel.verdict-green");
    assert.equal(await text(page, ".tp-headline"), "Looks good to translate");
    const states = await page.evaluate(() => window.panelStates);
    assert.ok(states.includes("translatability-panel tp-checking"), String(states));
    assert.ok(states.indexOf("translatability-panel tp-checking") < states.indexOf("translatability-panel verdict-green"));
    assert.match(await text(page, ".tp-ready"), /^Chapters checked: 8 — all look ready to translate\.$/);
    await page.waitForFunction(() => document.getElementById("language-summary").textContent === "English (detected)");
    assert.equal(await page.$eval("#source-language-select", (s) => s.value), "English");
    assert.equal(await page.$eval("#file-cover-img", (i) => !i.hidden && i.src.startsWith("data:image/svg+xml;base64,")), true);
    // Cover page, copyright page and eight chapters: ten tiles, the two front pages skipped.
    assert.equal(await page.$$eval(".chapter-strip-tile", (t) => t.length), 10);
    assert.equal(await page.$$eval(".chapter-strip-tile.cs-skip", (t) => t.length), 2);
    assert.equal(await text(page, "#chapter-chip-sub"), "8 of 10 · skipping cover, copyright");
    await page.screenshot({ path: join(shotsDir, "book-opened-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "book-opened-dark.png") });

    // Unticking a chapter in the picker changes the summary and the tile.
    await page.click("#chapter-summary-card");
    await page.waitForSelector("#chapter-modal[open]");
    assert.match(await text(page, "#chapter-modal-sub"), /^Translating 8 of 10/);
    await page.uncheck('.cm-row[data-chapter-order="3"] input[type=checkbox]');
    assert.equal(await text(page, "#chapter-chip-sub"), "7 of 10 · skipping cover, copyright");
    assert.match(await text(page, "#chapter-modal-sub"), /^Translating 7 of 10/);
    await page.screenshot({ path: join(shotsDir, "chapter-picker-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await page.screenshot({ path: join(shotsDir, "chapter-picker-light.png") });
    await page.click("#chapter-modal-done");
    assert.equal(await page.$$eval(".chapter-strip-tile.cs-skip", (t) => t.length), 3);
  });
});

test("the chapter chooser of a 3,000-chapter book draws only the rows in view and works by mouse and keyboard", async () => {
  const book = fixture("long.epub", ["--chapters", "3000", "--chapter-bytes", "300"]);
  await withPage({ colorScheme: "light", viewport: { width: 1200, height: 800 } }, async ({ page, app }) => {
    await app.dialogs([{ kind: "open", paths: [book] }]);
    await page.click("#pick-btn");
    await page.waitForSelector(".translatability-panel.verdict-green");
    const sub = () => text(page, "#chapter-chip-sub");
    assert.equal(await sub(), "3,000 of 3,002 · skipping cover, copyright");
    await page.click("#chapter-summary-card");
    await page.waitForSelector("#chapter-modal[open] .cm-row");
    const drawn = () => page.$$eval("#chapter-modal .cm-row", (rows) => rows.map((r) => Number(r.dataset.chapterOrder)));
    const focusedOrder = () => page.evaluate(() => Number(document.activeElement?.closest(".cm-row")?.dataset.chapterOrder ?? -1));
    const first = await drawn();
    assert.ok(first.length > 5 && first.length < 80, `${first.length} rows drawn`);
    assert.deepEqual(first, first.map((_, i) => i), "the rows from the top, in book order");
    // Each row says where it stands in its section.
    const body = await page.$eval('.cm-row[data-chapter-order="2"]', (r) => {
      const item = r.closest("[role=listitem]");
      return [item.getAttribute("aria-posinset"), item.getAttribute("aria-setsize"), item.parentElement.getAttribute("role")];
    });
    assert.deepEqual(body, ["1", "3000", "list"]);
    await assertAccessible(page, "the chapter chooser of a long book", { scope: "#chapter-modal", reopen: async (ar) => {
      await app.dialogs([{ kind: "open", paths: [book] }]);
      await ar.click("#pick-btn");
      await ar.waitForSelector(".translatability-panel.verdict-green");
      await ar.click("#chapter-summary-card");
      await ar.waitForSelector("#chapter-modal[open] .cm-row");
    } });

    // Mouse: untick a row, scroll with the wheel to the last chapter, untick it too.
    await page.uncheck('.cm-row[data-chapter-order="4"] input[type=checkbox]');
    assert.equal(await sub(), "2,999 of 3,002 · skipping cover, copyright");
    await page.mouse.move(600, 400);
    for (let i = 0; i < 200 && !(await page.$('.cm-row[data-chapter-order="3001"]')); i++) await page.mouse.wheel(0, 20000);
    await page.waitForSelector('.cm-row[data-chapter-order="3001"]');
    assert.ok((await drawn()).length < 80, "rows scrolled past are dropped");
    assert.equal(await text(page, '.cm-row[data-chapter-order="3001"] .cm-title'), "Chapter 3000");
    await page.uncheck('.cm-row[data-chapter-order="3001"] input[type=checkbox]');
    assert.equal(await sub(), "2,998 of 3,002 · skipping cover, copyright");
    await page.screenshot({ path: join(shotsDir, "chapter-chooser-long-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "chapter-chooser-long-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });

    // Keyboard: Home to the first row, down the rows with the arrow key and Tab (past the rows that
    // were drawn), End to the last; Space ticks the row that has the focus.
    await page.focus('.cm-row[data-chapter-order="3001"] input[type=checkbox]');
    await page.keyboard.press("Home");
    assert.equal(await focusedOrder(), 0);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedOrder(), 2);
    for (let i = 0; i < 60; i++) await page.keyboard.press("Tab");
    assert.equal(await focusedOrder(), 62);
    await page.keyboard.press("Space");
    assert.equal(await sub(), "2,997 of 3,002 · skipping cover, copyright");
    await page.keyboard.press("End");
    assert.equal(await focusedOrder(), 3001);
    await page.keyboard.press("Space");
    assert.equal(await sub(), "2,998 of 3,002 · skipping cover, copyright");
    await page.keyboard.press("PageUp");
    assert.ok((await focusedOrder()) < 3001);

    // A tile far down the strip opens the chooser on its chapter; Skip all and Translate all reach
    // every row of the section, drawn or not.
    await page.keyboard.press("Escape");
    await page.click('.chapter-strip-tile[data-chapter-order="60"]');
    await page.waitForSelector('#chapter-modal[open] .cm-row[data-chapter-order="60"]');
    const centred = await page.$eval('.cm-row[data-chapter-order="60"]', (r) => {
      const b = document.getElementById("chapter-modal-body").getBoundingClientRect();
      const box = r.getBoundingClientRect();
      return Math.abs(box.top + box.height / 2 - (b.top + b.height / 2)) < box.height;
    });
    assert.ok(centred, "the tile's chapter is in the middle of the view");
    const skipAll = page.locator('.csp-section[data-section="body"] button', { hasText: "Skip all" });
    await skipAll.click();
    assert.equal(await sub(), "0 of 3,002 · skipping cover, copyright");
    await page.locator('.csp-section[data-section="body"] button', { hasText: "Translate all" }).click();
    assert.equal(await sub(), "3,000 of 3,002 · skipping cover, copyright");
    await page.click("#chapter-modal-done");
    // The first 71 tiles and a "more" tile, whatever the book's length.
    assert.equal(await page.$$eval(".chapter-strip-tile", (t) => t.length), 72);
  });
});

test("a second book dropped before the first report arrives shows only the second report", async () => {
  const big = fixture("big.epub", ["--chapters", "300", "--chapter-bytes", "15000", "--images", "40"]);
  const small = fixture("small.epub", ["--chapters", "3", "--language", "de", "--no-front-matter"]);
  await withPage({}, async ({ page, app }) => {
    // The first book's assessment is held on its way to the app until the second book's report
    // is drawn, however quick the machine.
    let release;
    const held = new Promise((r) => (release = r));
    let first = true;
    await page.route("**/ipc/assess_epub", async (route) => {
      if (first) {
        first = false;
        await held;
      }
      await route.continue();
    });
    await app.event({ kind: "drop", paths: [big] });
    await page.waitForFunction(() => document.getElementById("file-name").textContent === "big.epub");
    await app.event({ kind: "drop", paths: [small] });
    await page.waitForSelector(".translatability-panel.verdict-green");
    // The first book's report arrives after all; it must change nothing.
    release();
    await page.waitForFunction((p) => document.getElementById("debug-log").textContent.includes(`[assess] ${p}: another book was opened meanwhile`), big);
    assert.equal(await text(page, "#file-name"), "small.epub");
    assert.equal(await page.$$eval(".chapter-strip-tile", (t) => t.length), 3);
    assert.match(await text(page, ".tp-ready"), /Chapters checked: 3 /);
    assert.equal(await text(page, "#language-summary"), "German (detected)");
  });
});

test("drops of other files and damaged books give their messages, and the page stays usable", async () => {
  const notes = join(work, "notes.txt");
  writeFileSync(notes, "not a book\n");
  const fake = join(work, "fake.epub");
  writeFileSync(fake, "this is not a zip file\n");
  const empty = zipWithout("nocontainer.epub");
  const good = fixture("good.epub", ["--chapters", "2"]);
  await withPage({}, async ({ page, app }) => {
    await app.event({ kind: "drop", paths: [notes] });
    await page.waitForSelector("#drop-msg:not([hidden])");
    assert.equal(await text(page, "#drop-msg"), "Only EPUB and PDF files are supported.");
    assert.equal(await page.isVisible("#s-idle"), true);

    await app.event({ kind: "drop", paths: [fake] });
    await page.waitForSelector(".translatability-panel.tp-error");
    assert.match(await text(page, ".translatability-panel"), /^Couldn't assess this book — not a valid ZIP\/EPUB: /);
    await page.screenshot({ path: join(shotsDir, "book-damaged-light.png") });

    await app.event({ kind: "drop", paths: [empty] });
    await page.waitForFunction(() =>
      document.querySelector(".translatability-panel").textContent ===
      "Couldn't assess this book — META-INF/container.xml not found");

    await app.event({ kind: "drop", paths: [notes, good] });
    await page.waitForSelector(".translatability-panel.verdict-green");
    assert.equal(await text(page, "#file-name"), "good.epub");
    await page.waitForFunction(() =>
      document.getElementById("drop-msg").textContent === "Multiple files dropped — only the first EPUB was loaded.");
  });
});
