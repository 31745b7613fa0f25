// A book's later runs, in the browser against the real application, engine and a logging mock
// model: a new user whose only model is on their own local endpoint tests it before saving it and
// starts from "Your own" without touching its list, in the Translate and the Polish views; "Try
// again" after the engine died brings the book back with its model and chapter choice; a book
// dropped on a running progress screen opens beside the run and the shared-speed question names
// the endpoint; Compare & Edit's Build EPUB saves where it offers; a locale that names no
// language leaves the target to the user.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, copyFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { chooseTargetLanguage, openLibraryPane, openStartPage, shots, shotsDir, startApp, startMock, translationArgs, until, zipEpub, chooseSpeed } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

let browser, mock;
const homes = [];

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

function newHome(tag) {
  const home = mkdtempSync(join(tmpdir(), `orvik-e2e-${tag}-`));
  homes.push(home);
  for (const d of ["Library", "Out", "Books"]) mkdirSync(join(home, d), { recursive: true });
  return home;
}

/** Six chapters, each with a word found nowhere else, so the mock's log tells which reached it. */
const WORDS = ["Alderwood", "Brightwater", "Copperfield", "Dunmore", "Eastmarch", "Fallowby"];
const TITLES = ["One", "Two", "Three", "Four", "Five", "Six"];

function writeBook(path, title, words = WORDS) {
  const items = words.map((_, i) => `<item id="c${i + 1}" href="c${i + 1}.xhtml" media-type="application/xhtml+xml"/>`).join("");
  const spine = words.map((_, i) => `<itemref idref="c${i + 1}"/>`).join("");
  const nav = words.map((_, i) => `<li><a href="c${i + 1}.xhtml">${TITLES[i]}</a></li>`).join("");
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:${words[0].length}d2e1c3a-8f0d-4c61-9a55-1d7f3c2b9e4${words.length}</dc:identifier><dc:title>${title}</dc:title><dc:creator>Ada Lind</dc:creator><dc:language>en</dc:language><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest>${items}<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine>${spine}</spine></package>`,
    "OEBPS/nav.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol>${nav}</ol></nav></body></html>`,
  };
  words.forEach((word, i) => {
    const paras = Array.from({ length: 6 }, (_, p) =>
      `<p>On the ${p + 1}th morning the keeper of ${word} walked down to the harbour and counted the boats that had come in with the tide.</p>`).join("");
    files[`OEBPS/c${i + 1}.xhtml`] = `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>${TITLES[i]}</title></head><body><h1>${TITLES[i]}</h1>${paras}</body></html>`;
  });
  zipEpub(path, files);
}

const requests = async () => (await fetch(`http://127.0.0.1:${mock.port}/control/requests`)).json();
const translated = async () => (await requests()).filter((r) => String(r.system).startsWith("TASK: translate"));

async function pickBook(page, app, epub) {
  await app.dialogs([{ kind: "open", paths: [epub] }]);
  await page.click("#pick-btn");
  await page.waitForSelector("#s-file-ready:not([hidden])");
  await page.waitForSelector(".chapter-strip-tile");
}

/** Unticks chapters Two and Three in the chapter picker. */
async function leaveOutTwoAndThree(page) {
  await page.click("#chapter-summary-card");
  await page.waitForSelector("#chapter-modal[open]");
  for (const title of ["Two", "Three"]) await page.locator(".cm-row", { hasText: title }).locator("input[type=checkbox]").uncheck();
  await page.click("#chapter-modal-done");
  await page.waitForFunction(() => /^4 of 6/.test(document.getElementById("chapter-chip-sub")?.textContent ?? ""));
}

/** The engine the app holds: its child process named orvik-sidecar. */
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

const hint = async (page) => (await page.textContent("#start-hint-text")).trim();
const chip = (page) => page.evaluate(() => ({
  name: document.getElementById("model-choice-chip-name").textContent,
  price: document.getElementById("model-choice-chip-price").textContent,
}));

test("a new user whose only model is on a local endpoint starts from Your own without touching its list", async () => {
  await mock.control({ reset: true, latency_ms: 0, fail_429: 0, fail_500: 0 });
  const home = newHome("own");
  // No provider key, and no endpoint in the environment: the user sets theirs up in Settings.
  const app = await startApp(home, mock.port, { ORVIK_CUSTOM_BASE_URL: "", ORVIK_CUSTOM_MODE: "" });
  const context = await browser.newContext({ viewport: { width: 1280, height: 1100 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app);
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    await page.locator("#custom-endpoint-section").scrollIntoViewIfNeeded();
    // Tested before it is saved, with no key (a local server has none to type): its model list is
    // learned; then saved.
    await page.fill("#ce-url-input", `127.0.0.1:${mock.port}`);
    await page.click("#ce-test-btn");
    await page.waitForSelector("#ce-msg.success, #ce-msg.error");
    assert.equal(await page.textContent("#ce-msg"), "Reached it. 1 model available — it is now in the model menu.");
    await page.locator("#custom-endpoint-section").scrollIntoViewIfNeeded();
    await shots(page, "own-endpoint-tested-unsaved");
    await page.click("#ce-save-btn");
    await page.waitForFunction(() => document.getElementById("ce-msg")?.textContent === "Saved.");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#settings-modal:not([open])", { state: "attached" });

    const epub = join(home, "Books", "six-towns.epub");
    writeBook(epub, "Six Towns");
    await pickBook(page, app, epub);
    await chooseTargetLanguage(page, "French");
    // The model the list shows is the model the run uses: the endpoint's, free, on its own tab.
    assert.equal(await page.getAttribute('.family-tab[data-family="custom"]', "aria-selected"), "true");
    assert.equal(await page.inputValue("#custom-model-select"), "custom/mock-model");
    assert.deepEqual(await chip(page), { name: "mock-model", price: "Free" });
    assert.equal(await page.isHidden("#speed-total-realtime"), true);
    assert.equal(await page.isChecked('input[name="mode"][value="realtime"]'), true);
    // The one thing left: the note about local models.
    assert.equal(await page.$eval("#start-btn", (b) => b.disabled), true);
    assert.equal(await hint(page), "Read the note about local models and tick “I understand”.");
    await page.check("#ce-ack-box");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    assert.equal(await hint(page), "This run is free: the model runs on your own machine or network.");
    await page.locator("#start-hint").scrollIntoViewIfNeeded();
    await shots(page, "own-endpoint-chosen");
    await assertAccessible(page, "the Translate setup on the own endpoint", { scope: "#view-translate", variants: ["light"] });

    const out = join(home, "Out", "Six Towns (French).epub");
    await app.dialogs([{ kind: "save", path: out }]);
    await page.click("#start-btn");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#result-msg"), "Translation complete.");
    assert.ok(existsSync(out));
    const models = new Set((await translated()).map((r) => r.model));
    assert.deepEqual([...models], ["mock-model"]);

    // Later, with a provider key as well: "Type a model name…" with the name left empty is no
    // model, never another one (no price, no start on a model not chosen on this tab).
    await app.invoke("save_key", { provider: "anthropic", key: "sk-ant-e2e-0123456789" });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await pickBook(page, app, epub);
    await chooseTargetLanguage(page, "French");
    await page.selectOption("#custom-model-select", "custom");
    await page.waitForSelector("#custom-model-input:not([hidden])");
    await page.fill("#custom-model-input", "x");
    await page.fill("#custom-model-input", "");
    assert.equal(await page.$eval("#start-btn", (b) => b.disabled), true);
    assert.equal(await hint(page), "Choose or type the model name your endpoint serves.");
    assert.deepEqual(await chip(page), { name: "\u2014", price: "" });
    assert.equal(await page.isHidden("#speed-total-realtime"), true);
    await page.locator("#start-hint").scrollIntoViewIfNeeded();
    await shots(page, "own-endpoint-empty-name");

    // A model chosen on another tab: the list says "Choose a model…", and picking the endpoint's
    // one (the first in the list) is a change that chooses it.
    await page.click('.family-tab[data-family="anthropic"]');
    await page.click('.model-card[data-model="claude-sonnet-4-6"]');
    assert.equal((await chip(page)).name, "Claude Sonnet 4.6");
    await page.click('.family-tab[data-family="custom"]');
    assert.equal(await page.$eval("#custom-model-select", (s) => s.selectedOptions[0].textContent), "Choose a model…");
    await page.selectOption("#custom-model-select", "custom/mock-model");
    assert.deepEqual(await chip(page), { name: "mock-model", price: "Free" });
  } finally {
    await context.close();
    await app.stop();
  }
});

test("the Polish view of a user whose only model is their local endpoint starts on it, and an empty typed name is no model", async () => {
  await mock.control({ reset: true, latency_ms: 0, fail_429: 0, fail_500: 0 });
  const home = newHome("polish-own");
  const app = await startApp(home, mock.port, { ORVIK_CUSTOM_BASE_URL: "", ORVIK_CUSTOM_MODE: "" });
  await app.invoke("save_custom_endpoint", { baseUrl: `http://127.0.0.1:${mock.port}/v1`, mode: "local" });
  const context = await browser.newContext({ viewport: { width: 1280, height: 1100 }, colorScheme: "light" });
  try {
    const epub = join(home, "Books", "polish-own.epub");
    writeBook(epub, "Polish Harbour", WORDS.slice(0, 2));
    const own = { model: "custom/mock-model", glossaryFastModel: "custom/mock-model", glossaryStyleModel: "custom/mock-model" };
    await app.invoke("start_translation", { ...translationArgs(home, epub, "French", "Polish Harbour"), ...own });
    const book = await until("the translated book", async () => {
      const b = (await app.invoke("list_library")).find((e) => e.title === "Polish Harbour");
      return b && b.status === "completed" ? b : null;
    });
    const page = await openStartPage(context, app, { "orvik.customModels": JSON.stringify(["mock-model"]) });
    await openLibraryPane(page, book.epub_id);
    await page.click('#library-detail .lib-d-btn[data-action="polish_book"]');
    await page.waitForSelector("#view-polish:not([hidden]) #s-polish-options:not([hidden])");
    // The model shown is the model used: the endpoint's, on its own tab, not a built-in one.
    assert.equal(await page.getAttribute('[data-polish-family="custom"]', "aria-selected"), "true");
    assert.equal(await page.isVisible("#polish-custom-panel"), true);
    assert.equal(await page.inputValue("#polish-custom-model-select"), "custom/mock-model");
    const summaryModel = () => page.$eval("#polish-summary", (dl) => [...dl.querySelectorAll("dt")].find((d) => d.textContent === "Model")?.nextElementSibling?.textContent);
    assert.equal(await summaryModel(), "mock-model");
    assert.equal(await page.isDisabled("#polish-start-btn"), true);
    await page.check("#polish-ce-ack-check");
    await page.waitForFunction(() => !document.getElementById("polish-start-btn").disabled);

    // "Type a model name…" with the name left empty is no model, never a built-in one.
    await page.selectOption("#polish-custom-model-select", "custom");
    await page.fill("#polish-custom-model-input", "x");
    await page.fill("#polish-custom-model-input", "");
    assert.equal(await page.textContent("#polish-start-hint"), "⚠ Choose or type the model name your endpoint serves.");
    assert.equal(await page.isDisabled("#polish-start-btn"), true);
    assert.equal(await page.isDisabled("#polish-preview-btn"), true);
    assert.equal(await summaryModel(), "\u2014");
    await shots(page, "polish-own-endpoint-empty-name");

    // The endpoint's model again, and the polish runs on it.
    await page.selectOption("#polish-custom-model-select", "custom/mock-model");
    await page.waitForFunction(() => !document.getElementById("polish-start-btn").disabled);
    await shots(page, "polish-own-endpoint");
    const from = await mock.mark();
    await app.dialogs([{ kind: "save", path: join(home, "Out", "Polish Harbour (Polished).epub") }]);
    await page.click("#polish-start-btn");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#result-msg"), "Polish complete.");
    const polished = (await mock.requestsSince(from)).filter((r) => String(r.system).startsWith("TASK: polish"));
    assert.ok(polished.length > 0, "the polish reached the endpoint");
    assert.deepEqual([...new Set(polished.map((r) => r.model))], ["mock-model"]);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("Try again after the engine died brings the book back with its model and chapter choice", async () => {
  // The last chapter is held at the model, so the engine is always killed while the run is at work.
  await mock.control({ reset: true, latency_ms: 900, fail_429: 0, fail_500: 0, slow_text: "keeper of Fallowby", slow_ms: 60000 });
  const home = newHome("retry");
  const app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  await app.invoke("save_key", { provider: "openai", key: "sk-e2e-0123456789abcdef" });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app, { "orvik.translateModel": "gpt-5.4-mini" });
    const epub = join(home, "Books", "harbour-towns.epub");
    writeBook(epub, "Harbour Towns");
    await pickBook(page, app, epub);
    await leaveOutTwoAndThree(page);
    await chooseTargetLanguage(page, "German");
    await chooseSpeed(page, "realtime");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    await app.dialogs([{ kind: "save", path: join(home, "Out", "harbour (German).epub") }]);
    await page.click("#start-btn");
    await page.waitForSelector("#s-progress:not([hidden])");
    const shownName = await page.textContent("#progress-filename");
    await until("a chapter translated", async () => (await translated()).some((r) => String(r.user).includes("Alderwood")), 30000);
    const pid = enginePid(app.pid);
    assert.ok(pid, "the engine process");
    process.kill(pid, "SIGKILL");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 30000 });
    assert.equal(await page.isVisible("#retry-btn"), true);
    assert.match(await page.getAttribute("#retry-btn", "class"), /btn-primary/);
    await shots(page, "retry-after-engine-died");

    await page.click("#retry-btn");
    // The book, its model and its choice: the chapters left out are still left out.
    await page.waitForSelector("#s-file-ready:not([hidden])");
    assert.equal(await page.textContent("#file-name"), shownName);
    assert.equal(await page.inputValue("#target-language-select"), "German");
    assert.equal((await chip(page)).name, "GPT-5.4 mini");
    await page.waitForSelector(".chapter-strip-tile");
    await shots(page, "retry-setup-again");
    await page.click("#chapter-summary-card");
    await page.waitForSelector("#chapter-modal[open]");
    const ticks = await page.$$eval(".cm-row", (rows) => rows.map((r) => [r.textContent.trim(), r.querySelector("input[type=checkbox]").checked]));
    const unticked = ticks.filter(([, on]) => !on).map(([label]) => ["One", "Two", "Three", "Four", "Five", "Six"].find((t) => label.startsWith(t)));
    assert.deepEqual(unticked, ["Two", "Three"], JSON.stringify(ticks));
    await page.click("#chapter-modal-done");

    await mock.control({ latency_ms: 0, slow_text: "" });
    await chooseSpeed(page, "realtime");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    await app.dialogs([{ kind: "save", path: join(home, "Out", "harbour again (German).epub") }]);
    await page.click("#start-btn");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    assert.equal(await page.textContent("#result-msg"), "Translation complete.");
    // Neither run sent the chapters left out; the others all reached the model.
    // This book alone goes into German.
    const sent = (await translated()).filter((r) => String(r.system).includes("into German")).map((r) => String(r.user));
    for (const word of ["Brightwater", "Copperfield"]) assert.ok(!sent.some((u) => u.includes(word)), `${word} was sent`);
    for (const word of ["Alderwood", "Dunmore", "Eastmarch", "Fallowby"]) assert.ok(sent.some((u) => u.includes(word)), word);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a book dropped on a running progress screen opens beside the run, and the question names the endpoint", async () => {
  // The first book is held at the model until it is let go below.
  await mock.control({ reset: true, latency_ms: 0, fail_429: 0, fail_500: 0, slow_text: "Alderwood", slow_ms: 60000 });
  const home = newHome("drop");
  const app = await startApp(home, mock.port);
  await app.invoke("save_custom_endpoint", { baseUrl: `http://127.0.0.1:${mock.port}/v1`, mode: "cloud" });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app, { "orvik.translateModel": "custom/mock-model", "orvik.customModels": JSON.stringify(["mock-model"]) });
    const first = join(home, "Books", "first.epub");
    const second = join(home, "Books", "second.epub");
    writeBook(first, "First Harbour");
    writeBook(second, "Second Harbour", ["Greyhaven", "Hollowmere", "Ironbridge"]);
    await pickBook(page, app, first);
    await chooseTargetLanguage(page, "French");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    await app.dialogs([{ kind: "save", path: join(home, "Out", "first (French).epub") }]);
    await page.click("#start-btn");
    await page.waitForSelector("#s-progress:not([hidden])");
    // Listed with the book's title, which the run has once it has registered the book.
    await until("the first run listed", async () => (await app.invoke("list_active_runs"))[0]?.title === "First Harbour", 30000);

    await app.event({ kind: "drop", paths: [second] });
    await page.waitForSelector("#drop-msg:not([hidden])");
    assert.equal(await page.textContent("#drop-msg"), "“First Harbour” goes on in the background — you find it in the strip at the top.");
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "second.epub");
    assert.equal(await page.isVisible("#run-strip"), true);
    await shots(page, "drop-beside-run");

    await page.waitForSelector(".chapter-strip-tile");
    await chooseTargetLanguage(page, "French");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    await app.dialogs([{ kind: "message", button: "cancel" }]);
    await page.click("#start-btn");
    const asked = await until("the shared-speed question", async () =>
      (await app.log()).find((e) => e.dialog === "message" && String(e.message).includes("already running on")));
    assert.match(asked.message, /^First Harbour is already running on your own endpoint\. /);
    assert.equal(await page.isVisible("#s-file-ready"), true);
  } finally {
    await mock.control({ slow_text: "" });
    await context.close();
    await app.stop();
  }
});

test("Build EPUB in Compare & Edit offers a place it may write to, and saves there", async () => {
  await mock.control({ reset: true, latency_ms: 0, fail_429: 0, fail_500: 0 });
  const home = newHome("build");
  // The library where it lies for a user: in the app data folder, which no output may enter.
  const appData = join(home, ".local/share/Orvik");
  mkdirSync(appData, { recursive: true, mode: 0o700 });
  const app = await startApp(home, mock.port, { ORVIK_STATE_DB: join(appData, "state.db") });
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, colorScheme: "light" });
  try {
    const epub = join(home, "Books", "build.epub");
    writeBook(epub, "Build Harbour", WORDS.slice(0, 2));
    await app.invoke("start_translation", translationArgs(home, epub, "French", "Build Harbour"));
    const book = await until("the run to complete", async () => {
      const b = (await app.invoke("list_library")).find((e) => e.title === "Build Harbour");
      return b && b.status === "completed" ? b : null;
    });
    // A polished copy beside the book, in its library folder.
    copyFileSync(book.output_path, join(appData, book.epub_id, "Build Harbour (Polished).epub"));
    const page = await openStartPage(context, app);
    await page.click("#tab-library");
    await page.locator(`#library-list .library-row[data-epub-id="${book.epub_id}"] .library-row-select`).click();
    await page.click('#library-detail .lib-d-btn[data-action="compare"]');
    await page.waitForSelector("#compare-dialog[open] #compare-col-right [data-cmp-block]");
    await page.waitForSelector("#compare-build:not([hidden])");
    await page.click("#compare-build");
    await page.waitForSelector("#compare-build-dialog[open]");
    // Save pressed on the offered path as it stands.
    await app.dialogs([{ kind: "save", default: true }]);
    await page.click("#compare-build-go");
    await until("the build", async () => /^Built/.test(await page.textContent("#compare-export-status")), 30000);
    const shown = (await app.log()).filter((e) => e.dialog === "save").at(-1);
    const offered = shown.defaultPath;
    assert.equal(dirname(offered), dirname(book.output_path), "beside the translation, not in the library");
    assert.ok(existsSync(offered));
    await shots(page, "compare-build-saved");
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a locale that names no language leaves the target language to the user", async () => {
  const home = newHome("locale");
  const app = await startApp(home, mock.port);
  await app.invoke("save_key", { provider: "anthropic", key: "sk-ant-e2e-0123456789" });
  const context = await browser.newContext({ viewport: { width: 1280, height: 1100 }, colorScheme: "light" });
  // What the web view reports under the C.UTF-8 locale.
  await context.addInitScript(() => Object.defineProperty(Navigator.prototype, "language", { get: () => "C" }));
  try {
    const page = await openStartPage(context, app);
    const epub = join(home, "Books", "locale.epub");
    writeBook(epub, "Locale Harbour", WORDS.slice(0, 2));
    await pickBook(page, app, epub);
    assert.equal(await page.inputValue("#target-language-select"), "");
    assert.equal(await page.$eval("#target-language-select", (s) => s.selectedOptions[0].textContent), "Choose a language…");
    assert.equal(await page.isVisible("#lang-pickers"), true);
    assert.equal(await page.$eval("#start-btn", (b) => b.disabled), true);
    assert.equal(await hint(page), "Choose the language to translate into.");
    await page.locator("#start-hint").scrollIntoViewIfNeeded();
    await shots(page, "target-not-chosen");
    await page.selectOption("#target-language-select", "Spanish");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    assert.equal(await page.$$eval("#target-language-select option[data-none]", (o) => o.length), 0);
    // The choice is kept: the next load starts from it.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    assert.equal(await page.inputValue("#target-language-select"), "Spanish");
  } finally {
    await context.close();
    await app.stop();
  }
});
