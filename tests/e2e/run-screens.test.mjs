// The run screens in the browser against the real application, engine and mock model: a run is
// started with the starter command and followed on the progress screen to its result.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { binDir, chromiumPath, shotsDir, startApp, startMock, translationArgs } from "./book-fixtures.mjs";

let browser, mock, home, app, context;

function fixture(name, chapters) {
  const out = join(home, "Books", name);
  mkdirSync(join(home, "Books"), { recursive: true });
  const r = spawnSync(join(binDir, "orvik-epub-fixture"), [out, "--chapters", String(chapters), "--chapter-bytes", "600"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return out;
}

before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-runs-"));
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  app = await startApp(home, mock.port);
  context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light" });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

// One page for every run: the result's "Start over" leaves it ready for the next one.
let shared = null;
async function openPage() {
  if (shared) {
    if (await shared.isVisible("#restart-btn")) await shared.click("#restart-btn");
    return shared;
  }
  const page = await context.newPage();
  shared = page;
  await page.goto(app.url);
  await page.evaluate(() => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
  return page;
}

/** Starts a run with the starter command and follows it on the progress screen. */
async function startAndFollow(page, epub, target, extra = {}) {
  const jobId = await app.invoke("start_translation", { ...translationArgs(home, epub, target), ...extra });
  await page.evaluate(
    ([id, path, tgt]) => window.orvikRuns.showProgress(id, { name: "Fixture Book", path, model: "custom/mock", target: tgt, quoteUsd: 0.01 }),
    [jobId, epub, target],
  );
  await page.waitForSelector("#s-progress:not([hidden])");
  return jobId;
}

async function shots(page, name) {
  await page.screenshot({ path: join(shotsDir, `${name}-light.png`) });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: join(shotsDir, `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: "light" });
}

const doneTiles = (page) => page.$$eval("#chapter-grid .grid-box-chapter.done", (els) => els.length);

test("the progress screen counts chapters live and ends on the result with the cost", async () => {
  const epub = fixture("six.epub", 6);
  await mock.control({ latency_ms: 700, fail_429: 0, fail_500: 0 });
  const page = await openPage();
  await startAndFollow(page, epub, "French");
  await page.waitForSelector("#chapter-grid:not([hidden]) .grid-box-chapter");
  const total = await page.locator("#chapter-grid .grid-box-chapter").count();
  assert.ok(total >= 6, `tiles: ${total}`);
  // The count moves while the run works: at least two different partial counts are seen.
  const seen = new Set();
  await page.waitForFunction(() => document.querySelectorAll("#chapter-grid .grid-box-chapter.done").length >= 1);
  for (let i = 0; i < 100 && !(await page.isVisible("#s-result")); i++) {
    seen.add(await doneTiles(page));
    if (seen.size === 2) await shots(page, "run-progress");
    await page.waitForTimeout(150);
  }
  assert.ok([...seen].filter((n) => n > 0 && n < total).length >= 2, `done counts seen: ${[...seen]}`);
  assert.match(await page.textContent("#grid-status"), /finished|done/);
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  assert.equal(await page.textContent("#result-msg"), "Translation complete.");
  assert.match(await page.textContent("#result-cost"), /^Cost: \$\d+\.\d{2}/);
  assert.equal(await page.getAttribute("#reveal-btn", "class"), "btn btn-primary");
  assert.match(await page.textContent("#result-outcome"), /sections translated/);
  assert.equal(await page.isDisabled("#compare-btn"), true);
  await shots(page, "run-result");
});

test("a realtime cancel ends cancelled", async () => {
  const epub = fixture("cancel.epub", 8);
  await mock.control({ latency_ms: 1500, fail_429: 0, fail_500: 0 });
  const page = await openPage();
  await startAndFollow(page, epub, "German");
  await page.waitForSelector("#chapter-grid .grid-box-chapter.running");
  await page.click("#cancel-btn");
  assert.equal(await page.textContent("#cancel-btn"), "Cancelling…");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 30000 });
  assert.match(await page.textContent("#result-msg"), /^Translation cancelled/);
  assert.equal(await page.isVisible("#error-detail"), false);
  await shots(page, "run-cancelled");
});

test("a provider answering 429 shows the rate-limit readout and the run still completes", async () => {
  const epub = fixture("limits.epub", 3);
  await mock.control({ latency_ms: 0, fail_429: 2, retry_after: 4, fail_500: 0 });
  const page = await openPage();
  await startAndFollow(page, epub, "Italian");
  await page.waitForSelector("#job-ratelimit:not([hidden])", { timeout: 30000 });
  assert.match(await page.textContent("#job-ratelimit"), /rate limit reached — waiting/);
  assert.equal(await page.getAttribute("#job-ratelimit", "class"), "job-ratelimit is-waiting");
  await shots(page, "run-ratelimit");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  assert.equal(await page.textContent("#result-msg"), "Translation complete.");
});

test("a provider failing every call ends failed with Try again", async () => {
  const epub = fixture("fails.epub", 2);
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 100000 });
  const page = await openPage();
  await startAndFollow(page, epub, "Spanish");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  await mock.control({ fail_500: 0 });
  assert.equal(await page.textContent("#result-msg"), "Translation failed.");
  assert.equal(await page.isVisible("#retry-btn"), true);
  assert.equal(await page.getAttribute("#retry-btn", "class"), "btn btn-primary");
  assert.equal(await page.isVisible("#copy-error-report-btn"), true);
  assert.match(await page.textContent("#error-detail-text"), /model call failed/);
  assert.equal(await page.isVisible("#result-cost"), false);
  await shots(page, "run-failed");
});

// Not met yet: this trace still sees long tasks (about 60-650 ms) while a 300-chapter run reports;
// it stays a todo, printing the figures, until the view is made cheaper.
test("a 300-chapter book keeps the progress view responsive while records arrive", { todo: "long tasks over 50 ms remain" }, async () => {
  const epub = fixture("long.epub", 300);
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 0 });
  const page = await openPage();
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push(e.duration);
    }).observe({ type: "longtask", buffered: false });
    window.__records = 0;
  });
  await startAndFollow(page, epub, "Dutch", { chapterConcurrency: 8 });
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 240000 });
  const longTasks = await page.evaluate(() => window.__longTasks);
  const debug = await page.evaluate(() => document.querySelectorAll("#chapter-grid .grid-box-chapter").length);
  console.log(`300-chapter run: ${debug} tiles, long tasks ${JSON.stringify(longTasks.map((d) => Math.round(d)))}`);
  assert.ok(longTasks.every((d) => d <= 50), `long tasks over 50 ms: ${longTasks.filter((d) => d > 50)}`);
});
