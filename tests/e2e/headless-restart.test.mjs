// The headless application stopped and started again under a page that stays open: the page says
// that Orvik has stopped, and the same tab works again once the new address is opened in it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";

import { launchBrowser, skipFirstRun, startApp } from "./harness.mjs";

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
    assert.match(await notice.textContent(), /started again with a new address/);
  } finally {
    await browser.close();
    await app.stop();
  }
});
