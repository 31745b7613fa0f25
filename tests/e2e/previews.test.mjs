// The one-chapter preview in the browser against the real application, engine and mock model: the
// options, the run on the progress screen, the result side by side with the full-book forecast,
// Discard and "Download preview EPUB"; and a chapter crafted to attack the page, which must show
// as text and pictures only.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { binDir, shotsDir, startApp, startMock, translationArgs, until, zipEpub, openLibraryPane } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

let browser, mock, home, app;

const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Everything a chapter could use to run script or reach the network, in well-formed XHTML so
// that the engine keeps it and both columns carry it.
const HOSTILE = `<h1>The Watcher</h1>
<p>Plain words stay.</p>
<script>window.__pwned = "script"</script>
<p><img src="missing.png" onerror="window.__pwned = 'onerror'" alt="broken"/> after the picture.</p>
<p><a href="javascript:window.__pwned='link'">a javascript link</a> and <a href="java&#x09;script:window.__pwned='link2'">a hidden one</a>.</p>
<p><img src="http://198.51.100.7/track.png" alt="remote"/> a remote picture.</p>
<p><img src="data:image/png;base64,${PNG}" alt="inline"/> an inline picture.</p>
<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><animate attributeName="x" from="0" to="1" dur="1s" onbegin="window.__pwned = 'animate'"/><a href="javascript:window.__pwned='svg'"><rect width="5" height="5"/></a></svg>
<p onclick="window.__pwned = 'click'" style="background:url(http://198.51.100.7/bg.png)">Click me.</p>
<form action="http://198.51.100.7/"><p><input name="q"/></p></form>
<iframe src="http://198.51.100.7/frame"></iframe>`;

function chapter(title, body) {
  return `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>${title}</title></head><body>${body}</body></html>`;
}

/** An EPUB whose chapters are given as bodies; the first is the one the preview picks. */
function writeBook(path, title, bodies) {
  const items = bodies.map((_, i) => `<item id="ch${i + 1}" href="ch${i + 1}.xhtml" media-type="application/xhtml+xml"/>`).join("");
  const spine = bodies.map((_, i) => `<itemref idref="ch${i + 1}"/>`).join("");
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:${title.length}b1c7e2a-2f0d-4c61-9a55-0d7f3c2b9e11</dc:identifier><dc:title>${title}</dc:title><dc:language>en</dc:language></metadata><manifest>${items}<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine>${spine}</spine></package>`,
    "OEBPS/nav.xhtml": chapter("Contents", `<nav xmlns:epub="http://www.idpf.org/2007/ops" epub:type="toc"><ol><li><a href="ch1.xhtml">One</a></li></ol></nav>`),
  };
  bodies.forEach((b, i) => (files[`OEBPS/ch${i + 1}.xhtml`] = chapter(`Chapter ${i + 1}`, b)));
  zipEpub(path, files);
}

before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-previews-"));
  mkdirSync(join(home, "Library"), { recursive: true });
  app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  await app.invoke("save_key", { provider: "anthropic", key: "sk-ant-e2e-0123456789" });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

/** A page on the app, the first-run gates done, French as the target; requests and dialogs recorded. */
async function openPage(colorScheme = "light") {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme, locale: "en-US" });
  const page = await context.newPage();
  const origin = new URL(app.url).origin;
  const offLoopback = [];
  const alerts = [];
  context.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin) && !u.startsWith("data:") && !u.startsWith("blob:") && !u.startsWith("ws://127.0.0.1")) offLoopback.push(u);
  });
  page.on("console", (m) => {
    if (m.type() === "error") console.error("[page]", m.text());
  });
  page.on("dialog", (d) => {
    alerts.push(d.message());
    void d.dismiss();
  });
  await page.goto(app.url);
  await page.evaluate(() => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
    localStorage.setItem("orvik.targetLanguage", "French");
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
  return { page, context, offLoopback, alerts };
}

async function pick(page, path, name) {
  await app.dialogs([{ kind: "open", paths: [path] }]);
  await page.click("#pick-btn");
  await page.waitForFunction((n) => document.getElementById("file-name")?.textContent === n, name);
}

/**
 * Options → Run with the Translate view's own model (sent to the mock); resolves on the result.
 * `check` also checks the options screen's accessibility on the way.
 */
async function runPreview(page, { check = false } = {}) {
  await page.waitForSelector("#preview-btn:not([disabled])", { timeout: 60000 });
  await page.click("#preview-btn");
  await page.waitForSelector("#s-preview-config:not([hidden])");
  if (check) await assertAccessible(page, "the preview options", { scope: "#s-preview-config", reopen: async (ar) => {
    await pick(ar, check.path, check.name);
    await ar.waitForSelector("#preview-btn:not([disabled])", { timeout: 60000 });
    await ar.click("#preview-btn");
    await ar.waitForSelector("#s-preview-config:not([hidden])");
  } });
  await page.click("#run-preview-btn");
  try {
    await page.waitForSelector("#s-preview-result:not([hidden]) .preview-col-translated", { timeout: 90000 });
  } catch (e) {
    // What the page logged, to tell a failed start from a stuck one (bounded: a hung page answers nothing).
    const log = page.evaluate(() => document.getElementById("debug-log")?.textContent?.slice(-3000));
    console.error("[preview] page log:", await Promise.race([log, new Promise((r) => setTimeout(() => r("(no answer)"), 5000))]));
    throw e;
  }
}

async function shots(page, name) {
  await page.emulateMedia({ colorScheme: "light" });
  await page.screenshot({ path: join(shotsDir, `${name}-light.png`), fullPage: true });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: join(shotsDir, `${name}-dark.png`), fullPage: true });
  await page.emulateMedia({ colorScheme: "light" });
}

const longBody = (n) => `<h1>The Long Road</h1>` + Array.from({ length: n }, (_, i) => `<p>Paragraph ${i + 1}: the road went on and on past the quiet hills and the river.</p>`).join("");

test("a preview shows both versions with the whole-book forecast; Discard removes it; Download saves a valid EPUB", async () => {
  const epub = join(home, "Books", "road.epub");
  writeBook(epub, "The Long Road", [longBody(140), longBody(300)]);
  const { page, context } = await openPage();
  try {
    await pick(page, epub, "road.epub");
    await runPreview(page, { check: { path: epub, name: "road.epub" } });
    const cols = await page.$$eval("#preview-columns .preview-col", (cs) => cs.map((c) => [c.className, c.querySelector(".preview-col-head")?.textContent, c.querySelectorAll("p").length]));
    assert.deepEqual(cols, [
      ["preview-col preview-col-original", "Original", 140],
      ["preview-col preview-col-translated", "Translation", 140],
    ]);
    const [source, translated] = await page.$$eval("#preview-columns .preview-col p", (ps) => [ps[0].textContent, ps[140].textContent]);
    assert.match(source, /^Paragraph 1: the road/);
    assert.notEqual(translated, source);
    // The first chapter meets the 1,500-word threshold; the book is about three times as long.
    assert.match(await page.textContent("#preview-result-chapter"), /The Long Road|Chapter 1/);
    assert.match(await page.textContent("#preview-result-words"), /words/);
    assert.equal(await page.isVisible("#preview-cost-panel"), true);
    assert.equal(await page.textContent(".preview-cost-heading"), "Full-book cost estimate");
    const realtime = Number(await page.textContent(".preview-cost-main"));
    assert.ok(realtime > 0, `realtime forecast ${realtime}`);
    await page.click(".preview-cost-detail summary");
    assert.match(await page.textContent(".preview-cost-breakdown"), /Scale factor|Translation ×3\.\d/);
    assert.match(await page.textContent(".preview-cost-breakdown"), /First substantial chapter/);
    await shots(page, "preview-result");
    // What a run or a preview shows as it goes is looked at in Arabic with the run screens.
    await assertAccessible(page, "the preview result", { scope: "#s-preview-result", variants: ["light", "dark"] });
    console.error("[preview] result checked");

    const epubId = readdirSync(join(home, "Library")).filter((n) => /^[0-9a-f]{12}$/.test(n));
    assert.equal(epubId.length, 1);
    const folder = join(home, "Library", epubId[0], "preview");
    assert.equal(existsSync(join(folder, "production_summary.json")), true);

    // Download: the scripted save dialog points at Out/copy.epub, which is then a valid EPUB.
    const dest = join(home, "Out", "copy.epub");
    mkdirSync(dirname(dest), { recursive: true });
    await app.dialogs([{ kind: "save", path: dest }]);
    await page.click("#preview-download-btn");
    await until("the copy", () => existsSync(dest), 30000).catch(async (e) => {
      console.error("[preview] dialogs:", JSON.stringify((await app.log()).filter?.((r) => r.kind === "dialog") ?? (await app.log())).slice(0, 2000));
      throw e;
    });
    const bytes = readFileSync(dest);
    assert.equal(bytes.subarray(0, 2).toString(), "PK");
    assert.match(bytes.subarray(30, 38).toString(), /mimetype/);
    execFileSync("unzip", ["-tq", dest]);
    console.error("[preview] copy checked");

    // Discard: the preview folder goes, the book stays; back on the picked file.
    await page.click("#preview-discard-btn");
    await until("the folder to go", () => !existsSync(folder), 10000);
    assert.equal(existsSync(join(home, "Library", epubId[0], "meta.json")), true);
    await page.waitForSelector("#s-file-ready:not([hidden])");
    assert.equal(await page.isVisible("#s-preview-result"), false);
  } finally {
    await context.close();
  }
});

test("a hostile chapter shows as text and pictures only: no script runs and no request leaves loopback", async () => {
  const epub = join(home, "Books", "watcher.epub");
  writeBook(epub, "The Watcher", [HOSTILE + longBody(10)]);
  const { page, context, offLoopback, alerts } = await openPage("dark");
  try {
    await pick(page, epub, "watcher.epub");
    await runPreview(page);
    // Give any handler, animation or lazy load its chance.
    await page.click("#preview-columns .preview-col-translated p:has-text('Click me')").catch(() => {});
    await page.waitForTimeout(1500);
    const found = await page.evaluate(() => {
      const cols = document.getElementById("preview-columns");
      const all = [...cols.querySelectorAll("*")];
      return {
        pwned: window.__pwned ?? null,
        dangerous: all.filter((e) => /^(script|iframe|object|embed|form|input|style|animate|set|foreignobject)$/i.test(e.localName)).map((e) => e.localName),
        handlers: all.flatMap((e) => [...e.attributes].filter((a) => /^on|^style$/i.test(a.name)).map((a) => `${e.localName}@${a.name}`)),
        hrefs: all.map((e) => e.getAttribute("href") ?? e.getAttribute("xlink:href")).filter((h) => h !== null),
        srcs: [...cols.querySelectorAll("img")].map((i) => i.getAttribute("src")),
        text: cols.textContent,
      };
    });
    assert.equal(found.pwned, null);
    assert.deepEqual(found.dangerous, []);
    assert.deepEqual(found.handlers, []);
    assert.deepEqual(found.hrefs, []);
    // Only the inline pictures keep a source; the remote and the relative one lose theirs.
    assert.ok(found.srcs.length >= 2);
    for (const s of found.srcs) assert.ok(s === null || s.startsWith("data:image/"), `picture source ${s}`);
    assert.ok(found.srcs.some((s) => s?.startsWith("data:image/")));
    assert.match(found.text, /Plain words stay/);
    assert.match(found.text, /a javascript link/);
    assert.deepEqual(alerts, []);
    assert.deepEqual(offLoopback, []);
    await shots(page, "preview-hostile");
  } finally {
    await context.close();
  }
});

test("a preview can stop at the glossary review first; Start preview then previews with the saved glossary", async () => {
  const epub = join(home, "Books", "meadow.epub");
  writeBook(epub, "The Meadow", [`<h1>The Meadow</h1>` + Array.from({ length: 40 }, (_, i) => `<p>Mara walked past the mill ${i + 1} times with Orren.</p>`).join("")]);
  const { page, context } = await openPage();
  try {
    await pick(page, epub, "meadow.epub");
    await page.waitForSelector("#preview-btn:not([disabled])", { timeout: 60000 });
    await page.click("#preview-btn");
    await page.waitForSelector("#s-preview-config:not([hidden])");
    // Reviewing first needs something to review.
    assert.equal(await page.isDisabled("#preview-review-glossary-toggle"), true);
    await page.check("#preview-glossary-toggle");
    assert.equal(await page.isDisabled("#preview-review-glossary-toggle"), false);
    await page.check("#preview-review-glossary-toggle");
    await page.click("#run-preview-btn");
    await page.waitForSelector("#s-glossary-review:not([hidden]) #ge-editor:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#glossary-edit-start-btn"), "Start preview →");
    await page.click("#glossary-edit-start-btn");
    await page.waitForSelector("#s-preview-result:not([hidden]) .preview-col-translated", { timeout: 90000 });
    const ids = readdirSync(join(home, "Library")).filter((n) => /^[0-9a-f]{12}$/.test(n));
    const folder = ids.map((id) => join(home, "Library", id)).find((f) => existsSync(join(f, "preview", "production_summary.json")) && existsSync(join(f, "glossary.json")) && readFileSync(join(f, "meta.json"), "utf8").includes("The Meadow"));
    assert.ok(folder, "the preview ran on the book whose glossary was reviewed");
    // The glossary was built once, by the glossary run: the preview's own summary built nothing.
    const summary = JSON.parse(readFileSync(join(folder, "preview", "production_summary.json"), "utf8"));
    assert.deepEqual(summary.preview_toggles, []);
  } finally {
    await context.close();
  }
});

// Four chapters; the last one's request is held by the mock, so the run stays at work with three
// chapters finished for as long as a test needs, and is cancelled at its end.
const HOLD = "HOLD-THE-LAST";
const storyBody = (title, name) => `<h1>${title}</h1>` + Array.from({ length: 8 }, (_, i) => `<p>${name} walked the ${title.toLowerCase()} path, step ${i + 1}.</p>`).join("");
function heldBook(path, title) {
  writeBook(path, title, [storyBody("First Light", "Ada"), storyBody("Second Bell", "Bram"), storyBody("Third Road", "Cleo"), `<h1>Last Door</h1><p>${HOLD} Dov opened the door.</p>` + storyBody("Far Shore", "Dov")]);
}

async function holdLastChapter() {
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 0, slow_text: HOLD, slow_ms: 120000 });
}

/** Cancels the run at work and waits until its row says so; the mock lets requests through again. */
async function cancelRun(jobId) {
  await mock.control({ slow_text: "", slow_ms: 0 });
  await app.invoke("cancel_job", { jobId }).catch(() => undefined);
  await until("the run to stop", async () => ["cancelled", "failed", "complete", "interrupted"].includes((await app.invoke("get_job_status", { jobId }))?.status));
}

const titleOf = (page) => page.textContent("#run-read-title");
const tile = (page, i) => page.locator(`#chapter-grid .grid-box[data-ch-index="${i}"]`);

test("during a full run the read-along panel shows the newest finished chapter; a finished tile pins its chapter, and Open full view reads it beside its original", async () => {
  const epub = join(home, "Books", "lamps.epub");
  heldBook(epub, "Four Lamps");
  await holdLastChapter();
  const { page, context } = await openPage();
  const jobId = await app.invoke("start_translation", { ...translationArgs(home, epub, "French", "Four Lamps"), chapterConcurrency: 1 });
  try {
    await page.evaluate(([id, path]) => window.orvikRuns.showProgress(id, { name: "Four Lamps", path, model: "custom/mock", target: "French" }), [jobId, epub]);
    await page.waitForSelector("#run-read:not([hidden])", { timeout: 60000 });
    // Three chapters are done while the fourth is held: the panel shows the third, as translated.
    await page.waitForFunction(() => /^Section 3 of 4\b.* · just finished$/.test(document.getElementById("run-read-title")?.textContent ?? ""), null, { timeout: 60000 });
    await page.waitForFunction(() => document.getElementById("run-read-body")?.textContent.includes("«CLEO WALKED"), null, { timeout: 30000 });
    assert.equal(await page.locator("#run-read-body script").count(), 0);
    assert.equal(await page.isVisible("#live-view-btn"), false, "a realtime run has its panel, not the batch button");
    // Finished tiles open a chapter; the held one does not.
    assert.deepEqual(await page.$$eval("#chapter-grid .grid-box-chapter", (els) => els.map((e) => e.classList.contains("is-openable"))), [true, true, true, false]);
    assert.match(await tile(page, 0).getAttribute("title"), /^Read this chapter — /);
    await shots(page, "live-read-along");
    await assertAccessible(page, "the progress screen with its read-along panel", { scope: "#s-progress", variants: ["light", "dark"] });

    // A tile pins its chapter in the panel at once; the same tile again returns to the newest.
    await tile(page, 0).click();
    await page.waitForFunction(() => document.getElementById("run-read-body")?.textContent.includes("«ADA WALKED"));
    assert.match(await titleOf(page), /^Section 1 of 4\b/);
    assert.equal(await tile(page, 0).evaluate((e) => e.classList.contains("is-reading")), true);
    await shots(page, "live-read-pinned");
    await tile(page, 0).press("Enter");
    await page.waitForFunction(() => document.getElementById("run-read-body")?.textContent.includes("«CLEO WALKED"));
    assert.equal(await page.locator("#chapter-grid .is-reading").count(), 0);

    // Open full view: the dialog on the panel's chapter, not following, paragraphs paired.
    await page.click("#run-read-open");
    await page.waitForSelector("#live-dialog[open] #live-col-target .live-row");
    assert.equal(await page.isChecked("#live-follow"), false);
    assert.equal(await page.textContent("#live-sub"), "Four Lamps");
    assert.match(await page.textContent("#live-status"), /^Translating section 4 of 4\b/);
    const view = await page.evaluate(() => ({
      rail: [...document.querySelectorAll("#live-rail-list .live-rail-row")].map((r) => `${r.className.replace("live-rail-row ", "")}:${r.getAttribute("aria-selected")}`),
      source: document.querySelectorAll("#live-col-source .live-row").length,
      target: document.querySelectorAll("#live-col-target .live-row").length,
      first: document.querySelector("#live-col-target .live-row")?.textContent,
    }));
    assert.deepEqual(view.rail, ["is-done:false", "is-done:false", "is-done:true", "is-running:false"]);
    assert.equal(view.source, 9);
    assert.equal(view.target, 9);
    assert.match(view.first, /^«THIRD ROAD»$/);
    await shots(page, "live-dialog-pair");
    await assertAccessible(page, "the live dialog", { scope: "#live-dialog", variants: ["light", "dark"] });

    // The held chapter: its original, and the translation column waiting for it.
    await page.click('#live-rail-list .live-rail-row[data-index="3"]');
    await page.waitForSelector("#live-col-target.is-waiting .live-waiting");
    assert.match(await page.textContent("#live-col-source"), /HOLD-THE-LAST Dov opened the door/);
    await shots(page, "live-dialog-waiting");
    // Following again goes back to the newest finished chapter.
    await page.check("#live-follow");
    await page.waitForSelector('#live-rail-list .live-rail-row[data-index="2"][aria-selected="true"]');
    await page.waitForFunction(() => !document.getElementById("live-col-target").classList.contains("is-waiting") && document.getElementById("live-col-target").textContent.includes("«CLEO WALKED"));
    await page.keyboard.press("Escape");
    await page.waitForSelector("#live-dialog:not([open])", { state: "attached" });
    assert.equal(await page.evaluate(() => document.activeElement?.id), "run-read-open");
  } finally {
    await cancelRun(jobId);
    await context.close();
  }
});

test("a batch run offers Watch it translate once its chapters are known; the dialog follows the run, a rail pick stops following, and the run's end closes it", async () => {
  const epub = join(home, "Books", "bells.epub");
  heldBook(epub, "Four Bells");
  await holdLastChapter();
  const { page, context } = await openPage();
  const jobId = await app.invoke("start_batch_translation", {
    epubPath: epub, target: "French", model: "custom/mock", glossaryMode: "off", outputPath: join(home, "Out", "Four Bells (French).epub"), chapterConcurrency: 1,
  });
  try {
    await page.evaluate(([id, path]) => window.orvikRuns.showProgress(id, { name: "Four Bells", path, model: "custom/mock", target: "French", batch: true }), [jobId, epub]);
    await page.waitForSelector("#live-view-btn:not([hidden])", { timeout: 60000 });
    assert.equal(await page.textContent("#live-view-btn"), "Watch it translate");
    await page.click("#live-view-btn");
    await page.waitForSelector("#live-dialog[open]");
    assert.equal(await page.isChecked("#live-follow"), true);
    // Following lands on the newest finished chapter once the batch has applied three.
    await page.waitForSelector('#live-rail-list .live-rail-row[data-index="2"][aria-selected="true"].is-done', { timeout: 60000 });
    await page.waitForFunction(() => document.getElementById("live-col-target")?.textContent.includes("«CLEO WALKED"), null, { timeout: 30000 });
    await shots(page, "live-dialog-batch");
    await assertAccessible(page, "the live dialog of a batch", { scope: "#live-dialog", variants: ["light"] });
    await page.click('#live-rail-list .live-rail-row[data-index="0"]');
    await page.waitForFunction(() => document.getElementById("live-col-target")?.textContent.includes("«ADA WALKED"));
    assert.equal(await page.isChecked("#live-follow"), false);
    assert.equal(await page.locator('#live-rail-list [aria-selected="true"]').getAttribute("data-index"), "0");
    assert.equal(await page.isVisible("#run-read"), false, "a batch run has no read-along panel");
    await page.click("#live-close");
    await page.waitForSelector("#live-dialog:not([open])", { state: "attached" });
    // Open again, then the run ends: the dialog closes with the progress screen.
    await page.click("#live-view-btn");
    await page.waitForSelector("#live-dialog[open]");
    await cancelRun(jobId);
    await page.waitForSelector("#live-dialog:not([open])", { state: "attached", timeout: 30000 });
  } finally {
    await cancelRun(jobId);
    await context.close();
  }
});

test("a polish run's finished tile opens the live dialog on its chapter, and its panel shows the polish state", async () => {
  const epub = join(home, "Books", "roads.epub");
  heldBook(epub, "Four Roads");
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 0, slow_text: "", slow_ms: 0 });
  const translation = await app.invoke("start_translation", { ...translationArgs(home, epub, "French", "Four Roads"), chapterConcurrency: 1 });
  const row = await until("the translation", async () => {
    const r = await app.invoke("get_job_status", { jobId: translation });
    return r?.status === "complete" ? r : null;
  });
  await app.invoke("save_key", { provider: "mistral", key: "mistral-e2e-key-00000000" });
  await holdLastChapter();
  const { page, context } = await openPage();
  let jobId = null;
  try {
    // From the book's pane in the Library, as the user starts a polish.
    await openLibraryPane(page, row.epub_id);
    await page.click('#library-detail .lib-d-btn[data-action="polish_book"]');
    await page.waitForSelector("#view-polish:not([hidden]) #s-polish-options:not([hidden])");
    await page.click('[data-polish-family="mistral"]');
    await page.check('input[name="polish-model-radio"][value="mistral/mistral-small-latest"]');
    await page.check("#polish-mode-realtime");
    await app.dialogs([{ kind: "save", path: join(home, "Out", "Four Roads (Polished).epub") }]);
    await page.click("#polish-start-btn");
    await page.waitForSelector("#s-progress:not([hidden])");
    jobId = await until("the polish run", async () => (await app.invoke("list_active_runs").catch(() => []))?.find?.((r) => r.epub_id === row.epub_id && r.job_kind === "polish")?.job_id);
    // Three chapters polished, the fourth held: the panel words the polish, without a full view.
    await page.waitForSelector('#chapter-grid .grid-box[data-ch-index="2"].is-openable', { timeout: 60000 });
    await page.waitForFunction(() => /^Section 3 of 4\b.* · \d+ paragraphs? rewritten$/.test(document.getElementById("run-read-title")?.textContent ?? ""), null, { timeout: 30000 });
    assert.ok(await page.locator("#run-read-body .run-read-change .run-read-after").count() > 0);
    assert.equal(await page.isVisible("#run-read-open"), false);
    await shots(page, "live-read-polish");
    await assertAccessible(page, "the polish progress screen with its read-along panel", { scope: "#s-progress", variants: ["light"] });
    await tile(page, 0).click();
    await page.waitForSelector("#live-dialog[open] #live-col-target .live-row");
    assert.equal(await page.isChecked("#live-follow"), false);
    assert.equal(await page.getAttribute('#live-rail-list [aria-selected="true"]', "data-index"), "0");
    assert.equal(await page.locator("#chapter-grid .is-reading").count(), 0, "a polish tile opens the dialog, it does not pin");
    await page.click("#live-close");
    await page.waitForSelector("#live-dialog:not([open])", { state: "attached" });
  } finally {
    if (jobId) await cancelRun(jobId);
    else await mock.control({ slow_text: "", slow_ms: 0 });
    await context.close();
  }
});
