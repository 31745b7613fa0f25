// Updates in the browser, against an update server on loopback (node's https with a certificate
// made here, which the app trusts through ORVIK_TEST_UPDATE_CA). The release is made by
// scripts/release-package.sh from the "next version" build (orvik-next) with a minisign key made
// here; the app checks against that key (ORVIK_UPDATE_PUBKEY). The app runs from a copy of the
// program in a folder of its own, so installing replaces that copy and nothing of the build.
// Screenshots: build/e2e-screenshots/updates-*.png.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./harness.mjs";
import { binDir, shotsDir, until } from "./book-fixtures.mjs";
import { assertAccessible } from "./axe.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const schema = resolve(here, "../../src/db/schema.sql");
const releaseScript = resolve(here, "../../scripts/release-package.sh");
const PROGRAM = ["orvik", "orvik-sidecar", "orvik-sidecar-pdf", ...(existsSync(join(binDir, "orvik-gtk.so")) ? ["orvik-gtk.so"] : [])];
const FIRST_RUN_DONE = ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"];

const versionOf = (exe) => execFileSync(exe, ["--version"]).toString().trim().replace(/^Orvik /, "");
const digest = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const programDigests = (dir) => Object.fromEntries(PROGRAM.map((f) => [f, digest(join(dir, f))]));

function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
    s.on("error", rej);
  });
}

let root, home, inst, release, server, serverPort, appPort, browser, app, current, next;
// What the update server answers, changed by each step.
const serve = { feed: null, packageBytes: null, downloads: 0 };

/**
 * The installed copy, started headless on a fixed port (a restart keeps the port and so the page's
 * origin); by default the one the big test installs over, else `copy` in a home of its own.
 */
async function startInstalled(copy = { dir: inst, home, port: appPort }) {
  const env = { ...process.env, HOME: copy.home, ORVIK_SHELL: "headless", DBUS_SESSION_BUS_ADDRESS: "disabled:",
    ORVIK_UPDATE_PUBKEY: readFileSync(join(root, "release.pub")).toString("base64"),
    ORVIK_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${serverPort}/updates/latest.json`,
    ORVIK_TEST_UPDATE_CA: join(root, "cert.pem") };
  for (const [k, sub] of [["XDG_DATA_HOME", ".local/share"], ["XDG_CONFIG_HOME", ".config"], ["XDG_CACHE_HOME", ".cache"], ["XDG_RUNTIME_DIR", "run"], ["TMPDIR", "tmp"]]) {
    env[k] = join(copy.home, sub);
    mkdirSync(env[k], { recursive: true, mode: 0o700 });
  }
  for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "ORVIK_STATE_DB"]) delete env[k];
  const child = spawn(join(copy.dir, "orvik"), ["--headless", "--test-hooks", "--port", String(copy.port)], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "", err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const addresses = () => [...out.matchAll(/Orvik is running at (http:\/\/127\.0\.0\.1:\d+\/#token=[A-Za-z0-9_-]+)/g)].map((m) => m[1]);
  const a = {
    child, addresses, stderr: () => err,
    /** The address printed as the n-th start of this process (a restart prints it again). */
    address: (n) => until(`start ${n} of the app\n${err}`, () => addresses()[n - 1], 30000),
    async hook(method, path, body) {
      const u = new URL(addresses().at(-1));
      const r = await fetch(`${u.origin}${path}`, { method, headers: { Authorization: `Bearer ${u.hash.replace("#token=", "")}` }, body: body && JSON.stringify(body) });
      return r.json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGKILL");
        await new Promise((r) => child.once("exit", r));
      }
    },
  };
  await a.address(1);
  return a;
}

function feedFor(version, { notes = "Faster start.\nFixes in the Library.", signature } = {}) {
  const f = JSON.parse(readFileSync(join(release, "latest.json"), "utf8"));
  f.version = version;
  f.notes = notes;
  if (signature) for (const p of Object.values(f.platforms)) p.signature = signature;
  return JSON.stringify(f);
}

/** The release's signature file with one byte of its package signature changed (it still reads as a signature). */
function tamperedSignature() {
  const [platform] = Object.values(JSON.parse(readFileSync(join(release, "latest.json"), "utf8")).platforms);
  const lines = Buffer.from(platform.signature, "base64").toString().split("\n");
  const sig = Buffer.from(lines[1], "base64");
  sig[20] ^= 0x01;
  lines[1] = sig.toString("base64");
  return Buffer.from(lines.join("\n")).toString("base64");
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), "orvik-e2e-upd-"));
  home = join(root, "home");
  inst = join(root, "installed");
  release = join(root, "release");
  const nextBin = join(root, "next-bin");
  for (const d of [home, inst, nextBin]) mkdirSync(d, { recursive: true });
  for (const f of PROGRAM) {
    copyFileSync(join(binDir, f), join(inst, f));
    copyFileSync(join(binDir, f === "orvik" ? "orvik-next" : f), join(nextBin, f));
  }
  execFileSync("chmod", ["755", ...PROGRAM.map((f) => join(inst, f)), ...PROGRAM.map((f) => join(nextBin, f))]);
  // A release carries stripped programs, as the package's are: a few megabytes to download and
  // check, not the hundreds the build's debug information weighs.
  execFileSync("strip", ["--strip-debug", ...PROGRAM.map((f) => join(nextBin, f))]);
  current = versionOf(join(inst, "orvik"));
  next = versionOf(join(nextBin, "orvik"));

  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", join(root, "key.pem"), "-out", join(root, "cert.pem")],
  { stdio: "ignore" });
  server = https.createServer({ key: readFileSync(join(root, "key.pem")), cert: readFileSync(join(root, "cert.pem")) }, (req, res) => {
    if (req.url === "/updates/latest.json" && serve.feed) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(serve.feed);
    } else if (req.url.startsWith("/releases/") && serve.packageBytes) {
      serve.downloads += 1;
      res.writeHead(200, { "Content-Type": "application/zip", "Content-Length": serve.packageBytes.length });
      res.end(serve.packageBytes);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  serverPort = server.address().port;

  // The release, made as a real one is: a minisign key pair (no password here) and the script.
  execFileSync("minisign", ["-G", "-W", "-p", join(root, "release.pub"), "-s", join(root, "release.key")], { stdio: "ignore" });
  writeFileSync(join(root, "notes.txt"), "Faster start.\nFixes in the Library.");
  execFileSync("bash", [releaseScript, "--bin", nextBin, "--version", next, "--key", join(root, "release.key"),
    "--url", `https://127.0.0.1:${serverPort}/releases/`, "--out", release, "--notes", join(root, "notes.txt")], { stdio: "ignore" });
  const pkg = readdirSync(release).find((f) => f.endsWith(".zip"));
  serve.packageBytes = readFileSync(join(release, pkg));
  serve.feed = feedFor(next);

  appPort = await freePort();
  app = await startInstalled();
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  server?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

/** A fresh load of the page at a new start's address (only its fragment differs, so leave first). */
async function bootPage(page, url) {
  await page.goto("about:blank");
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
}

/** Screenshots of `locator` in light and dark, as build/e2e-screenshots/NAME-light.png and -dark.png. */
async function shootLightAndDark(page, locator, name) {
  await locator.screenshot({ path: join(shotsDir, `${name}-light.png`) });
  await page.emulateMedia({ colorScheme: "dark" });
  await locator.screenshot({ path: join(shotsDir, `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: "light" });
}

const dialogOpen = (page) => page.evaluate(() => document.getElementById("update-dialog").open);

test("a copy the package manager installed says so from the start and offers no install", async () => {
  // The package's copy: the program files with the mark the Debian package leaves beside them.
  const dir = join(root, "packaged");
  mkdirSync(dir, { recursive: true });
  for (const f of PROGRAM) copyFileSync(join(binDir, f), join(dir, f));
  execFileSync("chmod", ["755", ...PROGRAM.map((f) => join(dir, f))]);
  writeFileSync(join(dir, "system-package"), "orvik-desktop\n");
  const reason = `Orvik in ${dir} was installed by the system's package manager (package orvik-desktop): install the update with it`;
  const packaged = await startInstalled({ dir, home: join(root, "home-packaged"), port: await freePort() });
  const context = await browser.newContext({ viewport: { width: 1200, height: 860 }, colorScheme: "light" });
  const page = await context.newPage();
  try {
    serve.feed = feedFor(next);
    const downloads = serve.downloads;
    await page.goto(await packaged.address(1));
    await page.evaluate((keys) => keys.forEach((k) => localStorage.setItem(k, "1")), FIRST_RUN_DONE);
    await page.reload();

    // The dialog tells of the release and, in place of "Update now", who installs it.
    await page.waitForSelector("#update-dialog[open]", { timeout: 30000 });
    assert.equal(await page.textContent("#update-dialog-version"), `Orvik ${next} is available — you're on ${current}.`);
    assert.equal(await page.textContent("#update-dialog-blocked"), reason);
    assert.equal(await page.isVisible("#update-dialog-blocked"), true);
    assert.equal(await page.isVisible("#update-dialog-now"), false, "no install button");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "update-dialog-later");
    await assertAccessible(page, "the update dialog of a packaged copy", { scope: "#update-dialog", reopen: (ar) => ar.waitForSelector("#update-dialog[open]", { timeout: 30000 }) });
    const dialog = page.locator("#update-dialog");
    await shootLightAndDark(page, dialog, "updates-packaged-dialog");
    await page.click("#update-dialog-later");

    // Settings says the same from the start, and so does its own check.
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    const section = page.locator(".update-check-row");
    await section.scrollIntoViewIfNeeded();
    assert.equal(await page.textContent("#update-status-msg"), `Version ${next} is available.`);
    assert.equal(await page.textContent("#update-install-blocked"), reason);
    assert.equal(await page.isVisible("#install-update-btn"), false, "no install button");
    await page.click("#check-update-btn");
    await page.waitForFunction(() => !document.getElementById("check-update-btn").disabled);
    assert.equal(await page.textContent("#update-install-blocked"), reason);
    assert.equal(await page.isVisible("#install-update-btn"), false);
    await assertAccessible(page, "the Updates section of a packaged copy", { scope: ".update-check-row", variants: ["light", "dark"] });
    await shootLightAndDark(page, section, "updates-packaged-settings");
    assert.equal(serve.downloads, downloads, "nothing was downloaded");
  } finally {
    await context.close();
    await packaged.stop();
  }
});

test("an update is offered, skipped, refused when tampered with or while work runs, and installed", async () => {
  assert.notEqual(next, current);
  const context = await browser.newContext({ viewport: { width: 1200, height: 860 }, colorScheme: "light" });
  const page = await context.newPage();
  try {
    await page.goto(await app.address(1));
    await page.evaluate((keys) => keys.forEach((k) => localStorage.setItem(k, "1")), FIRST_RUN_DONE);

    // About 4 s after the page starts, the dialog offers the newer version with its notes.
    const loaded = Date.now();
    await page.reload();
    await page.waitForSelector("#update-dialog[open]", { timeout: 30000 });
    // Not before the pause; how much later depends on how busy the machine is.
    const waited = Date.now() - loaded;
    assert.ok(waited >= 3500, `the dialog opened after ${waited} ms`);
    assert.equal(await page.textContent("#update-dialog-version"), `Orvik ${next} is available — you're on ${current}.`);
    assert.equal(await page.textContent("#update-dialog-notes"), "Faster start.\nFixes in the Library.");
    await assertAccessible(page, "the update dialog", { scope: "#update-dialog", variants: ["light", "dark"] });
    assert.equal(await page.isVisible("#update-badge"), true);
    const dialog = page.locator("#update-dialog");
    await shootLightAndDark(page, dialog, "updates-dialog");

    // "Later" closes it; Settings then offers the install.
    await page.click("#update-dialog-later");
    assert.equal(await dialogOpen(page), false);
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    const section = page.locator(".update-check-row");
    await section.scrollIntoViewIfNeeded();
    assert.equal(await page.textContent("#current-app-version"), current);
    assert.equal(await page.textContent("#update-status-msg"), `Version ${next} is available.`);
    assert.equal(await page.getAttribute("#update-status-msg", "class"), "update-status-msg success");
    assert.equal(await page.isVisible("#install-update-btn"), true);
    await shootLightAndDark(page, section, "updates-settings");

    // "Skip this version" survives a restart: the dot still shows, the dialog stays shut.
    await page.reload();
    await page.waitForSelector("#update-dialog[open]", { timeout: 12000 });
    await page.click("#update-dialog-skip");
    assert.equal(await page.evaluate(() => localStorage.getItem("orvik.skippedUpdateVersion")), next);
    await app.stop();
    app = await startInstalled();
    await bootPage(page, await app.address(1));
    await page.waitForFunction(() => !document.getElementById("update-badge").hidden, null, { timeout: 12000 });
    await page.waitForTimeout(500);
    assert.equal(await dialogOpen(page), false, "a skipped version opens no dialog");

    // A still newer version is offered again, and a bad signature fails the install from the dialog.
    const before = programDigests(inst);
    serve.feed = feedFor("99.0.0", { signature: tamperedSignature() });
    await page.reload();
    await page.waitForSelector("#update-dialog[open]", { timeout: 12000 });
    assert.equal(await page.textContent("#update-dialog-version"), `Orvik 99.0.0 is available — you're on ${current}.`);
    await page.click("#update-dialog-now");
    await page.waitForFunction(() => document.getElementById("update-dialog-version").textContent.startsWith("Install failed"), null, { timeout: 60000 });
    const failedText = await page.textContent("#update-dialog-version");
    assert.equal(failedText, "Install failed: the package does not match its signature. Try again from Settings.");
    assert.equal(await page.isEnabled("#update-dialog-now"), true);
    assert.equal(await page.textContent("#update-dialog-now"), "Update now");
    assert.equal(await page.isVisible("#update-dialog-progress-wrap"), false);
    assert.equal(await dialogOpen(page), true);
    assert.deepEqual(programDigests(inst), before, "nothing installed");
    await shootLightAndDark(page, dialog, "updates-dialog-failed");
    await page.click("#update-dialog-later");

    // A tampered package fails the install from Settings and changes nothing on disk.
    serve.feed = feedFor(next);
    const good = serve.packageBytes;
    const bad = Buffer.from(good);
    bad[Math.floor(bad.length / 2)] ^= 0x01;
    serve.packageBytes = bad;
    const installFromSettings = async () => {
      await page.click("#settings-btn");
      await page.waitForSelector("#settings-modal[open]");
      await page.click("#check-update-btn");
      await page.waitForFunction((v) => document.getElementById("update-status-msg").textContent === `Version ${v} is available.`, next);
      await page.click("#install-update-btn");
    };
    const settingsFailure = async () => {
      await page.waitForFunction(() => document.getElementById("update-status-msg").textContent.startsWith("Install failed"), null, { timeout: 30000 });
      assert.equal(await page.getAttribute("#update-status-msg", "class"), "update-status-msg danger");
      assert.equal(await page.textContent("#install-update-btn"), "Download & install");
      assert.equal(await page.isEnabled("#install-update-btn"), true);
      assert.equal(await page.isVisible("#update-progress-wrap"), false);
      return page.textContent("#update-status-msg");
    };
    await installFromSettings();
    assert.equal(await settingsFailure(), "Install failed: the package does not match its signature");
    await shootLightAndDark(page, section, "updates-settings-failed");
    assert.deepEqual(programDigests(inst), before, "nothing installed");
    assert.deepEqual(readdirSync(inst).sort(), [...PROGRAM].sort(), "nothing left beside the program");
    const debugLog = await page.textContent("#debug-log");
    assert.match(debugLog, /\[updater\] install failed: the package does not match its signature/);

    // With a run in progress, the install takes the quit path: the prompt is answered "keep", nothing changes.
    serve.packageBytes = good;
    const db = join(home, ".local/share/Orvik/state.db");
    mkdirSync(dirname(db), { recursive: true });
    execFileSync("sqlite3", [db], { input: readFileSync(schema, "utf8") });
    execFileSync("sqlite3", [db, "INSERT INTO job_state (job_id, epub_id, status, updated_at) VALUES ('run-upd-1', 'book-1', 'running', 10);"]);
    await app.hook("POST", "/test/dialogs", [{ kind: "message", button: "cancel" }]);
    await page.click("#modal-close-btn");
    await installFromSettings();
    assert.equal(await settingsFailure(), "Install failed: the update was not installed: work is still running");
    const prompt = (await app.hook("GET", "/test/log")).filter((e) => e.kind === "dialog" && e.dialog === "message").at(-1);
    assert.ok(prompt, "the quit prompt was shown");
    assert.equal(prompt.buttons.length, 2);
    assert.deepEqual(programDigests(inst), before, "nothing installed");
    execFileSync("sqlite3", [db, "UPDATE job_state SET status = 'complete' WHERE job_id = 'run-upd-1';"]);

    // A good package installs, the program restarts, and the restarted program is the new version.
    await page.click("#modal-close-btn");
    await installFromSettings();
    const restarted = await app.address(2);
    assert.equal(versionOf(join(inst, "orvik")), next);
    assert.equal(digest(join(inst, "orvik")), digest(join(root, "next-bin", "orvik")));
    assert.deepEqual(readdirSync(inst).sort(), [...PROGRAM].sort(), "nothing left beside the program");
    await bootPage(page, restarted);
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    assert.equal(await page.textContent("#current-app-version"), next);
    await page.click("#check-update-btn");
    await page.waitForFunction(() => document.getElementById("update-status-msg").textContent === "You're up to date.");
  } finally {
    await context.close();
  }
});
