// Browser tests of the page's shell: Chromium against `orvik --headless --test-hooks`, each test
// with a fresh home folder (so a fresh web profile and a fresh ui_flags.json).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { launchBrowser } from "./harness.mjs";
import { spawnHeadless } from "./book-fixtures.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const binDir = process.env.ORVIK_BIN ? dirname(process.env.ORVIK_BIN) : process.env.ORVIK_BIN_DIR ?? resolve(here, "../../build/bin");
const shotsDir = process.env.ORVIK_E2E_SHOTS ?? resolve(binDir, "../e2e-screenshots");

/** Starts the headless app in a fresh home; resolves with its address and a stop function. */
async function startApp() {
  const home = mkdtempSync(join(tmpdir(), "orvik-e2e-"));
  const env = { ...process.env, HOME: home };
  delete env.ORVIK_STATE_DB;
  const { child, url } = await spawnHeadless(home, env);
  const flagsFile = join(env.XDG_DATA_HOME, "Orvik", "ui_flags.json");
  async function stop() {
    if (child.exitCode === null) {
      child.kill("SIGKILL");
      await new Promise((r) => child.once("exit", r));
    }
    rmSync(home, { recursive: true, force: true });
  }
  return { url, flagsFile, stop };
}

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
});

/** One app and one browser context (one web profile) for the length of fn. */
async function withPage(options, fn) {
  const app = await startApp();
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, ...options });
  const page = await context.newPage();
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  try {
    await fn({ page, app, consoleLines, context });
  } finally {
    await context.close();
    await app.stop();
  }
}

/** Marks the first-run gates as done in this profile, so the page opens on its start screen. */
async function skipFirstRun(page) {
  await page.evaluate(() => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) {
      localStorage.setItem(k, "1");
    }
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
}

const isOpen = (page, id) => page.$eval(`#${id}`, (d) => d.open);

test("a fresh profile meets the terms gate, then the guide; Skip stores completion and the view mode", async () => {
  await withPage({}, async ({ page, app }) => {
    await page.goto(app.url);
    await page.waitForSelector("#terms-gate-dialog[open]");
    assert.equal(await page.isDisabled("#terms-gate-continue"), true);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.mouse.click(10, 10);
    assert.equal(await isOpen(page, "terms-gate-dialog"), true, "Escape and the backdrop leave the gate open");
    await page.screenshot({ path: join(shotsDir, "terms-gate-light.png") });

    await page.check("#terms-gate-accept");
    assert.equal(await page.isDisabled("#terms-gate-continue"), false);
    await page.uncheck("#terms-gate-accept");
    assert.equal(await page.isDisabled("#terms-gate-continue"), true);
    await page.check("#terms-gate-accept");
    await page.click("#terms-gate-continue");

    await page.waitForSelector("#onboarding-dialog.is-open");
    assert.equal(await isOpen(page, "terms-gate-dialog"), false);
    assert.equal(await page.getAttribute("#onboarding-dialog", "data-screen"), "1");
    assert.equal(await page.isHidden("#onboarding-back-btn"), true);
    assert.equal(await page.textContent("#onboarding-next-btn"), "Next");
    await page.click("#onboarding-skip-text-btn");
    await page.waitForFunction(() => !document.getElementById("onboarding-dialog").open);

    const stored = await page.evaluate(() => ({
      done: localStorage.getItem("orvik.onboardingCompleted"),
      mode: localStorage.getItem("orvik.translateViewMode"),
      terms: localStorage.getItem("orvik.termsAcceptedV1"),
    }));
    assert.deepEqual(stored, { done: "1", mode: "simple", terms: "1" });
    assert.ok(existsSync(app.flagsFile), "ui_flags.json was written");
    assert.equal(JSON.parse(readFileSync(app.flagsFile, "utf8")).termsAcceptedV1, true);

    // A new start of the page shows neither the gate nor the guide.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await page.waitForTimeout(300);
    assert.equal(await isOpen(page, "terms-gate-dialog"), false);
    assert.equal(await isOpen(page, "onboarding-dialog"), false);
  });
});

test("the guide walks five screens and Done applies the chosen view", async () => {
  await withPage({}, async ({ page, app }) => {
    await page.goto(app.url);
    await page.waitForSelector("#terms-gate-dialog[open]");
    await page.check("#terms-gate-accept");
    await page.click("#terms-gate-continue");
    await page.waitForSelector("#onboarding-dialog.is-open");
    for (let n = 1; n < 5; n++) await page.click("#onboarding-next-btn");
    assert.equal(await page.getAttribute("#onboarding-dialog", "data-screen"), "5");
    assert.equal(await page.textContent("#onboarding-next-btn"), "Done");
    await page.check('input[name="onboarding-view"][value="standard"]');
    await page.click("#onboarding-next-btn");
    await page.waitForFunction(() => !document.getElementById("onboarding-dialog").open);
    assert.equal(await page.evaluate(() => localStorage.getItem("orvik.translateViewMode")), "standard");
    assert.equal(await page.textContent("#translate-mode-btn"), "Simplified");
  });
});

/** Notes each showing of the zoom chip with its text: it is up for 1.5 s, which a busy machine can
 *  spend on the zoomed page's first frame, so a poll for it could miss it. */
async function watchZoomChip(page) {
  await page.evaluate(() => {
    window.__zoomChips = [];
    new MutationObserver(() => {
      const chip = document.getElementById("zoom-chip");
      const shown = chip?.classList.contains("visible") ? chip.textContent : null;
      const last = window.__zoomChips.at(-1);
      if (shown !== null ? last !== shown : window.__zoomChips.length > 0 && last !== null) window.__zoomChips.push(shown);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
  });
}

/** The chips shown since watchZoomChip, each followed by null once it was hidden. */
const zoomChips = (page) => page.evaluate(() => window.__zoomChips);

test("Ctrl + wheel zooms with the chip, and the zoom survives a reload", async () => {
  await withPage({}, async ({ page, app }) => {
    await page.goto(app.url);
    await skipFirstRun(page);
    await watchZoomChip(page);
    await page.mouse.move(600, 500);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    // Shown with the new zoom, then gone by itself.
    await page.waitForFunction(() => window.__zoomChips.length >= 2);
    assert.deepEqual(await zoomChips(page), ["115%", null]);
    assert.equal(await page.evaluate(() => localStorage.getItem("orvik.zoom")), "1.15");

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    assert.equal(await page.$("#zoom-chip.visible"), null, "the stored zoom is applied without the chip");
    // One more step starts from the restored 115%.
    await watchZoomChip(page);
    await page.mouse.move(600, 500);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    await page.waitForFunction(() => window.__zoomChips.length >= 1);
    assert.equal((await zoomChips(page))[0], "130%");
  });
});

test("tabs switch views; Escape in Settings gives the focus back to the gear", async () => {
  await withPage({}, async ({ page, app }) => {
    await page.goto(app.url);
    await skipFirstRun(page);
    const shown = () =>
      page.$$eval("section[id^=view-]", (els) => els.filter((e) => !e.hidden).map((e) => e.id));
    for (const [tab, view] of [["stats", "view-stats"], ["collect", "view-collect"], ["library", "view-library"], ["translate", "view-translate"]]) {
      await page.click(`#tab-${tab}`);
      // A view loaded on first use (Stats, Collect, Library) shows once its module is in.
      await page.waitForSelector(`#${view}`, { state: "visible" });
      assert.deepEqual(await shown(), [view]);
      assert.equal(await page.getAttribute(`#tab-${tab}`, "aria-selected"), "true");
    }
    assert.equal(await page.isVisible("#translate-mode-btn"), true);
    await page.click("#tab-stats");
    assert.equal(await page.isVisible("#translate-mode-btn"), false, "the mode button shows on Translate only");

    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "modal-close-btn");
    await page.mouse.click(5, 5);
    assert.equal(await isOpen(page, "settings-modal"), true, "a click on the backdrop leaves Settings open");
    await page.keyboard.press("Escape");
    assert.equal(await isOpen(page, "settings-modal"), false);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "settings-btn");

    // The how-it-works dialog closes on its backdrop, and its entries open one at a time.
    await page.click("#how-orvik-btn");
    await page.click('#how-orvik-modal details[data-entry="model"] summary');
    await page.click('#how-orvik-modal details[data-entry="speed"] summary');
    // The accordion reacts to the toggle event, which comes a task after the click.
    await page.waitForFunction(() => document.querySelectorAll("#how-orvik-modal details[open]").length === 1);
    assert.deepEqual(
      await page.$$eval("#how-orvik-modal details[open]", (els) => els.map((e) => e.dataset.entry)),
      ["speed"],
    );
    await page.mouse.click(5, 5);
    assert.equal(await isOpen(page, "how-orvik-modal"), false);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "how-orvik-btn");
  });
});

test("the colour scheme follows the system, live; start screen screenshots in light and dark", async () => {
  await withPage({ colorScheme: "light" }, async ({ page, app }) => {
    await page.goto(app.url);
    await skipFirstRun(page);
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await bg(), "rgb(245, 239, 228)");
    await page.screenshot({ path: join(shotsDir, "start-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await bg(), "rgb(27, 24, 16)");
    await page.screenshot({ path: join(shotsDir, "start-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    assert.equal(await bg(), "rgb(245, 239, 228)");
  });
});

test("a catalogue that fails to load leaves the page in English with the console warning", async () => {
  await withPage({}, async ({ page, app, consoleLines }) => {
    await page.route(/\/assets\/de-[A-Za-z0-9_-]{8}\.json$/, (r) => r.fulfill({ status: 404, body: "" }));
    await page.goto(app.url);
    await skipFirstRun(page);
    await page.evaluate(() => localStorage.setItem("orvik.uiLanguage", "de"));
    consoleLines.length = 0;
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    assert.ok(
      consoleLines.includes('warning: [i18n] catalog for "de" did not load (HTTP 404) \u2014 falling back to English'),
      consoleLines.join("\n"),
    );
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await page.textContent("#tab-translate"), "Translate");
    assert.equal(await page.$eval("#ui-lang-select", (s) => s.value), "de");
  });
});

test("a right-to-left catalogue flips dir; picking a language reloads into it", async () => {
  await withPage({}, async ({ page, app }) => {
    await page.route(/\/assets\/ar-[A-Za-z0-9_-]{8}\.json$/, (r) =>
      r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ "tabs.translate": "ترجمة" }) }),
    );
    await page.goto(app.url);
    await skipFirstRun(page);
    await Promise.all([page.waitForEvent("load"), page.selectOption("#ui-lang-select", "ar")]);
    await page.waitForFunction(() => document.documentElement.lang === "ar");
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    assert.equal(await page.textContent("#tab-translate"), "ترجمة");
    assert.equal(await page.textContent("#tab-library"), "Library", "keys the catalogue lacks fall back to English");
    await Promise.all([page.waitForEvent("load"), page.selectOption("#ui-lang-select", "en")]);
    await page.waitForFunction(() => document.documentElement.lang === "en");
    assert.equal(await page.evaluate(() => document.documentElement.dir), "ltr");
  });
});

/** What the headless shell did (dialogs, devtools, links...), read through its test interface. */
async function shellLog(app) {
  const u = new URL(app.url);
  const token = /token=([^&]+)/.exec(u.hash)[1];
  const res = await fetch(`${u.origin}/test/log`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(res.status, 200);
  return res.json();
}

test("F12 and Ctrl+Shift+I toggle the developer tools; minimalism hides help and survives a reload", async () => {
  await withPage({}, async ({ page, app }) => {
    await page.goto(app.url);
    await skipFirstRun(page);
    await page.keyboard.press("F12");
    await page.keyboard.press("Control+Shift+I");
    let states = [];
    for (let i = 0; i < 50 && states.length < 2; i++) {
      const log = await shellLog(app);
      const entries = Array.isArray(log) ? log : log.entries ?? log.log ?? [];
      states = entries.filter((e) => e.kind === "devtools").map((e) => e.open);
      if (states.length < 2) await page.waitForTimeout(100);
    }
    assert.deepEqual(states, [true, false]);

    const shownHelp = () =>
      page.$$eval("#ui-lang-caveat-btn, #how-orvik-btn, #api-help-btn, #news-btn, #settings-btn", (els) =>
        els.map((e) => `${e.id}:${getComputedStyle(e).display !== "none"}`),
      );
    await page.click("#ui-lang-caveat-btn");
    assert.equal(await page.isVisible("#ui-lang-caveat-popover"), true);
    await page.click("#minimalism-btn");
    assert.equal(await page.isVisible("#ui-lang-caveat-popover"), false);
    assert.deepEqual(await shownHelp(), [
      "ui-lang-caveat-btn:false", "news-btn:true", "how-orvik-btn:false", "api-help-btn:false", "settings-btn:true",
    ]);
    assert.equal(await page.getAttribute("#minimalism-btn", "aria-pressed"), "true");
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    assert.equal(await page.evaluate(() => document.body.classList.contains("is-minimal")), true);
    await page.click("#minimalism-btn");
    assert.equal(await page.evaluate(() => localStorage.getItem("orvik.minimalism")), "0");
    assert.equal(await page.isVisible("#api-help-btn"), true);
  });
});

test("dialogs opened from the guide stack above it and give the focus back to the guide", async () => {
  await withPage({}, async ({ page, app }) => {
    await page.goto(app.url);
    await page.waitForSelector("#terms-gate-dialog[open]");
    await page.check("#terms-gate-accept");
    await page.click("#terms-gate-continue");
    await page.waitForSelector("#onboarding-dialog.is-open");
    await page.click("#onboarding-next-btn");

    await page.click("#onboarding-what-is-key");
    await page.waitForSelector("#api-help-modal[open]");
    await page.click('#api-help-modal details[data-provider="google"] summary');
    await page.click('#api-help-modal details[data-provider="openai"] summary');
    await page.waitForFunction(() => document.querySelectorAll("#api-help-modal details[open]").length === 1);
    assert.equal(await page.$eval("#api-help-modal details[open]", (d) => d.dataset.provider), "openai");
    await page.click("#api-help-modal-close");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "onboarding-what-is-key");
    assert.equal(await isOpen(page, "onboarding-dialog"), true);

    await page.click("#onboarding-open-settings");
    await page.waitForSelector("#settings-modal[open]");
    await page.keyboard.press("Escape");
    assert.equal(await isOpen(page, "settings-modal"), false);
    assert.equal(await isOpen(page, "onboarding-dialog"), true, "Escape closed Settings only");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "onboarding-open-settings");

    // Escape in the guide itself skips it, with its closing animation.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("onboarding-dialog").open);
    assert.equal(await page.evaluate(() => localStorage.getItem("orvik.onboardingCompleted")), "1");

    // "Show first-run guide again" closes Settings and opens the guide on its first screen.
    await page.click("#settings-btn");
    await page.click("#show-onboarding-again-btn");
    await page.waitForSelector("#onboarding-dialog.is-open");
    assert.equal(await isOpen(page, "settings-modal"), false);
    assert.equal(await page.getAttribute("#onboarding-dialog", "data-screen"), "1");
    assert.equal(await page.evaluate(() => localStorage.getItem("orvik.onboardingCompleted")), null);
  });
});

test("with the flags file kept and local storage gone, the terms stay accepted and the mirror is restored", async () => {
  const app = await startApp();
  try {
    const first = await browser.newContext();
    const page1 = await first.newPage();
    await page1.goto(app.url);
    await page1.waitForSelector("#terms-gate-dialog[open]");
    await page1.check("#terms-gate-accept");
    await page1.click("#terms-gate-continue");
    await page1.waitForSelector("#onboarding-dialog.is-open");
    await first.close();

    const second = await browser.newContext();
    const page2 = await second.newPage();
    await page2.goto(app.url);
    await page2.waitForSelector("#onboarding-dialog.is-open");
    assert.equal(await isOpen(page2, "terms-gate-dialog"), false);
    assert.equal(await page2.evaluate(() => localStorage.getItem("orvik.termsAcceptedV1")), "1");
    await second.close();
  } finally {
    await app.stop();
  }
});

test("the page hands the back end its quit-prompt texts in the interface language, last in its start-up", async () => {
  await withPage({}, async ({ page, app }) => {
    const sent = [];
    await page.route(/\/ipc\/set_quit_prompt$/, async (route) => {
      sent.push(JSON.parse(route.request().postData()));
      await route.continue();
    });
    await page.route(/\/assets\/de-[A-Za-z0-9_-]{8}\.json$/, (r) =>
      r.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ "quit.title": "Arbeit läuft noch", "quit.okLabel": "Trotzdem beenden" }),
      }),
    );
    await page.goto(app.url);
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    // The call is made at the end of the start-up without waiting; its request may reach the route later.
    for (let i = 0; i < 40 && sent.length < 1; i++) await page.waitForTimeout(50);
    assert.deepEqual(sent.at(-1), {
      strings: {
        title: "Work is still in progress",
        body: "Orvik is still working on at least one book. Quitting now stops that work. Chapters already finished are kept — you can resume from the Library.",
        quit: "Quit anyway",
        cancel: "Keep running",
      },
    });
    await page.evaluate(() => localStorage.setItem("orvik.uiLanguage", "de"));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    for (let i = 0; i < 40 && sent.length < 2; i++) await page.waitForTimeout(50);
    const de = sent.at(-1).strings;
    assert.deepEqual([de.title, de.quit, de.cancel], ["Arbeit läuft noch", "Trotzdem beenden", "Keep running"]);

    // Settings keeps the debug log folded; every command the start-up calls exists.
    await skipFirstRun(page);
    await page.click("#settings-btn");
    assert.equal(await page.$eval("#diagnostics-section", (d) => d.open), false);
    const log = await page.textContent("#debug-log");
    assert.doesNotMatch(log, /Command \S+ not found/, log);
  });
});
