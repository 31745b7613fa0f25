// The Translate setup against the real app and engine: the start blocker without a key, DeepSeek
// moving the speed to realtime, the estimate of a book of 280,000 characters to the cent with its
// receipt and delta, a preset saved and loaded, and the simplified flow turning every extra off.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { startApp, launchBrowser, skipFirstRun, BIN } from "./harness.mjs";
import { assertAccessible } from "./axe.mjs";

const shotsDir = process.env.ORVIK_E2E_SHOTS ?? resolve(dirname(resolve(BIN)), "../e2e-screenshots");
const work = mkdtempSync(join(tmpdir(), "orvik-e2e-setup-"));
const BOOK_CHARS = 280000;

/** An EPUB whose content documents hold exactly 280,000 bytes: two English chapters and the nav. */
function bookOf280k() {
  const dir = join(work, "src");
  const para = "<p>The lantern swung in the wind while Mara counted the boats coming home across the grey water.</p>\n";
  const page = (title, body) =>
    `<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n<html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>${title}</title></head><body><h1>${title}</h1>\n${body}</body></html>\n`;
  const nav = `<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol><li><a href="ch1.xhtml">One</a></li><li><a href="ch2.xhtml">Two</a></li></ol></nav></body></html>\n`;
  const ch1 = page("One", para.repeat(1200));
  let ch2 = page("Two", para.repeat(1000));
  const rest = BOOK_CHARS - Buffer.byteLength(nav) - Buffer.byteLength(ch1) - Buffer.byteLength(ch2);
  assert.ok(rest > 10);
  ch2 = page("Two", para.repeat(1000) + `<p>${"a".repeat(rest - 8)}</p>\n`);
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:7d1c7e2a-2f0d-4c61-9a55-0d7f3c2b9e12</dc:identifier><dc:title>The Lantern</dc:title><dc:creator>Ada Lind</dc:creator><dc:language>en</dc:language><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest><item id="ch1" href="ch1.xhtml" media-type="application/xhtml+xml"/><item id="ch2" href="ch2.xhtml" media-type="application/xhtml+xml"/><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine><itemref idref="ch1"/><itemref idref="ch2"/></spine></package>`,
    "OEBPS/nav.xhtml": nav,
    "OEBPS/ch1.xhtml": ch1,
    "OEBPS/ch2.xhtml": ch2,
  };
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  const out = join(work, "lantern.epub");
  execFileSync("zip", ["-X0q", out, "mimetype"], { cwd: dir });
  execFileSync("zip", ["-Xr9Dq", out, "META-INF", "OEBPS"], { cwd: dir });
  const total = ["nav", "ch1", "ch2"].reduce((s, n) => s + statSync(join(dir, `OEBPS/${n}.xhtml`)).size, 0);
  assert.equal(total, BOOK_CHARS);
  return out;
}

let browser;
let book;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  book = bookOf280k();
});
after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

async function invoke(app, name, args) {
  const r = await fetch(`${app.origin}/ipc/${name}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${app.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const j = await r.json();
  if (!j.ok) throw new Error(j.error);
  return j.value;
}

/** The page with the first-run gates done and `storage` set, after `prepare` ran against the app. */
async function withPage({ storage = {}, prepare = async () => {}, colorScheme = "light" } = {}, fn) {
  const app = await startApp();
  const context = await browser.newContext({ viewport: { width: 1200, height: 1400 }, colorScheme, locale: "en-US" });
  const page = await context.newPage();
  try {
    await prepare(app);
    await page.goto(app.url);
    await page.evaluate((extra) => {
      for (const [k, v] of Object.entries(extra)) localStorage.setItem(k, v);
    }, storage);
    await skipFirstRun(page);
    await fn({ page, app });
  } finally {
    await context.close();
    await app.stop();
  }
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
const visible = (page, sel) => page.isVisible(sel);

async function pickBook(page, app, button = "#pick-btn") {
  await app.dialogs([{ kind: "open", paths: [book] }]);
  await page.click(button);
  await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "lantern.epub");
  await page.waitForSelector(".translatability-panel.verdict-green", { state: "attached" });
}

async function shoot(page, name) {
  await page.emulateMedia({ colorScheme: "light" });
  await page.screenshot({ path: join(shotsDir, `${name}-light.png`), fullPage: true });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: join(shotsDir, `${name}-dark.png`), fullPage: true });
  await page.emulateMedia({ colorScheme: "light" });
}

test("without an Anthropic key Start is disabled with the warning; DeepSeek moves the speed to realtime", async () => {
  await withPage({}, async ({ page, app }) => {
    await pickBook(page, app);
    // The default model is Claude Sonnet 4.6 and the target follows the locale (English, like the
    // book): the missing key is named first.
    assert.equal(await page.$eval("#start-btn", (b) => b.disabled), true);
    // The warning sign is drawn, not typed.
    assert.equal(await text(page, "#start-hint-text"), "Add an API key in Settings first.");
    assert.equal(await page.$eval("#start-hint-text svg use", (u) => u.getAttribute("href")), "#i-warning");
    assert.equal(await page.$eval("#start-hint", (h) => h.classList.contains("start-hint-warn")), true);
    assert.equal(await text(page, "#start-btn"), "Submit batch");
    assert.equal(await visible(page, '.family-panel[data-family="anthropic"] .missing-key-note'), true);
    assert.equal(await page.$eval('.family-tab[data-family="anthropic"]', (t) => t.classList.contains("tab-key-missing")), true);
    await shoot(page, "translate-setup-no-key");

    // The provider tabs are one Tab stop; the arrows, Home and End move along them and choose.
    const stops = () => page.$$eval("#family-tabs [role=tab]", (els) => els.filter((e) => e.tabIndex === 0).map((e) => e.dataset.family));
    assert.deepEqual(await stops(), ["anthropic"]);
    await page.focus('.family-tab[data-family="anthropic"]');
    for (const [key, family] of [["ArrowRight", "openai"], ["End", "custom"], ["ArrowRight", "anthropic"], ["ArrowLeft", "custom"], ["Home", "anthropic"]]) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.family), family, key);
      assert.equal(await page.getAttribute(`.family-tab[data-family="${family}"]`, "aria-selected"), "true");
      assert.deepEqual(await stops(), [family]);
    }

    await page.click('.family-tab[data-family="deepseek"]');
    await page.click('.model-card[data-model="deepseek/deepseek-v4-flash"]');
    assert.equal(await page.$eval('input[name="mode"][value="realtime"]', (i) => i.checked), true);
    assert.equal(await page.$eval('input[name="mode"][value="batch"]', (i) => i.disabled), true);
    assert.equal(await text(page, "#batch-block-reason"), "DeepSeek has no batch service, so runs on these models are realtime only.");
    assert.equal(await text(page, "#start-btn"), "Start translation");
    // Its reasoning options and the chapters-at-once choice appear for it.
    assert.equal(await visible(page, "#deepseek-reasoning-inline-section"), true);
    assert.deepEqual(await page.$$eval("#chapter-concurrency-select option", (o) => o.map((x) => x.value)), ["1", "2", "4", "8"]);
    await shoot(page, "translate-setup-deepseek");
  });
});

test("the estimate of a 280,000-character book matches the worked example, with receipt, delta and glossary badge", async () => {
  await withPage(
    { prepare: (app) => invoke(app, "save_key", { provider: "anthropic", key: "sk-ant-e2e-0123456789" }), storage: { "orvik.targetLanguage": "Spanish" } },
    async ({ page, app }) => {
      await pickBook(page, app);
      await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
      assert.equal(await text(page, "#lang-summary"), "Translating English (detected)  Spanish");
      assert.equal(await page.$eval("#lang-summary svg use", (u) => u.getAttribute("href")), "#i-arrow");
      assert.equal(await text(page, "#start-hint-text"), "$1.08");
      assert.equal(await text(page, "#speed-total-batch"), "This book: $1.08");
      assert.equal(await text(page, "#speed-total-realtime"), "This book: $2.17");
      assert.equal(await text(page, '.model-card[data-model="claude-sonnet-4-6"] .card-price'), "~$1.08");
      // The receipt: the translation row, the batch row and the total.
      await page.click("#start-hint-text");
      assert.equal(await visible(page, "#start-hint-receipt"), true);
      const rows = await page.$$eval("#start-hint-receipt-body .receipt-row", (r) => r.map((x) => x.textContent));
      assert.deepEqual(rows, ["TranslationClaude Sonnet 4.6$1.08", "Batchhalf price, already applied above", "This run≈ $1.08"]);
      await shoot(page, "translate-setup-receipt");
      await assertAccessible(page, "the Translate setup with its receipt", { scope: "#view-translate", reopen: async (ar) => {
        await pickBook(ar, app);
        await ar.waitForFunction(() => !document.getElementById("start-btn").disabled);
        await ar.click("#start-hint-text");
        await ar.waitForSelector("#start-hint-receipt:not([hidden])");
      } });
      await page.keyboard.press("Escape");
      // The prices and the advanced options, each opened and closed.
      for (const [button, dialog] of [["#prices-btn", "#pricing-modal"], ["#advanced-btn", "#advanced-modal"]]) {
        await page.click(button);
        await page.waitForSelector(`${dialog}[open]`);
        await assertAccessible(page, dialog, { scope: dialog, reopen: async (ar) => {
          await pickBook(ar, app);
          await ar.click(button);
          await ar.waitForSelector(`${dialog}[open]`);
        } });
        await page.keyboard.press("Escape");
        await page.waitForSelector(`${dialog}:not([open])`, { state: "attached" });
      }
      assert.equal(await visible(page, "#start-hint-receipt"), false);

      // The change is the estimate's own ($1.0829), not the difference of the rounded totals.
      await page.click("#mode-realtime");
      assert.equal(await text(page, "#start-hint-text"), "$2.17");
      assert.equal(await text(page, "#start-hint-delta"), "+$1.08");
      assert.match(await text(page, "#start-hint-safety"), /Resume reuses them free/);
      await page.click("#mode-batch");
      assert.equal(await text(page, "#start-hint-delta"), "\u2212$1.08");

      // The glossary on its default model (Claude Haiku 4.5): the base pass ($0.0672) and the term
      // slices the assessment reports for this book (one: $0.0504), at either speed.
      await page.click("#glossary-disclosure");
      await page.check("#glossary-toggle");
      // The style model keeps its default once the key statuses have arrived.
      assert.equal(await page.$eval("#glossary-style-model-select", (s) => s.value), "claude-opus-4-8");
      assert.equal(await text(page, "#glossary-cost-badge"), "+$0.12");
      assert.equal(await text(page, "#start-hint-text"), "$1.20");
      assert.equal(await text(page, "#start-hint-delta"), "+$0.12");
      await page.click("#start-hint-text");
      assert.ok((await page.$$eval("#start-hint-receipt-body .receipt-row", (r) => r.map((x) => x.textContent))).includes("Auto-glossaryClaude Haiku 4.5+$0.12"));
      await shoot(page, "translate-setup-glossary");
      await assertAccessible(page, "the Translate setup with the glossary", { scope: "#view-translate", variants: ["light"] });
      // At realtime the two totals round apart ($2.28 and $2.17) while the glossary adds $0.1176:
      // the change shown beside the total is the option's own badge.
      await page.click("#mode-realtime");
      assert.equal(await text(page, "#start-hint-text"), "$2.28");
      assert.equal(await text(page, "#glossary-cost-badge"), "+$0.12");
      await page.uncheck("#glossary-toggle");
      assert.equal(await text(page, "#start-hint-text"), "$2.17");
      assert.equal(await text(page, "#start-hint-delta"), "\u2212$0.12");
    },
  );
});

test("a preset saved and loaded restores every control", async () => {
  await withPage({ prepare: (app) => invoke(app, "save_key", { provider: "openai", key: "sk-e2e-0123456789abcdef" }) }, async ({ page, app }) => {
    await pickBook(page, app);
    const state = () =>
      page.evaluate(() => ({
        target: document.getElementById("target-language-select").value,
        model: document.querySelector('input[name="model-radio"]:checked')?.value,
        mode: document.querySelector('input[name="mode"]:checked').value,
        glossary: document.getElementById("glossary-toggle").checked,
        voice: document.getElementById("deep-analysis-toggle").checked,
        fast: document.getElementById("glossary-fast-model-select").value,
        style: document.getElementById("glossary-style-model-select").value,
        names: document.querySelector('input[name="name-policy"]:checked').value,
        terms: document.getElementById("collect-terms").checked,
        reasoning: document.querySelector('input[name="openai-reasoning"]:checked')?.value,
        chapters: document.getElementById("chapter-concurrency-select").value,
      }));
    await page.click("#lang-change-btn");
    await page.selectOption("#target-language-select", "French");
    await page.click('.family-tab[data-family="openai"]');
    await page.click('.model-card[data-model="gpt-5.6-terra"]');
    await page.click("#mode-realtime");
    await page.click('#openai-reasoning-inline-section label:has(input[value="high"])');
    await page.selectOption("#chapter-concurrency-select", "4");
    await page.click("#glossary-disclosure");
    await page.check("#glossary-toggle");
    await page.check("#deep-analysis-toggle");
    await page.selectOption("#glossary-fast-model-select", "gpt-5.4-nano");
    await page.selectOption("#glossary-style-model-select", "gpt-5.5");
    await page.check('input[name="name-policy"][value="preserve"]');
    await page.uncheck("#collect-terms");
    const saved = await state();
    assert.deepEqual(saved, { target: "French", model: "gpt-5.6-terra", mode: "realtime", glossary: true, voice: true, fast: "gpt-5.4-nano",
      style: "gpt-5.5", names: "preserve", terms: false, reasoning: "high", chapters: "4" });

    await page.click("#preset-save-btn");
    await page.fill("#preset-name-input", "French, careful");
    await page.keyboard.press("Enter");
    assert.equal(await page.$eval("#preset-select", (s) => !s.hidden && s.value), "French, careful");

    // Change everything back the other way.
    await page.selectOption("#target-language-select", "German");
    await page.click('.family-tab[data-family="anthropic"]');
    await page.click('.model-card[data-model="claude-haiku-4-5-20251001"]');
    await page.click("#mode-batch");
    await page.uncheck("#glossary-toggle");
    await page.uncheck("#deep-analysis-toggle");
    await page.check('input[name="name-policy"][value=""]');
    await page.check("#collect-terms");
    await page.selectOption("#preset-select", "");
    assert.notDeepEqual(await state(), saved);

    await page.selectOption("#preset-select", "French, careful");
    assert.deepEqual(await state(), saved);
    await shoot(page, "translate-setup-preset");
  });
});

test("the simplified flow asks one question at a time and starts with every extra off", async () => {
  await withPage(
    {
      prepare: (app) => invoke(app, "save_key", { provider: "anthropic", key: "sk-ant-e2e-0123456789" }),
      storage: {
        "orvik.translateViewMode": "simple",
        "orvik.glossaryOn": "1",
        "orvik.deepAnalysis": "1",
        "orvik.anthropicThinking": "on",
        "orvik.chapterConcurrency": "4",
        "orvik.translateTemperature": "1.2",
      },
    },
    async ({ page, app }) => {
      assert.equal(await visible(page, "#simple-flow"), true);
      assert.equal(await text(page, "#sf-progress-text"), "Step 1 of 5");
      assert.equal(await visible(page, "#sf-back"), false);
      await pickBook(page, app, "#simple-pick-btn");
      await page.waitForFunction(() => document.getElementById("sf-progress-text").textContent === "Step 2 of 5");
      // English into English stays at step 2 with the warning.
      assert.match(await text(page, "#sf-same-language"), /^Source and target are both English\./);
      assert.equal(await page.$eval("#sf-lang-continue", (b) => b.disabled), true);
      await page.selectOption("#sf-target-select", "Spanish");
      assert.equal(await page.$eval("#target-language-select", (s) => s.value), "Spanish");
      await page.click("#sf-lang-continue");
      assert.equal(await text(page, "#sf-progress-text"), "Step 3 of 5");
      assert.equal(await text(page, '.sf-provider[data-provider="openai"] .sf-needs-key'), "Needs a key");
      await shoot(page, "simple-flow-providers");
      await assertAccessible(page, "the simplified flow's providers", { scope: "#simple-flow", reopen: async (ar) => {
        await pickBook(ar, app, "#simple-pick-btn");
        await ar.waitForFunction(() => !document.getElementById("sf-target-select").closest("[hidden]"));
        await ar.selectOption("#sf-target-select", "Spanish");
        await ar.click("#sf-lang-continue");
        await ar.waitForSelector('.sf-provider[data-provider="openai"] .sf-needs-key');
      } });

      // A provider without a key keeps the key panel open; an empty field saves nothing.
      await page.click('.sf-provider[data-provider="openai"]');
      assert.equal(await visible(page, "#sf-key-panel"), true);
      assert.equal(await text(page, "#sf-key-label"), "Paste your OpenAI key");
      await page.click("#sf-key-save");
      assert.equal(await text(page, "#sf-key-msg"), "");

      await page.click('.sf-provider[data-provider="anthropic"]');
      await page.waitForSelector("#sf-models:not([hidden])");
      await page.click('.sf-model[data-model="claude-sonnet-5"]');
      assert.equal(await text(page, "#sf-progress-text"), "Step 4 of 5");
      await page.click("#sf-speed-batch");
      assert.equal(await text(page, "#sf-progress-text"), "Step 5 of 5");
      assert.equal(await text(page, "#sf-r-translator"), "Claude Sonnet 5");
      assert.equal(await text(page, "#sf-r-speed"), "Cheaper, queued");
      assert.match(await text(page, "#sf-total"), /^About \$\d+\.\d\d$/);
      assert.equal(await text(page, "#simple-start-btn"), "Send to the queue");
      await shoot(page, "simple-flow-start");
      await assertAccessible(page, "the simplified flow's last step", { scope: "#simple-flow", variants: ["light"] });

      await page.evaluate(() => document.addEventListener("orvik:start-run", () => (window.startRuns = (window.startRuns ?? 0) + 1)));
      assert.equal(await page.$eval("#simple-start-btn", (b) => b.disabled), false);
      await page.click("#simple-start-btn");
      assert.equal(await page.evaluate(() => window.startRuns), 1);

      // The standard view shows the same run with every extra off; the stored choices are left alone.
      await page.click("#translate-mode-btn");
      assert.equal(await visible(page, "#translate-layout"), true);
      const extras = await page.evaluate(() => ({
        glossary: document.getElementById("glossary-toggle").checked,
        voice: document.getElementById("deep-analysis-toggle").checked,
        review: document.getElementById("review-before-translate-toggle").checked,
        notes: document.getElementById("review-translation-toggle").checked,
        series: document.getElementById("series-toggle").checked,
        bilingual: document.getElementById("bilingual-toggle").checked,
        thinking: document.querySelector('input[name="anthropic-thinking"]:checked')?.value,
        model: document.querySelector('input[name="model-radio"]:checked')?.value,
        stored: localStorage.getItem("orvik.anthropicThinking"),
      }));
      assert.deepEqual(extras, { glossary: false, voice: false, review: false, notes: false, series: false, bilingual: false,
        thinking: "off", model: "claude-sonnet-5", stored: "on" });
    },
  );
});
