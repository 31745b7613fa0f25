// The run screens in the browser against the real application, engine and mock model: a book is
// picked, Start pressed (the save dialog scripted through the test hooks) and the run followed on
// the progress screen to its result.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { chooseTargetLanguage, binDir, isLoopback, listeningAddresses, openLibraryPane, shotsDir, startApp, startMock, step, translationArgs, until, shots, epubcheck, chooseSpeed } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

let browser, mock, home, app, context;

function fixture(name, chapters, more = []) {
  const out = join(home, "Books", name);
  mkdirSync(join(home, "Books"), { recursive: true });
  const r = spawnSync(join(binDir, "orvik-epub-fixture"), [out, "--chapters", String(chapters), "--chapter-bytes", "600", ...more], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return out;
}

before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-runs-"));
  mkdirSync(join(home, "Library"), { recursive: true });
  mkdirSync(join(home, "Out"), { recursive: true });
  // Every provider's model goes to the mock; the page needs a stored key to allow the start.
  app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
  await app.invoke("save_key", { provider: "openai", key: "sk-e2e-0123456789abcdef" });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

// A fresh browser context for every run: the run's book and result never carry over, and no
// connection of an earlier page is reused.
let shared = null;
async function openPage() {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light" });
  const page = await context.newPage();
  shared = page;
  await page.goto(app.url);
  await page.evaluate(() => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
    localStorage.setItem("orvik.translateModel", "gpt-5.4-mini");
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
  return page;
}

/** The save dialogs the app has shown, newest last. */
async function saveDialogs() {
  return (await app.log()).filter((e) => e.kind === "dialog" && e.dialog === "save");
}

/** Picks a book, chooses the target and realtime, and leaves the page ready for Start. */
async function pickForStart(page, epub, target) {
  await app.dialogs([{ kind: "open", paths: [epub] }]);
  await page.click("#pick-btn");
  await page.waitForFunction((n) => document.getElementById("file-name")?.textContent === n, basename(epub));
  await chooseTargetLanguage(page, target);
  await chooseSpeed(page, "realtime");
  await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
}

/** Presses Start with the save dialog answered, and waits for the progress screen (or the result
 *  of a run quick enough to be over before that was seen). */
async function startAndFollow(page, epub, target, before = async () => {}) {
  await pickForStart(page, epub, target);
  await before();
  const out = join(home, "Out", `${basename(epub, ".epub")} (${target}).epub`);
  const shown = (await saveDialogs()).length;
  await app.dialogs([{ kind: "save", path: out }]);
  await page.click("#start-btn");
  await page.waitForSelector("#s-progress:not([hidden]), #s-result:not([hidden])");
  const dialogs = await saveDialogs();
  assert.equal(dialogs.length, shown + 1);
  return { out, dialog: dialogs.at(-1) };
}

const doneTiles = (page) => page.$$eval("#chapter-grid .grid-box-chapter.done", (els) => els.length);

test("the progress screen counts chapters live and ends on the result with the cost", async () => {
  const epub = fixture("six.epub", 6);
  await mock.control({ latency_ms: 700, fail_429: 0, fail_500: 0 });
  const page = await openPage();
  // Two chapters at once, so the six finish in three waves 1.4 s apart: the partial counts do not
  // hang on how closely the chapters of one wave happen to finish.
  // The page notes every count of done chapters it draws from before Start, so a busy machine that
  // delays this test misses none.
  const { out, dialog } = await startAndFollow(page, epub, "French", async () => {
    await step(page, page.selectOption("#chapter-concurrency-select", "2"));
    await page.evaluate(() => {
      window.__doneCounts = new Set();
      new MutationObserver(() => {
        const grid = document.getElementById("chapter-grid");
        if (grid) window.__doneCounts.add(grid.querySelectorAll(".grid-box-chapter.done").length);
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
    });
  });
  // The offered file: the book's name, the target's name, in the book's own folder.
  assert.equal(dialog.defaultPath, join(dirname(epub), "six (French).epub"));
  assert.deepEqual(dialog.filters, [{ name: "EPUB", extensions: ["epub"] }]);
  await page.waitForSelector("#chapter-grid:not([hidden]) .grid-box-chapter");
  const total = await page.locator("#chapter-grid .grid-box-chapter").count();
  assert.ok(total >= 6, `tiles: ${total}`);
  // The count moves while the run works: at least two different partial counts are drawn.
  await page.waitForFunction(() => document.querySelectorAll("#chapter-grid .grid-box-chapter.done").length >= 1);
  if (!(await page.isVisible("#s-result"))) {
    assert.match(await page.textContent("#grid-status"), /finished|done/);
    await shots(page, "run-progress");
    await assertAccessible(page, "the progress screen", { scope: "#s-progress", variants: ["light", "dark"] });
  }
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  const seen = await page.evaluate(() => [...window.__doneCounts]);
  assert.ok(seen.filter((n) => n > 0 && n < total).length >= 2, `done counts drawn: ${seen}`);
  assert.equal(await page.textContent("#result-msg"), "Translation complete.");
  // The headline's cost is the receipt's, to the same precision (a run under a cent is not "$0.00").
  await page.waitForSelector("#run-debrief:not([hidden]) dt");
  const receiptCost = await page.$$eval("#run-debrief dt", (dts) => dts.find((d) => d.textContent === "Cost")?.nextElementSibling?.textContent);
  assert.equal(/^Cost: (\$[\d.]+)/.exec(await page.textContent("#result-cost"))?.[1], receiptCost);
  assert.equal(await page.getAttribute("#reveal-btn", "class"), "btn btn-primary");
  assert.match(await page.textContent("#result-outcome"), /^\d+ of \d+ sections translated( · \d+ kept as-is)?$/);
  // The book's next steps and its records are offered; the realtime run's model log opens.
  for (const id of ["#compare-btn", "#polish-book-btn", "#result-exchange-log-btn"])
    assert.equal(await page.isEnabled(`${id}:visible`), true, id);
  // Sending to an e-reader is the Library's, and only once switched on: the result offers none,
  // and nothing of the app listens beyond this machine.
  assert.equal(await page.$("#send-ereader-result-btn"), null);
  const listening = listeningAddresses(app.pid);
  assert.ok(listening.length > 0 && listening.every(isLoopback), listening.join(", "));
  await shots(page, "run-result");
  await assertAccessible(page, "the result screen", { variants: ["light", "dark"] });
  await page.click("#result-exchange-log-btn");
  await page.waitForSelector("#exchange-modal[open] #exchange-table:not([hidden])");
  await assertAccessible(page, "the model log", { scope: "#exchange-modal", variants: ["light", "dark"] });
  assert.match(await page.textContent("#exchange-modal-summary"), /^\d+ requests/);
  await page.keyboard.press("Escape");
  // The book written where the dialog said, and a valid EPUB.
  assert.ok(existsSync(out), out);
  const check = epubcheck(out);
  assert.ok(check.ok, check.out);
});

test("cancelling the save dialog starts nothing", async () => {
  const epub = fixture("nosave.epub", 1);
  const page = await openPage();
  await pickForStart(page, epub, "French");
  const outputLines = async () => (await page.textContent("#debug-log")).split("\n").filter((l) => l.includes("[output]")).length;
  const before = await outputLines();
  await app.dialogs([{ kind: "save" }]);
  await page.click("#start-btn");
  await until("the save dialog", async () => (await saveDialogs()).some((d) => d.defaultPath?.endsWith("nosave (French).epub")));
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.getElementById("file-name").textContent), "nosave.epub");
  assert.equal(await page.isVisible("#s-progress"), false);
  assert.equal(await page.isVisible("#start-btn"), true);
  assert.equal(await outputLines(), before);
  assert.deepEqual(await app.invoke("list_active_runs"), []);
});

test("an output name too long for its folder is refused at Start, before anything runs", async () => {
  const epub = fixture("longname.epub", 1);
  const page = await openPage();
  await pickForStart(page, epub, "French");
  const stats = async () => (await fetch(`http://127.0.0.1:${mock.port}/control/stats`)).json();
  const requestsBefore = (await stats()).chat_requests;
  // 241 bytes: its temporary names beside it would pass the 255 bytes a name may have here.
  const name = "n".repeat(236) + ".epub";
  // The refusal is said before any run starts, the save dialog opens again (cancelled here),
  // and the book stays picked.
  const shown = (await app.log()).filter((e) => e.kind === "dialog").length;
  await app.dialogs([{ kind: "save", path: join(home, "Out", name) }, { kind: "message", button: "ok" }, { kind: "save" }]);
  await page.click("#start-btn");
  const dialogs = await until("the refusal and the save dialog again", async () => {
    const d = (await app.log()).filter((e) => e.kind === "dialog").slice(shown);
    return d.length >= 3 ? d : null;
  });
  assert.deepEqual(dialogs.map((d) => d.dialog), ["save", "message", "save"], JSON.stringify(dialogs));
  assert.match(dialogs[1].message, /^output_path file name is too long: 241 bytes, and a name in this folder may have at most 240 /);
  assert.equal(await page.textContent("#file-name"), basename(epub));
  assert.equal(await page.isVisible("#s-progress"), false);
  assert.deepEqual(await app.invoke("list_active_runs"), []);
  assert.equal((await stats()).chat_requests, requestsBefore);
  assert.equal(existsSync(join(home, "Out", name)), false);
  await shots(page, "run-refused-long-name");
});

test("with three runs going a fourth start is refused naming their books", async () => {
  await mock.control({ latency_ms: 6000, fail_429: 0, fail_500: 0 });
  const aster = fixture("aster.epub", 12, ["--title", "Aster"]);
  const birch = fixture("birch.epub", 12, ["--title", "Birch"]);
  const cedar = fixture("cedar.epub", 12, ["--title", "Cedar"]);
  const jobs = [];
  for (const [i, epub] of [aster, birch, cedar].entries()) {
    jobs.push(await app.invoke("start_translation", { ...translationArgs(home, epub, "French", `busy${i}`), model: "gpt-5.4-mini" }));
  }
  try {
    await until("three active runs", async () => (await app.invoke("list_active_runs")).filter((r) => r.epub_id).length === 3);
    const page = await openPage();
    // With more than one run going the page opens on the Library.
    await page.waitForFunction(() => document.getElementById("debug-log")?.textContent.includes("[boot] 3 runs survived the restart"));
    await page.click("#tab-translate");
    await pickForStart(page, fixture("fourth.epub", 1), "French");
    await app.dialogs([{ kind: "message", button: "ok" }]);
    await page.click("#start-btn");
    const refused = await until("the slots message", async () =>
      (await app.log()).find((e) => e.kind === "dialog" && e.dialog === "message" && e.title === "Too many books at once"));
    assert.match(refused.message, /^Orvik works on up to 3 books at a time, and .+, .+, .+ are using those slots\./);
    assert.deepEqual(refused.message.match(/Aster|Birch|Cedar/g).sort(), ["Aster", "Birch", "Cedar"]);
    assert.equal(await page.isVisible("#s-progress"), false);
    assert.equal((await saveDialogs()).some((d) => d.defaultPath?.endsWith("fourth (French).epub")), false);
  } finally {
    for (const jobId of jobs) await app.invoke("cancel_job", { jobId }).catch(() => {});
    await until("the runs to stop", async () => (await app.invoke("list_active_runs")).length === 0);
  }
});

test("a realtime cancel ends cancelled", async () => {
  const epub = fixture("cancel.epub", 8);
  await mock.control({ latency_ms: 1500, fail_429: 0, fail_500: 0 });
  const page = await openPage();
  await startAndFollow(page, epub, "German");
  await page.waitForSelector("#chapter-grid .grid-box-chapter.running");
  await page.click("#cancel-btn");
  assert.equal(await page.textContent("#cancel-btn"), "Cancelling…");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 30000 });
  assert.match(await page.textContent("#result-msg"), /^Translation cancelled/);
  assert.equal(await page.isVisible("#error-detail"), false);
  await shots(page, "run-cancelled");
});

test("a provider answering 429 shows the rate-limit readout and the run still completes", async () => {
  const epub = fixture("limits.epub", 3);
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 0 });
  const page = await openPage();
  // The 429s are armed just before Start, so nothing the page asks on its way there takes them.
  await startAndFollow(page, epub, "Italian", () => mock.control({ fail_429: 1, retry_after: 6 }));
  await page.waitForSelector("#job-ratelimit:not([hidden])", { timeout: 30000 });
  assert.match(await page.textContent("#job-ratelimit"), /rate limit reached — waiting/);
  assert.equal(await page.getAttribute("#job-ratelimit", "class"), "job-ratelimit is-waiting");
  await shots(page, "run-ratelimit");
  await assertAccessible(page, "the rate-limit readout", { scope: "#s-progress", variants: ["light"] });
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  assert.equal(await page.textContent("#result-msg"), "Translation complete.");
});

test("a run that builds a glossary offers its terms once the chapters start", async () => {
  const epub = fixture("terms.epub", 4);
  // The chapters are held at the model (their prompts ask for a translation "into Swedish"; the
  // glossary's do not), so the run is still at work when the terms are opened; it is cancelled.
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 0, slow_text: "into Swedish", slow_ms: 30000 });
  const page = await openPage();
  await startAndFollow(page, epub, "Swedish", async () => {
    await page.evaluate(() => {
      for (const [id, on] of [["glossary-toggle", true], ["review-before-translate-toggle", false]]) {
        const box = document.getElementById(id);
        if (box.checked !== on) box.click();
      }
    });
  });
  const terms = page.locator("#glossary-actions .glossary-action-btn").first();
  await terms.waitFor();
  await page.waitForSelector("#chapter-grid .grid-box-chapter");
  await page.waitForSelector("#glossary-actions .glossary-action-btn:not([disabled])");
  assert.equal(await terms.textContent(), "View terms");
  await shots(page, "run-glossary-actions");
  await assertAccessible(page, "the progress screen with its glossary", { scope: "#s-progress", variants: ["light"] });
  await terms.click();
  await page.waitForSelector("#glossary-peek-modal[open]");
  await page.waitForFunction(() => !document.getElementById("glossary-peek-body").textContent.includes("Loading"));
  await assertAccessible(page, "the glossary peek", { scope: "#glossary-peek-modal", variants: ["light", "dark"] });
  assert.equal(await page.textContent("#glossary-peek-title"), "Names & Terms");
  assert.doesNotMatch(await page.textContent("#glossary-peek-body"), /No glossary available|Could not load/);
  await page.keyboard.press("Escape");
  await mock.control({ slow_text: "" });
  await page.waitForSelector("#glossary-peek-modal:not([open])", { state: "attached" });
  await page.click("#cancel-btn");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  assert.match(await page.textContent("#result-msg"), /^Translation cancelled/);
});

/**
 * The own endpoint set to the mock with `retries` further tries and no wait between them, instead
 * of the providers' waits of 10, 30 and 60 seconds. The page is left on its model.
 */
async function useOwnEndpoint(page, retries) {
  await app.invoke("save_custom_endpoint", { baseUrl: `http://127.0.0.1:${mock.port}/v1`, mode: "cloud", retries, minWaitS: "0" });
  await page.evaluate(() => {
    localStorage.setItem("orvik.customModels", JSON.stringify(["mock"]));
    localStorage.setItem("orvik.translateModel", "custom/mock");
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
}

test("a provider failing every call ends failed with Try again", async () => {
  const epub = fixture("fails.epub", 2);
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 100000 });
  const page = await openPage();
  await useOwnEndpoint(page, "1");
  await startAndFollow(page, epub, "Spanish");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  await mock.control({ fail_500: 0 });
  assert.equal(await page.textContent("#result-msg"), "Translation failed.");
  assert.equal(await page.isVisible("#retry-btn"), true);
  assert.equal(await page.getAttribute("#retry-btn", "class"), "btn btn-primary");
  assert.equal(await page.isVisible("#copy-error-report-btn"), true);
  assert.match(await page.textContent("#error-detail-text"), /model call failed after 2 tries: HTTP 500/);
  assert.equal(await page.isVisible("#result-cost"), false);
  // The receipt of the failed run, from the engine's run_failure record.
  await page.waitForSelector("#run-debrief:not([hidden])");
  assert.equal(await page.textContent("#run-debrief h3"), "How far this run got");
  assert.match(await page.textContent("#run-debrief dl"), /Model/);
  await shots(page, "run-failed");
  await assertAccessible(page, "the failed result", { scope: "#s-result", variants: ["light", "dark"] });
});

test("with no retries, one answer cut off pauses the run with its reason, to be resumed", async () => {
  const epub = fixture("paused.epub", 3);
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 0 });
  const page = await openPage();
  await useOwnEndpoint(page, "0");
  await startAndFollow(page, epub, "German", () => mock.control({ cut: 1 }));
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  assert.match(await page.textContent("#result-msg"), /^Translation paused( at chapter \d+ of \d+)?\.$/);
  assert.equal(await page.isVisible("#copy-error-report-btn"), true);
  // The reason in the user's words; the model's own error stays with the run.
  assert.match(await page.textContent("#error-detail-text"), /could not reach the provider/);
  // The run is offered for resuming, with the reason.
  const interrupted = (await app.invoke("get_interrupted_jobs")).filter((j) => /partial file/.test(j.error ?? ""));
  assert.equal(interrupted.length, 1, JSON.stringify(interrupted));
  await shots(page, "run-paused");
  await app.invoke("dismiss_interrupted_job", { jobId: interrupted[0].job_id });
});

test("a failed batch is recovered from the Library through the Recover dialog", async () => {
  const epub = fixture("recover.epub", 3);
  const page = await openPage();
  await useOwnEndpoint(page, "0");
  // One chapter of the batch never comes back, so the batch ends failed with two chapters kept.
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 1 });
  const failedJob = await app.invoke("start_batch_translation", {
    epubPath: epub, target: "French", model: "custom/mock", glossaryMode: "off", outputPath: join(home, "Out", "recover (French).epub"),
    chapterConcurrency: 1,
  });
  const row = await until("the batch to fail", async () => {
    const r = await app.invoke("get_job_status", { jobId: failedJob });
    return r && ["failed", "complete"].includes(r.status) ? r : null;
  });
  assert.equal(row.status, "failed", JSON.stringify(row));
  const epubId = row.epub_id;
  await page.click("#tab-library");
  const entry = page.locator(`#library-list .library-row[data-epub-id="${epubId}"]`);
  await entry.waitFor();
  await entry.locator(".library-row-select").click();
  const recover = page.locator('#library-detail .lib-d-btn[data-action="recover"]');
  await recover.waitFor();
  assert.equal(await recover.isDisabled(), false);
  await recover.click();
  await page.waitForSelector("#recover-modal[open]");
  assert.match(await page.textContent("#recover-summary"), /^2 of 3 chapters are already translated and reused for free\. The 1 chapter that was cut off is re-translated live/);
  // The book's own model is offered first and chosen.
  const options = await page.$$eval("#recover-model-select option", (os) => os.map((o) => [o.value, o.textContent, o.selected]));
  assert.equal(options[0][0], "custom/mock");
  assert.match(options[0][1], / \(original\)$/);
  assert.equal(options[0][2], true);
  await shots(page, "recover-dialog");
  // Focus opens on the free choice: an Enter at once starts no paid recovery.
  assert.equal(await page.evaluate(() => document.activeElement?.id), "recover-cancel");
  await assertAccessible(page, "the Recover dialog", { scope: "#recover-modal", reopen: async (ar) => {
    await openLibraryPane(ar, epubId);
    await ar.click('#library-detail .lib-d-btn[data-action="recover"]');
    await ar.waitForSelector("#recover-modal[open]");
  } });
  await page.click("#recover-confirm");
  await page.waitForSelector("#recover-modal:not([open])", { state: "attached" });
  // Followed on the progress screen as a batch recovery, then done with the whole book written.
  await page.waitForSelector("#s-progress:not([hidden]), #s-result:not([hidden])");
  const log = await page.textContent("#debug-log");
  assert.match(log, new RegExp(`\\[library\\] recover_batch job_id=[0-9a-f-]{36} epub_id=${epubId}`));
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  assert.equal(await page.textContent("#result-msg"), "Translation complete.");
  assert.ok(existsSync(join(home, "Out", "recover (French).epub")));
  await shots(page, "recover-result");
});

// How busy the page is while a long book reports is measured by bench/run_progress.mjs; this
// follows the same kind of run for what the user sees: every tile of a 300-chapter book done.
test("a 300-chapter book is followed tile by tile to its result", async () => {
  const epub = fixture("long.epub", 300);
  await mock.control({ latency_ms: 0, fail_429: 0, fail_500: 0 });
  const page = await openPage();
  await startAndFollow(page, epub, "Dutch", () => page.selectOption("#chapter-concurrency-select", "8"));
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 240000 });
  assert.equal(await page.textContent("#result-msg"), "Translation complete.");
  const tiles = await page.locator("#chapter-grid .grid-box-chapter").count();
  assert.ok(tiles >= 300, `tiles: ${tiles}`);
  // The book's 300 chapters done; the fixture's front matter is skipped.
  assert.equal(await doneTiles(page), 300);
  await assertAccessible(page, "the chapter tiles", { scope: "#chapter-grid", variants: ["light"] });
  assert.equal(await page.locator("#chapter-grid .grid-box-chapter.skipped").count(), tiles - 300);
});
