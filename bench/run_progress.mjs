// The progress screen following a 300-chapter realtime run in the browser (headless application,
// real engine, mock model answering at once, eight chapters at a time): the longest task in the
// page's performance timeline while the run's records arrive (target: none over 50 ms). The mock
// answers after 300 ms, so the run lasts long enough for a record every half second.
// PROFILE=1 prints the functions that took the most time; TRACE=1 the timeline's events (TRACE_FILE=f
// keeps the whole trace for the browser's performance panel).
//   node bench/run_progress.mjs [build dir]
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const build = resolve(process.argv[2] ?? "build");
process.env.ORVIK_BIN = join(build, "bin", "orvik");
const { chooseTargetLanguage, openStartPage, startApp, startMock } = await import("../tests/e2e/book-fixtures.mjs");
const { launchBrowser } = await import("../tests/e2e/harness.mjs");

const CHAPTERS = 300;
const home = mkdtempSync(join(tmpdir(), "orvik-bench-progress-"));
mkdirSync(join(home, "Books"), { recursive: true });
mkdirSync(join(home, "Out"), { recursive: true });
const epub = join(home, "Books", "long.epub");
const made = spawnSync(join(build, "bin", "orvik-epub-fixture"), [epub, "--chapters", String(CHAPTERS), "--chapter-bytes", "600"], { encoding: "utf8" });
if (made.status !== 0) throw new Error(made.stderr);

const mock = await startMock();
const app = await startApp(home, mock.port, { ORVIK_TEST_MODEL_BASE_URL: `http://127.0.0.1:${mock.port}/v1` });
await app.invoke("save_key", { provider: "openai", key: "sk-bench-0123456789abcdef" });
const browser = await launchBrowser();
let failed = false;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await openStartPage(context, app);
  await page.evaluate(() => localStorage.setItem("orvik.translateModel", "gpt-5.4-mini"));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
  await app.dialogs([{ kind: "open", paths: [epub] }]);
  await page.click("#pick-btn");
  await page.waitForFunction(() => document.getElementById("file-name")?.textContent === "long.epub");
  await chooseTargetLanguage(page, "French");
  await page.click("#mode-realtime");
  await page.selectOption("#chapter-concurrency-select", "8").catch(() => {});
  await page.waitForFunction(() => !document.getElementById("start-btn").disabled);
  await page.evaluate(() => {
    window.__tasks = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__tasks.push(e.duration);
    }).observe({ type: "longtask", buffered: false });
  });
  await mock.control({ latency_ms: 300 });
  const cdp = process.env.PROFILE ? await context.newCDPSession(page) : null;
  const trace = process.env.TRACE ? await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel"] }) : null;
  if (cdp) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  await app.dialogs([{ kind: "save", path: join(home, "Out", "long (French).epub") }]);
  const t0 = Date.now();
  await page.click("#start-btn");
  // Waited for by a plain property read once a second: a selector wait would check visibility
  // every frame, and that layout would be counted as the page's own.
  const shown = (id) => page.waitForFunction((i) => document.getElementById(i)?.hidden === false, id, { polling: 1000, timeout: 600000 });
  await shown("s-progress");
  await shown("s-result");
  const seconds = (Date.now() - t0) / 1000;
  if (process.env.TRACE) {
    const raw = (await browser.stopTracing()).toString();
    if (process.env.TRACE_FILE) writeFileSync(process.env.TRACE_FILE, raw);
    const events = JSON.parse(raw).traceEvents;
    const sum = new Map();
    const longest = new Map();
    for (const e of events) {
      if (e.ph !== "X" || !e.dur) continue;
      sum.set(e.name, (sum.get(e.name) ?? 0) + e.dur / 1000);
      longest.set(e.name, Math.max(longest.get(e.name) ?? 0, e.dur / 1000));
    }
    for (const [k, ms] of [...sum].sort((a, b) => b[1] - a[1]).slice(0, 14)) console.log(`${ms.toFixed(0).padStart(6)} ms  (longest ${longest.get(k).toFixed(0)})  ${k}`);
    // The page's own CPU time per task (the thread that paints): on a loaded machine a task's wall
    // time also holds the time the thread waited for a core.
    const paints = new Map();
    for (const e of events) if (e.name === "Paint") paints.set(e.tid, (paints.get(e.tid) ?? 0) + 1);
    const tid = [...paints].sort((a, b) => b[1] - a[1])[0]?.[0];
    const cpu = events.filter((e) => e.tid === tid && e.ph === "X" && e.name === "ThreadControllerImpl::RunTask").map((e) => (e.tdur ?? 0) / 1000);
    if (cpu.length)
      console.log(`page CPU: longest task ${Math.max(...cpu).toFixed(0)} ms, ${cpu.filter((x) => x > 50).length} tasks over 50 ms, ${cpu.reduce((a, b) => a + b, 0).toFixed(0)} ms in all`);
  }
  if (cdp) {
    const { profile } = await cdp.send("Profiler.stop");
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      const k = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
      self.set(k, (self.get(k) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`${ms.toFixed(0).padStart(6)} ms  ${k}`);
  }
  const tiles = await page.$$eval("#chapter-grid .grid-box-chapter", (els) => els.length);
  const { tasks, records } = await page.evaluate(() => ({
    tasks: window.__tasks,
    records: (document.getElementById("debug-log")?.textContent ?? "").split("\n").filter((l) => l.includes("[evt] status=")).length,
  }));
  const max = tasks.length ? Math.max(...tasks) : 0;
  console.log(`300-chapter run: ${tiles} tiles, ${records} records in ${seconds.toFixed(0)} s`);
  console.log(`longest task while records arrive: ${max.toFixed(0)} ms over ${tasks.length} long tasks ${JSON.stringify(tasks.map(Math.round))} (target: none over 50 ms)`);
  failed = max > 50;
} finally {
  await browser.close();
  await app.stop();
  mock.stop();
  rmSync(home, { recursive: true, force: true });
}
if (failed) console.log("OVER TARGET");
