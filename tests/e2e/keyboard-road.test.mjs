// The main road by keyboard only, from a fresh profile: the terms and the guide, a book picked
// (the open dialog scripted through the test hooks), Start, the run followed to its result, the
// Library, the book's details and a Statistics drill-down. After every move the focus is inside
// the screen that was moved to, never on the body; the live region names the new screen.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { binDir, shotsDir, startApp, startMock, shots } from "./book-fixtures.mjs";

let browser, mock, home, app;

before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-keys-"));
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

/** Presses Tab until the focus is on `selector`. */
async function tabTo(page, selector, max = 400) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press("Tab");
  }
  const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120));
  assert.fail(`Tab never reached ${selector} (focus on ${at})`);
}

/** The focus settles inside `place` and not on the body. */
async function focusIn(page, place, what) {
  try {
    await page.waitForFunction(
      (p) => {
        const a = document.activeElement;
        return a && a !== document.body && document.querySelector(p)?.contains(a);
      },
      place,
      { timeout: 10000 },
    );
  } catch {
    const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 160) ?? "none");
    assert.fail(`${what}: focus is not inside ${place} but on ${at}`);
  }
}

/** Notes what the announcer says from now on: each text is set a moment after the move and may
 *  be followed by the next place's, so reading it once could come too early or too late. */
const noteAnnouncements = (page) =>
  page.evaluate(() => {
    window.__said = [];
    const node = document.getElementById("nav-announcer");
    new MutationObserver(() => node.textContent && window.__said.push(node.textContent)).observe(node, { childList: true, characterData: true, subtree: true });
  });
const waitAnnounced = (page, text) => page.waitForFunction((t) => window.__said.includes(t), text);

test("the main road by keyboard keeps the focus inside each new screen", async () => {
  const epub = join(home, "Books", "keys.epub");
  const r = spawnSync(join(binDir, "orvik-epub-fixture"), [epub, "--chapters", "3", "--chapter-bytes", "500"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  await mock.control({ latency_ms: 300, fail_429: 0, fail_500: 0 });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light" });
  const page = await context.newPage();
  try {
    await page.goto(app.url);
    await page.evaluate(() => localStorage.setItem("orvik.translateModel", "gpt-5.4-mini"));
    await page.reload();

    // First run: the terms gate, then the guide, skipped.
    await page.waitForSelector("#terms-gate-dialog[open]");
    await tabTo(page, "#terms-gate-accept");
    await page.keyboard.press("Space");
    await tabTo(page, "#terms-gate-continue");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#onboarding-dialog.is-open");
    await focusIn(page, "#onboarding-dialog", "the guide");
    await tabTo(page, "#onboarding-skip-text-btn");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.getElementById("onboarding-dialog").open);
    await focusIn(page, "#view-translate", "after the guide");

    // The Standard setup, then the book from the open dialog.
    await tabTo(page, "#translate-mode-btn");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#s-idle:not([hidden])");
    await app.dialogs([{ kind: "open", paths: [epub] }]);
    await tabTo(page, "#pick-btn");
    await page.keyboard.press("Enter");
    await page.waitForFunction((n) => document.getElementById("file-name")?.textContent === n, basename(epub));
    await focusIn(page, "#s-file-ready", "the picked book");

    await tabTo(page, "#lang-change-btn");
    await page.keyboard.press("Enter");
    await tabTo(page, "#target-language-select");
    // The first letter, then the arrows: typing the whole name relies on the browser's type-ahead,
    // which starts over when a busy machine spaces the keys more than a second apart.
    await page.keyboard.press("F");
    for (let i = 0; i < 20 && (await page.$eval("#target-language-select", (s) => s.value)) !== "French"; i++) await page.keyboard.press("ArrowDown");
    assert.equal(await page.$eval("#target-language-select", (s) => s.value), "French");
    // The speed cards are one radio group: Tab reaches the chosen card, arrows choose.
    await tabTo(page, "#step-speed input[type=radio]");
    for (let i = 0; i < 3 && !(await page.$eval("#mode-realtime input", (r) => r.checked)); i++) await page.keyboard.press("ArrowRight");
    assert.equal(await page.$eval("#mode-realtime input", (r) => r.checked), true);
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);

    // Start: the progress screen, followed to the result.
    await app.dialogs([{ kind: "save", path: join(home, "Out", "keys (French).epub") }]);
    await tabTo(page, "#start-btn");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#s-progress:not([hidden])");
    await focusIn(page, "#s-progress", "the progress screen");
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
    await focusIn(page, "#s-result", "the result");
    await page.waitForFunction(() => document.getElementById("nav-announcer")?.textContent !== "");
    await shots(page, "keyboard-result");

    // The Library, by the tab list: the leave question answered OK.
    await app.dialogs([{ kind: "message", button: "ok" }]);
    await tabTo(page, "#tab-translate");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await noteAnnouncements(page);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#view-library:not([hidden]) #library-list .library-row");
    await waitAnnounced(page, "Library");
    // The Library's seen-once intro opens over it on this first visit and holds the focus; Escape
    // closes it and the focus is back in the Library.
    await page.waitForSelector("#library-intro-modal[open]");
    await focusIn(page, "#library-intro-modal", "the Library intro");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("library-intro-modal").open);
    await focusIn(page, "#view-library", "after the Library intro");

    // The book's pane, then its details dialog, which keeps the focus and gives it back.
    await tabTo(page, "#library-list .library-row-select");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#library-detail .lib-d-title");
    await tabTo(page, '#library-detail .lib-d-actions [data-action="details"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#book-details-modal[open]");
    await focusIn(page, "#book-details-modal", "the details");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("book-details-modal").open);
    await focusIn(page, "#view-library", "after the details");

    // Statistics, and a drill-down back into the Library.
    await tabTo(page, "#tab-library");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Enter");
    await page.waitForSelector('#view-stats:not([hidden]) .stats-section[data-section="by_language"] .stats-bar-row');
    await focusIn(page, "#view-stats", "the statistics");
    await tabTo(page, '.stats-section[data-section="by_language"] .stats-bar-row');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#view-library:not([hidden]) #library-drilldown:not([hidden])");
    await focusIn(page, "#view-library", "the drill-down");
    await shots(page, "keyboard-drilldown");
  } finally {
    await context.close();
  }
});
