// Starts `orvik --headless --test-hooks` in a fresh HOME and drives Debian's Chromium at it: every
// browser test launches it through `launchBrowser`.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const BIN = process.env.ORVIK_BIN ?? join(process.cwd(), "../../build/bin/orvik");
export const MANIFEST = process.env.ORVIK_FRONT_END_MANIFEST ?? join(process.cwd(), "../../build/front-end/manifest.json");
// Debian's headless shell when it is there: the same engine as Chromium without the desktop
// browser around it, so each page costs less processor time.
export const CHROMIUM =
  process.env.ORVIK_CHROMIUM || ["/usr/bin/chromium-headless-shell", "/usr/bin/chromium"].find((p) => existsSync(p)) || "/usr/bin/chromium";

export function manifest() {
  return JSON.parse(readFileSync(MANIFEST, "utf8"));
}

// opts.home: start in that HOME (made by an earlier startApp) instead of a fresh one.
export async function startApp(extraArgs = [], opts = {}) {
  const home = opts.home ?? mkdtempSync(join(tmpdir(), "orvik-e2e-"));
  for (const d of [".local/share", ".config", "tmp", "run"]) mkdirSync(join(home, d), { recursive: true });
  chmodSync(join(home, "run"), 0o700);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, ".local/share"), XDG_CONFIG_HOME: join(home, ".config"),
    XDG_RUNTIME_DIR: join(home, "run"), TMPDIR: join(home, "tmp"), ORVIK_SHELL: "headless", DBUS_SESSION_BUS_ADDRESS: "disabled:" };
  delete env.ORVIK_STATE_DB;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(BIN, ["--headless", "--test-hooks", ...extraArgs], { env, stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error(`orvik printed no address: ${buf}`)), 15000);
    child.stdout.on("data", (d) => {
      buf += d;
      const m = /Orvik is running at (\S+)/.exec(buf);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`orvik ended with ${code} before printing its address`)));
  });
  const u = new URL(url);
  const token = u.hash.replace("#token=", "");
  const origin = `${u.protocol}//${u.host}`;
  const hook = async (method, path, body) => {
    // A connection of its own for each call, as in book-fixtures.mjs.
    const r = await fetch(origin + path, { method, headers: { Authorization: `Bearer ${token}`, Connection: "close" }, body: body && JSON.stringify(body) });
    return r.json();
  };
  return {
    url, origin, token, home, child,
    log: () => hook("GET", "/test/log"),
    event: (e) => hook("POST", "/test/event", e),
    dialogs: (d) => hook("POST", "/test/dialogs", d),
    // keepHome: the HOME stays for a later startApp({ home }).
    async stop({ keepHome = false } = {}) {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      if (!keepHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
}

/** Marks the first-run gates as done in this profile, so the page opens on its start screen. */
export async function skipFirstRun(page) {
  await page.evaluate(() => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) {
      localStorage.setItem(k, "1");
    }
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
}
