// Balances and the service feeds in the browser: the headless app, the real engine and the mock
// model server, with one loopback fake standing in for the maker's site (news and status), for
// DeepSeek's balance and for Google's tier probe.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { openStartPage, shotsDir, startApp, startMock, translationArgs, until, writeEpub, shots } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

const NEWS = {
  schema: 1,
  items: [
    { id: "deepseek-peak", published_at: "2026-03-02T08:00:00Z", severity: "issue", providers: ["deepseek"],
      title: { en: "DeepSeek is slow at peak hours" }, body: { en: "Runs started between 14:00 and 18:00 take longer.\nUse batch where you can." },
      link: "https://example.invalid/deepseek" },
    { id: "release-047", published_at: "2026-03-01", severity: "release", title: { en: "Orvik 0.4.7 is out" },
      body: { en: "Faster glossaries." }, link: "http://example.invalid/plain" },
    { id: "mistral-only", published_at: "2026-03-03", providers: ["mistral"], title: { en: "Not for this user" }, body: {} },
  ],
};
const STATUS = {
  schema: 1,
  generated_at: new Date(Date.now() - (3 * 60 + 5) * 60000).toISOString(),
  providers: {
    openai: { checked_at: "now", source: "https://status.example.invalid", realtime: "degraded", batch: "operational",
      incident: "Elevated error rates on chat completions" },
    deepseek: { checked_at: "now", source: "https://status.example.invalid/ds", realtime: "operational", combined: true },
    gemini: { checked_at: "now", source: "https://status.example.invalid/g", realtime: "unknown", readable: false },
    mistral: { checked_at: "now", source: "https://status.example.invalid/m", realtime: "outage" },
  },
};

/** The maker's site, DeepSeek and Google in one loopback server; records the paths it was asked. */
async function fakeSite() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, ua: req.headers["user-agent"] });
    const json = (status, body) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.url === "/news.json") return json(200, NEWS);
    if (req.url === "/status.json") return json(200, STATUS);
    if (req.url === "/user/balance") return json(200, { is_available: true, balance_infos: [{ currency: "CNY", total_balance: "110.00" }] });
    if (req.url.startsWith("/v1beta/models/")) return json(200, { candidates: [] });  // a paid Gemini key
    json(404, {});
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { seen, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

let browser, mock, home, site;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  // Each call reports many tokens, so the run costs whole cents and more.
  await mock.control({ usage_scale: 20000 });
  site = await fakeSite();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-feeds-"));
});
after(async () => {
  await browser?.close();
  mock?.stop();
  await site?.close().catch(() => {});
  if (home) rmSync(home, { recursive: true, force: true });
});

test("balances in the strip and the rows, a run lowers a hand-entered one; news and status, read marks and the offline cache", async () => {
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  const epub = join(home, "Books", "garden.epub");
  writeEpub(epub);
  const env = {
    ORVIK_TEST_FEED_BASE_NEWS: site.base, ORVIK_TEST_FEED_BASE_STATUS: site.base,
    ORVIK_TEST_PROVIDER_BASE_DEEPSEEK: site.base, ORVIK_TEST_PROVIDER_BASE_GEMINI: site.base,
    ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1`,
  };
  let app = await startApp(home, mock.port, env);
  const context = await browser.newContext({ viewport: { width: 1200, height: 860 }, colorScheme: "light" });
  try {
    for (const [provider, key] of [["deepseek", "sk-ds-e2e"], ["gemini", "g-e2e"], ["openai", "sk-oa-e2e"]]) {
      await app.invoke("save_key", { provider, key });
    }
    assert.equal(await app.invoke("get_gemini_tier"), "paid");
    await app.invoke("set_manual_balance", { provider: "gemini", amount: 20 });
    await app.invoke("ui_flag_set", { name: "balanceStripVisible", value: true });

    let page = await openStartPage(context, app);
    // The strip: Google's entered balance in dollars, DeepSeek's own figure in the currency it reports.
    await page.waitForSelector("#balance-strip:not([hidden])");
    assert.equal(await page.textContent("#balance-strip"), "Google $20.00  \u00b7  DeepSeek 110.00 CNY");

    // A run with a Google model since the entry lowers it by what the run cost.
    const args = { ...translationArgs(home, epub), model: "gemini/gemini-3.5-flash-lite",
      glossaryFastModel: "gemini/gemini-3.5-flash-lite", glossaryStyleModel: "gemini/gemini-3.5-flash-lite" };
    const jobId = await app.invoke("start_translation", args);
    const done = await until("the run to complete", async () => {
      const b = (await app.invoke("list_library")).find((e) => e.title === "The Quiet Garden");
      return b && b.status === "completed" ? b : null;
    }, 120000);
    assert.ok(done);
    const manual = await app.invoke("get_manual_balance", { provider: "gemini" });
    assert.ok(manual.spent_since > 0.01, `the run cost ${manual.spent_since}`);
    assert.equal(manual.counted_jobs, 1);
    assert.ok(manual.spent_since < 20, `the run cost ${manual.spent_since}`);
    assert.ok(Math.abs(manual.remaining - (20 - manual.spent_since)) < 1e-9);
    void jobId;

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await page.waitForSelector("#balance-strip:not([hidden])");
    assert.equal(await page.textContent("#balance-strip"), `Google $${manual.remaining.toFixed(2)}  \u00b7  DeepSeek 110.00 CNY`);
    await shots(page, "balance-strip");
    await assertAccessible(page, "the balance strip", { scope: "#balance-strip", reopen: (ar) => ar.waitForSelector("#balance-strip:not([hidden])") });

    // The rows: the Balance button asks DeepSeek; the Google row shows the estimate.
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    const ds = '#settings-modal .provider-row[data-provider="deepseek"]';
    await page.click(`${ds} [data-action="balance"]`);
    await page.waitForSelector(`${ds} .provider-balance:not([hidden])`);
    assert.equal(await page.textContent(`${ds} .provider-balance`), "110.00 CNY left");
    const g = '#settings-modal .provider-row[data-provider="gemini"]';
    assert.match(await page.textContent(`${g} .provider-balance`),
      new RegExp(`^About \\$${manual.remaining.toFixed(2)} left — you entered \\$20\\.00 on .+, and Orvik has spent \\$${manual.spent_since.toFixed(2)} since\\.`));
    await page.fill(`${g} #bal-gemini`, "-3");
    await page.click(`${g} [data-action="save-balance"]`);
    assert.equal(await page.textContent(`${g} .provider-msg`), "That is not an amount — use digits, like 20.00");
    await page.fill(`${g} #bal-gemini`, "");
    await page.locator(ds).scrollIntoViewIfNeeded();
    await shots(page, "balances-settings");
    await assertAccessible(page, "Settings with the balances", { scope: "#settings-modal", reopen: async (ar) => {
      await ar.click("#settings-btn");
      await ar.waitForSelector("#settings-modal[open]");
      await ar.waitForSelector(`${g} .provider-balance:not([hidden])`);
    } });
    await page.click("#modal-close-btn");

    // News: the badge shows before the dialog is opened; two items for this user, newest first.
    await page.waitForSelector("#news-badge:not([hidden])", { timeout: 15000 });
    await page.click("#news-btn");
    await page.waitForSelector("#news-dialog[open] .news-item");
    const titles = await page.$$eval("#news-list .news-item-title", (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, ["DeepSeek is slow at peak hours", "Orvik 0.4.7 is out"]);
    assert.equal(await page.locator("#news-list .news-item-unread").count(), 2);
    assert.equal(await page.locator("#news-list .news-item--issue .news-item-link").count(), 1);
    assert.equal(await page.locator("#news-list .news-item--release .news-item-link").count(), 0);  // http link dropped
    assert.equal(await page.isHidden("#news-offline"), true);
    // The status of the providers this user holds keys for, an incident for one of them.
    const rows = await page.$$eval("#status-list .news-status-row", (els) => els.map((e) => e.textContent));
    assert.equal(rows.length, 3);
    const openai = await page.textContent('#status-list .news-status-row:has(.news-status-dot.is-degraded) .news-status-modes');
    assert.equal(openai, "Elevated error rates on chat completions — Realtime degraded · Batch working normally");
    assert.ok(rows.some((r) => r.includes("Google publishes no status a program can read")));
    // The cache was written 3 h 5 min before the test began; a slow run reaches the next minute.
    // The age is counted from the status file's own time, however long the test has taken so far.
    const age = () => Math.floor((Date.now() - Date.parse(STATUS.generated_at)) / 60000) - 180;
    const [before, asof, after] = [age(), await page.textContent("#status-asof"), age()];
    const minutes = Number(/^Read from the providers 3h (\d+)m ago\./.exec(asof)?.[1]);
    assert.ok(minutes >= before - 1 && minutes <= after, asof);
    await shots(page, "news-dialog");
    await assertAccessible(page, "the news dialog", { scope: "#news-dialog", reopen: async (ar) => {
      await ar.click("#news-btn");
      await ar.waitForSelector("#news-dialog[open] .news-item");
    } });
    await page.click("#news-close");
    assert.equal(await page.isHidden("#news-badge"), true);
    // The dialog stores the time it was read as it closes; the store is written on its own task.
    let seenAt = 0;
    for (let i = 0; i < 50 && !seenAt; i++) {
      seenAt = await app.invoke("ui_pref_get_num", { name: "newsLastSeenAt", fallback: 0 });
      if (!seenAt) await page.waitForTimeout(100);
    }
    assert.equal(seenAt, Date.parse("2026-03-02T08:00:00Z") / 1000);
    assert.ok(site.seen.some((s) => s.url === "/news.json" && s.ua === "Orvik/0.4.6"));

    // Restart with the site gone: the cached notices, already read, and the offline hint.
    await page.close();
    await app.stop();
    await site.close();
    app = await startApp(home, mock.port, env);
    page = await openStartPage(context, app);
    await page.click("#news-btn");
    await page.waitForSelector("#news-dialog[open] .news-item");
    assert.equal(await page.locator("#news-list .news-item").count(), 2);
    assert.equal(await page.locator("#news-list .news-item-unread").count(), 0);
    assert.equal(await page.isVisible("#news-offline"), true);
    assert.equal(await page.isHidden("#news-badge"), true);
    assert.equal(await page.locator("#status-list .news-status-row").count(), 3);
    await shots(page, "news-dialog-offline");
  } finally {
    await context.close();
    await app.stop();
  }
});
