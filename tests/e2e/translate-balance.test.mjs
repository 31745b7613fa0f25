// The Translate screen's account figures in the browser: the balance sentence of the receipt and
// the start hint, a provider's own balance in another currency kept out of them, what a free
// Google key changes (batch, card prices, the glossary note), and the balance strip refreshed when
// the followed run ends. The headless app, the real engine, the mock model server, and one
// loopback fake for DeepSeek's balance and Google's tier probe.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { chooseTargetLanguage, openStartPage, shotsDir, startApp, startMock, until, writeEpub, shots } from "./book-fixtures.mjs";

/** DeepSeek reports 110 CNY; Google answers the tier probe as a free key does. */
async function fakeProviders() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    if (req.url === "/user/balance") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ is_available: true, balance_infos: [{ currency: "CNY", total_balance: "110.00" }] }));
    }
    if (req.url.startsWith("/v1beta/models/")) {
      res.writeHead(429, { "content-type": "application/json" });
      return res.end(JSON.stringify({ error: { code: 429, message: "Quota exceeded for metric: generate_requests, limit: 0" } }));
    }
    res.writeHead(404).end("{}");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { seen, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

let browser, mock, home, fake;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  await mock.control({ usage_scale: 20000, latency_ms: 0, fail_429: 0, fail_500: 0 });
  fake = await fakeProviders();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-balance-"));
});
after(async () => {
  await browser?.close();
  mock?.stop();
  await fake?.close().catch(() => {});
  if (home) rmSync(home, { recursive: true, force: true });
});

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

async function chooseCard(page, family, model) {
  await page.click(`.family-tab[data-family="${family}"]`);
  await page.click(`.model-card[data-model="${model}"]`);
  await page.waitForFunction((m) => document.querySelector('input[name="model-radio"]:checked')?.value === m, model);
}

async function setBalanceInSettings(page, provider, amount) {
  await page.click("#settings-btn");
  await page.waitForSelector("#settings-modal[open]");
  const row = `#settings-modal .provider-row[data-provider="${provider}"]`;
  await page.fill(`${row} #bal-${provider}`, amount);
  await page.click(`${row} [data-action="save-balance"]`);
  await page.waitForFunction((r) => document.querySelector(`${r} .provider-msg`)?.textContent === "Balance saved.", row);
  await page.click("#modal-close-btn");
}

test("the balance sentences, another currency left out, a free Google key, and the strip after a run", async () => {
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  const epub = join(home, "Books", "garden.epub");
  writeEpub(epub);
  const app = await startApp(home, mock.port, {
    ORVIK_TEST_PROVIDER_BASE_DEEPSEEK: fake.base,
    ORVIK_TEST_PROVIDER_BASE_GEMINI: fake.base,
    ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1`,
  });
  const context = await browser.newContext({ viewport: { width: 1200, height: 1000 }, colorScheme: "light", locale: "en-US" });
  try {
    for (const [provider, key] of [["anthropic", "sk-ant-e2e-0123456789"], ["deepseek", "sk-ds-e2e"], ["gemini", "g-e2e"]]) {
      await app.invoke("save_key", { provider, key });
    }
    await app.invoke("set_manual_balance", { provider: "anthropic", amount: 100 });
    await app.invoke("ui_flag_set", { name: "balanceStripVisible", value: true });
    await app.invoke("ui_flag_set", { name: "geminiFreeTierNoticeSeen", value: true });
    const page = await openStartPage(context, app);
    await page.evaluate(() => localStorage.setItem("orvik.geminiFreeTierNoticeSeen", "1"));

    await app.dialogs([{ kind: "open", paths: [epub] }]);
    await page.click("#pick-btn");
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "garden.epub");
    // The estimate is read once the book's report is in: until then it stands on a guess of the
    // book's length.
    await page.waitForSelector(".translatability-panel.verdict-green");
    await chooseTargetLanguage(page, "French");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled, null, { timeout: 10000 }).catch(async (e) => {
      throw new Error(`Start stays disabled: ${await text(page, "#start-hint")}`, { cause: e });
    });

    // A hand-entered $100 on the Anthropic account: the receipt says what would be left.
    const cost = Number((await text(page, "#start-hint-text")).replace(/^\$/, ""));
    assert.ok(cost > 0 && cost < 5, `the estimate is ${cost}`);
    await page.click("#start-hint-text");
    await page.waitForFunction(() => /would be left/.test(document.getElementById("start-hint-receipt-foot")?.textContent ?? ""));
    const left = /About \$(\d+\.\d\d) would be left on the account afterwards\.$/.exec(await text(page, "#start-hint-receipt-foot"));
    assert.ok(left, "the receipt's foot ends with the sentence");
    assert.ok(Math.abs(Number(left[1]) - (100 - cost)) <= 0.011, `${left[1]} left after ${cost}`);
    await page.click("#start-hint-receipt-close");

    // $0 entered in Settings: the hint warns in place of its safety note, trimmed.
    await setBalanceInSettings(page, "anthropic", "0");
    await page.waitForSelector("#start-hint-safety.is-warn");
    assert.equal(await text(page, "#start-hint-safety"), "That is more than the $0.00 your account has left, so the run may not finish.");
    await page.locator("#start-hint").scrollIntoViewIfNeeded();
    await shots(page, "translate-balance-short");

    // DeepSeek reports its balance in yuan: no sentence compares it with a dollar estimate.
    const asked = fake.seen.filter((u) => u === "/user/balance").length;
    await chooseCard(page, "deepseek", "deepseek/deepseek-v4-flash");
    await until("DeepSeek's balance to be asked", async () => fake.seen.filter((u) => u === "/user/balance").length > asked, 10000);
    await page.waitForTimeout(500);
    assert.equal(await page.$eval("#start-hint-safety", (e) => e.classList.contains("is-warn")), false);
    assert.doesNotMatch(await text(page, "#start-hint-safety"), /account has left/);
    await page.click("#start-hint-text");
    assert.doesNotMatch(await text(page, "#start-hint-receipt-foot"), /would be left/);
    await page.click("#start-hint-receipt-close");

    // The free Google key: batch off with its reason, the cards priced as the free tier serves them.
    assert.equal(await app.invoke("get_gemini_tier"), "free");
    await page.click("#mode-batch").catch(() => {});
    await chooseCard(page, "google", "gemini/gemini-3.5-flash-lite");
    assert.equal(await page.isDisabled('input[name="mode"][value="batch"]'), true);
    assert.equal(await page.isChecked('input[name="mode"][value="realtime"]'), true);
    assert.equal(await text(page, "#batch-block-reason"),
      "Google's free tier does not include Batch. Realtime works — add billing to your Google account to unlock Batch.");
    assert.equal(await text(page, '.model-card[data-model="gemini/gemini-3.5-flash-lite"] .card-price'), "Free");
    assert.equal(await text(page, '.model-card[data-model="gemini/gemini-3.1-pro-preview"] .card-price'), "Unavailable");
    assert.equal(await page.isDisabled('.model-card[data-model="gemini/gemini-3.1-pro-preview"] input'), true);
    assert.equal(await text(page, "#start-hint-text"), "This run is free on your Google plan.");
    await shots(page, "translate-free-tier");

    // A Claude run in batch with a Gemini glossary model: the glossary's note says why it runs in real time.
    await chooseCard(page, "anthropic", "claude-sonnet-4-6");
    await page.click("#mode-batch");
    await page.evaluate(() => {
      const t = document.getElementById("glossary-toggle");
      if (!t.checked) t.click();
      const s = document.getElementById("glossary-fast-model-select");
      s.value = "gemini/gemini-3.5-flash-lite";
      s.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await page.waitForFunction(() => !document.getElementById("glossary-batch-note").hidden);
    assert.match(await text(page, "#glossary-batch-note"), /^Google's batch queue needs a paid Gemini key, so the whole glossary runs in real time/);

    // The followed run ends: the strip shows the entered balance less what the run cost, no reload.
    await page.evaluate(() => {
      const t = document.getElementById("glossary-toggle");
      if (t.checked) t.click();
    });
    await setBalanceInSettings(page, "anthropic", "50");
    await page.waitForFunction(() => /^Anthropic \$50\.00/.test(document.getElementById("balance-strip")?.textContent ?? ""));
    await page.click("#mode-realtime");
    await app.dialogs([{ kind: "save", path: join(home, "Out", "garden (French).epub") }]);
    await page.click("#start-btn");
    // The run's end, not its progress screen: a run this small can be over before that is seen.
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 120000 });
    const manual = await app.invoke("get_manual_balance", { provider: "anthropic" });
    assert.ok(manual.spent_since > 0, `the run cost ${manual.spent_since}`);
    await page.waitForFunction(
      (want) => (document.getElementById("balance-strip")?.textContent ?? "").startsWith(want),
      `Anthropic $${manual.remaining.toFixed(2)}`,
      { timeout: 10000 },
    );
    assert.match(await text(page, "#balance-strip"), /DeepSeek 110\.00 CNY$/);
  } finally {
    await context.close();
    await app.stop();
  }
});
