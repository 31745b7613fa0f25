// Compare & Edit in the browser against the real application, engine and mock model: a book is
// translated, given a polished text beside its translation, and opened from the Library. An edit
// of the second of two identical paragraphs is saved and stays there after a reload; a word is
// replaced across the book; a paragraph action asks the model; the review file, a bilingual EPUB
// and a plain rebuild are written, both EPUBs pass epubcheck and the edit is in the rebuild.
// A second book, laid out as a finished translation with a glossary, shows how far the book
// follows its glossary, and the three ways to act on it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { openStartPage, readTranslatedChapters, shotsDir, startApp, startMock, translationArgs, until, writeTranslatedChapter, zipEpub, shots, epubcheck } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

/** Three chapters; the first says "The bell rang." twice. */
function writeBook(path) {
  const chapter = (n, body) => `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>Chapter ${n}</title></head><body><h1>Chapter ${n}</h1>${body}</body></html>`;
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:7c2e1f0a-2f0d-4c61-9a55-0d7f3c2b9e42</dc:identifier><dc:title>The Bell Tower</dc:title><dc:creator>Ada Lind</dc:creator><dc:language>en</dc:language><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest><item id="ch1" href="ch1.xhtml" media-type="application/xhtml+xml"/><item id="ch2" href="ch2.xhtml" media-type="application/xhtml+xml"/><item id="ch3" href="ch3.xhtml" media-type="application/xhtml+xml"/><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine><itemref idref="ch1"/><itemref idref="ch2"/><itemref idref="ch3"/></spine></package>`,
    "OEBPS/nav.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol><li><a href="ch1.xhtml">Chapter 1</a></li><li><a href="ch2.xhtml">Chapter 2</a></li><li><a href="ch3.xhtml">Chapter 3</a></li></ol></nav></body></html>`,
    "OEBPS/ch1.xhtml": chapter(1, "<p>The bell rang.</p><p>Mara waited by the <em>old</em> gate.</p><p>The bell rang.</p>"),
    "OEBPS/ch2.xhtml": chapter(2, "<p>The bell tower stood over the harbour.</p><p>Gulls circled the tower.</p>"),
    "OEBPS/ch3.xhtml": chapter(3, "<p>At dawn the bell was silent.</p>"),
  };
  zipEpub(path, files);
}

/** The polished text as a polish run leaves it: each translated chapter with one word changed. */
function writePolish(bookDir) {
  mkdirSync(join(bookDir, "polish_chapters"), { recursive: true });
  for (const [sid, text] of readTranslatedChapters(bookDir))
    writeFileSync(join(bookDir, "polish_chapters", `${sid}.xhtml`), text.replace(/HARBOUR/g, "PORT"));
  writeFileSync(join(bookDir, "polish_summary.json"), JSON.stringify({ model: "custom/mock", mode: "polish", intensity: "standard", cost_usd: 0.01 }));
}

function entry(epub, name) {
  return execFileSync("unzip", ["-p", epub, name], { encoding: "utf8" });
}

let browser;
let mock;
let home;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-compare-"));
});
after(async () => {
  await browser?.close();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const right = (n) => `#compare-col-right [data-cmp-block="${n}"]`;

async function openCompare(page, id) {
  await page.click("#tab-library");
  await page.locator(`#library-list .library-row[data-epub-id="${id}"] .library-row-select`).click();
  await page.click('#library-detail .lib-d-btn[data-action="compare"]');
  await page.waitForSelector("#compare-dialog[open] #compare-col-right [data-cmp-block]");
}

test("compare a polished book, edit the second of two equal paragraphs, replace, ask the model, export and rebuild", async () => {
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  const epub = join(home, "Books", "bell.epub");
  writeBook(epub);
  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, colorScheme: "light" });
  try {
    await app.invoke("start_translation", translationArgs(home, epub, "French", "The Bell Tower"));
    const book = await until("the run to complete", async () => {
      const b = (await app.invoke("list_library")).find((e) => e.title === "The Bell Tower");
      return b && b.status === "completed" ? b : null;
    });
    // Chapter 3's paragraph came back as the original: an echo row the rail and the findings count.
    const bookDir = join(home, "Library", book.epub_id);
    for (const [sid, text] of readTranslatedChapters(bookDir))
      if (text.includes("SILENT")) writeTranslatedChapter(bookDir, sid, text.replace(/«AT DAWN THE BELL WAS SILENT\.»/, "At dawn the bell was silent."));
    writePolish(join(home, "Library", book.epub_id));

    const page = await openStartPage(context, app);
    await openCompare(page, book.epub_id);
    // A polished book opens on Original ⇄ Polished, and offers all three pairings.
    assert.equal(await page.inputValue("#compare-pairing-select"), "source_polished");
    assert.equal(await page.locator("#compare-pairing-select option").count(), 3);
    assert.equal(await page.locator("#compare-rail-list .compare-rail-row").count(), 3);
    assert.match(await page.textContent("#compare-col-right .compare-col-head"), /^Polished · /);
    // The rail and the findings know the echo of chapter 3 before that chapter is read.
    const third = page.locator("#compare-rail-list .compare-rail-row").nth(2);
    assert.equal(await third.locator(".compare-rail-fig.cmp-fig-warn").textContent(), "≡ 1");
    assert.equal(await third.locator(".compare-rail-density").count(), 1);
    assert.equal(await page.locator("#compare-rail-list .compare-rail-fig").count(), 1);
    assert.match(await page.textContent("#compare-summary .compare-chip-attention"), /^1 \/ \d+ rows echo the original$/);
    assert.equal(await page.textContent("#compare-summary .compare-chip-length"), "0% same length");
    // Walking the echo rows opens chapter 3 on its echo row.
    await page.click("#compare-summary .compare-chip-attention");
    await page.waitForSelector("#compare-col-right .cmp-row-identical.cmp-find-target .cmp-echo-badge");
    assert.equal(await page.textContent("#compare-pos"), "3 / 3");
    assert.equal(await page.textContent("#compare-signal-pos"), "Paragraph 1 of 1 that came back as the original");
    // The echo row has its mark in the gutter and in the lane beside the column.
    await page.waitForSelector("#compare-strip .compare-strip-mark.cmp-mark-identical");
    assert.equal(await page.locator("#compare-col-right .cmp-gutter .cmp-gutter-echo").count(), 1);
    await shots(page, "compare-echo");
    await page.click("#compare-signal-clear");
    assert.equal(await page.locator("#compare-signal-nav").isHidden(), true);
    await page.selectOption("#compare-chapter-select", "0");
    await page.waitForSelector("#compare-pos:text('1 / 3')");
    await shots(page, "compare");
    await assertAccessible(page, "Compare & Edit", { scope: "#compare-dialog", reopen: (ar) => openCompare(ar, book.epub_id) });

    // Translation ⇄ Polished: one word of chapter 2 changed. The findings say how much of the book
    // was rewritten and which chapter most; the jump opens it with the changed word marked.
    await page.selectOption("#compare-pairing-select", "translation_polished");
    await page.waitForSelector("#compare-summary .compare-jump");
    const chips = await page.locator("#compare-summary .compare-chip").allTextContents();
    assert.match(chips[0], /^[1-9]\d?% of words rewritten$/);
    assert.match(chips[1], /^1 \/ \d+ paragraphs touched$/);
    assert.equal(chips[2], "0% same length");
    const share = Number(/^~?(\d+)%/.exec(await page.locator("#compare-rail-list .compare-rail-row").nth(1).locator(".compare-rail-fig").textContent())[1]);
    assert.equal(await page.locator("#compare-rail-list .compare-rail-fig").count(), 1);
    assert.equal(await page.textContent("#compare-summary .compare-jump"), `Most rewritten: Chapter 2 (${share}%) →`);
    assert.match(await page.locator("#compare-chapter-select option").nth(1).textContent(), new RegExp(`  ·  ${share}%$`));
    await page.click("#compare-summary .compare-jump");
    await page.waitForSelector("#compare-col-right ins.cmp-ins");
    assert.equal(await page.textContent("#compare-pos"), "2 / 3");
    assert.equal(await page.textContent("#compare-col-right ins.cmp-ins"), "PORT.»");
    assert.match(await page.textContent("#compare-stat"), new RegExp(`^~${share}% of words rewritten · 1 of \\d paragraphs touched · same length$`));
    // The row under the pointer is marked in both columns.
    await page.hover(right(1));
    await page.waitForSelector('#compare-col-left [data-cmp-block="1"].cmp-row-paired');
    assert.equal(await page.locator(".cmp-row-paired").count(), 2);
    await shots(page, "compare-polished");
    await assertAccessible(page, "Compare & Edit on the polished text", { scope: "#compare-dialog", variants: ["light"] });
    // Collapsing the findings keeps the lead chip and is remembered.
    await page.click("#compare-quality-collapse");
    assert.equal(await page.getAttribute("#compare-quality-collapse", "aria-expanded"), "false");
    assert.equal(await page.locator("#compare-summary .compare-jump").isVisible(), false);
    assert.equal(await until("the flag stored", async () => (await app.invoke("ui_flag_get", { name: "compareQualityCollapsed" })) === true), true);
    await page.click("#compare-quality-collapse");
    assert.equal(await page.locator("#compare-summary .compare-jump").isVisible(), true);

    // Edit the second "The bell rang." of chapter 1 in the translation.
    await page.selectOption("#compare-pairing-select", "source_translation");
    await page.selectOption("#compare-chapter-select", "0");
    await page.waitForSelector(right(3));
    assert.equal(await page.textContent(right(1)), await page.textContent(right(3)));
    await page.click("#compare-edit-toggle");
    await page.waitForSelector(`${right(3)}[contenteditable]`);
    await page.click(right(3));
    await page.keyboard.press("Control+A");
    await page.keyboard.type("La cloche sonna encore.");
    await page.waitForSelector("#compare-saved.is-on:not(.is-unsaved)", { timeout: 30000 });
    const saved = await app.invoke("get_polish_comparison", { epubId: book.epub_id });
    const ch1 = Object.values(saved.edits.translate)[0];
    assert.deepEqual(Object.values(ch1).map((e) => [e.html, e.occurrence]), [["La cloche sonna encore.", 1]]);
    // The first occurrence stands unedited: the edit is offered there too (and left alone here).
    await page.waitForSelector("#compare-export-status #compare-propagate");
    assert.match(await page.textContent("#compare-export-status"), /^The same paragraph appears 1 more time, in 1 chapter\. Correct them too$/);
    await shots(page, "compare-editing");
    await assertAccessible(page, "Compare & Edit while editing", { scope: "#compare-dialog", variants: ["light"] });

    // Reload the page: the edit stands on the second occurrence, the first is the machine's.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await openCompare(page, book.epub_id);
    await page.selectOption("#compare-pairing-select", "source_translation");
    await page.waitForSelector(`${right(3)}.cmp-edited`);
    assert.equal(await page.textContent(right(3)), "La cloche sonna encore.");
    assert.equal(await page.textContent(right(1)), "«THE BELL RANG.»");
    assert.equal(await page.locator(`${right(1)}.cmp-edited`).count(), 0);

    // Replace BELL by CHIME across the book: counted (the edited paragraph no longer has it), confirmed, every chapter changed.
    await page.click("#compare-find-toggle");
    await page.fill("#compare-find-q", "bell");
    await page.waitForFunction(() => document.getElementById("compare-find-count").textContent === "3 matches in 3 chapters");
    await page.fill("#compare-find-r", "chime");
    assert.equal(await page.textContent("#compare-find-apply"), "Replace all 3");
    await app.dialogs([{ kind: "message", button: "ok" }]);
    await page.click("#compare-find-apply");
    await page.waitForFunction(() => /^Replaced 3 times in 3 paragraphs/.test(document.getElementById("compare-find-note").textContent));
    assert.equal(await page.textContent(right(1)), "«THE CHIME RANG.»", "the case of the match is kept");
    assert.equal(await page.textContent(right(3)), "La cloche sonna encore.", "the hand edit is kept");
    const afterReplace = await app.invoke("get_polish_comparison", { epubId: book.epub_id });
    assert.equal(Object.keys(afterReplace.edits.translate).length, 3);
    await shots(page, "compare-find");
    await assertAccessible(page, "Compare & Edit's find and replace", { scope: "#compare-dialog", variants: ["light"] });
    await page.keyboard.press("Escape");

    // A paragraph action, from the block bar of editing mode: translate a paragraph again.
    await page.click("#compare-edit-toggle");
    await page.hover(right(2));
    await page.locator("#cmp-blockbar.is-on").waitFor();
    await page.locator("#cmp-blockbar button.btn-paid").first().dispatchEvent("pointerdown");
    await page.waitForSelector("#cmp-parapanel .cmp-parapanel-option", { timeout: 8000 }).catch(async (e) => { throw new Error(`panel: ${await page.textContent("#cmp-parapanel").catch(() => "none")}`); });
    assert.match(await page.textContent("#cmp-parapanel .cmp-parapanel-text"), /«MARA WAITED BY THE OLD GATE\.»/);
    assert.match(await page.textContent("#cmp-parapanel .cmp-parapanel-cost"), /^Cost: (<\$0\.01|\$\d+\.\d\d)$/);
    await shots(page, "compare-paragraph");
    await assertAccessible(page, "a paragraph action", { scope: "#cmp-parapanel", variants: ["light", "dark"] });

    // Export the review file, then a bilingual EPUB and a plain rebuild.
    const review = join(home, "Out", "review.html");
    await app.dialogs([{ kind: "save", path: review }]);
    await page.click("#compare-export");
    await page.waitForFunction(() => /^Saved · 9 paragraphs/.test(document.getElementById("compare-export-status").textContent));
    assert.match(readFileSync(review, "utf8"), /La cloche sonna encore\./);

    const bilingual = join(home, "Out", "bell (bilingual).epub");
    await page.click("#compare-build");
    await page.waitForSelector("#compare-build-dialog[open]");
    assert.match(await page.textContent("#compare-build-edits"), /^Carries the 4 paragraphs you rewrote, across 3 chapters\./);
    await page.check("#compare-build-bilingual");
    await shots(page, "compare-build");
    await assertAccessible(page, "the build dialog", { scope: "#compare-build-dialog", reopen: async (ar) => {
      await openCompare(ar, book.epub_id);
      await ar.click("#compare-build");
      await ar.waitForSelector("#compare-build-dialog[open]");
    } });
    await app.dialogs([{ kind: "save", path: bilingual }]);
    await page.click("#compare-build-go");
    await page.waitForFunction(() => /every paragraph paired with the original/.test(document.getElementById("compare-export-status").textContent));
    assert.match(await page.textContent("#compare-export-status"), /^Built · 4 of your edits are in it/);
    // The first build leaves the focus in the dialog, on its button.
    assert.equal(await page.evaluate(() => document.activeElement?.id), "compare-build");

    const plain = join(home, "Out", "bell (edited).epub");
    await page.click("#compare-build");
    await page.waitForSelector("#compare-build-dialog[open]");
    await page.uncheck("#compare-build-bilingual");
    await app.dialogs([{ kind: "save", path: plain }]);
    await page.click("#compare-build-go");
    await until("the plain build", async () => existsSync(plain) && /^Built · 4/.test(await page.textContent("#compare-export-status")), 20000);

    const ch1Text = entry(plain, "OEBPS/ch1.xhtml");
    assert.ok(ch1Text.indexOf("«THE CHIME RANG.»") < ch1Text.indexOf("La cloche sonna encore."), ch1Text);
    assert.match(entry(bilingual, "OEBPS/ch1.xhtml"), /The bell rang\./);
    for (const f of [bilingual, plain]) {
      const check = epubcheck(f);
      assert.ok(check.ok, check.out);
    }
    // Escape still closes the screen after the builds.
    assert.equal(await page.evaluate(() => document.getElementById("compare-dialog").contains(document.activeElement)), true);
    // The find panel, still open, goes first; the next Escape closes the screen.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#compare-find", { state: "hidden" });
    await page.keyboard.press("Escape");
    await page.waitForSelector("#compare-dialog:not([open])", { state: "attached" });
    const record = (await app.invoke("list_library")).find((e) => e.epub_id === book.epub_id);
    await page.evaluate((rec) => window.orvikCompare.openCompare(rec), record);
    await page.waitForSelector("#compare-dialog[open] #compare-col-right [data-cmp-block]");

    // "Edit glossary" leaves for the book's glossary review; Proof & Fix answers its event.
    await page.click("#compare-glossary-edit");
    await page.waitForSelector("#s-glossary-review:not([hidden])");
    await assertAccessible(page, "the book's glossary review", { scope: "#s-glossary-review", reopen: async (ar) => {
      await openCompare(ar, book.epub_id);
      await ar.click("#compare-glossary-edit");
      await ar.waitForSelector("#s-glossary-review:not([hidden])");
    } });
    assert.equal(await page.locator("#compare-dialog[open]").count(), 0);
    await page.evaluate((id) => document.dispatchEvent(new CustomEvent("orvik:open-proof", { detail: { epubId: id } })), book.epub_id);
    await page.waitForSelector("#proof-dialog[open] .proof-block");
  } finally {
    await context.close();
    await app.stop();
  }
});

/** An EPUB of `chapters` (lists of paragraph texts), manifest ids ch1, ch2, ... */
function writeChapters(path, title, chapters) {
  const page = (n, paras) => `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>Chapter ${n}</title></head><body><h1>Chapter ${n}</h1>${paras.map((p) => `<p>${p}</p>`).join("")}</body></html>`;
  const ids = chapters.map((_, i) => `ch${i + 1}`);
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:5d1f0e2a-7c3b-4f5e-8a9d-1b2c3d4e5f60</dc:identifier><dc:title>${title}</dc:title><dc:language>en</dc:language><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest>${ids.map((id) => `<item id="${id}" href="${id}.xhtml" media-type="application/xhtml+xml"/>`).join("")}<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine>${ids.map((id) => `<itemref idref="${id}"/>`).join("")}</spine></package>`,
    "OEBPS/nav.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol>${ids.map((id, i) => `<li><a href="${id}.xhtml">Chapter ${i + 1}</a></li>`).join("")}</ol></nav></body></html>`,
  };
  chapters.forEach((paras, i) => { files[`OEBPS/ch${i + 1}.xhtml`] = page(i + 1, paras); });
  zipEpub(path, files);
  return page;
}

test("glossary adherence: the chip and its panel, the book's own word taken into the glossary, the term sweep, warnings on edits", async () => {
  // Five chapters of twelve paragraphs: two say "beacon", ten "ship". The translation renders
  // "ship" as the glossary says everywhere, "beacon" as the glossary's "Leuchtfeuer" only in
  // chapter 1 and as "Blinker" in the 8 paragraphs after.
  const id = "9a55e0f1c0de";
  const book = join(home, "Library", id);
  const source = [], translated = [];
  for (let c = 0; c < 5; c++) {
    const src = [], tr = [];
    for (let k = 0; k < 12; k++) {
      const n = c * 12 + k;
      if (k < 2) { src.push(`The beacon was bright over the bay ${n}.`); tr.push(`${c === 0 ? "Das Leuchtfeuer" : "Der Blinker"} war hell über der Bucht ${n}.`); }
      else { src.push(`The ship lay bright and calm over the bay ${n}.`); tr.push(`Das Schiff lag hell und ruhig über der Bucht ${n}.`); }
    }
    source.push(src);
    translated.push(tr);
  }
  mkdirSync(join(book, "chapters"), { recursive: true });
  const page = writeChapters(join(book, "source.epub"), "The Beacon", source);
  translated.forEach((paras, i) => writeFileSync(join(book, "chapters", `ch${i + 1}.xhtml`), page(i + 1, paras).replace(`Chapter ${i + 1}</h1>`, `Kapitel ${i + 1}</h1>`)));
  writeFileSync(join(book, "meta.json"), JSON.stringify({ title: "The Beacon", author: "Ada Lind", language: "en", target_language: "German", epub_id: id }));
  writeFileSync(join(book, "production_summary.json"), JSON.stringify({ model: "custom/mock", mode: "standard", cost_usd: 0.02 }));
  const glossary = { terms: [{ term: "beacon", suggested_translation: "Leuchtfeuer" }, { term: "ship", suggested_translation: "Schiff" },
    { term: "bay", suggested_translation: "bay" }], names: ["Mara"] };
  writeFileSync(join(book, "glossary.json"), JSON.stringify(glossary));
  writeFileSync(join(book, "translate_prompt.json"), JSON.stringify({ system_prompt: "Glossary: beacon = Leuchtfeuer; ship = Schiff." }));

  const app = await startApp(home, mock.port);
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, colorScheme: "light" });
  try {
    const tab = await openStartPage(context, app);
    const open = async () => {
      const record = (await app.invoke("list_library")).find((e) => e.epub_id === id);
      await tab.evaluate((rec) => window.orvikCompare.openCompare(rec), record);
      await tab.waitForSelector("#compare-dialog[open] #compare-col-right [data-cmp-block]");
    };
    await tab.evaluate(() => {
      window.glossarySaved = [];
      document.addEventListener("orvik:glossary-saved", (e) => window.glossarySaved.push(e.detail.epubId));
    });
    await open();
    const chip = "#compare-summary .compare-chip-glossary";
    await tab.waitForSelector(chip);
    assert.match(await tab.textContent(chip), /^§ 1 \/ 2 glossary entries vary$/);
    assert.equal(await tab.locator(`${chip}.compare-chip-attention`).count(), 1);
    await tab.click(chip);
    const body = "#compare-glossary-body";
    await tab.waitForSelector(`${body} .compare-gloss-row`);
    assert.deepEqual(await tab.locator(`${body} .compare-gloss-seg`).allTextContents(),
      ["1 of 2 checked entries comes out differently", "1 of them uses one word of its own", "87% of 60 paragraphs match"]);
    assert.equal(await tab.textContent(`${body} .compare-gloss-account`),
      "Checked 2 of the glossary's 4 entries. 1 name has no target form to check against. 1 entry says keep the word as it is.");
    const rows = tab.locator(`${body} .compare-gloss-row`);
    assert.equal(await rows.count(), 2);
    const beacon = rows.first();
    assert.equal(await beacon.locator(".compare-gloss-entry").textContent(), "beacon → Leuchtfeuer");
    assert.equal(await beacon.locator(".compare-gloss-count").textContent(), "2/10");
    assert.equal(await beacon.locator(".compare-gloss-note").first().textContent(), "own word, 80%");
    assert.equal(await beacon.locator(".compare-gloss-fix-list.is-lead").textContent(), 'Use "blinker" instead');
    assert.equal(await rows.nth(1).getAttribute("class"), "compare-gloss-row compare-gloss-row-go");
    await shots(tab, "compare-glossary");
    await assertAccessible(tab, "the glossary findings", { scope: "#compare-dialog", variants: ["light"] });
    // Collapsing the findings bar closes the open panel; opening it again leaves the panel closed.
    await tab.click("#compare-quality-collapse");
    assert.equal(await tab.locator(body).isVisible(), false);
    await tab.click("#compare-quality-collapse");
    assert.equal(await tab.locator(body).isVisible(), false);
    await tab.click(chip);
    await tab.waitForSelector(`${body} .compare-gloss-row`);

    // "show →" opens the first miss: chapter 2, its first paragraph after the heading.
    await beacon.locator(".compare-gloss-show").click();
    await tab.waitForSelector(`${right(1)}.cmp-block-focus`);
    assert.equal(await tab.textContent("#compare-pos"), "2 / 5");

    // An edit that drops the glossary's word earns a warning; typing the word back removes it.
    await tab.click("#compare-edit-toggle");
    await tab.waitForSelector(`${right(3)}[contenteditable]`);
    await tab.click(right(3));
    await tab.keyboard.press("Control+A");
    await tab.keyboard.type("Das Boot lag ruhig.");
    await tab.waitForSelector(`${right(3)}.cmp-gloss-broken .cmp-gloss-warn`);
    assert.equal(await tab.textContent(`${right(3)} .cmp-gloss-warn`), "§ glossary: Schiff");
    await tab.waitForSelector("#compare-col-right .cmp-gutter .cmp-gutter-glossary");
    await shots(tab, "compare-glossary-warning");
    await tab.keyboard.press("Control+A");
    await tab.keyboard.type("Das Schiff lag ruhig.");
    await tab.waitForFunction((sel) => !document.querySelector(`${sel} .cmp-gloss-warn`), right(3));
    await tab.waitForSelector("#compare-saved.is-on:not(.is-unsaved)", { timeout: 30000 });
    await tab.click("#compare-read-toggle");

    // The legend explains the marks and, once the shortcut strip is dismissed, brings it back.
    await tab.click("#compare-keys-hide");
    await tab.click("#compare-legend-btn");
    assert.equal(await tab.locator("#compare-legend-rows .compare-legend-row").count(), 7);
    await shots(tab, "compare-legend");
    await assertAccessible(tab, "the legend", { scope: "#compare-dialog", variants: ["light"] });
    await tab.click("#compare-keys-show");
    await tab.waitForSelector("#compare-keys:not([hidden])");
    assert.equal(await tab.locator("#compare-legend-pop").isHidden(), true);

    // "Find in book" under a selection in the original searches the book for it.
    await tab.evaluate(() => {
      const text = document.querySelector('#compare-col-left [data-cmp-block="1"]').firstChild;
      const range = document.createRange();
      range.setStart(text, 4);
      range.setEnd(text, 10);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await tab.click("#cmp-lookup.is-on");
    await tab.waitForFunction(() => document.getElementById("compare-find-count").textContent === "10 matches in 5 chapters");
    assert.equal(await tab.inputValue("#compare-find-q"), "beacon");
    assert.equal(await tab.inputValue("#compare-find-side"), "left");
    await tab.click("#compare-find-toggle");

    // The one-line prompt answers the trimmed text, and nothing when left empty.
    const asked = tab.evaluate(() => window.orvikCompare.askLine("What should the new chapter be called?", "Part"));
    await tab.waitForSelector("#compare-prompt[open]");
    await assertAccessible(tab, "the one-line prompt", { scope: "#compare-prompt", reopen: async (ar) => {
      ar.evaluate(() => window.orvikCompare.askLine("What should the new chapter be called?", "Part")).catch(() => {});
      await ar.waitForSelector("#compare-prompt[open]");
    } });
    await tab.fill("#compare-prompt-input", "  The Light  ");
    await tab.press("#compare-prompt-input", "Enter");
    assert.equal(await asked, "The Light");
    const empty = tab.evaluate(() => window.orvikCompare.askLine("Name?", ""));
    await tab.waitForSelector("#compare-prompt[open]");
    await tab.click("#compare-prompt-ok");
    assert.equal(await empty, null);

    // "Use … instead" asks, then writes the book's own word into the glossary; the text stays.
    await app.dialogs([{ kind: "message", button: "ok" }]);
    await tab.locator(`${body} .compare-gloss-fix-list`).click();
    await tab.waitForFunction(() => document.getElementById("compare-export-status").textContent === 'Glossary updated — "beacon" is now "blinker"');
    const stored = JSON.parse(readFileSync(join(book, "glossary.json"), "utf8"));
    assert.deepEqual(stored.terms.map((e) => e.suggested_translation), ["blinker", "Schiff", "bay"]);
    await tab.waitForFunction((sel) => /^§ 0 \/ 2 /.test(document.querySelector(sel)?.textContent ?? ""), chip);

    // "Make the book follow it" sets up the sweep; the sweep asks the model for every paragraph and
    // the ticked changes are saved as edits.
    await tab.locator(`${body} .compare-gloss-row`).filter({ hasText: "blinker" }).locator(".compare-gloss-fix-book").click();
    assert.equal(await tab.inputValue("#compare-find-q"), "beacon");
    assert.equal(await tab.inputValue("#compare-term-target"), "blinker");
    assert.equal(await tab.textContent("#compare-term-note"), 'Ready to sweep beacon → blinker. Press "Fix it everywhere…" to see what would change.');
    await tab.waitForFunction(() => !document.getElementById("compare-term-apply").disabled);
    await tab.click("#compare-term-apply");
    await tab.waitForSelector("#compare-term-review .compare-term-change", { timeout: 30000 });
    assert.match(await tab.textContent("#compare-term-review .compare-term-title"), /^\d+ paragraphs of 10 would change · beacon → blinker$/);
    assert.match(await tab.textContent("#compare-term-review .compare-term-veto"), /^Every paragraph was rewritten in full/);
    await shots(tab, "compare-term-sweep");
    await assertAccessible(tab, "the term sweep", { scope: "#compare-dialog", variants: ["light"] });
    const changes = await tab.locator("#compare-term-review .compare-term-change").count();
    await tab.locator("#compare-term-review .compare-term-change input").first().uncheck();
    await tab.click("#compare-term-apply-checked");
    await tab.waitForFunction(() => /^\d+ paragraphs corrected in \d+ chapters$/.test(document.getElementById("compare-term-note").textContent));
    const edits = (await app.invoke("get_polish_comparison", { epubId: id, summary: true })).edits.translate;
    const saved = Object.values(edits).flatMap((ch) => Object.values(ch));
    assert.equal(saved.length, changes, "the ticked changes and the earlier hand edit");

    // Leaving tells the glossary review underneath to read the glossary again.
    await tab.click("#compare-close");
    await tab.waitForFunction(() => window.glossarySaved.length === 1);

    // A glossary saved elsewhere is read at the next opening.
    await app.invoke("save_glossary", { epubId: id, glossaryJson: JSON.stringify(glossary) });
    await open();
    await tab.waitForFunction((sel) => /^§ 1 \/ 2 /.test(document.querySelector(sel)?.textContent ?? ""), chip);

    // Closing the screen stops a sweep under way: no paragraph is asked for after it.
    await tab.click(chip);
    await tab.locator(`${body} .compare-gloss-row`).first().locator(".compare-gloss-fix-book").click();
    await tab.waitForFunction(() => !document.getElementById("compare-term-apply").disabled);
    await mock.control({ latency_ms: 1500 });
    try {
      await tab.click("#compare-term-apply");
      await tab.waitForFunction(() => /^Rewriting paragraph 1 of/.test(document.getElementById("compare-term-note").textContent), null, { timeout: 30000 });
      await tab.click("#compare-close");
      // The request under way when the screen closed may still be reaching the mock.
      await new Promise((r) => setTimeout(r, 1500));
      const chats = async () => (await (await fetch(`http://127.0.0.1:${mock.port}/control/stats`)).json()).chat_requests;
      const atClose = await chats();
      await new Promise((r) => setTimeout(r, 4000));
      assert.equal(await chats(), atClose, "the sweep asked the model again after the screen closed");
    } finally {
      await mock.control({ latency_ms: 0 });
    }

    // A 1024×640 window at 200%: a 512×320 CSS-pixel page. Compare & Edit scrolls to its text,
    // which keeps a height to read in; the Library and the Translate setup reflow without a
    // sideways scroll.
    const zoomed = await browser.newContext({ viewport: { width: 512, height: 320 }, deviceScaleFactor: 2, colorScheme: "light" });
    try {
      const small = await openStartPage(zoomed, app);
      const sideways = () => small.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      const record = (await app.invoke("list_library")).find((e) => e.epub_id === id);
      await small.evaluate((rec) => window.orvikCompare.openCompare(rec), record);
      await small.waitForSelector("#compare-dialog[open] #compare-col-right [data-cmp-block]");
      const fit = await small.evaluate(() => {
        const d = document.getElementById("compare-dialog");
        const col = document.getElementById("compare-col-right");
        const head = col.querySelector(".compare-col-head").getBoundingClientRect();
        const keys = document.getElementById("compare-keys").getBoundingClientRect();
        return { colHeight: col.getBoundingClientRect().height, scrolls: d.scrollHeight > d.clientHeight, overlap: head.bottom > keys.top && head.top < keys.bottom };
      });
      assert.ok(fit.colHeight >= 200, `the text column is ${fit.colHeight}px high`);
      assert.equal(fit.overlap, false, "the column head clears the key strip");
      await small.locator("#compare-col-right [data-cmp-block]").first().scrollIntoViewIfNeeded();
      assert.equal(await small.locator("#compare-col-right [data-cmp-block]").first().isVisible(), true);
      await small.screenshot({ path: join(shotsDir, "compare-zoom-200-light.png") });
      await small.emulateMedia({ colorScheme: "dark" });
      await small.screenshot({ path: join(shotsDir, "compare-zoom-200-dark.png") });
      await small.emulateMedia({ colorScheme: "light" });
      await small.click("#compare-close");
      await small.waitForSelector("#compare-dialog:not([open])", { state: "attached" });

      await small.click("#tab-library");
      const title = small.locator(`#library-list .library-row[data-epub-id="${id}"] .library-title`);
      await title.scrollIntoViewIfNeeded();
      assert.equal(await title.isVisible(), true);
      assert.ok((await sideways()) <= 1, "the Library scrolls sideways");
      await small.screenshot({ path: join(shotsDir, "library-zoom-200.png") });

      await small.click("#tab-translate");
      await app.dialogs([{ kind: "open", paths: [join(book, "source.epub")] }]);
      await small.click("#pick-btn");
      await small.waitForSelector("#s-file-ready:not([hidden])");
      assert.ok((await sideways()) <= 1, "the Translate setup scrolls sideways");
      await small.locator("#start-btn").scrollIntoViewIfNeeded();
      assert.equal(await small.locator("#start-btn").isVisible(), true);
      await small.screenshot({ path: join(shotsDir, "translate-zoom-200.png") });
    } finally {
      await zoomed.close();
    }
  } finally {
    await context.close();
    await app.stop();
  }
});
