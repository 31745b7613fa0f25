// The page in Chromium against the headless back end: its policy, the serving rules, and the bridge.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp, launchBrowser, manifest } from "./harness.mjs";

let app, browser, page;

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  page = await browser.newPage();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

test("the page loads under its policy and the bridge answers", async () => {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const res = await page.goto(app.url);
  assert.equal(res.status(), 200);
  const csp = res.headers()["content-security-policy"];
  assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
  assert.match(csp, /frame-ancestors 'none'/);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "ready");
  assert.equal(await page.textContent("#bridge-status"), "Orvik 0.4.6");
  // The token left the visible address.
  assert.equal(new URL(page.url()).hash, "");
  // An inline script is refused by the policy.
  const ran = await page.evaluate(async () => {
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1";
    document.body.append(s);
    await new Promise((r) => setTimeout(r, 50));
    return window.__inline === 1;
  });
  assert.equal(ran, false);
  assert.deepEqual(errors, []);
});

test("unknown files answer the page; query and fragment are ignored", async () => {
  for (const path of ["/assets/x.js", "/?a=1#b", "/settings/deep/link"]) {
    const res = await page.goto(app.origin + path);
    assert.equal(res.status(), 200, path);
    assert.equal(res.headers()["content-type"], "text/html", path);
    assert.match(res.headers()["content-security-policy"], /script-src 'self' 'sha256-/, path);
  }
});

test("catalogues are JSON and fonts are WOFF", async () => {
  await page.goto(app.url);
  const m = manifest();
  const urls = [...Object.values(m.catalogues), ...Object.values(m.fonts)];
  assert.equal(Object.keys(m.fonts).length, 10);
  const types = await page.evaluate(async (list) => {
    const out = {};
    for (const u of list) out[u] = (await fetch(u)).headers.get("content-type");
    return out;
  }, urls);
  for (const u of Object.values(m.catalogues)) assert.equal(types[u], "application/json", u);
  for (const u of Object.values(m.fonts)) assert.equal(types[u], "application/font-woff", u);
});

test("the screens loaded after start come as compressed scripts under the page's policy", async () => {
  const errors = [];
  const onError = (e) => errors.push(String(e));
  page.on("pageerror", onError);
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(app.url);
  // At start the Library's markup is not in the page yet; once start-up is done it loads.
  await page.waitForFunction(() => document.documentElement.dataset.screens === "ready");
  assert.equal(await page.locator("#view-library").count(), 1);
  const { chunks } = manifest();
  assert.ok(chunks.length > 1);
  const heads = await page.evaluate(async (list) => {
    const out = {};
    for (const u of list) {
      const r = await fetch(u);
      out[u] = [r.status, r.headers.get("content-type"), r.headers.get("content-encoding"), r.headers.get("cache-control")];
    }
    return out;
  }, chunks);
  // Named by their content, they may be kept; the page that names them may not.
  for (const u of chunks) assert.deepEqual(heads[u], [200, "text/javascript", "br", "public, max-age=31536000, immutable"], u);
  const pageHead = await page.evaluate(async () => (await fetch("/")).headers.get("cache-control"));
  assert.equal(pageHead, "no-store");
  page.off("pageerror", onError);
  assert.deepEqual(errors, []);
});

test("commands, dialogs and drops travel through the page's bridge", async () => {
  await page.goto(app.url);
  await page.waitForFunction(() => document.documentElement.dataset.bridge === "ready");
  const missing = await page.evaluate(() => window.orvik.invoke("no_such_command").catch((e) => String(e)));
  assert.equal(missing, "Command no_such_command not found");

  await app.dialogs([{ kind: "message", button: "ok" }, { kind: "save", path: "/x/y.epub" }]);
  const answers = await page.evaluate(async () => {
    const { dialog } = window.orvik.bridge;
    return [await dialog.ask("Quit?", { okLabel: "Quit anyway", cancelLabel: "Keep running" }),
      await dialog.save({ defaultPath: "/x/book.epub" })];
  });
  assert.deepEqual(answers, [true, "/x/y.epub"]);

  await page.evaluate(async () => {
    window.__drops = [];
    await window.orvik.bridge.onDragDrop((e) => window.__drops.push(e));
  });
  await app.event({ kind: "drop", paths: ["/books/a.epub"] });
  await page.waitForFunction(() => window.__drops.some((e) => e.type === "drop"));
  const drops = await page.evaluate(() => window.__drops);
  assert.deepEqual(drops.find((e) => e.type === "drop").paths, ["/books/a.epub"]);

  const refused = await page.evaluate(() => window.orvik.invoke("plugin:process|exit").catch((e) => String(e)));
  assert.match(refused, /not allowed/);
});
