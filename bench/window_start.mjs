// The window's start as a user sees it: `orvik` opened on a fresh HOME under Xvfb (with a session
// bus, as a desktop has), timed from its exec to the page's first paint reaching the window, and to
// the end of the page's start-up sequence (data-boot="done"). The window reports its steps through
// `--test-hooks --start-report DIR` and saves a screenshot at the first paint and once booted;
// the first light and dark starts' screenshots go where the browser tests put theirs.
// Target: the first paint within 1 s of the exec.
//   node bench/window_start.mjs [build dir]        (RUNS=5 by default)
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, chmodSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";

const build = resolve(process.argv[2] ?? "build");
const bin = join(build, "bin", "orvik");
const RUNS = Number(process.env.RUNS ?? 5);
const shotsDir = process.env.ORVIK_E2E_SHOTS ?? join(build, "e2e-screenshots");
const have = (cmd) => spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;

if (!have("Xvfb") || !have("dbus-daemon")) {
  console.log("window first paint: skipped (Xvfb or dbus-daemon is not installed)");
  process.exit(0);
}
if (!existsSync(join(build, "bin", "orvik-gtk.so"))) {
  console.log("window first paint: skipped (the window back end orvik-gtk.so was not built)");
  process.exit(0);
}

// Reads the first line a child writes on the given stream.
function firstLine(stream) {
  return new Promise((res, rej) => {
    let text = "";
    stream.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl >= 0) res(text.slice(0, nl).trim());
    });
    stream.on("end", () => rej(new Error("ended before a line")));
  });
}

const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
const display = ":" + (await firstLine(xvfb.stdio[3]));
const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
const busAddress = await firstLine(bus.stdout);

const now = () => performance.timeOrigin + performance.now();
function startOnce(reportDir, extraEnv) {
  const home = mkdtempSync(join(tmpdir(), "orvik-bench-window-"));
  for (const d of [".local/share", ".config", "tmp", "run"]) mkdirSync(join(home, d), { recursive: true });
  chmodSync(join(home, "run"), 0o700);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, ".local/share"), XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"), XDG_RUNTIME_DIR: join(home, "run"), TMPDIR: join(home, "tmp"), DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: busAddress, ORVIK_SHELL: "gtk", NO_AT_BRIDGE: "1", ...extraEnv };
  delete env.WAYLAND_DISPLAY;
  delete env.ORVIK_STATE_DB;
  rmSync(reportDir, { recursive: true, force: true });
  return new Promise((res, rej) => {
    const t0 = now();
    const child = spawn(bin, ["--test-hooks", "--start-report", reportDir], { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      // The web process may still be writing its caches there for a moment after the exit.
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      } catch {}
      if (code !== 0 || !existsSync(join(reportDir, "report.json"))) return rej(new Error(`orvik ended with ${code}: ${stderr}`));
      const marks = JSON.parse(readFileSync(join(reportDir, "report.json"), "utf8"));
      const at = (k) => (typeof marks[k] === "number" ? marks[k] - t0 : NaN);
      res({ mapped: at("window_mapped"), load: at("load_started"), pagePaint: at("page_first_paint"), paint: at("page_first_paint_seen"),
        boot: at("page_boot_done_seen") });
    });
  });
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const load = loadavg().map((x) => x.toFixed(2)).join(" ");
const runs = [];
try {
  mkdirSync(shotsDir, { recursive: true });
  for (const [scheme, extraEnv] of [["light", {}], ["dark", { GTK_THEME: "Adwaita:dark" }]]) {
    const dir = join(tmpdir(), `orvik-bench-window-${scheme}`);
    const r = await startOnce(dir, extraEnv);
    for (const shot of ["first-paint", "booted"]) {
      if (existsSync(join(dir, `${shot}.png`))) copyFileSync(join(dir, `${shot}.png`), join(shotsDir, `window-${shot}-${scheme}.png`));
    }
    rmSync(dir, { recursive: true, force: true });
    if (scheme === "light") runs.push(r);
  }
  for (let i = runs.length; i < RUNS; i++) {
    const dir = join(tmpdir(), "orvik-bench-window-run");
    runs.push(await startOnce(dir, {}));
    rmSync(dir, { recursive: true, force: true });
  }
} finally {
  bus.kill();
  xvfb.kill();
}
const m = (k) => median(runs.map((r) => r[k]));
const paint = m("paint");
console.log(`window on a fresh HOME under Xvfb, ${runs.length} starts: first paint ${paint.toFixed(0)} ms after exec (target <= 1000 ms) ` +
  `${paint <= 1000 ? "ok" : "MISSED"}; load average at start ${load}, at end ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
console.log(`  medians: window mapped ${m("mapped").toFixed(0)} ms, page load started ${m("load").toFixed(0)} ms, ` +
  `painted (page's clock) ${m("pagePaint").toFixed(0)} ms, data-boot="done" ${m("boot").toFixed(0)} ms`);
console.log(`  each start: first paint ${runs.map((r) => r.paint.toFixed(0)).join(", ")}`);
console.log(`  screenshots: ${join(shotsDir, "window-{first-paint,booted}-{light,dark}.png")}`);
