// Polish runs in the browser against the real application, engine and mock model: a translated
// book is opened on the polish panel from its library pane, polished in realtime (with the
// reviewer) and through the batch life cycle, and sampled one chapter at a time. The mock marks
// every text it rewrites (« … »), so the polished book differs from the translation.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { mkdtempSync } from "node:fs";
import { launchBrowser } from "./harness.mjs";
import { binDir, openStartPage, shotsDir, startApp, startMock, translationArgs, until, openLibraryPane, epubcheck } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

let browser, mock, home, app, context, page, book;

function unzipText(epub, entryPattern) {
  const list = spawnSync("unzip", ["-Z1", epub], { encoding: "utf8" }).stdout.split("\n").filter((n) => entryPattern.test(n));
  return list.map((n) => spawnSync("unzip", ["-p", epub, n], { encoding: "utf8" }).stdout).join("\n");
}

async function shots(name) {
  await page.screenshot({ path: join(shotsDir, `${name}-light.png`) });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: join(shotsDir, `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: "light" });
}

before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-polish-"));
  for (const d of ["Library", "Books", "Downloads"]) mkdirSync(join(home, d), { recursive: true });
  app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1`, XDG_DOWNLOAD_DIR: join(home, "Downloads") });
  await app.invoke("save_key", { provider: "mistral", key: "mistral-e2e-key-00000000" });
  const epub = join(home, "Books", "garden.epub");
  const r = spawnSync(join(binDir, "orvik-epub-fixture"), [epub, "--chapters", "3", "--chapter-bytes", "700"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  mkdirSync(join(home, "Out"), { recursive: true });
  await app.invoke("start_translation", { ...translationArgs(home, epub, "French"), outputPath: join(home, "Out", "garden (French).epub") });
  book = await until("the translated book", async () => (await app.invoke("list_library")).find((e) => e.status === "completed"));
  context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  page = await openStartPage(context, app);
});

after(async () => {
  if (process.env.ORVIK_E2E_DEBUG) console.log(app?.stderr().slice(-4000));
  await browser?.close();
  await app?.stop();
  mock?.stop();
  if (home && !process.env.ORVIK_E2E_DEBUG) rmSync(home, { recursive: true, force: true });
  else if (home) console.log("kept", home);
});

// The book's pane in the Library (the list may redraw under the first click while it loads).
const openPane = () => openLibraryPane(page, book.epub_id);

async function openPanel() {
  await openPane();
  await page.click('#library-detail .lib-d-btn[data-action="polish_book"]');
  await page.waitForSelector("#view-polish:not([hidden]) #s-polish-options:not([hidden])");
  assert.equal(await page.textContent("#polish-book-title"), book.title);
}

async function chooseMistral(batch) {
  await page.click('[data-polish-family="mistral"]');
  await page.check('input[name="polish-model-radio"][value="mistral/mistral-small-latest"]');
  await page.check(batch ? "#polish-mode-batch" : "#polish-mode-realtime");
}

// The result screen asks before it is left.
async function leaveResult() {
  await app.dialogs([{ kind: "message", button: "ok" }]);
  await page.click("#tab-library");
  await page.waitForSelector("#view-library:not([hidden])");
}

const polishedCopies = () => readdirSync(join(home, "Library", book.epub_id)).filter((n) => n.endsWith(".epub") && n.includes("(Polished)"));

test("a realtime polish from the library pane walks its steps and leaves a valid polished book the library shows", async () => {
  await mock.control({ latency_ms: 400 });
  await openPanel();
  // The language comes from the book; the presets fill the instructions.
  assert.equal(await page.inputValue("#polish-target-language-select"), "French");
  await page.click('.polish-style-card[data-style="natural"]');
  assert.match(await page.textContent("#polish-style-hint"), /^Fills the instructions: “Prioritize readability/);
  await chooseMistral(false);
  // The reviewer, in the advanced options.
  await page.click("#polish-advanced-btn");
  await page.check("#translation-notes-enable");
  await page.selectOption("#critic-model-select", "mistral/mistral-small-latest");
  await page.click("#advanced-translate-save");
  assert.equal(await page.isDisabled("#polish-start-btn"), false);
  assert.equal(await page.textContent("#polish-start-btn"), "Start polish →");
  assert.match(await page.textContent("#polish-time-estimate"), /^Estimated cost ≈ \$\d+\.\d{2}/);
  await shots("polish-panel");
  await assertAccessible(page, "the polish start panel", { scope: "#s-polish-options", reopen: async (ar) => {
    await openLibraryPane(ar, book.epub_id);
    await ar.click('#library-detail .lib-d-btn[data-action="polish_book"]');
    await ar.waitForSelector("#view-polish:not([hidden]) #s-polish-options:not([hidden])");
    await ar.click('[data-polish-family="mistral"]');
  } });

  const out = join(home, "Downloads", "polished-rt.epub");
  await app.dialogs([{ kind: "save", path: out }]);
  await page.click("#polish-start-btn");
  await page.waitForSelector("#s-progress:not([hidden])");
  // The reviewer step comes before the chapters and completes as the run moves on.
  const reviewing = page.locator('#chapter-grid [data-box-id="reviewing"]');
  await reviewing.waitFor({ timeout: 20000 });
  await page.waitForSelector('#chapter-grid [data-box-id="reviewing"].done, #s-result:not([hidden])', { timeout: 60000 });
  await shots("polish-progress");
  // A run's screens in Arabic are looked at in the run screens' test, which starts its runs from the page.
  await assertAccessible(page, "the polish progress screen", { scope: "#s-progress", variants: ["light", "dark"] });
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
  assert.equal(await page.textContent("#result-msg"), "Polish complete.");
  await shots("polish-result");
  await assertAccessible(page, "the polish result", { scope: "#s-result", variants: ["light", "dark"] });

  // The polished book: valid, written where the dialog pointed and into the book folder, and
  // changed where the mock rewrote the text.
  assert.ok(existsSync(out));
  const check = epubcheck(out);
  assert.ok(check.ok, check.out);
  assert.equal(polishedCopies().length, 1);
  const translated = unzipText(join(home, "Out", "garden (French).epub"), /\.x?html$/);
  const polished = unzipText(out, /\.x?html$/);
  assert.notEqual(polished, translated);
  assert.ok(polished.includes("««"), "the mock's second marks are in the polished text");
  const lib = join(home, "Library", book.epub_id);
  const summary = JSON.parse(readFileSync(join(lib, "polish_summary.json"), "utf8"));
  assert.equal(summary.model, "mistral/mistral-small-latest");
  assert.equal(summary.intensity, "standard");
  const critic = readdirSync(join(lib, "polish_chapters"));
  assert.ok(critic.some((n) => n.endsWith(".critic.json")) && critic.some((n) => n.endsWith(".critic.after.json")), critic.join(","));
  const prompt = JSON.parse(await app.invoke("get_polish_prompt", { epubId: book.epub_id }));
  assert.match(prompt.system_prompt, /Instructions from the reader: Prioritize readability/);

  // The library shows it as polished, with its cost.
  const entry = (await app.invoke("list_library")).find((e) => e.epub_id === book.epub_id);
  assert.equal(entry.polished, true);
  assert.equal(entry.polish_model, "mistral/mistral-small-latest");
  assert.equal(typeof entry.polish_cost_usd, "number");
  await leaveResult();
  await openPane();
  await page.waitForSelector('#library-detail .lib-d-btn[data-action="reveal_polished"]');
  await shots("polish-library");
  await assertAccessible(page, "the Library pane of a polished book", { reopen: async (ar) => {
    await openLibraryPane(ar, book.epub_id);
    await ar.waitForSelector('#library-detail .lib-d-btn[data-action="reveal_polished"]');
  } });
});

test("a batch polish completes through the batch life cycle", async () => {
  await mock.control({ latency_ms: 200 });
  await openPanel();
  await chooseMistral(true);
  await page.check("#polish-force-fresh");
  assert.equal(await page.textContent("#polish-start-btn"), "Submit batch →");
  const out = join(home, "Downloads", "polished-batch.epub");
  await app.dialogs([{ kind: "save", path: out }]);
  await page.click("#polish-start-btn");
  await page.waitForSelector("#s-progress:not([hidden])");
  await page.waitForSelector("#job-journey:not([hidden])");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
  assert.equal(await page.textContent("#result-msg"), "Polish complete.");
  const check = epubcheck(out);
  assert.ok(check.ok, check.out);
  const rows = await app.invoke("list_library");
  const entry = rows.find((e) => e.epub_id === book.epub_id);
  assert.equal(entry.polished, true);
  const summary = JSON.parse(readFileSync(join(home, "Library", book.epub_id, "polish_summary.json"), "utf8"));
  assert.equal(summary.mode, "polish_batch");
});

test("a polish sample polishes one chapter into the sample folder and reads back side by side", async () => {
  await mock.control({ latency_ms: 300 });
  await leaveResult();
  await openPanel();
  await chooseMistral(false);
  // Declining the confirmation starts nothing.
  await app.dialogs([{ kind: "message", button: "cancel" }]);
  await page.click("#polish-preview-btn");
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible("#s-progress"), false);
  await app.dialogs([{ kind: "message", button: "ok" }]);
  await page.click("#polish-preview-btn");
  await page.waitForSelector("#s-progress:not([hidden])");
  const content = await until("the sample's content", async () => {
    try {
      return await app.invoke("get_polish_preview_content", { epubId: book.epub_id });
    } catch {
      return null;
    }
  });
  assert.deepEqual(Object.keys(content), [...Object.keys(content)].sort());
  assert.notEqual(content.polished_html, content.translated_html);
  assert.ok(content.polished_html.includes("««"));
  assert.equal(content.selection_reason, "longest_available_no_chapter_met_threshold");
  assert.equal(typeof content.cost_usd, "number");
  // A sample never lists among the active runs.
  assert.equal((await app.invoke("list_active_runs")).some((r) => r.epub_id === book.epub_id), false);
  await assert.rejects(app.invoke("get_polish_preview_content", { epubId: "../../etc" }), /invalid epub_id/);
});

test("the panel groups models by tier, asks before polishing hand edits, and a sample's Polish full book starts the full polish", async () => {
  await mock.control({ latency_ms: 100 });
  await page.goto("about:blank");
  page = await openStartPage(context, app);
  await openPanel();
  // By quality tier: the tier tabs replace the providers, and the cards are that tier's models.
  await page.click('[data-polish-grouping="tier"]');
  assert.equal(await page.isVisible(".polish-tier-tabs"), true);
  assert.equal(await page.isVisible(".polish-family-tabs"), false);
  await page.click('[data-polish-tier="budget"]');
  const budget = await page.$$eval('input[name="polish-model-radio"]', (rs) => rs.map((r) => r.value));
  assert.ok(budget.length > 0 && budget.includes("mistral/mistral-small-latest"), budget.join(","));
  assert.ok(!budget.includes("claude-opus-5"), budget.join(","));
  await page.check('input[name="polish-model-radio"][value="mistral/mistral-small-latest"]');
  await page.check("#polish-mode-realtime");
  // In realtime no card is marked as cutting text short.
  assert.equal(await page.locator(".polish-model-card .tp-card-warn").count(), 0);
  assert.equal(await page.isVisible("#polish-truncation-advisor"), false);
  await shots("polish-tiers");
  await assertAccessible(page, "the polish panel by tier", { scope: "#s-polish-options", variants: ["light"] });
  await page.click('[data-polish-grouping="provider"]');
  assert.equal(await page.isVisible(".polish-family-tabs"), true);

  // Two paragraphs rewritten by hand in one chapter of the translation: the start asks first, and
  // declining starts nothing.
  writeFileSync(join(home, "Library", book.epub_id, "edits_translate.json"),
    JSON.stringify({ c1: { "0": { was: "a", html: "<p>A</p>" }, "1": { was: "b", html: "<p>B</p>" } } }));
  const before = (await app.log()).length;
  await app.dialogs([{ kind: "message", button: "cancel" }]);
  await page.click("#polish-start-btn");
  const asked = await until("the hand-edit question", async () => (await app.log()).slice(before).find((r) => r.kind === "dialog" && r.dialog === "message"));
  assert.equal(asked.title, "You have edited this book by hand");
  assert.match(asked.message, /You have rewritten 2 paragraphs in the translation, across 1 chapter\./);
  assert.match(asked.message, /Build EPUB…/);
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible("#s-progress"), false);
  rmSync(join(home, "Library", book.epub_id, "edits_translate.json"));

  // The sample, then "Polish full book →": the full polish with the panel's settings.
  await app.dialogs([{ kind: "message", button: "ok" }]);
  await page.click("#polish-preview-btn");
  await page.waitForSelector("#s-preview-result:not([hidden]) #preview-polish-full-btn:not([hidden])", { timeout: 90000 });
  const out = join(home, "Downloads", "polished-from-sample.epub");
  await app.dialogs([{ kind: "save", path: out }]);
  await page.click("#preview-polish-full-btn");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
  assert.equal(await page.textContent("#result-msg"), "Polish complete.");
  const check = epubcheck(out);
  assert.ok(check.ok, check.out);
});
