// The glossary review in the browser against the real application, engine and mock model: a
// glossary-first run stops at the review with the engine's glossary; an edited term is saved and
// reaches the translation request; an unreadable glossary is shown as such and left alone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { openStartPage, shotsDir, startApp, startMock, step, translationArgs, until, writeEpub } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

let browser, mock, home, app, context;

before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-glossary-"));
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  app = await startApp(home, mock.port);
  context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: "light" });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function shots(page, name) {
  await page.screenshot({ path: join(shotsDir, `${name}-light.png`), fullPage: true });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: join(shotsDir, `${name}-dark.png`), fullPage: true });
  await page.emulateMedia({ colorScheme: "light" });
}

async function runToEnd(jobId) {
  return until(`run ${jobId} to end`, async () => {
    // The engine creates the database with the run's first row.
    const s = await app.invoke("get_job_status", { jobId }).catch(() => null);
    return s && ["complete", "failed", "cancelled"].includes(s.status) ? s : null;
  });
}

const requests = async () => (await fetch(`http://127.0.0.1:${mock.port}/control/requests`)).json();
const statusText = (page) => page.textContent("#glossary-edit-status-text");

test("a glossary-first run stops at the review; the edited term is saved and sent with the translation", async (t) => {
  const epub = join(home, "Books", "garden.epub");
  writeEpub(epub);
  const page = await openStartPage(context, app);
  t.after(() => page.close().catch(() => {}));

  const jobId = await app.invoke("start_glossary", {
    epubPath: epub, target: "French", glossaryFastModel: "custom/mock", glossaryStyleModel: "custom/mock",
    deepAnalysis: true, deepTerms: true, autoGlossary: true,
  });
  const done = await runToEnd(jobId);
  assert.equal(done.status, "complete", JSON.stringify(done));
  const epubId = done.epub_id;
  const folder = join(home, "Library", epubId);

  await page.evaluate(([id, path, cost]) => window.orvikGlossary.openGlossaryReview({ epubId: id, path, name: "garden.epub", costUsd: cost, flow: "translate" }),
    [epubId, epub, done.cost_usd ?? null]);
  await page.waitForSelector("#s-glossary-review:not([hidden]) #ge-editor:not([hidden])");
  // The engine's glossary, counted in the book on the way in.
  const chips = await page.$$eval("#ge-names .ge-chip input, #ge-names-rare .ge-chip input", (els) => els.map((e) => e.value));
  assert.ok(chips.includes("Mara"), chips.join(","));
  assert.ok(JSON.parse(readFileSync(join(folder, "glossary_occurrences.json"), "utf8")).names.Mara >= 1);
  assert.equal(await page.isVisible("#s-idle"), false);
  assert.equal(await page.textContent("#glossary-edit-start-btn"), "Save & start translation");
  // A book with only a glossary has nothing to compare yet.
  const listed = (await app.invoke("list_library")).find((e) => e.epub_id === epubId);
  assert.equal(await page.isVisible("#glossary-edit-compare-btn"), false, JSON.stringify({ status: listed?.status }));

  // Too few names for the audit: it says so and removes nothing.
  await page.click("#ge-audit-btn");
  await page.waitForFunction(() => /Too few names/.test(document.querySelector("#glossary-edit-status-text")?.textContent ?? ""));
  const reopenReview = async (ar) => {
    await ar.evaluate(([id, path]) => window.orvikGlossary.openGlossaryReview({ epubId: id, path, name: "garden.epub", costUsd: null, flow: "translate" }), [epubId, epub]);
    await ar.waitForSelector("#s-glossary-review:not([hidden]) #ge-editor:not([hidden])");
  };
  await assertAccessible(page, "the glossary review's names", { scope: "#s-glossary-review", reopen: reopenReview });

  await page.click('.ge-tab[data-tab="terms"]');
  await shots(page, "glossary-review-counted");
  // Mara occurs once: folded away as rare until the fold is opened.
  if (await page.isVisible("#ge-terms-fold")) await page.click("#ge-terms-fold summary");
  const terms = await page.$$eval("tr.ge-term input[data-f='term']", (els) => els.map((e) => e.value));
  const at = terms.indexOf("Mara");
  assert.ok(at >= 0, terms.join(","));
  await page.locator("tr.ge-term").nth(at).locator('input[data-f="translation"]').fill("Marette");
  // The clash check runs 250 ms after typing and its note stands above the tabs: when it comes
  // between the press and the release, the click misses the tab (focus moves, the panel stays).
  await step(page, until("the voice tab", async () => {
    await page.click("#ge-tab-voice");
    return page.isVisible('#ge-voice-fields textarea[data-f="tone"]');
  }, 30000));
  await assertAccessible(page, "the glossary review's voice", { scope: "#s-glossary-review", variants: ["light"] });
  await page.click('.ge-tab[data-tab="terms"]');
  await shots(page, "glossary-review");
  await assertAccessible(page, "the glossary review's terms", { scope: "#s-glossary-review", reopen: async (ar) => {
    await reopenReview(ar);
    await ar.click('.ge-tab[data-tab="terms"]');
  } });

  // Back with an unsaved change asks first; declining stays on the screen with the edit.
  const logged = (await app.log()).length;
  await app.dialogs([{ kind: "message", button: "cancel" }]);
  await page.click("#glossary-edit-back-btn");
  await until("the leave question", async () => (await app.log()).slice(logged).some((e) => e.kind === "dialog" && e.dialog === "message"), 10000);
  assert.equal(await page.isVisible("#s-glossary-review"), true);

  await page.click("#glossary-edit-start-btn");
  await page.waitForFunction(() => document.documentElement.querySelector("#s-glossary-review")?.hidden === true);
  const saved = JSON.parse(readFileSync(join(folder, "glossary.json"), "utf8"));
  const mara = saved.terms.find((x) => x.term === "Mara");
  assert.equal(mara.suggested_translation, "Marette");
  assert.deepEqual(saved.user_authored.terms, ["Mara"]);
  assert.equal(saved.voice_profile.tone, "mock tone");
  // Back on the Translate screen with the book ready and its id kept.
  assert.equal(await page.isVisible("#s-file-ready"), true);

  const tr = await app.invoke("start_translation", { ...translationArgs(home, epub, "French", "garden"), epubId });
  assert.equal((await runToEnd(tr)).status, "complete");
  const sent = (await requests()).filter((r) => r.system.startsWith("TASK: translate"));
  assert.ok(sent.length > 0);
  assert.ok(sent.every((r) => r.system.includes("- Mara => Marette")), sent[0].system);
  await page.close();
});

test("an unreadable glossary shows its error, refuses Save and stays byte for byte", async (t) => {
  const epub = join(home, "Books", "broken.epub");
  writeEpub(epub, "The Broken Gate");
  const jobId = await app.invoke("start_glossary", { epubPath: epub, target: "French", glossaryFastModel: "custom/mock", autoGlossary: true });
  const done = await runToEnd(jobId);
  const file = join(home, "Library", done.epub_id, "glossary.json");
  const bytes = Buffer.from('{"names": ["Mara", \n', "utf8");
  writeFileSync(file, bytes);

  const page = await openStartPage(context, app);
  t.after(() => page.close().catch(() => {}));
  await page.click("#tab-library");
  await page.click(`#library-list .library-row[data-epub-id="${done.epub_id}"] .library-row-select`);
  await page.click('#library-detail .lib-d-btn[data-action="glossary"]');
  await page.waitForSelector("#ge-load-error:not([hidden])");
  assert.match(await page.textContent("#ge-load-error"), /could not read it: .*saving is disabled/);
  assert.equal(await page.isVisible("#ge-editor"), false);
  assert.equal(await page.isVisible("#glossary-edit-start-btn"), false, "opened from the Library: no start");
  await page.click("#glossary-edit-save-btn");
  await until("the refusal", async () => /Saving is disabled/.test(await statusText(page)), 30000);
  await page.click("#glossary-edit-translate-btn");
  assert.deepEqual(readFileSync(file), bytes);
  await shots(page, "glossary-unreadable");

  // Back goes straight to the Library: there is nothing to lose.
  await page.click("#glossary-edit-back-btn");
  await page.waitForSelector("#view-library:not([hidden])");
  assert.deepEqual(readFileSync(file), bytes);
  await page.close();
});
