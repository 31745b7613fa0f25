// Whole journeys across screens, as a person takes them, against the real application, engine and
// the mock model: what the user chose on the Translate screen must reach every run it starts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { chooseTargetLanguage, openStartPage, pressStartAnother, shotsDir, startApp, startMock, translationArgs, until, zipEpub, chooseSpeed } from "./book-fixtures.mjs";

let browser, mock, home, app;

// Four chapters, each with a word found nowhere else, so the mock's log tells which reached it.
const CHAPTERS = [
  ["One", "Alderwood"],
  ["Two", "Brightwater"],
  ["Three", "Copperfield"],
  ["Four", "Dunmore"],
];

function writeBook(path) {
  const items = CHAPTERS.map((_, i) => `<item id="c${i + 1}" href="c${i + 1}.xhtml" media-type="application/xhtml+xml"/>`).join("");
  const spine = CHAPTERS.map((_, i) => `<itemref idref="c${i + 1}"/>`).join("");
  const nav = CHAPTERS.map(([title], i) => `<li><a href="c${i + 1}.xhtml">${title}</a></li>`).join("");
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:7d2e1c3a-8f0d-4c61-9a55-1d7f3c2b9e42</dc:identifier><dc:title>Four Towns</dc:title><dc:creator>Ada Lind</dc:creator><dc:language>en</dc:language><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest>${items}<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine>${spine}</spine></package>`,
    "OEBPS/nav.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol>${nav}</ol></nav></body></html>`,
  };
  CHAPTERS.forEach(([title, word], i) => {
    const paras = Array.from({ length: 6 }, (_, p) =>
      `<p>On the ${p + 1}th morning the keeper of ${word} walked down to the harbour and counted the boats that had come in with the tide.</p>`).join("");
    files[`OEBPS/c${i + 1}.xhtml`] = `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>${title}</title></head><body><h1>${title}</h1>${paras}</body></html>`;
  });
  zipEpub(path, files);
}

before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-journeys-"));
  for (const d of ["Library", "Out", "Books"]) mkdirSync(join(home, d), { recursive: true });
  app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  await app.invoke("save_key", { provider: "openai", key: "sk-e2e-0123456789abcdef" });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const requests = async () => (await fetch(`http://127.0.0.1:${mock.port}/control/requests`)).json();

/** Picks the book, leaves out chapter "Three" in the chapter picker. */
async function pickAndLeaveOutThree(page, epub) {
  await app.dialogs([{ kind: "open", paths: [epub] }]);
  await page.click("#pick-btn");
  await page.waitForSelector("#s-file-ready:not([hidden])");
  await page.waitForSelector(".chapter-strip-tile");
  await page.click("#chapter-summary-card");
  await page.waitForSelector("#chapter-modal[open]");
  await page.locator(".cm-row", { hasText: "Three" }).locator("input[type=checkbox]").uncheck();
  await page.click("#chapter-modal-done");
  await page.waitForFunction(() => /^3 of 4/.test(document.getElementById("chapter-chip-sub")?.textContent ?? ""));
}

test("glossary first with a chapter left out: neither run sends it, and the result counts the chosen chapters", async () => {
  await mock.control({ latency_ms: 50, fail_429: 0, fail_500: 0 });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.4-mini" });
    const epub = join(home, "Books", "four-towns.epub");
    writeBook(epub);
    await pickAndLeaveOutThree(page, epub);
    await chooseTargetLanguage(page, "French");
    await chooseSpeed(page, "realtime");
    if (await page.isHidden("#glossary-body")) await page.click("#glossary-disclosure");
    if (!(await page.isChecked("#glossary-toggle"))) await page.check("#glossary-toggle");
    // With chapters left out, the glossary can be built from the chosen ones only.
    await page.waitForSelector("#glossary-scope-card:not([hidden])");
    if (!(await page.isChecked("#glossary-scope-toggle"))) await page.check("#glossary-scope-toggle");
    await page.waitForSelector("#review-before-card:not([hidden])");
    if (!(await page.isChecked("#review-before-translate-toggle"))) await page.check("#review-before-translate-toggle");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    await page.click("#start-btn");
    // The glossary run stops at the review; its save-and-start hands over to the translation.
    await page.waitForSelector("#s-glossary-review:not([hidden]) #glossary-edit-start-btn", { timeout: 90000 });
    await app.dialogs([{ kind: "save", path: join(home, "Out", "Four Towns (French).epub") }]);
    await page.click("#glossary-edit-start-btn");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#result-msg"), "Translation complete.");
    assert.match(await page.textContent("#result-outcome"), /^3 of 4 sections translated/);
    // No request carried the left-out chapter's text: the translation asked for the chosen
    // chapters only, and the glossary (scoped to the chosen chapters) read only those.
    const leaked = (await requests()).filter((r) => JSON.stringify(r).includes("keeper of Copperfield"));
    assert.deepEqual(leaked.map((r) => String(r.system).split("\n")[0]), [], "requests that carried the left-out chapter");
    const translated = (await requests()).filter((r) => String(r.system).startsWith("TASK: translate"));
    for (const word of ["Alderwood", "Brightwater", "Dunmore"])
      assert.ok(translated.some((r) => String(r.user).includes(`keeper of ${word}`)), word);
    await page.screenshot({ path: join(shotsDir, "journey-glossary-chapter-left-out-light.png") });
  } finally {
    await context.close();
  }
});

test("the simplified flow with a chapter left out: the run never sends it, and the result counts the chosen chapters", async () => {
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 0 });
  const before = await mock.mark();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "dark" });
  try {
    const page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.4", "orvik.translateViewMode": "standard" });
    const epub = join(home, "Books", "four-towns-simple.epub");
    writeBook(epub);
    await pickAndLeaveOutThree(page, epub);
    // The rest of the setup is asked one question at a time.
    await page.click("#translate-mode-btn");
    await page.waitForSelector("#simple-flow:not([hidden])");
    await page.selectOption("#sf-target-select", "French");
    await page.click("#sf-lang-continue");
    await page.click('.sf-provider[data-provider="openai"]');
    await page.waitForSelector("#sf-models:not([hidden])");
    await page.click('.sf-model[data-model="gpt-5.4"]');
    await page.click("#sf-speed-realtime");
    await page.waitForFunction(() => document.getElementById("sf-progress-text").textContent === "Step 5 of 5");
    await page.waitForFunction(() => !document.getElementById("simple-start-btn").disabled);
    await page.screenshot({ path: join(shotsDir, "journey-simple-chapter-left-out-dark.png") });
    await app.dialogs([{ kind: "save", path: join(home, "Out", "Four Towns simple (French).epub") }]);
    await page.click("#simple-start-btn");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#result-msg"), "Translation complete.");
    assert.match(await page.textContent("#result-outcome"), /^3 of 4 sections translated/);
    const sent = await mock.requestsSince(before);
    assert.deepEqual(sent.filter((r) => JSON.stringify(r).includes("keeper of Copperfield")).map((r) => String(r.system).split("\n")[0]), [],
      "requests that carried the left-out chapter");
    for (const word of ["Alderwood", "Brightwater", "Dunmore"])
      assert.ok(sent.some((r) => String(r.user).includes(`keeper of ${word}`)), word);
  } finally {
    await context.close();
  }
});

/** Seconds of an elapsed text such as "12 s" or "1 min 3 s". */
const seconds = (text) => {
  const m = /(?:(\d+) min )?(\d+) s/.exec(text ?? "");
  return m ? Number(m[1] ?? 0) * 60 + Number(m[2]) : -1;
};

test("a realtime run shown from the strip in a new window: its own steps and a clock that goes on", async () => {
  // The last chapter is held at the model, so the run is still at work when it is shown.
  await mock.control({ latency_ms: 200, fail_429: 0, fail_500: 0, slow_text: "keeper of Dunmore", slow_ms: 60000 });
  const epub = join(home, "Books", "four-towns-shown.epub");
  writeBook(epub);
  const startedAt = Date.now();
  const jobId = await app.invoke("start_translation", { ...translationArgs(home, epub, "French", "Four Towns shown"), glossaryMode: "off" });
  await new Promise((r) => setTimeout(r, 4000));
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "dark" });
  try {
    const page = await openStartPage(context, app);
    const show = page.locator("#run-strip .run-strip-show");
    await show.waitFor({ timeout: 15000 });
    await show.click();
    await page.waitForSelector("#s-progress:not([hidden])");
    const chips = await page.$$eval("#config-chips .config-chip", (cs) => cs.map((c) => c.textContent));
    assert.ok(!chips.includes("Glossary"), String(chips));
    assert.doesNotMatch(await page.textContent("#chapter-grid"), /Names & terms/);
    await page.waitForSelector("#run-stat-elapsed:not([hidden])", { timeout: 10000 });
    // The clock counts from the run's own start on record, not from when this window showed it
    // (4 s later at least); a busy machine may take seconds between the start asked and the start made.
    const started = (await app.invoke("list_active_runs")).find((r) => r.job_id === jobId)?.started_at;
    assert.ok(typeof started === "number" && started * 1000 >= startedAt - 1000, `the run's start: ${started}`);
    // A clock that counted from the Show would stay 4 s behind; a tick drawn late catches up.
    let shown = 0, since = 0;
    await until("the clock to show the run's own time", async () => {
      shown = seconds(await page.textContent("#run-stat-elapsed .run-stat-v"));
      since = Math.floor(Date.now() / 1000 - started);
      return shown >= since - 2;
    }, 10000).catch(() => assert.fail(`the clock shows ${shown} s of ${since} s`));
    await page.screenshot({ path: join(shotsDir, "journey-realtime-shown-dark.png") });
    await app.invoke("cancel_job", { jobId });
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 30000 });
  } finally {
    await mock.control({ slow_text: "", slow_ms: 0 });
    await context.close();
  }
});

test("a batch run across an app restart, and again after Show: drawn from its own record, clock and box included", async () => {
  // Slow answers keep the batch at the provider across the restart.
  await mock.control({ latency_ms: 20000, fail_429: 0, fail_500: 0 });
  const epub = join(home, "Books", "four-towns-batch.epub");
  writeBook(epub);
  const startedAt = Date.now();
  // Glossary off and bilingual on: the opposite of what a view drawn from the setup's defaults shows.
  const jobId = await app.invoke("start_batch_translation", {
    epubPath: epub, target: "French", model: "custom/mock", glossaryMode: "off", bilingualMode: true,
    outputPath: join(home, "Out", "Four Towns batch (French).epub"),
  });
  await until("the batch at the provider", async () => (await app.invoke("get_active_batch_job"))?.job_id === jobId);
  await app.stop();
  app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app);
    const checkView = async (when) => {
      await page.waitForSelector("#s-progress:not([hidden])", { timeout: 15000 });
      const chips = await page.$$eval("#config-chips .config-chip", (cs) => cs.map((c) => c.textContent));
      assert.ok(chips.includes("Batch") && chips.includes("Bilingual"), `${when}: ${chips}`);
      assert.ok(!chips.includes("Glossary"), `${when}: ${chips}`);
      assert.doesNotMatch(await page.textContent("#job-journey"), /Names & terms/, when);
      // The provider's box shows at once, not only at the result.
      await page.waitForSelector("#batch-progress-box:not([hidden])", { timeout: 6000 });
      await page.waitForSelector("#run-stat-elapsed:not([hidden])", { timeout: 6000 });
      const shown = seconds(await page.textContent("#run-stat-elapsed .run-stat-v"));
      const since = Math.floor((Date.now() - startedAt) / 1000);
      assert.ok(shown >= since - 2, `${when}: the clock shows ${shown} s of ${since} s`);
    };
    await checkView("after the restart");
    await page.screenshot({ path: join(shotsDir, "journey-batch-restored-light.png") });
    // Let it go to the strip, then bring it back with Show.
    await pressStartAnother(page);
    const show = page.locator("#run-strip .run-strip-show");
    await show.waitFor();
    await show.click();
    await checkView("after Show");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#result-msg"), "Translation complete.");
    // The finished run leaves the strip with its result, not one poll later.
    assert.equal(await page.isHidden("#run-strip"), true);
  } finally {
    await context.close();
  }
});
