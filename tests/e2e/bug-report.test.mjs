// The "Report a bug" section of Settings in the browser: a recent failed run, the engine's log and
// a crash entry are on disk; the user generates the report, reads it, edits it, copies it and
// saves it as plain text through the save dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { assertAccessible } from "./axe.mjs";
import { startApp, launchBrowser, BIN } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const shotsDir = process.env.ORVIK_E2E_SHOTS ?? resolve(dirname(BIN), "../e2e-screenshots");
const schema = resolve(here, "../../src/db/schema.sql");
const KEY = "sk-" + "e2eSecretKeyValue12345";

let app, browser;
before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
  const data = join(app.home, ".local/share/Orvik");
  mkdirSync(data, { recursive: true });
  const db = join(data, "state.db");
  execFileSync("sqlite3", [db], { input: readFileSync(schema, "utf8") });
  execFileSync("sqlite3", [db, "INSERT INTO job_state (job_id, status, model, provider, error, updated_at) VALUES " +
    `('run-e2e-1', 'failed', 'custom/mock', 'custom', 'could not read ${app.home}/books/a.epub', 10);`]);
  writeFileSync(join(data, "sidecar.log"), `engine started\nopened ${app.home}/books/a.epub\nAuthorization: Bearer ${KEY}\n`);
  writeFileSync(join(data, "panic.log"), `panicked at ${app.home}/src/x.cpp:1:2:\nboom\n`);
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

test("Report a bug: generate, review, edit, copy and save as plain text", async () => {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, colorScheme: "light" });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
  const page = await context.newPage();
  try {
    await page.goto(app.url);
    await page.evaluate(() => {
      for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) {
        localStorage.setItem(k, "1");
      }
    });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    const section = page.locator(".bug-report-row");
    await section.scrollIntoViewIfNeeded();
    assert.equal(await page.textContent(".bug-report-title"), "Report a bug");
    assert.equal(await page.isVisible("#bug-report-preview"), false, "the preview starts hidden");
    assert.equal(await page.isVisible("#copy-bug-report-btn"), false);
    assert.equal(await page.isChecked('input[name="bug-format"][value="markdown"]'), true);

    await page.click("#generate-bug-report-btn");
    await page.waitForSelector("#bug-report-preview:not([hidden])");
    const preview = await page.inputValue("#bug-report-preview");
    assert.match(preview, /^# Orvik bug report\n/);
    assert.match(preview, /- \*\*Job ID:\*\* `run-e2e-1`/, "the most recent run is reported");
    assert.match(preview, /- \*\*Status:\*\* `failed`/);
    assert.match(preview, /could not read <HOME>\/books\/<REDACTED>\.epub/);
    assert.match(preview, /Authorization: Bearer <API-KEY>/);
    assert.match(preview, /## Crash log \(`panic\.log`\)\n\n```\npanicked at <HOME>\/src\/x\.cpp:1:2:\nboom\n```/);
    assert.match(preview, /"zoom_scale": 1/);
    assert.equal(preview.includes(app.home), false, "no home folder in the report");
    assert.equal(preview.includes(KEY), false, "no key in the report");
    const chars = preview.length.toLocaleString("en");
    assert.equal(await page.textContent("#bug-report-msg"), `Generated — ${chars} characters. Review before sending.`);
    assert.equal(await page.isVisible("#copy-bug-report-btn"), true);
    assert.equal(await page.isVisible("#save-bug-report-btn"), true);
    await section.screenshot({ path: join(shotsDir, "bug-report-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await section.screenshot({ path: join(shotsDir, "bug-report-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await assertAccessible(page, "the bug report", { scope: ".bug-report-row", reopen: async (ar) => {
      await ar.click("#settings-btn");
      await ar.waitForSelector("#settings-modal[open]");
      await ar.click("#generate-bug-report-btn");
      await ar.waitForSelector("#bug-report-preview:not([hidden])");
    } });

    // Copy takes the preview as it stands, edits included.
    await page.fill("#bug-report-preview", preview + "\nMy note.\n");
    await page.click("#copy-bug-report-btn");
    await page.waitForFunction(() => document.getElementById("copy-bug-report-btn")?.textContent === "Copied!", null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), preview + "\nMy note.\n");
    await page.waitForFunction(() => document.getElementById("copy-bug-report-btn")?.textContent === "Copy to clipboard", null, { timeout: 5000 });

    // Switching to plain text after generating: the dialog offers a text file, the edited text is written.
    await page.check('input[name="bug-format"][value="plaintext"]');
    const target = join(app.home, "saved", "report.txt");
    await app.dialogs([{ kind: "save", path: target }]);
    await page.click("#save-bug-report-btn");
    await page.waitForFunction(() => document.getElementById("bug-report-msg")?.textContent?.startsWith("Saved"));
    assert.equal(await page.textContent("#bug-report-msg"), "Saved — attach the file to your email.");
    assert.equal(readFileSync(target, "utf8"), preview + "\nMy note.\n");
    assert.equal(await page.textContent("#save-bug-report-btn"), "Save as .md");
    const dialogs = (await app.log()).filter((e) => e.kind === "dialog" && e.dialog === "save");
    assert.deepEqual(dialogs.at(-1).filters, [{ name: "Text", extensions: ["txt"] }]);
    assert.equal(dialogs.at(-1).defaultPath, "orvik-bug-report.txt");

    // A cancelled dialog leaves the message as it was; an emptied preview saves nothing.
    const saveDialogs = async () => (await app.log()).filter((e) => e.kind === "dialog").length;
    const shownBefore = await saveDialogs();
    await page.click("#save-bug-report-btn");
    for (let i = 0; i < 50 && (await saveDialogs()) === shownBefore; i++) await page.waitForTimeout(100);
    await page.waitForTimeout(200);
    assert.equal(await page.textContent("#bug-report-msg"), "Saved — attach the file to your email.");
    await page.fill("#bug-report-preview", "");
    const shownAfter = await saveDialogs();
    await page.click("#save-bug-report-btn");
    await page.waitForTimeout(300);
    assert.equal(await saveDialogs(), shownAfter, "no dialog for an empty preview");
  } finally {
    await context.close();
  }
});
