// The headless application stopped and started again under a page that stays open: the page says
// that Orvik has stopped, and the same tab works again once the new address is opened in it.
// Started again without --port it takes its last port, so the page keeps what it stored.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";

import { launchBrowser, skipFirstRun, startApp } from "./harness.mjs";
import { shots, shotsDir } from "./book-fixtures.mjs";
import { mkdirSync } from "node:fs";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

test("a stopped app is announced, and the same tab works with the restarted app's address", async () => {
  const port = String(await freePort());
  const first = await startApp(["--port", port]);
  const browser = await launchBrowser();
  let second;
  try {
    const page = await browser.newPage();
    await page.goto(first.url);
    await skipFirstRun(page);
    assert.equal(await page.evaluate(() => window.orvik.invoke("ui_flag_get", { name: "x" })), false);

    await first.stop({ keepHome: true });
    // The page's next command finds nobody: one notice says so, in place of frozen progress.
    await page.evaluate(() => window.orvik.invoke("list_active_runs").catch(() => undefined));
    const notice = page.locator("#bridge-lost");
    await notice.waitFor({ state: "visible", timeout: 10000 });
    assert.match(await notice.textContent(), /Orvik has stopped/);
    assert.equal(await notice.getAttribute("role"), "alert");

    second = await startApp(["--port", port], { home: first.home });
    assert.notEqual(second.token, first.token);
    // Only the fragment changes: the page starts again with the new token.
    await Promise.all([page.waitForEvent("load"), page.goto(second.url)]);
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    assert.equal(await page.locator("#bridge-lost").count(), 0);
    assert.deepEqual(await page.evaluate(() => window.orvik.invoke("list_active_runs")), []);
  } finally {
    await browser.close();
    if (second) await second.stop();
    else await first.stop();
  }
});

test("a command refused for an old token says that Orvik was started again", async () => {
  const app = await startApp();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(app.url);
    await skipFirstRun(page);
    // A token that the running app did not give out, as a tab left open across a restart holds.
    await page.evaluate(() => sessionStorage.setItem("orvik.bridgeToken", "stale-token-from-before"));
    await page.reload();
    const notice = page.locator("#bridge-lost");
    await notice.waitFor({ state: "visible", timeout: 10000 });
    // The address is the same: only the page's key changed.
    assert.equal(await notice.textContent(), "Orvik was started again, so this page's key to it no longer works. Open the address Orvik printed to go on.");
    mkdirSync(shotsDir, { recursive: true });
    await shots(page, "bridge-lost-token");
  } finally {
    await browser.close();
    await app.stop();
  }
});

test("started again without --port, the app takes its last port, and the page keeps its terms, view and model", async () => {
  const first = await startApp();
  const browser = await launchBrowser();
  let second;
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(first.url);
    await skipFirstRun(page);
    await page.evaluate(() => {
      localStorage.setItem("orvik.translateViewMode", "standard");
      localStorage.setItem("orvik.translateModel", "gpt-5.4");
    });
    await first.stop({ keepHome: true });

    second = await startApp([], { home: first.home });
    assert.equal(second.origin, first.origin);
    assert.notEqual(second.token, first.token);
    const again = await context.newPage();
    await again.goto(second.url);
    await again.waitForFunction(() => document.documentElement.dataset.boot === "done");
    // No terms gate, no onboarding: the page is where the user left it.
    assert.equal(await again.locator("#terms-gate-dialog[open], #onboarding-dialog[open]").count(), 0);
    assert.equal(await again.isVisible("#translate-layout"), true);
    assert.equal(await again.inputValue("#model-select"), "gpt-5.4");

    // The last port taken by another program: the app starts on a free one all the same.
    await second.stop({ keepHome: true });
    const port = Number(new URL(first.origin).port);
    const squatter = createServer();
    await new Promise((resolve, reject) => squatter.once("error", reject).listen(port, "127.0.0.1", resolve));
    try {
      second = await startApp([], { home: first.home });
      assert.notEqual(second.origin, first.origin);
    } finally {
      squatter.close();
    }
  } finally {
    await browser.close();
    if (second) await second.stop();
    else await first.stop();
  }
});
