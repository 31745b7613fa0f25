// Bringing books in, against the real app and engine: a PDF with an outline converted into an
// EPUB with those chapters; a Calibre library made with calibredb, listed with its covers and one
// book opened, and one whose database metadata differs from its file's translated under Calibre's
// name with the library left as it was; a web page on loopback fetched into the pile and two
// articles bound into a valid EPUB; typed text bound with other articles and translated; a Kobo
// copy that passes epubcheck.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, skipFirstRun } from "./harness.mjs";
import { binDir, chooseTargetLanguage, openStartPage, shotsDir, startApp, startMock, until, writeEpub, epubcheck, chooseSpeed } from "./book-fixtures.mjs";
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

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

/** Every file under a folder with the SHA-256 of its bytes. */
function checksums(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out[p.slice(dir.length)] = createHash("sha256").update(readFileSync(p)).digest("hex");
    }
  };
  walk(dir);
  return out;
}

/** The headless app against the mock model, the page on the user's own endpoint's model. */
async function withTranslatingPage(home, fn) {
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Downloads"), { recursive: true });
  const mock = await startMock();
  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
  try {
    await app.invoke("save_custom_endpoint", { baseUrl: `http://127.0.0.1:${mock.port}/v1`, mode: "cloud", retries: "0", minWaitS: "0" });
    const page = await openStartPage(context, app, { "orvik.translateModel": "custom/mock", "orvik.customModels": JSON.stringify(["mock"]) });
    await fn({ page, app });
  } finally {
    await context.close();
    await app.stop();
    mock.stop();
  }
}

/**
 * Start with the save dialog answered by `out` (after the `before` answers); waits for the result.
 * Answers the dialogs the app showed from the start on.
 */
async function translateTo(page, app, out, before = []) {
  await chooseTargetLanguage(page, "French");
  await chooseSpeed(page, "realtime");
  await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
  const shown = (await app.log()).length;
  await app.dialogs([...before, { kind: "save", path: out }]);
  await page.click("#start-btn");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 120000 });
  assert.equal(await text(page, "#result-msg"), "Translation complete.", await text(page, "#s-result"));
  return (await app.log()).slice(shown).filter((e) => e.kind === "dialog");
}

/** From the result screen (its "Leave result screen?" answered OK), the Library lists one book under this title. */
async function libraryShows(page, app, title) {
  await app.dialogs([{ kind: "message", button: "ok" }]);
  await page.click("#tab-library");
  const sel = "#library-list .library-row:not(.is-placeholder), #library-shelf .library-book";
  await page.waitForSelector(sel);
  const shown = await page.$$eval(sel, (els) => els.map((e) => e.textContent));
  assert.equal(shown.length, 1, shown.join(" | "));
  assert.ok(shown[0].includes(title), shown[0]);
  await shots(page, `library-${title.replace(/\W+/g, "-")}`);
}

const unzipText = (epub, pattern) => spawnSync("unzip", ["-p", epub, pattern], { encoding: "utf8" }).stdout;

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
    // Named as Calibre names it, not by its file.
    assert.equal(await text(page, "#file-name"), "The Bell Founder");
    await page.waitForSelector(".translatability-panel[class*=verdict-]");
  });
});

// Calibre keeps edited metadata in its database and does not rewrite the book's file: the book is
// translated under the database's title, authors and series, offered in Downloads, and Calibre's
// library is exactly as it was afterwards.
test("a Calibre book whose file says otherwise is translated under Calibre's name, and the library is left as it was", { skip: !calibredb && "calibredb is not installed" }, async () => {
  const home = newHome();
  const lib = join(home, "Calibre Library");
  const env = { ...process.env, HOME: home, QT_QPA_PLATFORM: "offscreen", CALIBRE_CONFIG_DIRECTORY: join(home, ".config", "calibre") };
  const file = join(home, "stale.epub");
  writeEpub(file, "The Long Test Book 11");
  const added = spawnSync("calibredb", ["add", "--library-path", lib, file], { env, encoding: "utf8" });
  assert.equal(added.status, 0, added.stderr);
  const id = /Added book ids: (\d+)/.exec(added.stdout)?.[1];
  assert.ok(id, added.stdout);
  const set = spawnSync("calibredb", ["set_metadata", "--library-path", lib, id, "--field", "title:Märchen der Brüder",
    "--field", "authors:Jörg Müller & Zoë Štěpánková", "--field", "series:Österreich-Reihe", "--field", "series_index:2",
    "--field", "languages:deu"], { env, encoding: "utf8" });
  assert.equal(set.status, 0, set.stderr);
  const before = checksums(lib);
  let written = null;
  await withTranslatingPage(home, async ({ page, app }) => {
    await page.waitForSelector("#calibre-entry:not([hidden])");
    await page.click("#calibre-open-btn");
    await page.waitForSelector("#calibre-dialog[open] .calibre-row");
    assert.equal(await page.$$eval("#calibre-list .calibre-badge", (b) => b.filter((x) => x.textContent).length), 0);
    await page.click(".calibre-row");
    await page.waitForSelector("#calibre-detail:not([hidden]) #calibre-choose");
    await page.click("#calibre-choose");
    await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "Märchen der Brüder");
    await page.waitForSelector(".translatability-panel[class*=verdict-]");
    await shots(page, "calibre-picked");
    const out = join(home, "Downloads", "Märchen der Brüder (French).epub");
    // A folder Orvik may not write to is refused before any run starts; the dialog opens again
    // and the book stays picked.
    const dialogs = await translateTo(page, app, out, [{ kind: "save", path: "/refused.epub" }, { kind: "message", button: "ok" }]);
    assert.deepEqual(dialogs.map((d) => d.dialog), ["save", "message", "save"], JSON.stringify(dialogs));
    assert.match(dialogs[1].message, /output_path must live under Downloads, Documents, Desktop, or the home directory/);
    // Offered in Downloads, never in the library's book folder.
    for (const d of [dialogs[0], dialogs[2]]) assert.equal(d.defaultPath.startsWith(join(home, "Downloads") + "/"), true, d.defaultPath);
    const opf = unzipText(out, "*.opf");
    for (const want of ["<dc:title>Märchen der Brüder</dc:title>", "<dc:creator>Jörg Müller</dc:creator>", "<dc:creator>Zoë Štěpánková</dc:creator>",
      ">Österreich-Reihe</meta>", 'property="group-position">2</meta>', 'content="Österreich-Reihe"'])
      assert.ok(opf.includes(want), `${want} in ${opf}`);
    assert.equal(opf.includes("The Long Test Book 11"), false, opf);
    written = out;

    await libraryShows(page, app, "Märchen der Brüder");
    const [entry] = await app.invoke("list_library");
    assert.equal(entry.title, "Märchen der Brüder");
    assert.equal(entry.author, "Jörg Müller & Zoë Štěpánková");

    // Back in the Calibre dialog the book carries its badge.
    await page.click("#tab-translate");
    if (await page.isVisible("#restart-btn")) await page.click("#restart-btn");
    await page.waitForSelector("#calibre-entry:not([hidden])");
    await page.click("#calibre-open-btn");
    await page.waitForSelector("#calibre-dialog[open] .calibre-row .calibre-badge");
    assert.equal(await text(page, ".calibre-row .calibre-badge"), "Translated");
    await shots(page, "calibre-translated");
  });
  assert.deepEqual(checksums(lib), before);
  const check = epubcheck(written);
  assert.ok(check.ok, check.out);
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

// Typed into the paste dialog, a line per Enter: the browser makes <div> lines of them. Bound
// with a fetched-like pasted article and a Markdown file whose heading is underlined, every article
// is a chapter in Proof & Fix with its paragraphs, and the book is translated into the Library.
test("typed paragraphs bound with other articles keep their paragraphs, reach Proof & Fix and are translated", async () => {
  const home = newHome();
  await withTranslatingPage(home, async ({ page, app }) => {
    await page.click("#tab-collect");
    await page.waitForSelector("#view-collect:not([hidden])");
    const typed = ["The harbour wakes before the town does.", "Boats leave one by one in the grey light.", "By noon the quay is empty again."];
    for (const [title, lines] of [["Typed by hand", typed], ["Second typed", ["A short note on the tides, typed in one go.", "And a second line."]]]) {
      await page.click("#collect-paste-btn");
      await page.waitForSelector("#paste-dialog[open]");
      await page.fill("#paste-title", title);
      await page.click("#paste-body");
      for (const [i, line] of lines.entries()) {
        if (i > 0) await page.keyboard.press("Enter");
        await page.keyboard.type(line);
      }
      assert.ok((await page.$eval("#paste-body", (b) => b.innerHTML)).includes("<div>"), "the browser's own lines");
      await page.click("#paste-confirm");
      await page.waitForFunction(() => !document.getElementById("paste-dialog").open);
    }
    writeFileSync(join(home, "notes.md"), "Harbour notes\n=============\n\nThe keeper writes down *every* tide in the long grey book.\n\nIt rains at night.\n");
    await app.dialogs([{ kind: "open", paths: [join(home, "notes.md")] }]);
    await page.click("#collect-add-btn");
    await until("three rows", () => page.$$eval(".collect-row", (r) => r.length === 3));
    assert.deepEqual(await page.$$eval(".collect-row-name", (i) => i.map((x) => x.value)), ["Typed by hand", "Second typed", "Harbour notes"]);

    await page.click("#collect-bind-btn");
    await page.waitForSelector("#proof-dialog[open] .proof-block", { timeout: 60000 });
    assert.deepEqual(await page.$$eval("#proof-rail-list .proof-rail-name", (b) => b.map((x) => x.textContent)),
      ["1 Typed by hand", "2 Second typed", "3 Harbour notes"]);
    const epub = await page.$eval("#file-name", (e) => e.title);
    const first = unzipText(epub, "*a001_*.xhtml");
    for (const line of typed) assert.match(first, new RegExp(`<p[^>]*>${line.replace(/\./g, "\\.")}</p>`), first);
    const notes = unzipText(epub, "*a003_*.xhtml");
    assert.equal(notes.includes("====="), false, notes);
    await shots(page, "typed-paste-proof");
    await page.click("#proof-close");
    await page.waitForFunction(() => !document.getElementById("proof-dialog").open);
    assert.equal(await page.$$eval(".chapter-strip-tile", (t) => t.length), 3);

    await translateTo(page, app, join(home, "Downloads", "Reading pile (French).epub"));
    await libraryShows(page, app, "Reading pile");
  });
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
