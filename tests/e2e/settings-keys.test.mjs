// Browser tests of the provider keys and the own endpoint in Settings: Chromium against the
// headless app, a loopback fake of a provider, and the mock model server as the user's endpoint.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { BIN, launchBrowser, skipFirstRun, startApp } from "./harness.mjs";
import { chooseTargetLanguage, writeEpub } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

const binDir = dirname(BIN);
const shotsDir = process.env.ORVIK_E2E_SHOTS ?? resolve(binDir, "../e2e-screenshots");
const KEY = "sk-ant-e2e-test-0123456789";
const CUSTOM_KEY = "ck-e2e-endpoint-9876";

/** A fake provider on loopback: answers every request with 200 and records what it saw. */
async function fakeProvider() {
  const seen = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { "content-type": "application/json" });
      res.end('{"id":"msg_fake","type":"message"}');
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { seen, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

/** The mock model server; resolves with its port once it prints it. */
async function mockModel() {
  const child = spawn(join(binDir, "orvik-mock-model"), ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((res, rej) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^(\d+)\s/.exec(out);
      if (m) res(Number(m[1]));
    });
    child.on("exit", (c) => rej(new Error(`mock model ended with ${c}`)));
  });
  const stats = async () => (await fetch(`http://127.0.0.1:${port}/control/stats`)).json();
  return { port, stats, stop: () => child.kill("SIGTERM") };
}

function filesUnder(dir) {
  const out = [];
  let names = [];
  try {
    names = readdirSync(dir);
  } catch {
    return out;
  }
  for (const n of names) {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
});

test("a key is tested against the provider and saved; the own endpoint is tested, saved and offers its model", async () => {
  const provider = await fakeProvider();
  const model = await mockModel();
  process.env.ORVIK_TEST_PROVIDER_BASE_ANTHROPIC = provider.base;
  const app = await startApp();
  delete process.env.ORVIK_TEST_PROVIDER_BASE_ANTHROPIC;
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, colorScheme: "light" });
  const page = await context.newPage();
  try {
    await page.goto(app.url);
    await skipFirstRun(page);
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    const row = '#settings-modal .provider-row[data-provider="anthropic"]';
    await page.waitForSelector(`${row} .provider-status[data-status="unset"]`);

    // Blanks only: nothing is sent.
    await page.fill(`${row} .provider-input`, "   ");
    await page.click(`${row} [data-action="save"]`);
    assert.equal(await page.textContent(`${row} .provider-msg`), "Enter a key first.");

    // Test: one request to the fake with the trimmed key; the field keeps it.
    await page.fill(`${row} .provider-input`, `  ${KEY}  `);
    await page.click(`${row} [data-action="test"]`);
    await page.waitForSelector(`${row} .provider-msg.success`);
    assert.equal(await page.textContent(`${row} .provider-msg`), "Valid key.");
    assert.equal(provider.seen.length, 1);
    assert.equal(provider.seen[0].method, "POST");
    assert.equal(provider.seen[0].url, "/v1/messages");
    assert.equal(provider.seen[0].headers["x-api-key"], KEY);
    assert.equal(await page.inputValue(`${row} .provider-input`), `  ${KEY}  `);

    // Save: no engine yet, so "Saved.", the badge turns Set and the field is emptied.
    await page.click(`${row} [data-action="save"]`);
    await page.waitForSelector(`${row} .provider-status[data-status="set"]`);
    assert.equal(await page.textContent(`${row} .provider-msg`), "Saved.");
    assert.equal(await page.inputValue(`${row} .provider-input`), "");
    assert.equal(await page.textContent(`${row} .provider-status`), "Set");
    await page.screenshot({ path: join(shotsDir, "settings-keys-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "settings-keys-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    // Each row's buttons are named by their provider.
    assert.deepEqual(await page.$$eval(`${row} button[data-action]`, (bs) => bs.map((b) => b.getAttribute("aria-label") ?? b.textContent)),
      ["Show Anthropic key", "Save Anthropic key", "Test Anthropic key", "Clear Anthropic key", "Save Anthropic balance", "Clear Anthropic balance"]);
    const names = await page.$$eval("#settings-modal button", (bs) => bs.filter((b) => b.offsetParent).map((b) => b.getAttribute("aria-label") ?? b.textContent.trim()));
    assert.deepEqual(names.filter((n) => /^(Save|Clear|Test|Show)$/.test(n)), [], "no button is named only by its verb");
    await assertAccessible(page, "Settings with a saved key", { scope: "#settings-modal", reopen: async (ar) => {
      await ar.click("#settings-btn");
      await ar.waitForSelector("#settings-modal[open]");
      await ar.waitForSelector(`${row} .provider-status[data-status="set"]`);
    } });

    // The own endpoint: a bare host and port is previewed with http:// and /v1, and counted local.
    await page.locator("#custom-endpoint-section").scrollIntoViewIfNeeded();
    await page.fill("#ce-url-input", `127.0.0.1:${model.port}`);
    assert.equal(await page.textContent("#ce-url-preview"), `Will be used as: http://127.0.0.1:${model.port}/v1`);
    assert.equal(await page.isChecked('input[name="ce-mode"][value="local"]'), true);
    // A user name in the address is refused before anything is sent.
    await page.fill("#ce-url-input", `http://me:pw@127.0.0.1:${model.port}`);
    await page.click("#ce-test-btn");
    assert.match(await page.textContent("#ce-msg"), /^Remove the username and password/);

    await page.fill("#ce-url-input", `127.0.0.1:${model.port}`);
    await page.fill("#ce-key-input", CUSTOM_KEY);
    await page.click("#ce-test-btn");
    await page.waitForSelector("#ce-msg.success");
    assert.equal(await page.textContent("#ce-msg"), "Reached it. 1 model available — it is now in the model menu.");
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("orvik.customModels"))), ["mock-model"]);

    await page.click("#ce-save-btn");
    await page.waitForFunction(() => document.getElementById("ce-msg")?.textContent === "Saved.");
    assert.equal(await page.inputValue("#ce-url-input"), `http://127.0.0.1:${model.port}/v1`);
    await page.waitForSelector("#ce-key-stored:not([hidden])");
    const saved = await page.evaluate(() => window.orvik.invoke("get_custom_endpoint"));
    assert.equal(saved.base_url, `http://127.0.0.1:${model.port}/v1`);
    assert.equal(saved.mode, "local");
    const statuses = await page.evaluate(() => window.orvik.invoke("get_key_statuses"));
    assert.equal(statuses.statuses.custom, true);
    assert.equal(statuses.statuses.anthropic, true);

    // Test again with the key field empty: the saved key goes to the saved address only; another
    // address is asked without a key.
    await page.fill("#ce-key-input", "");
    await page.click("#ce-test-btn");
    await page.waitForSelector("#ce-msg.success");
    await page.fill("#ce-url-input", "http://127.0.0.1:9/v1");
    await page.click("#ce-test-btn");
    await page.waitForSelector("#ce-msg.error");
    assert.match(await page.textContent("#ce-msg"), /^Could not reach http:\/\/127\.0\.0\.1:9\/v1\/models: /);
    await page.fill("#ce-url-input", `http://127.0.0.1:${model.port}/v1`);

    await page.locator("#custom-endpoint-section").scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shotsDir, "settings-endpoint-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "settings-endpoint-dark.png") });

    // The model the endpoint offers is in the pickers' group of the own endpoint (where they exist).
    const offered = await page.evaluate(() =>
      [...document.querySelectorAll("optgroup[data-custom] option")].map((o) => o.value),
    );
    for (const v of offered) assert.equal(v, "custom/mock-model");

    // Pick the endpoint's model on the Translate screen and translate a book with Start: the run
    // reaches the mock through the saved endpoint (nothing else points the engine at it).
    await page.click("#modal-close-btn");
    const epub = join(app.home, "Books", "garden.epub");
    writeEpub(epub);
    await app.dialogs([{ kind: "open", paths: [epub] }]);
    await page.click("#pick-btn");
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "garden.epub");
    await page.click('.family-tab[data-family="custom"]');
    await page.waitForSelector("#ce-configured:not([hidden])");
    await page.selectOption("#custom-model-select", "custom/mock-model");
    if (await page.isVisible("#ce-ack")) await page.check("#ce-ack-box");
    await chooseTargetLanguage(page, "French");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled, null, { timeout: 10000 }).catch(async (e) => {
      throw new Error(`Start stays disabled: ${await page.textContent("#start-hint")}`, { cause: e });
    });
    assert.equal(await page.isChecked('input[name="mode"][value="realtime"]'), true);  // no batch on an own endpoint
    const chatsBefore = (await model.stats()).chat_requests;
    const out = join(app.home, "Out", "garden (French).epub");
    mkdirSync(dirname(out), { recursive: true });
    await app.dialogs([{ kind: "save", path: out }]);
    await page.click("#start-btn");
    // The run's end, not its progress screen: a run this small can be over before that is seen.
    await page.waitForSelector("#s-result:not([hidden])", { timeout: 120000 });
    assert.ok(existsSync(out), "the translated book is written");
    assert.ok((await model.stats()).chat_requests > chatsBefore, "the run's calls reached the endpoint");
    const entry = (await page.evaluate(() => window.orvik.invoke("list_library"))).find((b) => b.title === "The Quiet Garden");
    assert.equal(entry?.status, "completed");

    // Nowhere a key, after a full run: not in the page's debug log, the shell's log, the app's
    // output, any engine log.
    const debug = await page.textContent("#debug-log");
    const shellLog = JSON.stringify(await app.log());
    const files = filesUnder(join(app.home, ".local/share/Orvik/logs")).map((f) => readFileSync(f, "utf8")).join("\n");
    for (const secret of [KEY, CUSTOM_KEY]) {
      assert.equal(debug.includes(secret), false, "key in the page's debug log");
      assert.equal(shellLog.includes(secret), false, "key in the shell's log");
      assert.equal(files.includes(secret), false, "key in an engine log");
    }
    const store = readFileSync(join(app.home, ".local/share/Orvik/api_keys.json"), "utf8");
    assert.equal(store.includes(KEY), false, "key in the clear in the store");
  } finally {
    await context.close();
    await app.stop();
    model.stop();
    await provider.close();
  }
});
