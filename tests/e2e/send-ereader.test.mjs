// Sending a finished book to an e-reader, in the browser: after a real run through the mock model,
// the feature is switched on in Settings, the Library pane offers the action, the dialog shows the
// address and its QR code (read back with zbarimg), an "e-reader" (node's http, from this test)
// opens the page and downloads the book, the dialog says so, and closing it (or reloading the page)
// ends the send. The
// send binds loopback here (ORVIK_TEST_LAN_ADDRESS). Screenshots: build/e2e-screenshots/send-ereader-*.png.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { shotsDir, startApp, startMock, translationArgs, until, writeEpub } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

/** One GET with node's http: status, headers and the body's bytes. */
function get(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error(`no answer from ${url}`)));
    req.on("error", reject);
  });
}

/** The text zbarimg reads from a PNG (a QR code's data, one code). */
function decodeQr(png) {
  return execFileSync("zbarimg", ["-q", "--raw", png]).toString().trim();
}

let browser, mock, home, app;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-send-"));
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  app = await startApp(home, mock.port, { ORVIK_TEST_LAN_ADDRESS: "127.0.0.1" });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("a finished book is sent to an e-reader on the local network", async () => {
  const epub = join(home, "Books", "garden.epub");
  writeEpub(epub);
  await app.invoke("start_translation", translationArgs(home, epub));
  const book = await until("the run to complete", async () => {
    const b = (await app.invoke("list_library")).find((e) => e.title === "The Quiet Garden");
    return b && b.status === "completed" ? b : null;
  });

  const context = await browser.newContext({ viewport: { width: 1100, height: 820 }, colorScheme: "light" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(app.url);
    await page.evaluate(() => {
      for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
    });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");

    // Off by default: the pane has no send action.
    await page.click("#tab-library");
    const row = page.locator(`#library-list .library-row[data-epub-id="${book.epub_id}"]`);
    await row.locator(".library-row-select").click();
    await page.waitForSelector('#library-detail:not([hidden]) [data-action="reveal"]');
    assert.equal(await page.locator('[data-action="send_ereader"]').count(), 0);

    // Switched on in Settings, the action appears in the open pane, after reveal, before polish.
    await page.click("#settings-btn");
    assert.equal(await page.isChecked("#send-ereader-check"), false);
    await page.click("#send-ereader-check");
    await page.click("#modal-close-btn");
    await page.waitForSelector('[data-action="send_ereader"]');
    const order = await page.$$eval("#library-detail [data-action]", (els) => els.map((e) => e.dataset.action));
    const at = (id) => order.indexOf(id);
    assert.ok(at("reveal") >= 0 && at("reveal") < at("send_ereader"), order.join(","));
    if (at("polish_book") >= 0) assert.ok(at("send_ereader") < at("polish_book"), order.join(","));

    // The dialog: waiting, then the address and its QR code.
    await page.click('[data-action="send_ereader"]');
    await page.waitForSelector("#send-ereader-modal[open]");
    assert.equal(await page.textContent("#send-ereader-book-title"), "The Quiet Garden");
    assert.equal(await page.textContent("#send-ereader-book-author"), "Ada Lind");
    await page.waitForFunction(() => document.getElementById("send-ereader-url")?.textContent !== "" ||
      document.getElementById("send-ereader-status")?.classList.contains("is-error"));
    // Light and dark only: the dialog starts the one sending server, which a second page would take over.
    await assertAccessible(page, "the send-to-e-reader dialog", { scope: "#send-ereader-modal", variants: ["light", "dark"] });
    assert.equal(await page.locator("#send-ereader-status.is-error").count(), 0, await page.textContent("#send-ereader-status-text"));
    const url = await page.textContent("#send-ereader-url");
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(await page.textContent("#send-ereader-status-text"), "Waiting for your e-reader…");
    assert.equal(await page.textContent("#send-ereader-stop"), "Stop sending");
    const lightShot = join(shotsDir, "send-ereader-waiting-light.png");
    await page.screenshot({ path: lightShot });
    assert.equal(decodeQr(lightShot), url);

    // The e-reader opens the address and follows the page's link.
    const pageAnswer = await get(url + "/");
    assert.equal(pageAnswer.status, 200);
    const html = pageAnswer.body.toString("utf8");
    assert.ok(html.includes("The Quiet Garden"), html);
    const link = /<a class="dl" href="([^"]+)"/.exec(html);
    assert.ok(link, html);
    const download = await get(url + link[1]);
    assert.equal(download.status, 200);
    assert.equal(download.headers["content-type"], "application/epub+zip");
    assert.ok(download.body.equals(readFileSync(book.output_path)), "the download is the finished book, byte for byte");

    await page.waitForFunction(() => document.getElementById("send-ereader-status-text")?.textContent === "Downloaded by your e-reader");
    assert.equal(await page.textContent("#send-ereader-stop"), "Done");
    assert.equal(await page.locator("#send-ereader-status.is-sent").count(), 1);
    await page.screenshot({ path: join(shotsDir, "send-ereader-sent-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    const darkShot = join(shotsDir, "send-ereader-sent-dark.png");
    await page.screenshot({ path: darkShot });
    assert.equal(decodeQr(darkShot), url);

    // Done closes the dialog and ends the send: the address stops answering.
    await page.click("#send-ereader-stop");
    assert.equal(await page.locator("#send-ereader-modal[open]").count(), 0);
    await until("the address to close", async () => {
      try {
        await get(url + "/");
        return false;
      } catch {
        return true;
      }
    }, 10000);
    assert.deepEqual(await app.invoke("ereader_send_status", {}), { active: false, fetched: false, fetch_count: 0, url: null, filename: null });

    // A reload ends a running send even when the page cannot say so: the stop call is blocked here,
    // and the back end sees the page's channel go.
    await page.click('[data-action="send_ereader"]');
    await page.waitForFunction(() => document.getElementById("send-ereader-url")?.textContent !== "");
    const second = await page.textContent("#send-ereader-url");
    assert.equal((await get(second + "/")).status, 200);
    await page.route("**/ipc/stop_ereader_send", (r) => r.abort());
    await page.reload();
    await until("the address to close after the reload", async () => {
      try {
        await get(second + "/");
        return false;
      } catch {
        return true;
      }
    }, 10000);
    assert.equal((await app.invoke("ereader_send_status", {})).active, false);
    await page.unroute("**/ipc/stop_ereader_send");
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await page.click("#tab-library");
    await row.locator(".library-row-select").click();
    await page.waitForSelector('[data-action="send_ereader"]');

    // Switched off again, the action leaves the pane.
    await page.click("#settings-btn");
    await page.click("#send-ereader-check");
    await page.click("#modal-close-btn");
    await page.waitForSelector('[data-action="send_ereader"]', { state: "detached" });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
