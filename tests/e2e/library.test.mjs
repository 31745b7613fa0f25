// The Library in the browser after real runs: the headless application, the real engine and the
// mock model server. A book is translated, then listed, searched, sorted, shown on the shelf,
// opened in the pane, rated (the rating outlives a restart), refused deletion while a second run
// works on it, and deleted once that run ends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const binDir = process.env.ORVIK_BIN ? dirname(process.env.ORVIK_BIN) : resolve(here, "../../build/bin");
const shotsDir = process.env.ORVIK_E2E_SHOTS ?? resolve(binDir, "../e2e-screenshots");
const chromiumPath = process.env.ORVIK_CHROMIUM || "/usr/bin/chromium";

const COVER_PNG = "iVBORw0KGgoAAAANSUhEUgAAADwAAABaCAIAAABrM6JiAAABFklEQVR42u3OxU0EUBRA0VcObjtkcC7OYHWMbxh37YSaKIIS+FWQ3OQnp4ATa5R0Qplep6ST0mWd2KCs40xvUtFxpreo6KR0VSe2qeo40zvUdJzpXWo6KV3XiT3qOs70Pg0dZ/qAhk78/nzr5HRO53RO53RO53RO/2v6kC8dZ/qIpo4zfUxTJ6VbOnFCS8eZLtDWcaZPaeukdEcnzujoONPndHWc6Qu6Oind04lLejrO9BV9HWf6mr5OSg904oaBjjMNQx1n+pahTkqPdOKOkY4zfc9Yx5l+YKyT0hOdeGSi40w/MdVxpp+Z6qT0TCdemOk400XmOs70K3OdlF7oxBsLHWf6naWOM/3BUielVzrxyUpHmf4DC/vCcGG3N5oAAAAASUVORK5CYII=";

/** A one-chapter EPUB with a cover, built with zip (mimetype first and stored). */
function writeEpub(path) {
  const dir = mkdtempSync(join(tmpdir(), "orvik-epub-"));
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:5b1c7e2a-2f0d-4c61-9a55-0d7f3c2b9e11</dc:identifier><dc:title>The Quiet Garden</dc:title><dc:creator>Ada Lind</dc:creator><dc:language>en</dc:language><meta name="cover" content="cover-img"/><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest><item id="cover-img" href="cover.png" media-type="image/png" properties="cover-image"/><item id="ch1" href="ch1.xhtml" media-type="application/xhtml+xml"/><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine><itemref idref="ch1"/></spine></package>`,
    "OEBPS/nav.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol><li><a href="ch1.xhtml">One</a></li></ol></nav></body></html>`,
    "OEBPS/ch1.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>One</title></head><body><h1>One</h1><p>The garden was quiet.</p><p>Mara waited by the <em>old</em> gate.</p></body></html>`,
  };
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  writeFileSync(join(dir, "OEBPS/cover.png"), Buffer.from(COVER_PNG, "base64"));
  mkdirSync(dirname(path), { recursive: true });
  execFileSync("zip", ["-X0q", path, "mimetype"], { cwd: dir });
  execFileSync("zip", ["-Xr9Dq", path, "META-INF", "OEBPS"], { cwd: dir });
  rmSync(dir, { recursive: true, force: true });
}

/** Hand-made book folders beside the real one, so the list has enough books for its controls. */
function writeShelfBooks(lib) {
  const titles = ["Winter Roads", "Salt and Iron", "A Map of Rivers", "The Lantern Year", "Night Ferry", "Cedar House", "Small Hours", "Quiet Engines"];
  titles.forEach((title, i) => {
    const id = `aaaaaaaaaa${i.toString(16).padStart(2, "0")}`;
    mkdirSync(join(lib, id), { recursive: true });
    writeFileSync(join(lib, id, "meta.json"), JSON.stringify({ title, author: i % 2 ? "Ines Moe" : "Tom Berg", uploaded_at: `2026-0${1 + (i % 3)}-1${i}T10:00:00Z` }));
    if (i % 3 === 0) writeFileSync(join(lib, id, "production_summary.json"), JSON.stringify({ model: "custom/mock", cost_usd: 0.2 + i / 10 }));
  });
}

async function startMock() {
  const child = spawn(join(binDir, "orvik-mock-model"), [], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((res, rej) => {
    let out = "";
    const timer = setTimeout(() => rej(new Error("the mock printed no port")), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        res(Number(m[1]));
      }
    });
  });
  const control = (body) => fetch(`http://127.0.0.1:${port}/control`, { method: "POST", body: JSON.stringify(body) });
  return { port, control, stop: () => child.kill("SIGKILL") };
}

/** The headless app in a given home, its library in home/Library, talking to the mock. */
async function startApp(home, mockPort) {
  const env = { ...process.env, HOME: home, ORVIK_STATE_DB: join(home, "Library", "state.db"),
    ORVIK_CUSTOM_BASE_URL: `http://127.0.0.1:${mockPort}/v1`, ORVIK_CUSTOM_MODE: "cloud", ORVIK_CUSTOM_MIN_WAIT_S: "0" };
  for (const [k, sub] of [["XDG_DATA_HOME", ".local/share"], ["XDG_CONFIG_HOME", ".config"], ["XDG_CACHE_HOME", ".cache"], ["XDG_RUNTIME_DIR", "run"], ["TMPDIR", "tmp"]]) {
    env[k] = join(home, sub);
    mkdirSync(env[k], { recursive: true, mode: 0o700 });
  }
  delete env.ORVIK_TEST_MODEL_BASE_URL;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(join(binDir, "orvik"), ["--headless", "--test-hooks"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((res, rej) => {
    let out = "";
    const timer = setTimeout(() => rej(new Error(`no address from orvik within 20 s\n${stderr}`)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /Orvik is running at (http:\/\/127\.0\.0\.1:\d+\/#token=[A-Za-z0-9_-]+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        res(m[1]);
      }
    });
    child.on("exit", (code) => rej(new Error(`orvik exited with ${code}\n${stderr}`)));
  });
  const u = new URL(url);
  const token = u.hash.replace("#token=", "");
  const origin = `${u.protocol}//${u.host}`;
  const auth = { Authorization: `Bearer ${token}` };
  async function invoke(name, args = {}) {
    const r = await fetch(`${origin}/ipc/${name}`, { method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: JSON.stringify(args) });
    const j = await r.json();
    if (!j.ok) throw new Error(j.error);
    return j.value;
  }
  const hook = async (method, path, body) => (await fetch(origin + path, { method, headers: auth, body: body && JSON.stringify(body) })).json();
  return {
    url, invoke, stderr: () => stderr,
    log: () => hook("GET", "/test/log"),
    dialogs: (d) => hook("POST", "/test/dialogs", d),
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
    },
  };
}

function translationArgs(home, epub, target = "French") {
  return {
    epubPath: epub, epubId: null, target, model: "custom/mock", glossaryMode: "off", polishMode: "off",
    polishIntensity: "standard", polishCustomInstructions: "", translateCustomInstructions: "",
    outputPath: join(home, "Out", `The Quiet Garden (${target}).epub`), polishModel: null, glossaryFastModel: "custom/mock",
    glossaryStyleModel: "custom/mock", namePolicy: null, deepAnalysis: false, deepTerms: false, seriesSeedEpubId: null,
    bilingualMode: null, bilingualOrder: null, translateTemperature: 0.3, polishTemperature: null, deepseekThinking: null,
    openaiReasoning: null, anthropicThinking: null, geminiThinking: null, chapterConcurrency: 1, skipBoilerplate: null,
    includeColophon: null, reviewTranslation: false, reviewModel: null, chapterOverrides: null, retranslateChapterIds: null,
    glossaryScope: null, resplitBoundaries: null, collectFields: null, costEstimateUsd: 0.01,
  };
}

async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const bookOf = async (app, title) => (await app.invoke("list_library")).find((e) => e.title === title);

let browser;
let mock;
let home;
before(async () => {
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-lib-"));
});
after(async () => {
  await browser?.close();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function openLibrary(context, app) {
  const page = await context.newPage();
  await page.goto(app.url);
  await page.evaluate(() => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
  await page.click("#tab-library");
  await page.waitForSelector("#library-list .library-row:not(.is-placeholder), #library-shelf .library-book");
  return page;
}

const rowTitles = (page) => page.$$eval("#library-list .library-row .library-title", (els) => els.map((e) => e.textContent));

test("after a real run the Library lists, searches, sorts, shelves, rates, and deletes the book", async () => {
  const lib = join(home, "Library");
  mkdirSync(lib, { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  const epub = join(home, "Books", "garden.epub");
  writeEpub(epub);
  let app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light" });
  try {
    await app.invoke("start_translation", translationArgs(home, epub));
    const done = await until("the run to complete", async () => {
      const b = await bookOf(app, "The Quiet Garden");
      return b && b.status === "completed" ? b : null;
    });
    writeShelfBooks(lib);
    const id = done.epub_id;

    let page = await openLibrary(context, app);
    // The real book: status chip, cover, cost; the titles are text.
    const row = page.locator(`#library-list .library-row[data-epub-id="${id}"]`);
    assert.equal(await row.locator(".library-title").textContent(), "The Quiet Garden");
    assert.equal(await row.locator(".library-state .lib-chip").textContent(), "Done");
    await row.locator(".lib-cover.has-jacket img.lib-cover-img").waitFor();
    assert.match(await row.locator(".library-amount").textContent(), /^\$\d+\.\d{2,4}$/);
    assert.equal(await page.locator("#library-list .library-row").count(), 9);
    assert.equal(await page.isVisible("#library-controls"), true);

    // Search narrows the list; the count says so.
    await page.fill("#library-search", "garden");
    await page.waitForFunction(() => document.querySelectorAll("#library-list .library-row").length === 1);
    assert.equal(await page.textContent("#library-count"), "Showing 1 of 9 books");
    await page.fill("#library-search", "");
    await page.waitForFunction(() => document.querySelectorAll("#library-list .library-row").length === 9);

    // Sort by title.
    await page.selectOption("#library-sort", "title");
    const titles = await rowTitles(page);
    assert.deepEqual(titles, [...titles].sort((a, b) => a.localeCompare(b, "en", { sensitivity: "base" })));
    await page.selectOption("#library-sort", "recent");
    assert.equal((await rowTitles(page))[0], "The Quiet Garden");

    // The pane: journey, actions; "Show in folder" reveals the output.
    await row.locator(".library-row-select").click();
    await page.waitForSelector("#library-detail:not([hidden]) .lib-d-title");
    assert.equal(await page.textContent("#library-detail .lib-d-title"), "The Quiet Garden");
    const reveal = page.locator('#library-detail .lib-d-btn[data-action="reveal"]');
    assert.equal(await reveal.textContent(), "Show in folder");
    assert.equal(await reveal.getAttribute("class"), "lib-d-btn btn is-primary");
    await page.screenshot({ path: join(shotsDir, "library-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "library-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await reveal.click();
    await until("the reveal", async () => (await app.log()).some((e) => e.kind === "reveal" && e.path === done.output_path), 5000);

    // Details: rate the translation.
    await page.click('#library-detail .lib-d-btn[data-action="details"]');
    await page.waitForSelector("#book-details-modal[open] .bd-rating .rating-btn");
    await page.click('#book-details-modal .bd-rating[data-phase="translate"] .rating-very_good');
    await page.waitForSelector('#book-details-modal .rating-very_good.rating-active');
    assert.equal(await page.isVisible("#book-details-modal .rating-clear"), true);
    await page.screenshot({ path: join(shotsDir, "library-details-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "library-details-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await page.click("#book-details-close");
    await row.locator(".rating-badge.rating-very_good").waitFor();

    // Shelf view, remembered.
    await page.click("#library-view-shelf");
    await page.waitForSelector("#library-shelf:not([hidden]) .library-book");
    assert.equal(await page.locator("#library-shelf .library-book").count(), 9);
    await page.screenshot({ path: join(shotsDir, "library-shelf-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "library-shelf-dark.png") });
    await page.close();

    // A restart keeps the rating and the shelf choice.
    await app.stop();
    app = await startApp(home, mock.port);
    page = await openLibrary(context, app);
    await page.waitForSelector("#library-shelf:not([hidden]) .library-book");
    await page.click("#library-view-list");
    await page.locator(`#library-list .library-row[data-epub-id="${id}"] .rating-badge`).waitFor();
    assert.equal(await page.textContent(`#library-list .library-row[data-epub-id="${id}"] .rating-badge`), "Rated: Very good");

    // A second run of the same book: delete is refused while it works.
    await mock.control({ latency_ms: 3000 });
    await app.invoke("start_translation", translationArgs(home, epub, "German"));
    await until("the second run", async () => (await bookOf(app, "The Quiet Garden"))?.status === "in_progress");
    await page.click("#library-refresh-btn");
    await page.locator(`#library-list .library-row[data-epub-id="${id}"] .lib-chip-progress`).waitFor();
    await page.click(`#library-list .library-row[data-epub-id="${id}"] .library-row-select`);
    const del = page.locator('#library-detail .lib-d-btn[data-action="delete"]');
    assert.equal(await del.isDisabled(), true);
    assert.match(await page.textContent("#library-detail .lib-d-reason"), /being worked on/);
    await assert.rejects(app.invoke("delete_book", { epubId: id }), /being worked on/);
    assert.equal(existsSync(join(lib, id)), true);
    await mock.control({ latency_ms: 0 });
    await until("the second run to end", async () => (await bookOf(app, "The Quiet Garden"))?.status === "completed");

    // Afterwards the pane deletes it, after asking.
    await page.click("#library-refresh-btn");
    await page.waitForFunction((bid) => !document.querySelector(`#library-detail .lib-d-btn[data-action="delete"]`)?.disabled &&
      document.querySelector("#library-detail .lib-d-title")?.textContent === "The Quiet Garden", id);
    await app.dialogs([{ kind: "message", button: "cancel" }]);
    await del.click();
    await until("the declined confirmation", async () => (await app.log()).some((e) => e.kind === "dialog" && e.dialog === "message"), 5000);
    assert.equal(existsSync(join(lib, id)), true, "declining keeps the book");
    await app.dialogs([{ kind: "message", button: "ok" }]);
    await del.click();
    await page.waitForFunction((bid) => !document.querySelector(`#library-list .library-row[data-epub-id="${bid}"]`), id);
    assert.equal(existsSync(join(lib, id)), false);
    assert.equal(JSON.parse(readFileSync(join(lib, "ratings.json"), "utf8"))[id].translate.rating, "very_good");
  } finally {
    await context.close();
    await app.stop();
  }
});
