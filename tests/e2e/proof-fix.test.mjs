// Proof & Fix and chapter detection against the real app, engine and mock model: a converted book
// opened from the Translate screen, a paragraph corrected, a seam answered "Looks fine", a pattern
// search and a counted Replace all, the corrected source saved as an EPUB; the structure pass with
// its progress; and a one-document book whose chapters are detected, confirmed and translated.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { binDir, shots, shotsDir, startApp, startMock, translationArgs, until, epubcheck } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

const home = mkdtempSync(join(tmpdir(), "orvik-e2e-proof-"));
let browser;
let mock;
before(async () => {
  browser = await launchBrowser();
  mock = await startMock();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
  mock?.stop();
  rmSync(home, { recursive: true, force: true });
});

function fixture(out, args) {
  const r = spawnSync(join(binDir, "orvik-epub-fixture"), [out, ...args], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return out;
}

// `storage`: more local-storage keys to set before the page starts (the Translate tab's model).
async function openPage(context, app, storage = {}) {
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("[page]", e.message));
  // Every toast as it is shown: they go after 4 s, which a busy machine can take over a step.
  await page.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains("proof-toast")) window.__toasts.push(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(app.url);
  await page.evaluate((more) => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"])
      localStorage.setItem(k, "1");
    for (const [k, v] of Object.entries(more)) localStorage.setItem(k, v);
  }, storage);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
  // The Translate screen's model picker is another screen's work: stand one in with the mock's model.
  await page.evaluate(() => {
    let sel = document.getElementById("model-select");
    if (!sel) {
      sel = document.createElement("select");
      sel.id = "model-select";
      sel.hidden = true;
      document.body.append(sel);
    }
    const g = document.createElement("optgroup");
    g.label = "Mock";
    const o = document.createElement("option");
    o.value = "custom/mock";
    o.textContent = "Mock model";
    g.append(o);
    sel.append(g);
    sel.value = "custom/mock";
  });
  return page;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

/** A bound book's conversion folder in the library, its source.epub made by the fixture tool. */
function boundBook(name, args) {
  const folder = join(home, "Library", "bound", name);
  mkdirSync(folder, { recursive: true });
  fixture(join(folder, "source.epub"), args);
  return folder;
}

/** The lists of corrections the page sends, as they go. */
function editsOf(page) {
  const edits = [];
  page.on("request", (r) => { if (r.url().endsWith("/ipc/edit_source")) edits.push(JSON.parse(JSON.parse(r.postData()).opsJson).ops); });
  return edits;
}

/** Waits for a toast whose text matches `pattern`, shown since the page started. */
const toastShown = (page, pattern) =>
  page.waitForFunction(([source, flags]) => window.__toasts.some((x) => new RegExp(source, flags).test(x)), [pattern.source, pattern.flags]);

/** Picks the folder's source.epub on the Translate screen and opens Proof & Fix from its assessment. */
async function openProofOn(page, app, folder) {
  await app.dialogs([{ kind: "open", paths: [join(folder, "source.epub")] }]);
  await page.click("#pick-btn");
  await page.waitForSelector(".tp-proof");
  await page.click(".tp-proof");
  await page.waitForSelector("#proof-dialog[open] .proof-block");
}

test("Proof & Fix: correct, dismiss a finding, search with a pattern, replace, save as EPUB, tidy the structure", async () => {
  const lib = join(home, "Library");
  const folder = join(lib, "bound", "quiet-garden");
  mkdirSync(folder, { recursive: true });
  fixture(join(folder, "source.epub"), ["--chapters", "3", "--no-front-matter", "--title", "The Quiet Garden"]);
  mkdirSync(join(home, "Documents"), { recursive: true });
  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, colorScheme: "light" });
  try {
    // A page break cut a paragraph in two: the upper half loses its full stop, the lower opens lower-case.
    const preview = await app.invoke("get_source_preview", { root: folder });
    const page = await openPage(context, app);
    const setup = await page.evaluate((ch) => {
      const doc = new DOMParser().parseFromString(ch.source_html, "application/xhtml+xml");
      const ps = [...doc.getElementsByTagName("p")].map((p) => p.textContent.trim());
      return { upper: ps[1], lower: ps[2] };
    }, preview.chapters[0]);
    const id = preview.chapters[0].chapter_id;
    await app.invoke("edit_source", { epubId: "", root: folder, opsJson: JSON.stringify({ ops: [
      { op: "set_block", chapter_id: id, was: setup.upper, occurrence: 0, html: setup.upper.replace(/[.!?]$/, "") +
        " and then the long road went on past the fields, the river and the old mill where nobody had lived for years, and the lights of the town" },
      { op: "set_block", chapter_id: id, was: setup.lower, occurrence: 0, html: "she " + setup.lower },
    ] }) });

    await app.dialogs([{ kind: "open", paths: [join(folder, "source.epub")] }]);
    await page.click("#pick-btn");
    await page.waitForSelector(".tp-proof");
    const reopenPicked = async (ar) => {
      await app.dialogs([{ kind: "open", paths: [join(folder, "source.epub")] }]);
      await ar.click("#pick-btn");
      await ar.waitForSelector(".tp-proof");
    };
    const reopenProof = async (ar) => {
      await reopenPicked(ar);
      await ar.click(".tp-proof");
      await ar.waitForSelector("#proof-dialog[open] .proof-block");
    };
    await assertAccessible(page, "the Translate setup of a picked book", { scope: "#view-translate", reopen: reopenPicked });
    // Its chapter picker, in the Arabic interface too.
    await page.click("#chapter-summary-card");
    await page.waitForSelector("#chapter-modal[open]");
    await assertAccessible(page, "the chapter picker of a picked book", { scope: "#chapter-modal", variants: ["rtl"], reopen: async (ar) => {
      await reopenPicked(ar);
      await ar.click("#chapter-summary-card");
      await ar.waitForSelector("#chapter-modal[open]");
    } });
    await page.click("#chapter-modal-done");
    await page.click(".tp-proof");
    await page.waitForSelector("#proof-dialog[open] .proof-block");
    assert.equal(await page.$$eval("#proof-rail-list li", (l) => l.length), 3);
    assert.match(await text(page, "#proof-counts"), /^3 chapters · \d+ ¶$/);
    assert.equal(await text(page, "#proof-review-badge"), "1");

    // Correct a paragraph by typing; leaving it saves one set_block.
    const third = page.locator(".proof-block").nth(3);
    await third.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Corrected by hand.");
    await page.click("#proof-title");
    await page.waitForFunction(() => document.getElementById("proof-saved").textContent === "Saved");
    const after = await app.invoke("get_source_preview", { root: folder });
    assert.ok(after.chapters[0].source_html.includes("Corrected by hand."), "the correction is in the book");

    // The seam in review: "Looks fine" records it with the engine; the badge is done.
    await page.click("#proof-mode-review");
    await page.waitForSelector(".proof-seam-item .proof-fine");
    await page.screenshot({ path: join(shotsDir, "proof-review-light.png") });
    await page.click(".proof-seam-item .proof-fine");
    await page.waitForFunction(() => document.getElementById("proof-review-badge").textContent === "✓");
    assert.equal((await app.invoke("get_source_preview", { root: folder })).dismissed.length, 1);
    // Undone, the seam is open again; clicked, its lower paragraph gets the caret; joined, the two
    // are one paragraph in the book and on screen it is marked as mended.
    await page.click("#proof-undo");
    await page.waitForFunction(() => document.getElementById("proof-review-badge").textContent === "1");
    assert.equal((await app.invoke("get_source_preview", { root: folder })).dismissed.length, 0);
    await page.click(".proof-seam-item p:nth-child(2)");
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelectorAll("#proof-column .proof-block")[3]), true);
    assert.equal(await page.locator(".proof-seam-item.is-current").count(), 1);
    await page.click(".proof-seam-item button:not(.proof-fine)");
    await page.waitForSelector("#proof-column .proof-mended");
    const mended = (await text(page, "#proof-column .proof-mended"));
    assert.ok(mended.includes(`the lights of the town she ${setup.lower}`), mended);
    assert.ok((await app.invoke("get_source_preview", { root: folder })).chapters[0].source_html.includes(mended));
    assert.equal(await text(page, "#proof-review-badge"), "✓");
    await shots(page, "proof-review-joined");
    await assertAccessible(page, "Proof & Fix in review", { scope: "#proof-dialog", reopen: reopenProof });

    // Search with a pattern (run in the find worker), then Replace all counts matches, not blocks.
    await page.click("#proof-find-toggle");
    await page.check("#proof-find-re");
    assert.equal(await page.$eval("#proof-find-word", (b) => b.disabled), true);
    await page.fill("#proof-find-query", "Chapter [0-9]");
    await page.waitForFunction(() => /matches? in 3 chapters$/.test(document.getElementById("proof-find-count").textContent));
    await page.fill("#proof-find-query", "a**");
    await page.waitForFunction(() => document.getElementById("proof-find-count").textContent === "That is not a valid pattern");
    await page.fill("#proof-find-query", "(x*)*");
    await page.waitForFunction(() => document.getElementById("proof-find-count").textContent.startsWith("That pattern can match nothing"));
    await page.uncheck("#proof-find-re");
    await page.fill("#proof-find-query", "Chapter");
    await page.fill("#proof-find-replacement", "Part");
    await page.waitForFunction(() => /^\d+ matches in 3 chapters$/.test(document.getElementById("proof-find-count").textContent));
    const found = Number((await text(page, "#proof-find-count")).split(" ")[0]);
    await app.dialogs([{ kind: "message", button: "ok" }]);
    await page.click("#proof-find-replace");
    await toastShown(page, /^Replaced in \d+ paragraphs/);
    const confirm = (await app.log()).filter((e) => e.kind === "dialog" && e.dialog === "message").at(-1);
    // The confirmation counts what the search counted, and the book then holds none of them.
    assert.match(confirm.message, new RegExp(`^Replace all ${found} matches of “Chapter” with “Part”\\? This rewrites \\d+ paragraphs across the book\\.`));
    await page.waitForFunction(() => document.getElementById("proof-find-count").textContent === "No matches");
    await page.screenshot({ path: join(shotsDir, "proof-find-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "proof-find-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });

    // Save as EPUB: the corrected source, a valid EPUB.
    const out = join(home, "Documents", "The Quiet Garden.epub");
    await app.dialogs([{ kind: "save", path: out }]);
    await page.click("#proof-export-source");
    await toastShown(page, /Saved as EPUB/);
    const save = (await app.log()).filter((e) => e.kind === "dialog" && e.dialog === "save").at(-1);
    assert.deepEqual(save.filters, [{ name: "EPUB", extensions: ["epub"] }]);
    assert.ok(save.defaultPath.endsWith("/The Quiet Garden.epub"), save.defaultPath);
    const unzip = spawnSync("unzip", ["-p", out], { encoding: "utf8" });
    assert.ok(unzip.stdout.includes("Corrected by hand."), "the exported book carries the correction");
    const check = epubcheck(out);
    assert.ok(check.ok, check.out);

    // The structure pass with the mock: progress streams in, the result is reported.
    await page.click("#proof-mode-structure");
    await page.click("#proof-tidy-open");
    await page.waitForSelector("#tidy-dialog[open]");
    await assertAccessible(page, "the tidy dialog", { scope: "#tidy-dialog", reopen: async (ar) => {
      await reopenProof(ar);
      await ar.click("#proof-mode-structure");
      await ar.click("#proof-tidy-open");
      await ar.waitForSelector("#tidy-dialog[open]");
    } });
    assert.equal(await page.$eval("#tidy-model", (s) => s.value), "custom/mock");
    await page.screenshot({ path: join(shotsDir, "proof-tidy-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "proof-tidy-dark.png") });
    await page.evaluate(() => {
      window.tidyPhases = [];
      const p = document.getElementById("tidy-working-phase");
      new MutationObserver(() => window.tidyPhases.push(p.textContent)).observe(p, { childList: true, characterData: true, subtree: true });
    });
    await mock.control({ latency_ms: 300 });
    await page.click("#tidy-run");
    await page.waitForFunction(() => !document.getElementById("tidy-dialog").open, null, { timeout: 60000 });
    await mock.control({ reset: true });
    const phases = await page.evaluate(() => window.tidyPhases);
    assert.ok(phases.includes("Starting…"), String(phases));
    assert.ok(phases.some((p) => /^Reading the book — \d+ of \d+ requests$/.test(p)), String(phases));
    await toastShown(page, /Structure tidied|found nothing to change/);
    await page.screenshot({ path: join(shotsDir, "proof-structure-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await page.screenshot({ path: join(shotsDir, "proof-structure-light.png") });
    // No staged file of any call is left behind.
    const tmp = join(home, "tmp");
    const left = [];
    const walk = (d) => { for (const e of readdirSync(d, { withFileTypes: true })) e.isDirectory() ? walk(join(d, e.name)) : left.push(e.name); };
    walk(tmp);
    assert.deepEqual(left.filter((n) => n.startsWith("orvik-")), []);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("the paragraph bar: beside the hovered paragraph, re-types it, breaks it, starts a chapter; an empty name changes nothing", async () => {
  const folder = boundBook("bar-book", ["--chapters", "3", "--no-front-matter", "--title", "The Bar Book"]);
  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, colorScheme: "light" });
  try {
    const page = await openPage(context, app);
    const edits = editsOf(page);
    const openProof = () => openProofOn(page, app, folder);
    await openProof();
    const block = (i) => page.locator("#proof-column .proof-block").nth(i);
    const bar = page.locator("#proof-bar");
    const pressed = () => page.$eval("#proof-bar [aria-pressed=true]", (b) => b.dataset.kind);
    const geometry = (i) => page.evaluate((i) => {
      const box = (e) => e.getBoundingClientRect();
      const b = box(document.getElementById("proof-bar"));
      const p = box(document.querySelectorAll("#proof-column .proof-block")[i]);
      const t = box(document.querySelector("#proof-column .proof-text"));
      return { middle: Math.abs(b.top + b.height / 2 - (p.top + p.height / 2)), outside: b.left >= t.right, inside: b.right <= t.right + 1 };
    }, i);

    // Hovering a paragraph shows the bar at its middle, beside the text where there is room.
    await block(2).hover();
    await bar.waitFor({ state: "visible" });
    const wide = await geometry(2);
    assert.ok(wide.middle <= 1, JSON.stringify(wide));
    assert.ok(wide.outside, "a wide window has room beside the text");
    assert.equal(await pressed(), "para");
    await page.hover("#proof-bar [data-kind=quote]");
    await shots(page, "proof-bar");
    await assertAccessible(page, "Proof & Fix with its paragraph bar", { scope: "#proof-dialog", variants: ["light"] });
    // Leaving the column hides it (no caret in that paragraph), and so does a change of mode made
    // from the keyboard while the mouse stays on the paragraph.
    await page.mouse.move(5, 5);
    await bar.waitFor({ state: "hidden" });
    await block(2).hover();
    await bar.waitFor({ state: "visible" });
    await page.focus("#proof-mode-review");
    assert.equal(await bar.isVisible(), true);
    await page.keyboard.press("Enter");
    await bar.waitFor({ state: "hidden" });
    // With the findings panel beside the text there is no room: the bar sits over the text's edge.
    await block(3).hover();
    await bar.waitFor({ state: "visible" });
    assert.ok((await geometry(3)).inside, "the bar sits inside the text column");
    await shots(page, "proof-bar-inside");
    await page.click("#proof-mode-proofread");

    // A chip re-types the paragraph in the book, and its kind is then pressed; the pressed chip
    // only hides the bar.
    const was = (await block(2).textContent()).trim();
    await block(2).hover();
    await page.click("#proof-bar [data-kind=quote]");
    await toastShown(page, /Set as quotation/);
    assert.deepEqual(edits.at(-1).map((o) => [o.op, o.was, o.kind]), [["set_kind", was, "quote"]]);
    const html = (await app.invoke("get_source_preview", { root: folder })).chapters[0].source_html;
    assert.match(html, /<blockquote[^>]*>\s*<p[^>]*>/, "the paragraph is a quotation in the book");
    await block(1).hover();
    await block(2).hover();
    assert.equal(await pressed(), "quote");
    const sent = edits.length;
    await page.click("#proof-bar [data-kind=quote]");
    await bar.waitFor({ state: "hidden" });
    assert.equal(edits.length, sent, "choosing the current kind sends nothing");

    // Alt+Q right after typing saves the typing first and names the paragraph by its new text.
    await block(6).click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" Typed.");
    await page.keyboard.press("Alt+KeyQ");
    await until("the quotation", async () => edits.at(-1)[0].op === "set_kind");
    assert.ok(edits.at(-1)[0].was.endsWith("Typed."), edits.at(-1)[0].was);
    await until("the book to hold it", async () =>
      /<blockquote[^>]*>\s*<p[^>]*>[^<]*Typed\.<\/p>/.test((await app.invoke("get_source_preview", { root: folder })).chapters[0].source_html));
    assert.equal(await page.locator(".proof-toast--problem").count(), 0);

    // ⁋ keeps the caret in the paragraph and leaves the break to the engine, with no inverse.
    const blocks = await page.locator("#proof-column .proof-block").count();
    await block(3).click();
    await page.click("#proof-bar-split");
    await until("the break", async () => (await page.locator("#proof-column .proof-block").count()) === blocks + 1);
    assert.deepEqual(Object.keys(edits.at(-1)[0]).sort(), ["chapter_id", "occurrence", "op", "was"]);
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelectorAll("#proof-column .proof-block")[4]), true,
      "the caret is in the second part");
    assert.equal(await page.getAttribute("#proof-undo", "title"), "That change cannot be undone on its own — use “Put the book back”.");

    // ⌗ with a name: a new chapter in the rail, and in the book itself.
    const start = (await block(5).textContent()).trim();
    await block(5).hover();
    await page.click("#proof-bar-chapter");
    await page.waitForSelector("#compare-prompt[open]");
    assert.equal(await text(page, "#compare-prompt-body"), "What should the new chapter be called?");
    await page.fill("#compare-prompt-input", "  The Second Wind ");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll("#proof-rail-list li").length === 4);
    assert.match(await text(page, "#proof-rail-list li:nth-child(2) .proof-rail-name"), /^2 The Second Wind$/);
    await toastShown(page, /Start a new chapter at this paragraph/);
    assert.equal(edits.at(-1)[0].title, "The Second Wind");
    const book = await app.invoke("get_source_preview", { root: folder });
    assert.equal(book.chapters[1].name, "The Second Wind");
    assert.ok(book.chapters[1].source_html.includes(start), "the chapter starts at that paragraph");

    // Alt+Shift+N with a blank name sends nothing and changes nothing.
    const before = edits.length;
    await block(1).click();
    await page.keyboard.press("Alt+Shift+KeyN");
    await page.waitForSelector("#compare-prompt[open]");
    await page.fill("#compare-prompt-input", "   ");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.getElementById("compare-prompt").open);
    assert.equal(edits.length, before);
    assert.equal(await page.locator("#proof-rail-list li").count(), 4);

    // Opened afresh, the screen reads the split book.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await openProof();
    assert.equal(await page.locator("#proof-rail-list li").count(), 4);
    assert.match(await text(page, "#proof-rail-list li:nth-child(2) .proof-rail-name"), /The Second Wind$/);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("the rail and the view: rename by ✎ and by double-click, the width kept, focus dimming, the ⌨ strip, words and pictures", async () => {
  const folder = boundBook("rail-book", ["--chapters", "3", "--no-front-matter", "--images", "3", "--title", "The Rail Book"]);
  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, colorScheme: "light" });
  try {
    const page = await openPage(context, app);
    const edits = editsOf(page);
    const openProof = () => openProofOn(page, app, folder);
    const reopen = async () => {
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
      await openProof();
    };
    const book = () => app.invoke("get_source_preview", { root: folder });
    const row = (n) => `#proof-rail-list li:nth-child(${n})`;
    await openProof();

    // The foot: every paragraph, and the words of the whole book with its pages of 250 words.
    const preview = await book();
    const words = await page.evaluate((chapters) => chapters.reduce((sum, c) => {
      const doc = new DOMParser().parseFromString(c.source_html, "application/xhtml+xml");
      return sum + doc.getElementsByTagName("body")[0].textContent.split(/\s+/).filter(Boolean).length;
    }, 0), preview.chapters);
    const paragraphs = preview.chapters.reduce((s, c) => s + c.source_blocks, 0);
    assert.equal(await text(page, "#proof-rail-paragraphs"), `${paragraphs} paragraphs`);
    const pages = Math.max(1, Math.round(words / 250));
    assert.equal(await text(page, "#proof-rail-words"),
      `${words.toLocaleString("en-US")} word${words === 1 ? "" : "s"} · ≈ ${pages} page${pages === 1 ? "" : "s"}`);

    // The chapter's picture comes from the book; typing beside it saves the book's own reference.
    await page.waitForFunction(() => document.querySelector("#proof-column img")?.src.startsWith("data:image/png"));
    assert.equal(await page.$eval("#proof-column img", (i) => i.naturalWidth), 1);
    const plate = page.locator("#proof-column .proof-block").nth(1);
    await plate.click();
    await page.keyboard.press("End");
    await page.keyboard.type("Plate one.");
    await page.click("#proof-title");
    await until("the typing saved", async () => (await book()).chapters[0].source_html.includes("Plate one."));
    const saved = (await book()).chapters[0].source_html;
    assert.match(saved, /<img [^>]*src="\.\.\/Images\/pic0\.png"[^>]*\/>\s*Plate one\./);
    assert.ok(!saved.includes("data:"), "no picture data in the book");
    // The picture's paragraph now has words: the header and the foot count it at once.
    await page.waitForFunction((n) => document.getElementById("proof-rail-paragraphs").textContent === `${n} paragraphs`, paragraphs + 1);
    assert.equal(await text(page, "#proof-counts"), `3 chapters · ${paragraphs + 1} ¶`);

    // ✎: the name becomes a field with the name selected; Enter renames it in the book, and
    // Undo names it back.
    await page.click(`${row(2)} .proof-rail-edit`);
    const field = page.locator(`${row(2)} .proof-rail-input`);
    await field.waitFor();
    assert.deepEqual(await field.evaluate((i) => [document.activeElement === i, i.selectionStart, i.selectionEnd, i.value]),
      [true, 0, "Chapter 2".length, "Chapter 2"]);
    await shots(page, "proof-rail-rename");
    await page.keyboard.type("  The Lamp Room ");
    await page.keyboard.press("Enter");
    assert.equal(await text(page, `${row(2)} .proof-rail-name`), "2 The Lamp Room");
    await until("the rename", async () => (await book()).chapters[1].name === "The Lamp Room");
    assert.deepEqual(edits.at(-1), [{ op: "rename_chapter", chapter_id: preview.chapters[1].chapter_id, title: "The Lamp Room" }]);
    await toastShown(page, /Rename this chapter/);
    assert.equal(await page.getAttribute("#proof-undo", "title"), "Undo the last change — Rename this chapter");
    assert.equal(await page.$eval("#proof-chapter-select", (s) => s.options[1].textContent), "2. The Lamp Room");
    await page.click("#proof-undo");
    await until("the name back", async () => (await book()).chapters[1].name === "Chapter 2");
    await page.waitForFunction((sel) => document.querySelector(sel).textContent === "2 Chapter 2", `${row(2)} .proof-rail-name`);

    // A double-click on a row goes there and renames it; Escape puts the name back, sends nothing
    // and leaves the screen open; leaving the field commits.
    const sent = edits.length;
    await page.dblclick(`${row(3)} .proof-rail-name`);
    await page.locator(`${row(3)} .proof-rail-input`).waitFor();
    assert.equal(await text(page, "#proof-pos"), "3/3");
    await page.keyboard.type("Harbour");
    await page.keyboard.press("Escape");
    assert.equal(await text(page, `${row(3)} .proof-rail-name`), "3 Chapter 3");
    assert.equal(await page.$eval("#proof-dialog", (d) => d.open), true);
    await page.dblclick(`${row(3)} .proof-rail-name`);
    await page.locator(`${row(3)} .proof-rail-input`).fill("Harbour Lights");
    await page.click("#proof-title");
    await until("the rename by leaving", async () => (await book()).chapters[2].name === "Harbour Lights");
    assert.equal(edits.length, sent + 1, "Escape sent nothing");
    // A blank name or the same name sends nothing.
    await page.click(`${row(1)} .proof-rail-edit`);
    await page.locator(`${row(1)} .proof-rail-input`).fill("   ");
    await page.keyboard.press("Enter");
    await page.click(`${row(1)} .proof-rail-edit`);
    await page.keyboard.press("Enter");
    assert.equal(await text(page, `${row(1)} .proof-rail-name`), "1 Chapter 1");
    assert.equal(edits.length, sent + 1);
    // ↑ and ↓ in the rail go to the chapter before and after.
    await page.focus(`${row(2)} .proof-rail-name`);
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.getElementById("proof-pos").textContent === "3/3");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    await page.waitForFunction(() => document.getElementById("proof-pos").textContent === "1/3");

    // The keyboard strip: shown until hidden; ⌨ toggles it and stores whether it is hidden.
    const keysSeen = () => app.invoke("ui_flag_get", { name: "proofKeysSeen" });
    assert.equal(await page.isVisible("#proof-keys"), true);
    // Linux keys, not another system's symbols, in the strip and the bar's tooltips.
    const keyTexts = [await page.textContent("#proof-keys"), ...(await page.$$eval("#proof-dialog [data-keys]", (bs) => bs.map((b) => b.title)))].join(" ");
    assert.match(keyTexts, /Alt\+Enter/);
    assert.doesNotMatch(keyTexts, /[\u2318\u2325\u21e7]/);
    await page.click("#proof-keys-toggle");
    assert.equal(await page.isVisible("#proof-keys"), false);
    await until("the flag stored", async () => (await keysSeen()) === true);
    await page.click("#proof-keys-toggle");
    assert.equal(await page.isVisible("#proof-keys"), true);
    await until("the flag cleared", async () => (await keysSeen()) === false);
    await page.click("#proof-keys-hide");
    await until("the flag stored", async () => (await keysSeen()) === true);

    // The grip: the width follows the pointer, clamped at 520, and is stored on release.
    const railWidth = () => page.$eval("#proof-rail", (r) => Math.round(r.getBoundingClientRect().width));
    assert.equal(await railWidth(), 260);
    const drag = async (dx) => {
      const grip = await page.locator("#proof-rail-grip").boundingBox();
      await page.mouse.move(grip.x + 2, grip.y + 200);
      await page.mouse.down();
      await page.mouse.move(grip.x + 2 + dx / 2, grip.y + 200);
      await page.mouse.move(grip.x + 2 + dx, grip.y + 200);
      await page.mouse.up();
    };
    await drag(400);
    assert.equal(await railWidth(), 520);
    await drag(-160);
    assert.equal(await railWidth(), 360);
    await until("the width stored", async () => (await app.invoke("ui_pref_get_num", { name: "proofRailWidth", fallback: 0 })) === 360);

    // Focus: with no caret it puts the caret in the first paragraph and dims the others.
    await reopen();
    assert.equal(await railWidth(), 360, "the width is kept");
    // From the keyboard: Home and End go to the bounds, the arrows 16 px; the grip tells the width.
    const grip = async (key) => {
      await page.press("#proof-rail-grip", key);
      return [await railWidth(), Number(await page.getAttribute("#proof-rail-grip", "aria-valuenow"))];
    };
    assert.deepEqual([await page.getAttribute("#proof-rail-grip", "aria-valuemin"), await page.getAttribute("#proof-rail-grip", "aria-valuemax")], ["170", "520"]);
    assert.deepEqual(await grip("Home"), [170, 170]);
    assert.deepEqual(await grip("ArrowRight"), [186, 186]);
    assert.deepEqual(await grip("End"), [520, 520]);
    assert.deepEqual(await grip("ArrowLeft"), [504, 504]);
    await page.evaluate(() => document.getElementById("proof-rail-grip").blur());
    assert.equal(await page.isVisible("#proof-keys"), false, "the strip stays hidden");
    const opacity = (i) => page.locator("#proof-column .proof-block").nth(i).evaluate((b) => Number(getComputedStyle(b).opacity));
    assert.equal(await page.getAttribute("#proof-focus", "aria-pressed"), "false");
    await page.click("#proof-focus");
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector("#proof-column .proof-block")), true);
    await until("the dimming", async () => (await opacity(0)) === 1 && (await opacity(3)) < 0.5);
    await page.locator("#proof-column .proof-block").nth(3).click();
    await until("the dimming to follow the caret", async () => (await opacity(3)) === 1 && (await opacity(0)) < 0.5);
    await shots(page, "proof-focus");
    // It goes with the chapter shown and off at the next opening.
    await page.click("#proof-next");
    await until("the next chapter dimmed", async () => (await text(page, "#proof-pos")) === "2/3" && (await opacity(1)) < 0.5);
    await page.click("#proof-focus");
    await until("the dimming off", async () => (await opacity(1)) === 1);
    await page.click("#proof-focus");
    // A stored width out of bounds is shown within them.
    await app.invoke("ui_pref_set_num", { name: "proofRailWidth", value: 600 });
    await reopen();
    assert.equal(await page.getAttribute("#proof-focus", "aria-pressed"), "false");
    assert.equal(await opacity(2), 1);
    assert.equal(await railWidth(), 520);
    assert.equal(await page.getAttribute("#proof-rail-grip", "aria-valuenow"), "520");
    await app.invoke("ui_pref_set_num", { name: "proofRailWidth", value: 100 });
    await reopen();
    assert.equal(await railWidth(), 170);

    // In structure mode every row has ⤒ (not on the first) and ✎ on its second line; ⤒ joins.
    await page.click("#proof-mode-structure");
    assert.equal(await page.$eval(`${row(1)} .proof-rail-join`, (b) => b.disabled), true);
    assert.equal(await page.locator("#proof-rail-list .proof-rail-bar").count(), 0);
    assert.equal(await page.locator(`${row(2)} .proof-rail-meta .proof-rail-edit`).count(), 1);
    await shots(page, "proof-rail-structure");
    await assertAccessible(page, "Proof & Fix in structure mode", { scope: "#proof-dialog", variants: ["light"] });
    await app.dialogs([{ kind: "message", button: "ok" }]);
    await page.click(`${row(3)} .proof-rail-join`);
    await page.waitForFunction(() => document.querySelectorAll("#proof-rail-list li").length === 2);
    assert.equal((await book()).chapters.length, 2);
    assert.equal(await text(page, "#proof-pos"), "2/2");

    // At most 1,200 px wide the findings panel lies over the text; at most 900 px the rail and its
    // grip give way to the chapter select.
    await page.setViewportSize({ width: 1100, height: 800 });
    await page.click("#proof-mode-review");
    assert.equal(await page.$eval("#proof-panel-body", (p) => getComputedStyle(p).position), "absolute");
    await shots(page, "proof-review-overlay");
    await page.setViewportSize({ width: 860, height: 800 });
    assert.deepEqual(await Promise.all(["#proof-rail", "#proof-rail-grip", "#proof-chapter-select"].map((s) => page.isVisible(s))), [false, false, true]);
    await page.click("#proof-mode-proofread");
    await shots(page, "proof-narrow");
    await assertAccessible(page, "Proof & Fix in a narrow window", { scope: "#proof-dialog", variants: ["light"] });

    // Closed after a correction, the Translate screen reads the corrected book again.
    const reread = page.waitForRequest((r) => r.url().endsWith("/ipc/read_epub_stats"));
    await page.click("#proof-close");
    await reread;
    await page.waitForFunction(() => !document.getElementById("proof-dialog").open);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a library book: its pictures shown, and a correction in a chapter a run reached is there when the screen opens again", async () => {
  const id = "a1b2c3d4e5f6";
  const dir = join(home, "Library", id);
  mkdirSync(join(dir, "chapters", "source"), { recursive: true });
  fixture(join(dir, "source.epub"), ["--chapters", "2", "--no-front-matter", "--images", "2", "--title", "The Library Book"]);
  // A preview translated chapter 1: the run left its copy of the chapter's text.
  const copy = spawnSync("unzip", ["-p", join(dir, "source.epub"), "OEBPS/Text/chapter001.xhtml"], { encoding: "utf8" });
  writeFileSync(join(dir, "chapters", "source", "ch001.xhtml"), copy.stdout);
  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, colorScheme: "light" });
  try {
    const page = await openPage(context, app);
    const open = async () => {
      await page.evaluate((epubId) => document.dispatchEvent(new CustomEvent("orvik:open-proof", { detail: { epubId, title: "The Library Book" } })), id);
      await page.waitForSelector("#proof-dialog[open] .proof-block");
    };
    await open();
    assert.equal(await page.isVisible("#proof-export-source"), false, "a library book is not saved as an EPUB from here");
    await page.waitForFunction(() => document.querySelector("#proof-column img")?.src.startsWith("data:image/png"));
    const block = page.locator("#proof-column .proof-block").nth(2);
    await block.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Mended in the library.");
    await page.click("#proof-title");
    await page.waitForFunction(() => document.getElementById("proof-saved").textContent === "Saved");
    await page.click("#proof-close");
    await page.waitForFunction(() => !document.getElementById("proof-dialog").open);
    await open();
    assert.ok((await block.textContent()).endsWith("Mended in the library."), await block.textContent());
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a one-document book: chapters detected with the model, confirmed, and translated into those chapters", async () => {
  const books = join(home, "Books");
  mkdirSync(books, { recursive: true });
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  const epub = fixture(join(books, "mono.epub"), ["--monolith", "--chapters", "3", "--no-front-matter", "--chapter-bytes", "12000"]);
  const app = await startApp(home, mock.port);
  // The Translate tab's model is the user's own endpoint's, and no provider key is saved.
  await app.invoke("save_custom_endpoint", { baseUrl: `http://127.0.0.1:${mock.port}/v1`, mode: "cloud", retries: "0", minWaitS: "0" });
  const context = await browser.newContext({ viewport: { width: 1300, height: 900 }, colorScheme: "light" });
  try {
    const page = await openPage(context, app, { "orvik.translateModel": "custom/mock", "orvik.customModels": JSON.stringify(["mock"]) });
    await app.dialogs([{ kind: "open", paths: [epub] }]);
    await page.click("#pick-btn");
    await page.waitForSelector(".tp-detect:not([disabled])");
    await page.click(".tp-detect");
    await page.waitForSelector("#detect-dialog[open]");
    assert.equal(await text(page, "#detect-sub"), "3 chapters guessed. Refine with AI, uncheck any wrong break, then confirm.");
    // "Refine with AI" names the model chosen on the Translate tab and asks that one.
    assert.equal(await text(page, "#detect-ai-note strong"), "mock");
    await page.click("#detect-ai-btn");
    await page.waitForFunction(() => document.getElementById("detect-status").textContent.startsWith("AI found 3"));
    const logged = await (await fetch(`http://127.0.0.1:${mock.port}/control/requests`)).json();
    const asked = logged.filter((r) => String(r.system).startsWith("TASK: chapters"));
    assert.ok(asked.length > 0 && asked.every((r) => r.model === "mock"), JSON.stringify(asked.map((r) => r.model)));
    await assertAccessible(page, "the chapter detection dialog", { scope: "#detect-dialog", reopen: async (ar) => {
      await app.dialogs([{ kind: "open", paths: [epub] }]);
      await ar.click("#pick-btn");
      await ar.waitForSelector(".tp-detect:not([disabled])");
      await ar.click(".tp-detect");
      await ar.waitForSelector("#detect-dialog[open] #detect-confirm");
    } });
    assert.equal(await text(page, "#detect-badge"), "AI-detected");
    await page.screenshot({ path: join(shotsDir, "detect-chapters-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shotsDir, "detect-chapters-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await page.click("#detect-confirm");
    await page.waitForFunction(() => !document.getElementById("detect-dialog").open);
    // No conversion folder: the starts are pending and the chapter panel shows them already.
    await page.waitForFunction(() => document.querySelectorAll(".chapter-strip-tile").length === 3);
    assert.equal(await page.$$eval(".tp-detect", (b) => b.length), 0, "no second detection while starts are pending");

    // The run starts with the confirmed starts (what the Translate screen's start sends), and the
    // translated book has the new chapters.
    const detection = await app.invoke("get_chapter_detection", { epubPath: epub, model: "custom/mock" });
    const resplitBoundaries = detection.boundaries.map(({ block_index, title, kind, anchor }) => ({ block_index, title, kind, anchor }));
    const args = { ...translationArgs(home, epub), outputPath: join(home, "Out", "mono (French).epub"), resplitBoundaries };
    const jobId = await app.invoke("start_translation", args);
    await until("the run to complete", async () => {
      // The state database appears once the engine has taken the run.
      const row = await app.invoke("get_job_status", { jobId }).catch(() => null);
      assert.notEqual(row?.status, "failed", JSON.stringify(row));
      return row?.status === "complete";
    }, 120000);
    const names = spawnSync("unzip", ["-Z1", args.outputPath], { encoding: "utf8" }).stdout.split("\n");
    assert.deepEqual(names.filter((n) => /orvikch\d{3}\.xhtml$/.test(n)).map((n) => n.replace(/.*\//, "")),
      ["orvikch000.xhtml", "orvikch001.xhtml", "orvikch002.xhtml"]);
  } finally {
    await context.close();
    await app.stop();
  }
});
