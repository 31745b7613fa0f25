// The Library in the browser after real runs: the headless application, the real engine and the
// mock model server. A book is translated, then listed, searched, sorted, shown on the shelf,
// opened in the pane, rated (the rating outlives a restart), refused deletion while a second run
// works on it, and deleted once that run ends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { launchBrowser } from "./harness.mjs";
import { chooseTargetLanguage, binDir, openLibraryPane, openStartPage, shotsDir, startApp, startMock, step, translationArgs, until, writeEpub, chooseSpeed } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

/** Hand-made book folders beside the real one, so the list has enough books for its controls. */
function writeShelfBooks(lib) {
  const titles = ["Winter Roads", "Salt and Iron", "A Map of Rivers", "The Lantern Year", "Night Ferry", "Cedar House", "Small Hours", "Quiet Engines"];
  titles.forEach((title, i) => {
    const id = `aaaaaaaaaa${i.toString(16).padStart(2, "0")}`;
    mkdirSync(join(lib, id), { recursive: true });
    writeFileSync(join(lib, id, "meta.json"), JSON.stringify({ title, author: i % 2 ? "Ines Moe" : "Tom Berg", uploaded_at: `2026-0${1 + (i % 3)}-1${i}T10:00:00Z` }));
    if (i % 3 === 0) writeFileSync(join(lib, id, "production_summary.json"), JSON.stringify({ model: "custom/mock", cost_usd: 0.2 + i / 10 }));
  });
}

const bookOf = async (app, title) => (await app.invoke("list_library")).find((e) => e.title === title);

let browser;
let mock;
let home;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-lib-"));
});
after(async () => {
  await browser?.close();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function openLibrary(context, app) {
  const page = await openStartPage(context, app);
  await page.click("#tab-library");
  await page.waitForSelector("#library-list .library-row:not(.is-placeholder), #library-shelf .library-book");
  return page;
}

const rowTitles = (page) => page.$$eval("#library-list .library-row .library-title", (els) => els.map((e) => e.textContent));

test("after a real run the Library lists, searches, sorts, shelves, rates, and deletes the book", async () => {
  const lib = join(home, "Library");
  mkdirSync(lib, { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  const epub = join(home, "Books", "garden.epub");
  writeEpub(epub);
  let app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light" });
  try {
    await app.invoke("start_translation", translationArgs(home, epub));
    const done = await until("the run to complete", async () => {
      const b = await bookOf(app, "The Quiet Garden");
      return b && b.status === "completed" ? b : null;
    });
    writeShelfBooks(lib);
    const id = done.epub_id;

    let page = await openLibrary(context, app);
    // The real book: status chip, cover, cost; the titles are text.
    const row = page.locator(`#library-list .library-row[data-epub-id="${id}"]`);
    assert.equal(await row.locator(".library-title").textContent(), "The Quiet Garden");
    assert.equal(await row.locator(".library-state .lib-chip").textContent(), "Done");
    await row.locator(".lib-cover.has-jacket img.lib-cover-img").waitFor();
    assert.match(await row.locator(".library-amount").textContent(), /^\$\d+\.\d{2,4}$/);
    assert.equal(await page.locator("#library-list .library-row").count(), 9);
    assert.equal(await page.isVisible("#library-controls"), true);

    // Search narrows the list; the count says so.
    await page.fill("#library-search", "garden");
    await page.waitForFunction(() => document.querySelectorAll("#library-list .library-row").length === 1);
    assert.equal(await page.textContent("#library-count"), "Showing 1 of 9 books");
    await page.fill("#library-search", "");
    await page.waitForFunction(() => document.querySelectorAll("#library-list .library-row").length === 9);

    // Sort by title.
    await page.selectOption("#library-sort", "title");
    const titles = await rowTitles(page);
    assert.deepEqual(titles, [...titles].sort((a, b) => a.localeCompare(b, "en", { sensitivity: "base" })));
    await page.selectOption("#library-sort", "recent");
    assert.equal((await rowTitles(page))[0], "The Quiet Garden");

    // The pane: journey, actions; "Show in folder" reveals the output.
    await row.locator(".library-row-select").click();
    await page.waitForSelector("#library-detail:not([hidden]) .lib-d-title");
    assert.equal(await page.textContent("#library-detail .lib-d-title"), "The Quiet Garden");
    const reveal = page.locator('#library-detail .lib-d-btn[data-action="reveal"]');
    assert.equal(await reveal.textContent(), "Show in folder");
    assert.equal(await reveal.getAttribute("class"), "lib-d-btn btn is-primary");
    await page.screenshot({ path: join(shotsDir, "library-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "library-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await assertAccessible(page, "the Library with a book's pane", { scope: "#view-library", reopen: (ar) => openLibraryPane(ar, done.epub_id) });
    await reveal.click();
    await until("the reveal", async () => (await app.log()).some((e) => e.kind === "reveal" && e.path === done.output_path), 5000);

    // Details: rate the translation.
    await page.click('#library-detail .lib-d-btn[data-action="details"]');
    await page.waitForSelector("#book-details-modal[open] .bd-rating .rating-btn");
    await page.click('#book-details-modal .bd-rating[data-phase="translate"] .rating-very_good');
    await page.waitForSelector('#book-details-modal .rating-very_good.rating-active');
    assert.equal(await page.isVisible("#book-details-modal .rating-clear"), true);
    await assertAccessible(page, "the book's details", { scope: "#book-details-modal", reopen: async (ar) => {
      await openLibraryPane(ar, done.epub_id);
      await ar.click('#library-detail .lib-d-btn[data-action="details"]');
      await ar.waitForSelector('#book-details-modal[open] .rating-very_good.rating-active');
    } });
    await page.screenshot({ path: join(shotsDir, "library-details-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "library-details-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await page.click("#book-details-close");
    await row.locator(".rating-badge.rating-very_good").waitFor();

    // Shelf view, remembered.
    await page.click("#library-view-shelf");
    await page.waitForSelector("#library-shelf:not([hidden]) .library-book");
    assert.equal(await page.locator("#library-shelf .library-book").count(), 9);
    await assertAccessible(page, "the Library's shelf", { scope: "#view-library", reopen: async (ar) => {
      await ar.click("#tab-library");
      await ar.waitForSelector("#library-shelf:not([hidden]) .library-book");
    } });
    await page.screenshot({ path: join(shotsDir, "library-shelf-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "library-shelf-dark.png") });
    await page.close();

    // A restart keeps the rating and the shelf choice.
    await app.stop();
    app = await startApp(home, mock.port);
    page = await openLibrary(context, app);
    await page.waitForSelector("#library-shelf:not([hidden]) .library-book");
    await page.click("#library-view-list");
    await page.locator(`#library-list .library-row[data-epub-id="${id}"] .rating-badge`).waitFor();
    assert.equal(await page.textContent(`#library-list .library-row[data-epub-id="${id}"] .rating-badge`), "Rated: Very good");

    // A second run of the same book: delete is refused while it works. Its requests are held at
    // the model until the checks are done, so it is still at work however slow the machine.
    await mock.control({ hold_text: "into German" });
    await app.invoke("start_translation", translationArgs(home, epub, "German"));
    await until("the second run", async () => (await bookOf(app, "The Quiet Garden"))?.status === "in_progress");
    await page.click("#library-refresh-btn");
    await page.locator(`#library-list .library-row[data-epub-id="${id}"] .lib-chip-progress`).waitFor();
    await page.click(`#library-list .library-row[data-epub-id="${id}"] .library-row-select`);
    const del = page.locator('#library-detail .lib-d-btn[data-action="delete"]');
    assert.equal(await del.isDisabled(), true);
    assert.match(await page.textContent("#library-detail .lib-d-reason"), /being worked on/);
    await assert.rejects(app.invoke("delete_book", { epubId: id }), /being worked on/);
    assert.equal(existsSync(join(lib, id)), true);
    // Show run opens the run's progress view.
    await page.click('#library-detail .lib-d-btn[data-action="show_run"]');
    await page.waitForSelector("#s-progress:not([hidden])");
    assert.equal(await page.textContent("#progress-filename"), "The Quiet Garden");
    await page.click("#tab-library");
    await step(page, page.waitForSelector("#library-detail:not([hidden]) .lib-d-title"));
    await mock.control({ hold_text: "" });
    await until("the second run to end", async () => (await bookOf(app, "The Quiet Garden"))?.status === "completed");

    // Afterwards the pane deletes it, after asking.
    await page.click("#library-refresh-btn");
    await page.waitForFunction((bid) => !document.querySelector(`#library-detail .lib-d-btn[data-action="delete"]`)?.disabled &&
      document.querySelector("#library-detail .lib-d-title")?.textContent === "The Quiet Garden", id);
    // Re-translate: the book is back in the Translate setup with its language; nothing starts.
    // The book's record says "completed" a moment before the engine lets go of the run's row, and
    // a book whose run is still held is shown as busy instead: wait for the row too.
    await until("the run to leave the active runs", async () => !(await app.invoke("list_active_runs")).some((r) => r.epub_id === id));
    const runsBefore = (await app.invoke("list_active_runs")).length;
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.click('#library-detail .lib-d-btn[data-action="chapters"]');
    await page.waitForSelector("#view-translate:not([hidden])").catch(async (e) => {
      // Seen once on a busy machine: say what the page was doing.
      const log = await page.evaluate(() => (document.getElementById("debug-log")?.textContent ?? "").split("\n").slice(-40).join("\n"));
      throw new Error(`${e.message}\npage errors: ${pageErrors.join("; ")}\npage log:\n${log}`);
    });
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "The Quiet Garden");
    assert.equal(await page.inputValue("#target-language-select"), "German");
    assert.equal((await app.invoke("list_active_runs")).length, runsBefore);
    await page.click("#tab-library");
    await page.waitForFunction(() => document.querySelector("#library-detail .lib-d-title")?.textContent === "The Quiet Garden");
    await app.dialogs([{ kind: "message", button: "cancel" }]);
    await del.click();
    await until("the declined confirmation", async () => (await app.log()).some((e) => e.kind === "dialog" && e.dialog === "message"), 5000);
    assert.equal(existsSync(join(lib, id)), true, "declining keeps the book");
    await app.dialogs([{ kind: "message", button: "ok" }]);
    await del.click();
    await page.waitForFunction((bid) => !document.querySelector(`#library-list .library-row[data-epub-id="${bid}"]`), id);
    assert.equal(existsSync(join(lib, id)), false);
    assert.equal(JSON.parse(readFileSync(join(lib, "ratings.json"), "utf8"))[id].translate.rating, "very_good");
  } finally {
    await mock.control({ hold_text: "" });
    await context.close();
    await app.stop();
  }
});

test("during a long run the book's row follows the run's progress within one poll", async () => {
  const h = mkdtempSync(join(tmpdir(), "orvik-e2e-lib-run-"));
  for (const d of ["Library", "Books", "Out"]) mkdirSync(join(h, d), { recursive: true });
  const epub = join(h, "Books", "long.epub");
  const made = spawnSync(join(binDir, "orvik-epub-fixture"), [epub, "--chapters", "300", "--chapter-bytes", "600", "--title", "The Long Road"], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  const app = await startApp(h, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light" });
  try {
    await app.invoke("save_key", { provider: "openai", key: "sk-e2e-0123456789abcdef" });
    const page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.4-mini" });
    await mock.control({ latency_ms: 1000 });
    await app.dialogs([{ kind: "open", paths: [epub] }]);
    await page.click("#pick-btn");
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "long.epub");
    await chooseTargetLanguage(page, "French");
    await chooseSpeed(page, "realtime");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    await app.dialogs([{ kind: "save", path: join(h, "Out", "long (French).epub") }]);
    await page.click("#start-btn");
    await page.waitForSelector("#s-progress:not([hidden])");
    await page.click("#tab-library");
    const rowText = () => page.evaluate(() => document.querySelector("#library-list .library-row .library-progress-text")?.textContent ?? "");
    await until("the row's progress", async () => /% done/.test(await rowText()), 20000).catch(async (e) => {
      console.log(await page.evaluate(() => document.getElementById("library-list").outerHTML.slice(0, 3000)), await app.invoke("list_active_runs"));
      throw e;
    });

    // Once a second: the row's percentage and the run's own (what the strip's poll reads). The row
    // may lag by one poll (5 s), never more.
    const samples = [];
    const t0 = Date.now();
    while (Date.now() - t0 < 16000) {
      const runs = await app.invoke("list_active_runs");
      if (runs.length === 0) break;
      const row = Number(/(\d+)% done/.exec(await rowText())?.[1] ?? NaN);
      samples.push({ at: Date.now(), row, run: Math.round(runs[0].percent ?? 0) });
      await page.waitForTimeout(1000);
    }
    const distinct = new Set(samples.map((s) => s.row));
    assert.ok(distinct.size >= 3, `the row moved: ${JSON.stringify(samples)}`);
    for (const s of samples) {
      const before = samples.filter((p) => p.at <= s.at - 6500);
      if (before.length) assert.ok(s.row >= before[before.length - 1].run, `the row lags more than one poll: ${JSON.stringify(samples)}`);
    }
    await mock.control({ latency_ms: 0 });
    await until("the run to end", async () => (await app.invoke("list_active_runs")).length === 0, 60000);
  } finally {
    await mock.control({ latency_ms: 0 });
    await context.close();
    await app.stop();
    rmSync(h, { recursive: true, force: true });
  }
});

test("with a damaged state database the Library still lists the books and says what is wrong", async () => {
  const h = mkdtempSync(join(tmpdir(), "orvik-e2e-lib-damaged-"));
  const lib = join(h, "Library");
  mkdirSync(lib, { recursive: true });
  writeShelfBooks(lib);
  writeFileSync(join(lib, "state.db"), "this is no database ".repeat(400));
  const app = await startApp(h, mock.port);
  try {
    for (const colorScheme of ["light", "dark"]) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme });
      try {
        const page = await openLibrary(context, app);
        const problem = page.locator("#library-problem");
        await problem.waitFor({ state: "visible" });
        const text = await problem.textContent();
        assert.match(text, /^Orvik could not read everything about your books: Orvik's state database .* is damaged \(file is not a database\)\./);
        assert.equal((await rowTitles(page)).length, 8);
        await page.screenshot({ path: join(shotsDir, `library-damaged-db-${colorScheme}.png`) });
        // One scan covers light, dark and right to left.
        if (colorScheme === "light")
          await assertAccessible(page, "the Library over a damaged database", { scope: "#view-library", reopen: async (ar) => {
            await ar.click("#tab-library");
            await ar.waitForSelector("#library-problem:not([hidden])");
          } });
      } finally {
        await context.close();
      }
    }
    // A start on that database is refused with the reason, and the file is left as it was.
    mkdirSync(join(h, "Books"), { recursive: true });
    mkdirSync(join(h, "Out"), { recursive: true });
    const book = join(h, "Books", "b.epub");
    writeEpub(book);
    await assert.rejects(app.invoke("start_translation", translationArgs(h, book)), /is damaged \(file is not a database\)\. Quit Orvik, move the file aside/);
    assert.equal(readFileSync(join(lib, "state.db"), "utf8"), "this is no database ".repeat(400));
  } finally {
    await app.stop();
    rmSync(h, { recursive: true, force: true });
  }
});
