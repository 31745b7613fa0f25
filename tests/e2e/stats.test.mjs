// Statistics in the browser after real runs: the headless application, the real engine and the
// mock model server (standing in for two priced providers). Three books are translated (two
// models, three languages), one of them then carries a polish record; the Stats tab shows their
// totals and per-model costs, and each drill-down lands on exactly the matching books. The model
// log of the first run lists its exchanges and shows no key, although the mock quoted the
// Authorization header into an error.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { shotsDir, startApp, startMock, translationArgs, until, writeEpub } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

const SECRET = "sk-orvikE2Esecret0042abcdef";

let browser;
let mock;
let home;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-stats-"));
});
after(async () => {
  await browser?.close();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const money = (v) => `${v < 0 ? "−" : ""}$${Math.abs(v).toFixed(Math.abs(v) > 0 && Math.abs(v) < 0.01 ? 4 : 2)}`;

async function translate(app, title, target, model) {
  const epub = join(home, "Books", `${title}.epub`);
  writeEpub(epub, title);
  await app.invoke("start_translation", { ...translationArgs(home, epub, target, title), model, costEstimateUsd: 0.0001 });
  return until(`${title} to complete`, async () => {
    const b = (await app.invoke("list_library")).find((e) => e.title === title);
    if (b && b.status === "failed") throw new Error(`${title} failed: ${b.error}`);
    return b && b.status === "completed" ? b : null;
  }, 120000);
}

async function libraryIds(page) {
  await page.waitForSelector("#view-library:not([hidden]) #library-drilldown:not([hidden])");
  await page.waitForFunction(() => !document.querySelector("#library-sheet.is-loading"));
  return (await page.$$eval("#library-list .library-row[data-epub-id]", (els) => els.map((e) => e.dataset.epubId))).sort();
}

async function openStats(page) {
  await page.click("#tab-stats");
  await page.waitForSelector("#stats-body .stats-hero");
}

test("Statistics totals, per-model costs and drill-downs after three runs; the model log hides the key", async () => {
  const lib = join(home, "Library");
  mkdirSync(lib, { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  const app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  try {
    await app.invoke("save_key", { provider: "openai", key: SECRET });
    await app.invoke("save_key", { provider: "mistral", key: "mistral-e2e-key-00000000" });
    // The first request of the first run is answered with a 500 that quotes its headers.
    await mock.control({ echo_auth: 1 });
    const garden = await translate(app, "The Quiet Garden", "French", "gpt-4.1-mini");
    const river = await translate(app, "River Songs", "German", "mistral/mistral-small-latest");
    const salt = await translate(app, "Salt Letters", "Swedish", "gpt-4.1-mini");
    // The polish pass is not part of the engine yet: the third book gets the records a polish run
    // leaves (its summary and the polished copy), as the Library already reads them.
    writeFileSync(join(lib, salt.epub_id, "polish_summary.json"), JSON.stringify({
      mode: "polish", model: "claude-sonnet-4-6", model_label: "Claude Sonnet 4.6", intensity: "standard", cost_usd: 0.125,
      cost_estimate_usd: 0.1, started_at: 1765000000, finished_at: 1765000300,
    }));
    writeFileSync(join(lib, salt.epub_id, "Salt Letters (Polished).epub"), "epub");

    const stats = await app.invoke("get_stats");
    assert.equal(stats.books_translated, 3);
    assert.equal(stats.books_polished, 1);
    const summaries = [garden, river, salt].map((b) => JSON.parse(readFileSync(join(lib, b.epub_id, "production_summary.json"), "utf8")));
    const bookCost = (s) => s.cost_usd + (s.glossary_cost_usd ?? 0);
    const total = summaries.reduce((sum, s) => sum + bookCost(s), 0) + 0.125;
    assert.ok(Math.abs(stats.total_cost_usd - total) < 1e-9, `${stats.total_cost_usd} vs ${total}`);
    assert.deepEqual(stats.cost_by_model.map((m) => [m.model, m.books]), [["gpt-4.1-mini", 2], ["mistral/mistral-small-latest", 1]]);
    assert.ok(stats.cost_by_model.every((m) => m.total_usd > 0));

    const page = await context.newPage();
    await page.goto(app.url);
    await page.evaluate(() => {
      for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
    });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await openStats(page);

    // Totals and the per-model costs.
    assert.equal(await page.textContent(".stats-lead-value"), money(stats.total_cost_usd));
    assert.equal(await page.textContent(".stats-lead-label"), "Total cost · 3 books");
    assert.equal(await page.isVisible("#stats-computed-at"), true);
    const costRows = page.locator('.stats-section[data-section="cost_by_model"] .stats-bar-row');
    assert.equal(await costRows.count(), 2);
    const gpt = stats.cost_by_model.find((m) => m.model === "gpt-4.1-mini");
    const gptRow = costRows.filter({ hasText: "2 books" });
    assert.match(await gptRow.getAttribute("title"), new RegExp(`2 books · \\${money(gpt.avg_usd)} average · \\${money(gpt.total_usd)} in total`));
    // The row is one button named by its text: its parts read with a pause between them.
    assert.match(await gptRow.textContent(), /^GPT-4\.1 mini · 2 books · <?\$\d/);
    assert.equal(await page.locator(".stats-chart-svg .stats-chart-bar").count() >= 1, true);
    assert.equal(await page.textContent('.stats-section[data-section="by_language"] .stats-section-meta'), "3");
    await page.screenshot({ path: join(shotsDir, "stats-light.png"), fullPage: true });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "stats-dark.png"), fullPage: true });
    await page.emulateMedia({ colorScheme: "light" });
    await assertAccessible(page, "Stats", { scope: "#view-stats", reopen: async (ar) => {
      await ar.click("#tab-stats");
      await ar.waitForSelector('.stats-section[data-section="cost_by_model"] .stats-bar-row');
    } });

    // Each drill-down lands on exactly the books its row counted.
    const drills = [
      ["by_model", "gpt-4.1-mini", [garden, salt]],
      ["cost_by_model", "mistral/mistral-small-latest", [river]],
      ["by_provider", "mistral", [river]],
      ["by_language", "Swedish", [salt]],
      ["polish_cost_by_model", "claude-sonnet-4-6", [salt]],
    ];
    for (const [section, key, books] of drills) {
      const label = key;
      await page.click(`.stats-section[data-section="${section}"] .stats-bar-row[data-key="${key}"]`);
      assert.deepEqual(await libraryIds(page), books.map((b) => b.epub_id).sort(), label);
      await openStats(page);
    }
    const priciest = page.locator(".stats-extreme-priciest");
    const priciestTitle = await priciest.locator(".stats-extreme-title").textContent();
    await priciest.click();
    const expected = [garden, river, salt].filter((b) => b.title === priciestTitle).map((b) => b.epub_id);
    assert.deepEqual(await libraryIds(page), expected);
    assert.ok((await page.textContent(".library-drill-chip")).startsWith(`Book: ${priciestTitle}`));
    await assertAccessible(page, "the Library drilled down from Stats", { scope: "#view-library", variants: ["light"] });

    // The model log of the first run: its exchanges, the failed one with its text, never the key.
    const raw = readFileSync(join(lib, garden.epub_id, "exchange_log.jsonl"), "utf8");
    assert.ok(!raw.includes(SECRET), "the engine wrote the key into the model log");
    const log = await app.invoke("get_exchange_log", { epubId: garden.epub_id });
    assert.ok(log.some((e) => e.outcome === "error" && /Authorization/.test(e.error)), JSON.stringify(log));
    assert.ok(!JSON.stringify(log).includes(SECRET));
    await page.click(".library-drill-clear");
    await page.locator(`#library-list .library-row[data-epub-id="${garden.epub_id}"] .library-row-select`).click();
    await page.click('#library-detail .lib-d-btn[data-action="details"]');
    await page.click("#bd-exchange-log-btn");
    await page.waitForSelector("#exchange-modal[open] #exchange-table:not([hidden])");
    await assertAccessible(page, "the model log", { scope: "#exchange-modal", variants: ["light"] });
    const rowsShown = await page.locator("#exchange-tbody tr:not(.exchange-message)").count();
    assert.equal(rowsShown, log.length);
    const failed = page.locator("#exchange-tbody .exchange-result.is-bad").first();
    assert.match(await failed.textContent(), /Authorization.*\(HTTP 500\)$/);
    assert.ok(!(await page.textContent("#exchange-modal")).includes(SECRET));
    assert.match(await page.textContent("#exchange-modal-summary"), new RegExp(`^${log.length} requests · 1 failed · 0 cut off at the limit`));
    await page.screenshot({ path: join(shotsDir, "stats-model-log-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "stats-model-log-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
  } finally {
    await context.close();
    await app.stop();
  }
});
