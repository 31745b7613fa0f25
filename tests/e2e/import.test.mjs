// Bringing books in, against the real app and engine: a PDF with an outline converted into an
// EPUB with those chapters; a Calibre library made with calibredb, listed with its covers and one
// book opened; a web page on loopback fetched into the pile and two articles bound into a valid
// EPUB; a Kobo copy that passes epubcheck.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, skipFirstRun } from "./harness.mjs";
import { binDir, shotsDir, startApp, until, writeEpub } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAADwAAABaCAIAAABrM6JiAAABFklEQVR42u3OxU0EUBRA0VcObjtkcC7OYHWMbxh37YSaKIIS+FWQ3OQnp4ATa5R0Qplep6ST0mWd2KCs40xvUtFxpreo6KR0VSe2qeo40zvUdJzpXWo6KV3XiT3qOs70Pg0dZ/qAhk78/nzr5HRO53RO53RO53RO/2v6kC8dZ/qIpo4zfUxTJ6VbOnFCS8eZLtDWcaZPaeukdEcnzujoONPndHWc6Qu6Oind04lLejrO9BV9HWf6mr5OSg904oaBjjMNQx1n+pahTkqPdOKOkY4zfc9Yx5l+YKyT0hOdeGSi40w/MdVxpp+Z6qT0TCdemOk400XmOs70K3OdlF7oxBsLHWf6naWOM/3BUielVzrxyUpHmf4DC/vCcGG3N5oAAAAASUVORK5CYII=";

let browser;
const homes = [];
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
  for (const h of homes) rmSync(h, { recursive: true, force: true });
});

function newHome() {
  const h = mkdtempSync(join(tmpdir(), "orvik-e2e-import-"));
  homes.push(h);
  return h;
}

async function withPage(home, fn) {
  const app = await startApp(home, 1);
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, colorScheme: "light" });
  const page = await context.newPage();
  try {
    await page.goto(app.url);
    await skipFirstRun(page);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await fn({ page, app });
  } finally {
    await context.close();
    await app.stop();
  }
}

async function shots(page, name) {
  await page.emulateMedia({ colorScheme: "light" });
  await page.screenshot({ path: join(shotsDir, `${name}-light.png`) });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: join(shotsDir, `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: "light" });
}

function epubcheck(path) {
  const r = spawnSync("java", ["-jar", "/usr/bin/epubcheck", path], { encoding: "utf8" });
  return { ok: r.status === 0, out: `${r.stdout}\n${r.stderr}` };
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

test("a PDF with an outline becomes an EPUB with those chapters and opens on the Translate screen", async () => {
  const home = newHome();
  const pdf = join(home, "keeper.pdf");
  const r = spawnSync(join(binDir, "orvik-pdf-fixture"), [pdf, "--chapters", "3", "--paragraphs", "2"], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  await withPage(home, async ({ page, app }) => {
    await app.dialogs([{ kind: "open", paths: [pdf] }]);
    await page.click("#pick-btn");
    await page.waitForSelector("#pdf-mode-dialog[open]");
    assert.equal(await text(page, "#pdf-mode-filename"), "keeper.pdf");
    assert.match(await page.$eval('#pdf-hyphen-model option[value="gpt-5.4-mini"]', (o) => o.textContent), /GPT-5\.4 Mini — 73% \(no key saved\)/);
    await page.uncheck("#pdf-hyphen-repair");
    assert.equal(await page.$eval("#pdf-hyphen-model", (s) => s.disabled), true);
    await shots(page, "pdf-question");
    await assertAccessible(page, "the PDF dialog", { scope: "#pdf-mode-dialog", reopen: async (ar) => {
      await app.dialogs([{ kind: "open", paths: [pdf] }]);
      await ar.click("#pick-btn");
      await ar.waitForSelector("#pdf-mode-dialog[open]");
    } });
    await page.click("#pdf-mode-book");
    // Proof & Fix follows the conversion; closed, the book stands under its own title.
    await page.waitForSelector("#proof-dialog[open] .proof-block", { timeout: 60000 });
    await page.waitForSelector(".translatability-panel.verdict-green, .translatability-panel.verdict-yellow");
    await page.waitForFunction(() => !document.getElementById("pdf-mode-dialog").open);
    const title = await text(page, "#proof-sub");
    await page.click("#proof-close");
    await page.waitForFunction(() => !document.getElementById("proof-dialog").open);
    assert.notEqual(title, "source.epub");
    assert.equal(await text(page, "#file-name"), title);
    // The title page and the three chapters of the outline.
    assert.equal(await page.$$eval(".chapter-strip-tile", (t) => t.length), 4);
    await page.click("#chapter-summary-card");
    await page.waitForSelector("#chapter-modal[open]");
    // The picker in Arabic is looked at with the Translate setup of a picked book (Proof & Fix's test).
    await assertAccessible(page, "the chapter picker", { scope: "#chapter-modal", variants: ["light", "dark"] });
    const labels = await page.$$eval(".cm-row", (rows) => rows.map((r) => r.textContent));
    assert.ok(labels.some((l) => l.includes("Chapter 2: The Harbour")), labels.join(" | "));
    await page.click("#chapter-modal-done");
    assert.equal(await page.evaluate(() => localStorage.getItem("orvik.pdfHyphenRepair")), "0");
    const log = await text(page, "#debug-log");
    assert.match(log, /\[pdf\] converted .*keeper\.pdf → .*source\.epub \(book\); 0 word\(s\) mended \(repair off\)/);
    await shots(page, "pdf-converted");
    const epub = await page.$eval("#file-name", (e) => e.title);
    const check = epubcheck(epub);
    assert.ok(check.ok, check.out);
  });
});

test("the PDF dialog's Cancel ends the flow without a conversion", async () => {
  const home = newHome();
  const pdf = join(home, "keeper.pdf");
  spawnSync(join(binDir, "orvik-pdf-fixture"), [pdf]);
  await withPage(home, async ({ page, app }) => {
    await app.dialogs([{ kind: "open", paths: [pdf] }]);
    await page.click("#pick-btn");
    await page.waitForSelector("#pdf-mode-dialog[open]");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("pdf-mode-dialog").open);
    assert.equal(await page.$eval("#s-file-ready", (e) => e.hidden), true);
  });
});

const calibredb = spawnSync("sh", ["-c", "command -v calibredb"]).status === 0;

test("a Calibre library made with calibredb lists its books with covers, and one opens for translation", { skip: !calibredb && "calibredb is not installed" }, async () => {
  const home = newHome();
  const lib = join(home, "Calibre Library");
  const env = { ...process.env, HOME: home, QT_QPA_PLATFORM: "offscreen", CALIBRE_CONFIG_DIRECTORY: join(home, ".config", "calibre") };
  const cover = join(home, "cover.png");
  writeFileSync(cover, Buffer.from(PNG, "base64"));
  const books = [
    ["bell.epub", "The Bell Founder", "Ada Marlow", "Novel,Sea"],
    ["quiet.epub", "The Quiet Garden", "Bo Lind", "Novel"],
  ];
  for (const [file, title, author, tags] of books) {
    writeEpub(join(home, file));
    const r = spawnSync("calibredb", ["add", "--library-path", lib, join(home, file), "--title", title, "--authors", author, "--tags", tags, "--cover", cover], { env, encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
  }
  assert.ok(existsSync(join(lib, "metadata.db")));
  await withPage(home, async ({ page }) => {
    await page.waitForSelector("#calibre-entry:not([hidden])");
    await page.click("#calibre-open-btn");
    await page.waitForSelector("#calibre-dialog[open] .calibre-row");
    assert.equal(await text(page, "#calibre-count"), "2 books");
    await page.waitForFunction(() => document.querySelectorAll("#calibre-list img.calibre-cover").length === 2);
    assert.ok(await page.$eval("#calibre-list img.calibre-cover", (i) => i.src.startsWith("data:image/jpeg;base64,")));
    await shots(page, "calibre-list");
    await assertAccessible(page, "the shelf import", { scope: "#calibre-dialog", reopen: async (ar) => {
      await ar.waitForSelector("#calibre-entry:not([hidden])");
      await ar.click("#calibre-open-btn");
      await ar.waitForFunction(() => document.querySelectorAll("#calibre-list img.calibre-cover").length === 2);
    } });
    await page.fill("#calibre-search", "bell sea");
    // The search is answered by the engine, once the typing pauses.
    await page.waitForFunction(() => document.querySelector("#calibre-count")?.textContent === "1 of 2 books");
    await page.waitForFunction(() => document.querySelectorAll("#calibre-list .calibre-row").length === 1);
    await page.click(".calibre-row");
    await page.waitForSelector("#calibre-detail:not([hidden]) #calibre-choose");
    await shots(page, "calibre-detail");
    await page.click("#calibre-choose");
    await page.waitForSelector("#s-file-ready:not([hidden])");
    assert.match(await text(page, "#file-name"), /^The Bell Founder - Ada Marlow\.epub$/);
    await page.waitForSelector(".translatability-panel[class*=verdict-]");
  });
});

const ARTICLE = (title, body) => `<!doctype html><html lang="en"><head><title>${title}</title><meta name="author" content="Ada Marlow"></head>
<body><nav>Home · About · Contact</nav><article><h1>${title}</h1>${body}</article><footer>Imprint</footer></body></html>`;

test("a web page on loopback is fetched into the pile and two articles are bound into a valid EPUB", async () => {
  const home = newHome();
  const server = createServer((req, res) => {
    const pages = {
      // Its picture is not there to fetch.
      "/bells": ARTICLE("How bells are cast", "<p>The founder pours the bronze into a pit of sand while the whole village watches the bright metal run.</p>" +
        '<figure><img src="/pit.png" alt=""><figcaption>The mould in its pit</figcaption></figure>' +
        "<p>Days later the bell is raised, tuned and rung for the first time over the valley.</p>"),
      "/tides": ARTICLE("Reading the tides", "<p>Every harbour has its own rhythm, and the keeper learns it the way a musician learns a score.</p><p>Twice a day the water climbs the old stone steps and twice a day it leaves.</p>"),
    };
    const page = pages[req.url];
    res.writeHead(page ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(page ?? "missing");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    await withPage(home, async ({ page, app }) => {
      await page.click("#tab-collect");
      await page.waitForSelector("#view-collect:not([hidden])");
      await page.waitForSelector("#collect-empty:not([hidden])");
      await shots(page, "collect-empty");
      const reopenCollect = async (ar) => {
        await ar.click("#tab-collect");
        await ar.waitForSelector("#view-collect:not([hidden])");
      };
      await assertAccessible(page, "the empty Collect view", { scope: "#view-collect", reopen: async (ar) => {
        await reopenCollect(ar);
        await ar.waitForSelector("#collect-empty:not([hidden])");
      } });
      // The intake takes nothing while it is busy: one link after the other.
      let n = 0;
      for (const path of ["/bells", "/tides"]) {
        await page.fill("#collect-intake-input", base + path);
        await page.press("#collect-intake-input", "Enter");
        n++;
        await until(`${n} row(s)`, async () => {
          const rows = await page.$$eval(".collect-row", (r) => r.length);
          if (rows < n && (await page.$$(".collect-toast.is-problem")).length) throw new Error(await text(page, ".collect-toast.is-problem"));
          return rows === n;
        });
      }
      const names = await page.$$eval(".collect-row-name", (i) => i.map((x) => x.value));
      assert.deepEqual(names, ["How bells are cast", "Reading the tides"]);
      assert.match(await page.$eval(".collect-row-meta", (m) => m.textContent), /^127\.0\.0\.1 · \d+ words · ~1 min read/);
      assert.equal(await text(page, "#collect-bind-sub"), "Becomes a 2-chapter EPUB in your Library");
      // A refused page is a toast, not a row.
      await page.fill("#collect-intake-input", base + "/nothing");
      await page.press("#collect-intake-input", "Enter");
      await page.waitForSelector(".collect-toast.is-problem");
      assert.equal(await page.$$eval(".collect-row", (r) => r.length), 2);
      await page.click(".collect-toast.is-problem");
      await shots(page, "collect-pile");
      await assertAccessible(page, "the Collect pile", { scope: "#view-collect", reopen: async (ar) => {
        await reopenCollect(ar);
        await until("the pile", async () => (await ar.$$eval(".collect-row", (r) => r.length)) === 2);
      } });

      // The paste dialog: a pasted text with a heading is Markdown, rendered by the engine.
      await page.click("#collect-paste-btn");
      await page.waitForSelector("#paste-dialog[open]");
      await page.fill("#paste-url", base + "/tides");
      await page.click("#paste-fetch-btn");
      await page.waitForFunction(() => document.getElementById("paste-title").value === "Reading the tides");
      assert.match(await text(page, "#paste-count"), /^\d+ words$/);
      await shots(page, "collect-paste");
      await assertAccessible(page, "the paste dialog", { scope: "#paste-dialog", reopen: async (ar) => {
        await reopenCollect(ar);
        await ar.click("#collect-paste-btn");
        await ar.waitForSelector("#paste-dialog[open]");
      } });
      await page.click("#paste-cancel");

      await page.click("#collect-bind-btn");
      await page.waitForSelector("#view-translate:not([hidden]) #s-file-ready:not([hidden])", { timeout: 60000 });
      await page.waitForSelector(".translatability-panel[class*=verdict-]");
      // Proof & Fix follows the binding, as it follows a conversion; the book goes under its title.
      await page.waitForSelector("#proof-dialog[open] .proof-block", { timeout: 60000 });
      assert.equal(await text(page, "#proof-sub"), "Reading pile");
      await page.click("#proof-close");
      await page.waitForFunction(() => !document.getElementById("proof-dialog").open);
      assert.equal(await text(page, "#file-name"), "Reading pile");
      assert.equal(await page.$$eval(".chapter-strip-tile", (t) => t.length), 2);
      const epub = await page.$eval("#file-name", (e) => e.title);
      assert.match(epub, /\/bound\/[0-9a-f]{12}\/source\.epub$/);
      const check = epubcheck(epub);
      assert.ok(check.ok, check.out);
      // The picture that was not carried left its note where it stood, and no empty figure.
      const bells = spawnSync("sh", ["-c", `unzip -p "${epub}" '*a001_*.xhtml'`], { encoding: "utf8" }).stdout;
      assert.equal(bells.includes("<figure"), false, bells);
      const at = ["watches the bright metal run.", "[1 picture(s) not included]", "The mould in its pit", "Days later"].map((s) => bells.indexOf(s));
      assert.ok(at.every((v, i) => v >= 0 && (i === 0 || v > at[i - 1])), `${at} in ${bells}`);
      await page.click("#tab-collect");
      await until("rows marked bound", () => page.$$eval(".collect-row.is-bound", (r) => r.length === 2));

      // Files added to the pile are named by their kind.
      writeFileSync(join(home, "notes.md"), "# Harbour notes\n\nThe keeper writes down *every* tide in the long grey book by the door.\n");
      writeFileSync(join(home, "plain.txt"), "The lamp was lit at dusk and put out at dawn, every day of the year.\n");
      await app.dialogs([{ kind: "open", paths: [join(home, "notes.md"), join(home, "plain.txt")] }]);
      await page.click("#collect-add-btn");
      await until("four rows", () => page.$$eval(".collect-row", (r) => r.length === 4));
      const metas = await page.$$eval(".collect-row-meta", (m) => m.map((x) => x.textContent.split(" · ")[0]));
      assert.deepEqual(metas.slice(2), ["Markdown file", "text file"]);
      await shots(page, "collect-pile-files");
    });
  } finally {
    server.close();
  }
});

test("a Kobo copy of a finished book passes epubcheck", async () => {
  const home = newHome();
  const book = join(home, "Documents", "The Quiet Garden.epub");
  writeEpub(book);
  const app = await startApp(home, 1);
  try {
    const copy = await app.invoke("kepub_convert", { epubPath: book });
    assert.equal(copy, join(home, "Documents", "The Quiet Garden.kepub.epub"));
    const check = epubcheck(copy);
    assert.ok(check.ok, check.out);
    assert.equal(await app.invoke("kepub_convert", { epubPath: book }), copy);
  } finally {
    await app.stop();
  }
});
