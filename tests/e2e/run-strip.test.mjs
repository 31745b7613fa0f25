// Books at work beyond the one on screen, in the browser against the real application, engine and
// mock model: the run strip with two runs, the run-done banner and its notification, a killed
// engine's run offered for resume after a restart, a provider batch's box and window title, and the
// stations of a glossary run (its own steps in real time, a queued chain taken up after a restart).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { chooseTargetLanguage, binDir, pressStartAnother, shotsDir, startApp, startMock, step, until, shots, epubcheck, chooseSpeed } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

let browser, mock, home, app, context;
const appEnv = () => ({ ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });

function fixture(name, chapters, title, extra = []) {
  const out = join(home, "Books", name);
  const r = spawnSync(join(binDir, "orvik-epub-fixture"), [out, "--chapters", String(chapters), "--chapter-bytes", "600", "--title", title, ...extra], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return out;
}

before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  mock = await startMock();
  home = mkdtempSync(join(tmpdir(), "orvik-e2e-strip-"));
  for (const d of ["Library", "Books", "Out"]) mkdirSync(join(home, d), { recursive: true });
  app = await startApp(home, mock.port, appEnv());
  await app.invoke("save_key", { provider: "openai", key: "sk-e2e-0123456789abcdef" });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  mock?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function openPage() {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light" });
  const page = await context.newPage();
  await page.goto(app.url);
  await page.evaluate(() => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
    localStorage.setItem("orvik.translateModel", "gpt-5.4-mini");
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
  return page;
}

async function chooseTarget(page, target, mode) {
  await chooseTargetLanguage(page, target);
  await chooseSpeed(page, mode);
  await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
}

/** Picks a file, presses Start with the save dialog answered and waits for the progress screen. */
async function startBook(page, epub, { target = "French", mode = "realtime", shared = false } = {}) {
  await app.dialogs([{ kind: "open", paths: [epub] }]);
  await page.click("#pick-btn");
  await page.waitForFunction((n) => document.getElementById("file-name")?.textContent === n, basename(epub));
  await chooseTarget(page, target, mode);
  const out = join(home, "Out", `${basename(epub, ".epub")} (${target}).epub`);
  // A second book on the provider another run uses is confirmed first.
  await app.dialogs([...(shared ? [{ kind: "message", button: "ok" }] : []), { kind: "save", path: out }]);
  await page.click("#start-btn");
  await page.waitForSelector("#s-progress:not([hidden])");
  return out;
}

const stripNames = (page) => page.$$eval("#run-strip:not([hidden]) .run-strip-text", (els) => els.map((e) => e.textContent.split("  ·  ")[0]));
const notifications = async () => (await app.log()).filter((e) => e.kind === "notification");

test("two books at work: the strip keeps the one let go, Show switches, and runs that end away are announced", async () => {
  // Aster (into French) is held at the model until it is let go below, so it is still at work
  // after the second start however slow the machine; birch (into Spanish) is held until aster's
  // result has been seen, so that it ends after it however long aster takes.
  await mock.control({ reset: true, latency_ms: 5000, slow_text: "into French", slow_ms: 30000, hold_text: "into Spanish" });
  const page = await openPage();
  await startBook(page, fixture("aster.epub", 12, "Aster Hall"));
  await page.waitForSelector("#start-another-btn:not([hidden])");
  assert.equal(await page.isVisible("#run-strip"), false, "the run on screen is not repeated in the strip");
  await pressStartAnother(page);
  await until("aster in the strip", async () => (await stripNames(page)).includes("Aster Hall"), 15000);
  assert.equal(await page.textContent('#run-strip .run-strip-row .run-strip-show'), "Show");

  // Birch goes into Spanish, so the mock can hold its chapters back while aster finishes.
  await startBook(page, fixture("birch.epub", 30, "Birch Road"), { target: "Spanish", shared: true });
  await until("aster alone in the strip", async () => JSON.stringify(await stripNames(page)) === '["Aster Hall"]', 15000);
  await shots(page, "run-strip");
  // Light and dark only: a second page would follow these runs too and take their progress from this one.
  await assertAccessible(page, "the run strip", { scope: "#run-strip", variants: ["light", "dark"] });

  // Show brings aster onto the progress screen; birch goes on in the strip.
  await page.click('#run-strip .run-strip-row .run-strip-show');
  await page.waitForFunction(() => document.getElementById("progress-filename")?.textContent === "Aster Hall");
  await until("birch in the strip", async () => JSON.stringify(await stripNames(page)) === '["Birch Road"]', 15000);

  // Away on Stats, with the window unfocused, aster ends: its result waits in the banner.
  await page.click("#tab-stats");
  await page.evaluate(() => {
    document.hasFocus = () => false;
  });
  const before = (await notifications()).length;
  // Aster's requests already waiting keep their 30 s; those after it go at once.
  await mock.control({ latency_ms: 150, slow_text: "" });
  await page.waitForSelector("#run-done-banner:not([hidden])", { timeout: 90000 });
  await mock.control({ latency_ms: 3000 });
  await step(page, (async () => assert.equal(await page.textContent("#run-done-text"), "Aster Hall is finished."))());
  assert.equal(await page.textContent("#run-done-open"), "See result");
  assert.equal(await page.isVisible("#view-stats"), true);
  const sent = await until("aster's notification", async () => {
    const n = (await notifications()).slice(before);
    return n.length > 0 ? n : null;
  }, 10000);
  assert.deepEqual(sent.map((n) => n.body), ["Aster Hall is finished and saved."]);
  await shots(page, "run-done-banner");
  await assertAccessible(page, "the run-done banner", { scope: "#run-done-banner", variants: ["light", "dark"] });

  // See result: the result screen as it would have appeared.
  await page.click("#run-done-open");
  await page.waitForSelector("#s-result:not([hidden])");
  assert.equal(await page.textContent("#result-msg"), "Translation complete.");
  assert.equal(await page.isVisible("#run-done-banner"), false);

  // birch, let go from the screen before, ends unwatched: announced with the Library to open.
  await app.dialogs([{ kind: "message", button: "ok" }]);
  await page.click("#tab-stats");
  await page.waitForSelector("#view-stats:not([hidden])");
  await mock.control({ latency_ms: 0, slow_text: "", hold_text: "" });
  // The rest of birch's 30 chapters go at once now, but a busy machine can take minutes over them.
  await step(page, until("birch's banner", async () => (await page.textContent("#run-done-text").catch(() => "")) === "Birch Road is finished.", 240000));
  assert.equal(await page.textContent("#run-done-open"), "Open Library");
  await until("birch's notification", async () => (await notifications()).some((n) => n.body === "Birch Road is finished and saved."), 10000);
  await until("the strip to empty", async () => !(await page.isVisible("#run-strip")), 15000);
  // The taskbar was cleared once no run was left.
  const progress = (await app.log()).filter((e) => e.kind === "progress");
  assert.equal(progress.at(-1).state, "none");
  assert.ok(progress.some((e) => e.state !== "none"), JSON.stringify(progress));
  await page.click("#run-done-open");
  await page.waitForSelector("#view-library:not([hidden])");

  // A run let go with "Start another book" and never followed again is announced when it ends,
  // although it was the last run drawn on the progress screen.
  // Elm's answers are held 30 s at the model, so the run is still at work when the button is
  // pressed however slow the machine.
  await mock.control({ latency_ms: 0, slow_text: "into French", slow_ms: 30000 });
  await page.click("#tab-translate");
  await startBook(page, fixture("elm.epub", 12, "Elm Park"));
  await page.waitForSelector("#start-another-btn:not([hidden])");
  await pressStartAnother(page);
  // The answers already held keep their 30 s; the rest come at once.
  await mock.control({ latency_ms: 0, slow_text: "" });
  await step(page, until("elm's banner", async () => (await page.textContent("#run-done-text").catch(() => "")) === "Elm Park is finished.", 240000));
  // The notification is sent beside the banner, and may reach the desktop a moment later.
  await until("elm's notification", async () => (await notifications()).some((n) => n.body === "Elm Park is finished and saved."), 10000);
});

/** The engine the app holds: its child process named orvik-sidecar. */
function enginePid(appPid) {
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const m = /^\d+ \((.*)\) \S+ (\d+)/.exec(stat);
      if (m && Number(m[2]) === appPid && m[1].startsWith("orvik-sidecar")) return Number(d);
    } catch {
      /* gone */
    }
  }
  return null;
}

const chapterTexts = async () => {
  const log = await (await fetch(`http://127.0.0.1:${mock.port}/control/requests`)).json();
  // This book alone goes into German.
  return log.map((r) => r.user).filter((u) => u.includes("<seg") && u.includes("into German"));
};

test("an engine killed mid-run offers Resume after a restart, and the resumed run translates only what was left", async () => {
  // Chapter 1 is held at the model, so the kill finds it unfinished however slow the machine; the
  // other eleven come back at once.
  await mock.control({ reset: true, latency_ms: 0, hold_text: ">Chapter 1</seg>" });
  const sentBefore = (await chapterTexts()).length;
  let page = await openPage();
  const epub = fixture("cedar.epub", 12, "Cedar Lane", ["--no-front-matter"]);
  await startBook(page, epub, { target: "German" });
  const run = await until("the run listed", async () => (await app.invoke("list_active_runs")).find((r) => r.epub_id));
  const stateFile = join(home, "Library", run.epub_id, "translation_state.json");
  // The record of finished chapters: the state file with the lines appended since it was last written.
  const doneNow = () => {
    const done = new Set(existsSync(stateFile) ? Object.keys(JSON.parse(readFileSync(stateFile, "utf8")).chapters ?? {}) : []);
    const journal = `${stateFile.slice(0, -".json".length)}.jsonl`;
    if (existsSync(journal))
      for (const line of readFileSync(journal, "utf8").split("\n")) {
        try {
          if (line) done.add(JSON.parse(line).sid);
        } catch {
          // a line cut short by the kill
        }
      }
    return done.size;
  };
  await until("every chapter but the held one done", async () => doneNow() >= 11, 60000);
  // The run's row is written a moment after its chapters' records: the banner names the chapter
  // the row last recorded.
  await until("the row at a chapter", async () => (await app.invoke("get_job_status", { jobId: run.job_id }))?.current_chapter > 0, 30000);
  const pid = enginePid(app.pid);
  assert.ok(pid, "the engine process");
  process.kill(pid, "SIGKILL");
  await until("the run interrupted", async () => (await app.invoke("get_job_status", { jobId: run.job_id }))?.status === "interrupted", 15000);
  const done = doneNow();
  assert.equal(done, 11, "every chapter but the held one");
  // Let go, the held request is noted at the mock (its engine is gone): before the resume, so the
  // resumed run's requests are told apart from it.
  await mock.control({ hold_text: "" });
  await until("the held request noted", async () => (await chapterTexts()).some((u) => u.includes(">Chapter 1</seg>")), 15000);
  await context.close();
  context = null;
  await app.stop();

  app = await startApp(home, mock.port, appEnv());
  page = await openPage();
  const banner = page.locator("#batch-banners .interrupted-banner");
  await banner.waitFor();
  assert.match(await banner.locator(".batch-banner-body").textContent(), /^Translation of “Cedar Lane” was interrupted at chapter \d+ of 12\./);
  assert.deepEqual(await banner.locator("button").allTextContents(), ["Resume", "Hide", "Delete book…"]);
  await shots(page, "interrupted-banner");
  await assertAccessible(page, "the interrupted-run banner", { scope: "#batch-banners", reopen: (ar) => ar.waitForSelector("#batch-banners .interrupted-banner") });
  // The engine did not pick the run up on its own: nothing runs until Start.
  assert.deepEqual(await app.invoke("list_active_runs"), []);

  await banner.locator(".batch-banner-resume").click();
  await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "Cedar Lane");
  assert.equal(await page.inputValue("#target-language-select"), "German");
  assert.equal(await page.locator("#batch-banners .interrupted-banner").count(), 0);
  assert.deepEqual(await app.invoke("get_interrupted_jobs"), []);
  const resumedFrom = (await chapterTexts()).length;
  await chooseSpeed(page, "realtime");
  await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
  const out = join(home, "Out", "cedar resumed.epub");
  await app.dialogs([{ kind: "save", path: out }]);
  await page.click("#start-btn");
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 60000 });
  assert.equal(await page.textContent("#result-msg"), "Translation complete.");
  assert.ok(existsSync(out));
  const check = epubcheck(out);
  assert.ok(check.ok, check.out);
  // Only the chapters not done before the kill were asked for again (those in flight at the kill
  // were never done, so they are asked twice; the table of contents is one more unit).
  const texts = await chapterTexts();
  const resumed = texts.slice(resumedFrom);
  const units = new Set(texts.slice(sentBefore));
  assert.equal(new Set(resumed).size, resumed.length, "no unit asked twice after the resume");
  assert.equal(resumed.length, units.size - done, `asked again: ${resumed.length} of ${units.size}, done before: ${done}`);
});

test("a provider batch shows its box and title as the batch rows advance; its finished banner is dismissed for good", async () => {
  await mock.control({ reset: true, latency_ms: 3500 });
  let page = await openPage();
  await startBook(page, fixture("dahlia.epub", 40, "Dahlia"), { mode: "batch" });
  await page.waitForSelector("#batch-progress-box:not([hidden])", { timeout: 30000 });
  const read = () => page.evaluate(() => ({
    headline: document.getElementById("batch-progress-headline").textContent,
    detail: document.getElementById("batch-progress-detail").textContent,
    checked: document.getElementById("batch-progress-checked").textContent,
    title: document.title,
    inStation: !!document.querySelector("#job-journey .journey-step.running #batch-progress-box"),
  }));
  const first = await read();
  assert.match(first.headline, /^OpenAI (has started translating your book|is translating your book — \d+% done)$/);
  assert.match(first.title, /^(\d+\/40 · )?OpenAI · .+ — Orvik$/);
  assert.match(first.checked, /sent less than a minute ago/);
  assert.equal(first.inStation, true);
  await shots(page, "batch-box");
  await assertAccessible(page, "the batch progress box", { scope: "#s-progress", variants: ["light", "dark"] });
  // The box is refreshed from the batch row every 30 s: the count has moved on by then.
  const pct = (h) => Number(/(\d+)% done/.exec(h)?.[1] ?? 0);
  const later = await until("a later count", async () => {
    const now = await read();
    return pct(now.headline) > pct(first.headline) ? now : null;
  }, 70000);
  assert.match(later.title, /^\d+\/40 · OpenAI · .+ — Orvik$/);
  await mock.control({ latency_ms: 0 });
  await page.waitForSelector("#s-result:not([hidden])", { timeout: 90000 });
  assert.equal(await page.title(), "Orvik");
  assert.equal(await page.isVisible("#batch-progress-box"), false);

  // After a restart the finished batch has its banner until × marks it seen.
  await context.close();
  context = null;
  await app.stop();
  app = await startApp(home, mock.port, appEnv());
  page = await openPage();
  const banner = page.locator("#batch-banners .batch-banner:not(.interrupted-banner)");
  try {
    await banner.waitFor();
  } catch (e) {
    // Which finished batches the app lists, and the books they belong to.
    const titles = Object.fromEntries((await app.invoke("list_library")).map((b) => [b.epub_id, b.title]));
    const finished = (await app.invoke("get_finalized_batches")).map((b) => ({ ...b, title: titles[b.epub_id] ?? null }));
    e.message = `${e.message}\nfinished batches: ${JSON.stringify(finished)}`;
    throw e;
  }
  assert.match(await banner.locator(".batch-banner-body").textContent(), /^Batch completed via OpenAI · less than a minute ago · Show in folder$/);
  assert.equal(await banner.locator(".batch-banner-body strong").textContent(), "OpenAI");
  await shots(page, "batch-banner");
  await assertAccessible(page, "the finished-batch banner", { scope: "#batch-banners", reopen: (ar) => ar.waitForSelector("#batch-banners .batch-banner:not(.interrupted-banner)") });
  await banner.locator(".batch-banner-reveal").click();
  await until("the reveal", async () => (await app.log()).some((e) => e.kind === "reveal" && e.path.endsWith("dahlia (French).epub")));
  await banner.locator(".batch-banner-dismiss").click();
  await until("the banner gone", async () => (await banner.count()) === 0);
  assert.notEqual(await page.evaluate(() => document.activeElement?.tagName), "BODY", "the focus stays on the page");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
  await page.waitForTimeout(500);
  assert.equal(await page.locator("#batch-banners .batch-banner").count(), 0);
  assert.deepEqual(await app.invoke("get_finalized_batches"), []);
});

/** Picks a file for a glossary reviewed before translating (names and terms, voice and style). */
async function startGlossaryFirst(page, epub, mode) {
  await app.dialogs([{ kind: "open", paths: [epub] }]);
  await page.click("#pick-btn");
  await page.waitForFunction((n) => document.getElementById("file-name")?.textContent === n, basename(epub));
  await chooseTarget(page, "French", mode);
  await page.click("#glossary-disclosure");
  await page.check("#glossary-toggle");
  await page.check("#deep-analysis-toggle");
  await page.selectOption("#glossary-fast-model-select", "gpt-5.4-nano");
  await page.selectOption("#glossary-style-model-select", "gpt-5.5");
  await page.check("#review-before-translate-toggle");
  await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
  await page.click("#start-btn");
  await page.waitForSelector("#s-glossary-run:not([hidden])");
}

/** The glossary screen's stations as "label:status", and whether the live box rides in one. */
const glossaryStations = (page) =>
  page.evaluate(() => ({
    stations: [...document.querySelectorAll("#glossary-journey .journey-step")].map(
      (li) => `${li.querySelector(".journey-label").textContent}:${["done", "running", "pending", "failed"].find((c) => li.classList.contains(c))}`,
    ),
    liveInStation: !!document.querySelector("#glossary-journey .journey-step.running #glossary-chain-live:not([hidden])"),
    phaseLine: !document.getElementById("glossary-edit-progress").hidden,
    cancel: !document.getElementById("glossary-chain-cancel-btn").hidden,
  }));

const untilStations = (page, want, ms = 30000) =>
  until(`stations ${want.join(", ")}`, async () => {
    const now = await glossaryStations(page);
    return JSON.stringify(now.stations) === JSON.stringify(want) ? now : null;
  }, ms);

test("a glossary built in real time shows its own steps as stations, then the review", async () => {
  // The voice-and-style request is held, so its step is seen running after names and terms.
  await mock.control({ reset: true, latency_ms: 200, slow_text: "Describe the voice and style", slow_ms: 8000 });
  const page = await openPage();
  await startGlossaryFirst(page, fixture("fern.epub", 4, "Fern Hill"), "realtime");
  const seen = await untilStations(page, ["Names & terms:done", "Voice & style:running"]);
  assert.equal(seen.liveInStation, false, "a realtime run has no live box");
  assert.equal(seen.phaseLine, false, "the stations stand in for the phase line");
  assert.equal(seen.cancel, true);
  assert.equal(await page.textContent('#glossary-journey .journey-step.running .journey-sub'), "Listening for the author's voice and style.");
  await shots(page, "glossary-steps");
  await assertAccessible(page, "the glossary steps", { scope: "#s-progress", variants: ["light", "dark"] });
  await page.waitForSelector("#s-glossary-review:not([hidden]) #ge-editor:not([hidden])", { timeout: 60000 });
  assert.equal(await page.isVisible("#s-glossary-run"), false);
});

test("a glossary chain at the provider is taken up after a restart: the page shows its stations and ends at the review", async () => {
  // The chain's second stage waits at the provider while the app is closed.
  await mock.control({ reset: true, latency_ms: 0, slow_text: "Collect the special terms", slow_ms: 60000 });
  let page = await openPage();
  await startGlossaryFirst(page, fixture("gorse.epub", 4, "Gorse Moor"), "batch");
  const first = await untilStations(page, ["Names & terms:done", "Terminology:running", "Voice & style:pending"]);
  assert.equal(first.liveInStation, true);
  assert.match(await page.textContent("#glossary-chain-headline"), /^(OpenAI is working on this step|Queued at OpenAI) \(/);
  await shots(page, "glossary-chain");
  await context.close();
  context = null;
  await app.stop();

  // After the restart the engine takes the chain up again; its last stage is held long enough
  // for the page to be seen re-attached.
  await mock.control({ slow_text: "Describe the voice and style", slow_ms: 25000 });
  app = await startApp(home, mock.port, appEnv());
  page = await openPage();
  await page.waitForSelector("#s-glossary-run:not([hidden])", { timeout: 30000 });
  assert.equal(await page.textContent("#glossary-run-name"), "Gorse Moor");
  const restored = await untilStations(page, ["Names & terms:done", "Terminology:done", "Voice & style:running"], 30000);
  assert.equal(restored.liveInStation, true);
  assert.equal(restored.phaseLine, false);
  await page.waitForSelector("#s-glossary-review:not([hidden]) #ge-editor:not([hidden])", { timeout: 90000 });
  const listed = await app.invoke("list_active_runs");
  assert.deepEqual(listed, [], JSON.stringify(listed));
});
