// A book's history across runs, in the browser against the real application, engine and a mock
// model that logs every request: chapters left out stay left out on every road back to the
// setup (Library Resume, Re-translate, the interrupted banner), each chapter shows what became of
// it, the estimate counts only what is left; a priced run killed twice and resumed costs what all
// its parts cost on its result screen, in the Library and in Stats; a batch whose every call
// fails says so.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { binDir, chooseTargetLanguage, openLibraryPane, openStartPage, shots, shotsDir, startApp, startMock, until, zipEpub, chooseSpeed } from "./book-fixtures.mjs";

let browser, mock;
const homes = [];

// Eight chapters, each with a title and a word found nowhere else, so the mock's log tells which
// reached it.
const CHAPTERS = [
  ["Alder Road", "Alderwood"],
  ["Brightwater Lane", "Brightwater"],
  ["Copper Hill", "Copperfield"],
  ["Dun Harbour", "Dunmore"],
  ["Elm Quay", "Elmstead"],
  ["Fen Gate", "Fenwick"],
  ["Gull Rock", "Gullholm"],
  ["Heron Point", "Heronsby"],
];
// A second book takes a tag on its words and titles, so the mock's log tells the two apart.
let tag = "";
const word = (n) => CHAPTERS[n - 1][1] + tag;
const title = (n) => CHAPTERS[n - 1][0] + tag;

function writeBook(path, bookTitle) {
  const chapters = CHAPTERS.map((_, i) => [title(i + 1), word(i + 1)]);
  const items = chapters.map((_, i) => `<item id="c${i + 1}" href="c${i + 1}.xhtml" media-type="application/xhtml+xml"/>`).join("");
  const spine = chapters.map((_, i) => `<itemref idref="c${i + 1}"/>`).join("");
  const nav = chapters.map(([t], i) => `<li><a href="c${i + 1}.xhtml">${t}</a></li>`).join("");
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:8e3f2d4b-9a1e-4d72-8b66-2e8a4d3c0f53</dc:identifier><dc:title>${bookTitle}</dc:title><dc:creator>Ada Lind</dc:creator><dc:language>en</dc:language><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest>${items}<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine>${spine}</spine></package>`,
    "OEBPS/nav.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol>${nav}</ol></nav></body></html>`,
  };
  chapters.forEach(([t, w], i) => {
    const paras = Array.from({ length: 16 }, (_, p) =>
      `<p>On the ${p + 1}th morning the keeper of ${w} walked down to the harbour and counted the boats that had come in with the tide, one by one, before the bell.</p>`).join("");
    files[`OEBPS/c${i + 1}.xhtml`] = `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>${t}</title></head><body><h1>${t}</h1>${paras}</body></html>`;
  });
  zipEpub(path, files);
}

before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
});
after(async () => {
  await browser?.close();
  mock?.stop();
  for (const h of homes) rmSync(h, { recursive: true, force: true });
});

function newHome(name) {
  const home = mkdtempSync(join(tmpdir(), `orvik-e2e-${name}-`));
  for (const d of ["Library", "Books", "Out"]) mkdirSync(join(home, d), { recursive: true });
  homes.push(home);
  return home;
}

async function launch(home) {
  const app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  await app.invoke("save_key", { provider: "openai", key: "sk-e2e-0123456789abcdef" });
  return app;
}

/** The mock's log of the last 200 requests, and what they asked as one text. */
const requests = async () => (await fetch(`http://127.0.0.1:${mock.port}/control/requests`)).json();
const asked = (log) => log.map((r) => `${r.system}\n${r.user}`).join("\n");

const extraOf = (row) => (row && typeof row.extra === "string" ? JSON.parse(row.extra) : {});
const doneCount = async (app, jobId) => (extraOf(await app.invoke("get_job_status", { jobId })).done_indices ?? []).length;

function enginePid(appPid) {
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const m = /^\d+ \((.*)\) \S+ (\d+)/.exec(readFileSync(`/proc/${d}/stat`, "utf8"));
      if (m && Number(m[2]) === appPid && m[1].startsWith("orvik-sidecar")) return Number(d);
    } catch {
      /* gone */
    }
  }
  return null;
}

const chipText = (page) => page.textContent("#chapter-chip-sub");

async function openPicker(page) {
  await page.click("#chapter-summary-card");
  await page.waitForSelector("#chapter-modal[open]");
}
const pickerRow = (page, n) => page.locator("#chapter-modal .cm-row", { hasText: title(n) });
async function closePicker(page) {
  await page.click("#chapter-modal-done");
  await page.waitForFunction(() => !document.getElementById("chapter-modal").open);
}

/** The picker's rows: title → [ticked, state chip text]. */
const pickerRows = (page) =>
  page.$$eval("#chapter-modal .cm-row", (rows) =>
    Object.fromEntries(rows.map((r) => [r.querySelector(".cm-title").textContent, [r.querySelector("input").checked, r.querySelector(".cm-state")?.textContent ?? null]])));

/** The estimate in the picker's subtitle, in dollars. */
async function pickerEstimate(page) {
  const sub = await page.textContent("#chapter-modal-sub");
  const m = /≈ \$(\d+\.\d+)/.exec(sub);
  assert.ok(m, `an estimate in "${sub}"`);
  return Number(m[1]);
}

/**
 * The picker's estimate counts only the chapters left to translate: marking the `done` translated
 * ones for a fresh translation too makes it that of all the ticked ones, in proportion.
 */
async function assertEstimateCountsLeft(page, done, left) {
  const resumeEstimate = await pickerEstimate(page);
  const redoBoxes = page.locator("#chapter-modal .cm-row", { has: page.locator(".cm-state-translated") }).locator(".cm-redo input");
  assert.equal(await redoBoxes.count(), done);
  for (let i = 0; i < done; i++) await redoBoxes.nth(i).check();
  assert.equal(await chipText(page), `Re-translating ${done + left} of 8`);
  const allEstimate = await pickerEstimate(page);
  assert.ok(Math.abs(resumeEstimate - (allEstimate * left) / (done + left)) <= 0.01 + 0.05 * allEstimate,
    `resume ${resumeEstimate} against ${allEstimate} × ${left}/${done + left}`);
  for (let i = 0; i < done; i++) await redoBoxes.nth(i).uncheck();
  assert.equal(await pickerEstimate(page), resumeEstimate);
}

/** The chooser of a book cancelled with `done` chapters translated and 2 and 3 left out. */
async function assertChoiceAndStates(page, done, left) {
  assert.equal(await chipText(page), `Re-translating ${left} of 8 · ${done} reused free`);
  await openPicker(page);
  assert.match(await page.textContent("#chapter-modal-sub"), new RegExp(`^Re-translating ${left} of 8 · ${done} reused free · ≈ \\$`));
  const rows = await pickerRows(page);
  assert.deepEqual(rows[title(2)], [false, "unchanged · you skipped it"]);
  assert.deepEqual(rows[title(3)], [false, "unchanged · you skipped it"]);
  const states = Object.values(rows).map(([, s]) => s);
  assert.equal(states.filter((s) => s === "translated").length, done);
  assert.equal(states.filter((s) => s === "not translated").length, left);
  await assertEstimateCountsLeft(page, done, left);
}

async function startRealtime(page, app, out) {
  await chooseTargetLanguage(page, "French");
  await chooseSpeed(page, "realtime");
  await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
  await app.dialogs([{ kind: "save", path: out }]);
  await page.click("#start-btn");
  // Its progress screen, or the result of a run quick enough to be over before that was seen.
  await page.waitForSelector("#s-progress:not([hidden]), #s-result:not([hidden])");
}

/** The book's run now at work, once it has registered its book. */
const runningJob = (app, epubId) =>
  until("the run listed", async () => (await app.invoke("list_active_runs")).find((r) => r.epub_id && (!epubId || r.epub_id === epubId)));

/** Opens the book's Library pane, saying OK to leaving a result screen first. */
async function libraryPane(page, app, epubId) {
  if (await page.isVisible("#s-result")) await app.dialogs([{ kind: "message", button: "ok" }]);
  await openLibraryPane(page, epubId);
}

function navOf(epub) {
  return execFileSync("unzip", ["-p", epub, "OEBPS/nav.xhtml"], { encoding: "utf8" });
}
function chapterOf(epub, n) {
  return execFileSync("unzip", ["-p", epub, `OEBPS/c${n}.xhtml`], { encoding: "utf8" });
}

test("chapters left out stay left out when the book comes back from the Library, and each shows what became of it", async () => {
  const home = newHome("history");
  const app = await launch(home);
  // The last chapter is held at the model, so the cancel always leaves a chapter to do.
  await mock.control({ reset: true, latency_ms: 700, usage_scale: 1, slow_text: `keeper of ${word(8)}`, slow_ms: 120000 });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.5" });
    const epub = join(home, "Books", "eight-towns.epub");
    writeBook(epub, "Eight Towns");
    await app.dialogs([{ kind: "open", paths: [epub] }]);
    await page.click("#pick-btn");
    await page.waitForSelector(".chapter-strip-tile");
    await openPicker(page);
    await pickerRow(page, 2).locator("input").first().uncheck();
    await pickerRow(page, 3).locator("input").first().uncheck();
    await closePicker(page);
    assert.equal(await chipText(page), "6 of 8");
    await startRealtime(page, app, join(home, "Out", "eight (French).epub"));
    const first = await runningJob(app);
    await until("two chapters done", async () => (await doneCount(app, first.job_id)) >= 2, 60000);
    await page.click("#cancel-btn");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
    assert.match(await page.textContent("#result-msg"), /^Translation cancelled/);
    const id = first.epub_id;
    const done = await doneCount(app, first.job_id);
    assert.ok(done >= 2 && done < 6, `done ${done}`);

    // Library › Re-translate on the cancelled book, then Library › Resume translation: on both
    // roads the choice and the chapters' states come back, and the estimate counts what is left.
    await mock.control({ latency_ms: 0, slow_text: "" });
    const left = 6 - done;
    await libraryPane(page, app, id);
    await page.click('#library-detail .lib-d-btn[data-action="chapters"]');
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "Eight Towns");
    await page.waitForSelector(".chapter-strip-tile");
    await assertChoiceAndStates(page, done, left);
    await closePicker(page);
    await libraryPane(page, app, id);
    await page.click('#library-detail .lib-d-btn[data-action="resume_translation"]');
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "Eight Towns");
    await page.waitForSelector(".chapter-strip-tile");
    await assertChoiceAndStates(page, done, left);
    await shots(page, "chooser-states");
    await closePicker(page);
    const resumedFrom = await mock.mark();
    await startRealtime(page, app, join(home, "Out", "eight (French).epub"));
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#result-msg"), "Translation complete.");
    const resumed = asked(await mock.requestsSince(resumedFrom));
    // Done chapters were reused, the rest asked for; the left-out ones never, not even their titles.
    const doneWords = [1, 4, 5, 6, 7, 8].filter((n) => !resumed.includes(`keeper of ${word(n)}`));
    assert.equal(doneWords.length, done, `reused: ${doneWords.map(word)}`);
    const everything = asked(await requests());
    for (const n of [2, 3]) {
      assert.ok(!everything.includes(word(n)), `${word(n)} reached the model`);
      assert.ok(!everything.includes(title(n)), `${title(n)} reached the model`);
    }
    // In the book, the left-out chapters and their contents entries are in the source language.
    const out = join(home, "Out", "eight (French).epub");
    const nav = navOf(out);
    assert.ok(nav.includes(`>${title(2)}</a>`) && nav.includes(`>${title(3)}</a>`), nav);
    assert.ok(nav.includes(`«${title(1).toUpperCase()}»`), nav);
    assert.ok(chapterOf(out, 2).includes(`keeper of ${word(2)}`));

    // Library › Re-translate: untick a translated chapter (its translation will be discarded) and
    // mark another for a fresh translation; only that one is sent.
    await libraryPane(page, app, id);
    await page.click('#library-detail .lib-d-btn[data-action="chapters"]');
    await page.waitForFunction(() => /^Nothing to translate · 6 chapters reused free$/.test(document.getElementById("chapter-chip-sub")?.textContent ?? ""));
    await openPicker(page);
    await pickerRow(page, 1).locator("input").first().uncheck();
    await pickerRow(page, 4).locator(".cm-redo input").check();
    assert.equal(await pickerRow(page, 1).locator(".cm-state").textContent(), "translation will be discarded");
    assert.equal(await chipText(page), "Re-translating 1 of 8 · 4 reused free · 1 translation discarded");
    await shots(page, "chooser-retranslate");
    await closePicker(page);
    const redoFrom = await mock.mark();
    await startRealtime(page, app, join(home, "Out", "eight again (French).epub"));
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    const redo = asked((await mock.requestsSince(redoFrom)).filter((r) => String(r.system).startsWith("TASK: translate")));
    for (const n of [1, 2, 3, 5, 6, 7, 8]) assert.ok(!redo.includes(`keeper of ${word(n)}`), `${word(n)} sent again`);
    assert.ok(redo.includes(`keeper of ${word(4)}`));
    const again = join(home, "Out", "eight again (French).epub");
    assert.ok(chapterOf(again, 1).includes(`keeper of ${word(1)}`), "chapter 1 is back in the source language");
    assert.ok(chapterOf(again, 4).includes(`KEEPER OF ${word(4).toUpperCase()}`));
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a priced run killed twice and resumed, from its banner and from the Library, costs all its parts; the finished book has no banner", async () => {
  const home = newHome("resumed-cost");
  tag = "ia";
  let app = await launch(home);
  // In each run that is killed the model answers one chapter and holds every other one, so the
  // kill finds the run at work with exactly that chapter done, however slow the machine is.
  await mock.control({ reset: true, latency_ms: 60000, usage_scale: 20 });
  const letThrough = (n) => mock.control({ slow_text: `keeper of ${word(n)}`, slow_ms: 0 });
  let context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  const jobs = [];
  // `done`: the chapters the run's row counts as done once its answered chapter is in (those
  // reused from earlier parts with it).
  const killMidRun = async (epubId, done) => {
    const r = await runningJob(app, epubId);
    jobs.push(r.job_id);
    await until("the answered chapter done", async () => (await doneCount(app, r.job_id)) >= done, 60000);
    process.kill(enginePid(app.pid), "SIGKILL");
    await until("the run interrupted", async () => (await app.invoke("get_job_status", { jobId: r.job_id }))?.status === "interrupted", 15000);
    await context.close();
    await app.stop();
    app = await launch(home);
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
    return r.epub_id;
  };
  try {
    let page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.5" });
    const epub = join(home, "Books", "harbours.epub");
    writeBook(epub, "Eight Harbours");
    await app.dialogs([{ kind: "open", paths: [epub] }]);
    await page.click("#pick-btn");
    await page.waitForSelector(".chapter-strip-tile");
    await openPicker(page);
    await pickerRow(page, 5).locator("input").first().uncheck();
    await pickerRow(page, 6).locator("input").first().uncheck();
    await closePicker(page);
    await letThrough(1);
    await startRealtime(page, app, join(home, "Out", "harbours (French).epub"));
    const id = await killMidRun(null, 1);

    // The interrupted banner's Resume: the choice and the states are there.
    page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.5" });
    const banner = page.locator("#batch-banners .interrupted-banner");
    await banner.waitFor();
    await banner.locator(".batch-banner-resume").click();
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "Eight Harbours");
    await page.waitForSelector(".chapter-strip-tile");
    // Six chosen, the first answered before the kill: five to do, one reused.
    const chip = /^Re-translating (\d) of 8 · (\d) reused free$/.exec(await chipText(page));
    assert.deepEqual(chip?.slice(1), ["5", "1"], await chipText(page));
    await openPicker(page);
    const rows = await pickerRows(page);
    assert.deepEqual(rows[title(5)], [false, "unchanged · you skipped it"]);
    assert.deepEqual(rows[title(6)], [false, "unchanged · you skipped it"]);
    await assertEstimateCountsLeft(page, Number(chip[2]), Number(chip[1]));
    await closePicker(page);
    await letThrough(2);
    await startRealtime(page, app, join(home, "Out", "harbours (French).epub"));
    await killMidRun(id, 2);

    // This time from the Library; the banner stays unused.
    page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.5" });
    await page.locator("#batch-banners .interrupted-banner").waitFor();
    await mock.control({ latency_ms: 0, slow_text: "" });
    await libraryPane(page, app, id);
    await page.click('#library-detail .lib-d-btn[data-action="resume_translation"]');
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "Eight Harbours");
    await page.waitForSelector(".chapter-strip-tile");
    await startRealtime(page, app, join(home, "Out", "harbours (French).epub"));
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#result-msg"), "Translation complete.");
    jobs.push(await app.invoke("get_recent_job_id"));
    const everything = asked(await requests());
    for (const n of [5, 6]) assert.ok(!everything.includes(word(n)), `${word(n)} reached the model`);

    // Every part's cost, in the Library and in Stats.
    const costs = await Promise.all(jobs.map(async (jobId) => (await app.invoke("get_job_status", { jobId })).cost_usd));
    assert.equal(costs.length, 3);
    for (const c of costs) assert.ok(c > 0, `each part cost something: ${costs}`);
    const total = costs.reduce((a, b) => a + b, 0);
    const money = `$${total.toFixed(2)}`;
    const entry = (await app.invoke("list_library")).find((e) => e.epub_id === id);
    assert.ok(Math.abs(entry.translate_cost_usd - total) < 1e-9, `${entry.translate_cost_usd} against ${total}`);
    // The result screen says what the translation cost, every part of it.
    assert.equal(await page.textContent("#result-cost"), `Cost: ${money}`, `parts ${costs}`);
    await libraryPane(page, app, id);
    assert.equal(await page.textContent(`#library-list .library-row[data-epub-id="${id}"] .library-amount`), money);
    assert.equal(await page.textContent("#library-detail .lib-j-total strong"), money);
    await shots(page, "library-resumed-cost");
    await page.click("#tab-stats");
    await page.waitForSelector("#stats-body .stats-lead-value");
    assert.equal(await page.textContent("#stats-body .stats-lead-value"), money);
    await shots(page, "stats-resumed-cost");

    // The book is finished: after a restart no banner offers to resume it.
    await context.close();
    await app.stop();
    app = await launch(home);
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
    page = await openStartPage(context, app);
    assert.deepEqual(await app.invoke("get_interrupted_jobs"), []);
    assert.equal(await page.locator("#batch-banners .interrupted-banner").count(), 0);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a batch whose every call fails is not progress: the strip, the Library and Cancel say so", async () => {
  const home = newHome("failing-batch");
  const app = await launch(home);
  const epub = join(home, "Books", "storm.epub");
  const made = spawnSync(join(binDir, "orvik-epub-fixture"), [epub, "--chapters", "30", "--chapter-bytes", "600", "--title", "Storm Coast", "--no-front-matter"], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  // Every call is refused; each chapter gives up after its retries, a few at a time.
  await mock.control({ reset: true, latency_ms: 300, fail_429: 100000, retry_after: 0.01 });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.4-mini" });
    await app.dialogs([{ kind: "open", paths: [epub] }]);
    await page.click("#pick-btn");
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "storm.epub");
    await chooseTargetLanguage(page, "French");
    await chooseSpeed(page, "batch");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    await app.dialogs([{ kind: "save", path: join(home, "Out", "storm (French).epub") }]);
    await page.click("#start-btn");
    await page.waitForSelector("#s-progress:not([hidden])");
    const run = await runningJob(app);
    // The batch box counts the failures apart.
    await until("failed sections", async () => {
      const p = await app.invoke("get_batch_progress", { jobId: run.job_id });
      return p?.counts?.failed >= 2 ? p : null;
    }, 60000);
    const listed = (await app.invoke("list_active_runs")).find((r) => r.job_id === run.job_id);
    assert.equal(listed.percent, 0);

    // Elsewhere, the strip and the Library row: nothing done.
    await page.click("#tab-library");
    // The strip shows the run's percent from the next poll of the runs at work.
    const strip = page.locator("#run-strip .run-strip-text");
    const stripText = await until("the strip's percent", async () => {
      const text = (await strip.count()) ? await strip.first().textContent() : "";
      return /% done/.test(text) ? text : null;
    }, 20000);
    assert.match(stripText, /·  0% done/);
    const rowText = page.locator(`#library-list .library-row[data-epub-id="${run.epub_id}"] .library-progress-text`);
    await rowText.waitFor();
    assert.match(await rowText.textContent(), /^0% done/);
    await shots(page, "failing-batch-strip");

    // Cancel asks, telling what failed and that nothing is kept.
    await page.click("#tab-translate");
    await page.waitForSelector("#s-progress:not([hidden])");
    await page.click("#cancel-btn");
    await page.waitForSelector("#cancel-batch-dialog[open]");
    const extra = await page.textContent("#cancel-batch-extra");
    assert.match(extra, /^None of the 30 sections has come back translated: \d+ failed at the provider\./);
    assert.match(extra, /Nothing has come back yet, so there is nothing to keep/);
    assert.doesNotMatch(extra, /already finished|already delivered/);
    await shots(page, "failing-batch-cancel");
    await page.click("#cancel-batch-confirm");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
    assert.equal(await page.textContent("#result-msg"), "Translation cancelled before any chapter came back from the provider.");
  } finally {
    await mock.control({ fail_429: 0, latency_ms: 0 });
    await context.close();
    await app.stop();
  }
});
