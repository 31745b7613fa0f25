// The window back end under Xvfb: the window opens at 1160x740 titled "Orvik", the page loads from
// the private scheme in a secure context, its bridge answers, a screenshot is taken, and the page's
// local storage survives a restart; the taskbar progress goes out on the session bus; the tray
// icon is written to the user's private runtime folder, replacing a planted link, never through it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, readFileSync, existsSync, rmSync, statSync, lstatSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const BIN = process.env.ORVIK_BIN;
const OUT = process.env.ORVIK_SMOKE_DIR;

function runWindow(home, reportDir) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, ".local/share"), XDG_CONFIG_HOME: join(home, ".config"),
    XDG_RUNTIME_DIR: join(home, "run"), TMPDIR: join(home, "tmp"), ORVIK_SHELL: "gtk", NO_AT_BRIDGE: "1" };
  delete env.ORVIK_STATE_DB;
  const r = spawnSync("xvfb-run", ["-a", "-n", String(100 + (process.pid % 800)), "-s", "-screen 0 1400x900x24", "dbus-run-session", "--", BIN, "--test-hooks",
    "--smoke-report", reportDir], { env, encoding: "utf8", timeout: 120000 });
  assert.equal(r.status, 0, `orvik under Xvfb ended with ${r.status}: ${r.stderr}`);
  return JSON.parse(readFileSync(join(reportDir, "report.json"), "utf8"));
}

test("window, page, screenshot and kept local storage", () => {
  const home = mkdtempSync(join(tmpdir(), "orvik-gtk-"));
  for (const d of [".local/share", ".config", "tmp", "run"]) mkdirSync(join(home, d), { recursive: true });
  chmodSync(join(home, "run"), 0o700);
  try {
    rmSync(OUT, { recursive: true, force: true });
    const first = runWindow(home, OUT);
    assert.equal(first.width, 1160);
    assert.equal(first.height, 740);
    assert.equal(first.title, "Orvik");
    assert.deepEqual(first.icon_sizes, [16, 24, 32, 48, 64, 128, 256], "the window offers its icon beyond 16x16");
    assert.equal(first.page.url, "orvik://localhost/index.html");
    assert.equal(first.page.bridge, "ready");
    assert.equal(first.page.status, "Orvik 0.4.6");
    assert.equal(first.page.secure, true);
    assert.equal(first.progress, "sent", "the taskbar update went out on the session bus");
    assert.equal(first.page.storage, null);
    assert.ok(existsSync(join(OUT, "gtk-smoke.png")) && statSync(join(OUT, "gtk-smoke.png")).size > 1000);

    const icon = join(home, "run/orvik/icons/orvik-tray.png");
    const png = Buffer.from([0x89, 0x50, 0x4e, 0x47]);
    assert.deepEqual(readFileSync(icon).subarray(0, 4), png, "the tray icon is in the private runtime folder");
    assert.equal(statSync(join(home, "run/orvik/icons")).mode & 0o777, 0o700);
    // Links planted where the icon goes, and where it went before (a shared temporary folder), to
    // a file of the user's: the second start replaces the one and never looks at the other.
    const notes = join(home, "notes.txt");
    writeFileSync(notes, "my own notes", { mode: 0o600 });
    rmSync(icon);
    symlinkSync(notes, icon);
    const old = join(home, "tmp", `orvik-icons-${process.getuid()}`);
    mkdirSync(old, { recursive: true });
    symlinkSync(notes, join(old, "orvik-tray.png"));

    const second = runWindow(home, join(OUT, "restart"));
    assert.equal(second.page.storage, "kept");
    assert.ok(existsSync(join(home, ".local/share/Orvik/webview")));
    assert.equal(readFileSync(notes, "utf8"), "my own notes");
    assert.equal(statSync(notes).mode & 0o777, 0o600);
    assert.ok(lstatSync(icon).isFile(), "the planted link is replaced by the icon");
    assert.deepEqual(readFileSync(icon).subarray(0, 4), png);
    assert.ok(lstatSync(join(old, "orvik-tray.png")).isSymbolicLink());
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
