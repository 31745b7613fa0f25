// The road from a PDF to a translation, against the real app, engine and mock model: books typeset
// by groff at test time. One has an outline whose entries name their destinations: it is converted
// into those chapters under its own title, Proof & Fix opens on the conversion with its receipt,
// and the result is translated. The other is one long document: chapter detection opens by itself,
// its guess is confirmed and cut in the conversion folder, and Proof & Fix follows. An article with
// a printed contents list stays one chapter, the list left out and counted in the receipt.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { chooseTargetLanguage, openStartPage, shots, shotsDir, startApp, startMock, until, chooseSpeed } from "./book-fixtures.mjs";

const groff = spawnSync("sh", ["-c", "command -v groff"]).status === 0;
const home = mkdtempSync(join(tmpdir(), "orvik-e2e-pdfroad-"));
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

// Long words among them, so that justified lines are hyphenated; no digit, so a page number that
// leaks into the text shows.
const WORDS = ("the keeper walked along harbour wall while evening light fell across water and boats returned slowly " +
  "from distant fishing grounds every family waited patiently for news about weather extraordinary circumstances " +
  "characterization internationally understanding responsibility neighbourhood considerable a quiet village " +
  "remembered stories of storms lighthouse lamp turned above them in long grey sheets nobody expected").split(" ");
const NUMBERS = ["One", "Two", "Three", "Four", "Five", "Six"];

/** `chapters` chapters of `paragraphs` paragraphs, the same text on every run. */
function book(chapters, paragraphs) {
  let r = 11;
  const next = () => (r = (r * 1664525 + 1013904223) % 4294967296) >>> 8;
  return Array.from({ length: chapters }, (_, c) => ({
    title: `Chapter ${NUMBERS[c]}`,
    paragraphs: Array.from({ length: paragraphs }, () => {
      const words = Array.from({ length: 60 + (next() % 40) }, () => WORDS[next() % WORDS.length]);
      words[0] = words[0][0].toUpperCase() + words[0].slice(1);
      return `${words.join(" ")}.`;
    }),
  }));
}

/**
 * Typesets a book with groff's ms macros straight to PDF, a running head and a page number on
 * every page. With `outline`, each chapter starts a page under a larger heading and has an outline
 * entry naming a destination set just above it; without, the chapters run on in the body's type.
 */
function typeset(name, title, chapters, outline) {
  let ms = `.pdfinfo /Title ${title}\n.ds LH ${title}\n.ds CH\n.ds RH %\n`;
  chapters.forEach((ch, i) => {
    if (outline) {
      if (i > 0) ms += ".bp\n";
      ms += `.SH\n.pdfbookmark -T ch${i + 1} 1 "${ch.title}"\n\\s+6${ch.title}\\s0\n`;
    } else {
      ms += `.LP\n${ch.title}\n`;
    }
    for (const p of ch.paragraphs) ms += `.PP\n${p}\n`;
  });
  if (outline) ms += ".pdfsync\n";
  const src = join(home, `${name}.ms`);
  writeFileSync(src, ms);
  const r = spawnSync("groff", ["-Tpdf", "-ms", "-mpdfmark", src], { maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, String(r.stderr));
  const pdf = join(home, `${name}.pdf`);
  writeFileSync(pdf, r.stdout);
  return pdf;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

/** Picks the PDF on the Translate screen and answers "A book". */
async function convert(page, app, pdf, { repair }) {
  await app.dialogs([{ kind: "open", paths: [pdf] }]);
  await page.click("#pick-btn");
  await page.waitForSelector("#pdf-mode-dialog[open]");
  if (repair) await page.check("#pdf-hyphen-repair");
  else await page.uncheck("#pdf-hyphen-repair");
  await page.click("#pdf-mode-book");
}

test("a groff book with an outline: its chapters, its own name, Proof & Fix with the receipt, then translated", { skip: !groff && "groff is not installed" }, async () => {
  const chapters = book(3, 4);
  const pdf = typeset("keeper", "The Keeper of the Lamp", chapters, true);
  mkdirSync(join(home, "Out"), { recursive: true });
  // Every provider's model goes to the mock; the page needs a stored key to allow the start (an
  // Anthropic key for the default translation model: the hyphen model, a Gemini one, has none).
  const app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  await app.invoke("save_key", { provider: "anthropic", key: "sk-ant-e2e-0123456789abcdef" });
  const context = await browser.newContext({ viewport: { width: 1300, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app);
    // The mending model (the first of the list) has no key saved: Orvik's own rules mend the words.
    await convert(page, app, pdf, { repair: true });
    await page.waitForSelector("#proof-dialog[open] .proof-block", { timeout: 60000 });
    assert.equal(await page.$eval("#pdf-mode-dialog", (d) => d.open), false);
    assert.equal(await page.$eval("#detect-dialog", (d) => d.open), false, "a book with chapters needs no detection");
    assert.equal(await text(page, "#proof-sub"), "The Keeper of the Lamp");
    assert.deepEqual(await page.$$eval("#proof-rail-list .proof-rail-name", (n) => n.map((e) => e.textContent.replace(/^\d+\s*/, ""))),
      chapters.map((c) => c.title));

    const log = await text(page, "#debug-log");
    const line = log.split("\n").find((l) => l.includes("[pdf] converted")) ?? log;
    assert.match(line, /keeper\.pdf → .*source\.epub \(book\); [1-9]\d* word\(s\) mended by Orvik's own rules/);
    assert.doesNotMatch(line, /mended with/);
    assert.match(line, /gemini\/gemini-3\.1-flash-lite could not be asked/);

    // The receipt says what the conversion did, and that the model was not asked.
    await page.click("#proof-mode-review");
    await page.waitForSelector(".proof-chip");
    const chips = await page.$$eval(".proof-chip", (c) => c.map((e) => e.textContent));
    assert.ok(chips.includes("Split words were mended by Orvik's own rules: the model you picked could not be asked."), chips.join(" | "));
    assert.ok(chips.some((c) => /^\d+ broken words rejoined$/.test(c)), chips.join(" | "));
    assert.ok(chips.some((c) => /^\d+ running heads taken out of the text$/.test(c)), chips.join(" | "));
    await shots(page, "pdf-road-proof-receipt");
    await page.click("#proof-close");
    await page.waitForFunction(() => !document.getElementById("proof-dialog").open);

    // On the Translate screen the book goes under its own name, its chapters those of the outline.
    assert.equal(await text(page, "#file-name"), "The Keeper of the Lamp");
    assert.equal(await page.$$eval(".chapter-strip-tile", (t) => t.length), 3);
    await shots(page, "pdf-road-translate");

    // Translated with the mock from the page's Start. The save dialog opens beside the PDF, not in
    // the conversion folder Orvik clears after a while.
    await chooseTargetLanguage(page, "French");
    await chooseSpeed(page, "realtime");
    await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
    const out = join(home, "Out", "The Keeper of the Lamp (French).epub");
    await app.dialogs([{ kind: "save", path: out }]);
    await page.click("#start-btn");
    // The mock answers at once: a busy machine may show the result before the progress screen is seen.
    await page.waitForSelector("#s-progress:not([hidden]), #s-result:not([hidden])");
    const save = (await app.log()).filter((e) => e.kind === "dialog" && e.dialog === "save").at(-1);
    assert.equal(save?.defaultPath, join(dirname(pdf), "The Keeper of the Lamp (French).epub"));
    await until("the translated book", async () => existsSync(out), 120000);
    const args = { outputPath: out };
    const names = spawnSync("unzip", ["-Z1", args.outputPath], { encoding: "utf8" }).stdout.split("\n");
    assert.equal(names.filter((n) => /\.xhtml$/.test(n) && !/nav/.test(n)).length, 3, names.join(" "));
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a groff book that is one long document: detection opens by itself, the cut is confirmed, Proof & Fix follows", { skip: !groff && "groff is not installed" }, async () => {
  const chapters = book(4, 8);
  const pdf = typeset("long", "The Long Document", chapters, false);
  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1300, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app);
    await convert(page, app, pdf, { repair: false });
    await page.waitForSelector("#detect-dialog[open]", { timeout: 60000 });
    assert.equal(await page.$eval("#proof-dialog", (d) => d.open), false, "Proof & Fix waits for the detection");
    assert.equal(await text(page, "#detect-sub"), "4 chapters guessed. Refine with AI, uncheck any wrong break, then confirm.");
    assert.deepEqual(await page.$$eval("#detect-list li", (l) => l.map((e) => e.textContent)).then((l) => l.length), 4);
    assert.match(await text(page, "#debug-log"), /\(book\); 0 word\(s\) mended \(repair off\)/);
    await shots(page, "pdf-road-detect");
    await page.click("#detect-confirm");
    await page.waitForSelector("#proof-dialog[open] .proof-block", { timeout: 60000 });
    assert.equal(await page.$eval("#detect-dialog", (d) => d.open), false);
    assert.match(await text(page, "#debug-log"), /\[detect\] cut into 4 chapters in /);
    assert.equal(await text(page, "#proof-sub"), "The Long Document");
    assert.equal(await page.$$eval("#proof-rail-list li", (l) => l.length), 4);
    await page.click("#proof-close");
    await page.waitForFunction(() => !document.getElementById("proof-dialog").open);
    await page.waitForFunction(() => document.querySelectorAll(".chapter-strip-tile").length === 4);
    assert.equal(await text(page, "#file-name"), "The Long Document");
    assert.equal(await page.$$eval(".tp-detect", (b) => b.length), 0, "the book now has its chapters");
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a groff article with a printed contents list: one chapter with no detection, the list counted in the receipt", { skip: !groff && "groff is not installed" }, async () => {
  // Long enough to be one long document; numbered sections with contents entries, the contents
  // printed with its dot leaders and page numbers.
  const sections = book(3, 10);
  let ms = ".ds LH The Keepers Licence\n.ds CH\n.ds RH %\n.TL\nThe Keepers Licence\n";
  sections.forEach((s, i) => {
    ms += `.NH\n${s.title}\n.XS\n${i + 1}. ${s.title}\n.XE\n`;
    for (const p of s.paragraphs) ms += `.PP\n${p}\n`;
  });
  ms += ".TC\n";
  const src = join(home, "licence.ms");
  writeFileSync(src, ms);
  const r = spawnSync("groff", ["-Tpdf", "-ms", src], { maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, String(r.stderr));
  const pdf = join(home, "licence.pdf");
  writeFileSync(pdf, r.stdout);
  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1300, height: 900 }, colorScheme: "light" });
  try {
    const page = await openStartPage(context, app);
    await app.dialogs([{ kind: "open", paths: [pdf] }]);
    await page.click("#pick-btn");
    await page.waitForSelector("#pdf-mode-dialog[open]");
    await page.uncheck("#pdf-hyphen-repair");
    await page.click("#pdf-mode-article");
    await page.waitForSelector("#proof-dialog[open] .proof-block", { timeout: 60000 });
    assert.equal(await page.$eval("#detect-dialog", (d) => d.open), false, "an article is one chapter");
    assert.equal(await page.$$eval("#proof-rail-list li", (l) => l.length), 1);
    assert.equal(await text(page, "#proof-sub"), "The Keepers Licence", "the title is not taken for the running head");
    const log = await text(page, "#debug-log");
    assert.match(log, /\(article\); 0 word\(s\) mended \(repair off\).*; 4 line\(s\) of a printed contents list left out/);
    // The contents' title and its three entries are left out; the sections stay, as headings.
    await page.click("#proof-mode-review");
    await page.waitForSelector(".proof-chip");
    const chips = await page.$$eval(".proof-chip", (c) => c.map((e) => e.textContent));
    assert.ok(chips.includes("4 blocks discarded — captions, chart labels, boxed inserts and contents listings"), chips.join(" | "));
    const blocks = await page.$$eval("#proof-dialog .proof-block", (b) => b.map((e) => e.textContent));
    assert.ok(!blocks.some((b) => /\. \. \./.test(b) || /Table of Contents/.test(b)), blocks.join(" | "));
    for (const [i, s] of sections.entries()) assert.ok(blocks.includes(`${i + 1}. ${s.title}`), s.title);
    await shots(page, "pdf-road-article-contents");
  } finally {
    await context.close();
    await app.stop();
  }
});
