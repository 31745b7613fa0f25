// The Library view with 2,000 books in the browser (headless application, hand-made book folders):
// the time from a click on the tab to the frame that shows rows, the long tasks while it opens,
// while the list scrolls and while a search is typed, and each search keystroke's frame (the
// browser's event timing: from the key to the frame that shows its effect).
// Targets: rows within 300 ms, no long task over 50 ms, every keystroke's frame within 50 ms.
//   node bench/library_open.mjs [build dir]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const build = resolve(process.argv[2] ?? "build");
process.env.ORVIK_BIN = join(build, "bin", "orvik");
const { openStartPage, startApp } = await import("../tests/e2e/book-fixtures.mjs");
const { launchBrowser } = await import("../tests/e2e/harness.mjs");

const BOOKS = 2000;
const RUNS = Number(process.env.RUNS ?? 3);
const home = mkdtempSync(join(tmpdir(), "orvik-bench-library-"));
const lib = join(home, "Library");
const words = ["Winter", "Salt", "River", "Lantern", "Ferry", "Cedar", "Hours", "Engine", "Garden", "Harbour", "Orchard", "Mirror"];
const authors = ["Ines Moe", "Tom Berg", "Ada Lind", "Jon Vik", "Mara Holt", "Eli Sand"];
for (let i = 0; i < BOOKS; i++) {
  const id = (0xb00000000000 + i).toString(16);
  const dir = join(lib, id);
  mkdirSync(dir, { recursive: true });
  const title = `${words[i % words.length]} ${words[(i * 7) % words.length].toLowerCase()} ${i}`;
  const month = String(1 + (i % 12)).padStart(2, "0");
  writeFileSync(join(dir, "meta.json"), JSON.stringify({ title, author: authors[i % authors.length], language: "en", target_language: i % 3 ? "de" : "fr",
    uploaded_at: `2025-${month}-${String(1 + (i % 28)).padStart(2, "0")}T10:00:00Z`, epub_id: id }));
  if (i % 4 !== 3)
    writeFileSync(join(dir, "production_summary.json"), JSON.stringify({ model: "gpt-5", model_label: "GPT-5", mode: "standard", cost_usd: 0.5 + (i % 17) / 10 }));
  if (i % 5 === 0) writeFileSync(join(dir, "polish_summary.json"), JSON.stringify({ model: "claude-x", model_label: "Claude X", cost_usd: 0.3 }));
}

const app = await startApp(home, 9);
const browser = await launchBrowser();
// The page thread's tasks in a trace of `fn`, by the processor time each took: on a loaded machine a
// task's wall time also holds the time its thread waited for a core. TRACE=1 prints the busiest events.
// The tracer slows the page down itself, so the runs that take wall times are not traced: the first
// RUNS runs give the wall-clock figures, the next RUNS the processor times.
let traced = false;
async function cpuTasks(page, fn) {
  if (!traced) {
    await fn();
    return [];
  }
  await browser.startTracing(page, { categories: ["devtools.timeline", "toplevel"] });
  await fn();
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const paints = new Map();
  for (const e of events) if (e.name === "Paint") paints.set(e.tid, (paints.get(e.tid) ?? 0) + 1);
  const tid = [...paints].sort((a, b) => b[1] - a[1])[0]?.[0];
  if (process.env.TRACE) {
    const sum = new Map();
    for (const e of events) if (e.tid === tid && e.ph === "X" && e.tdur) sum.set(e.name, (sum.get(e.name) ?? 0) + e.tdur / 1000);
    for (const [k, ms] of [...sum].sort((a, b) => b[1] - a[1]).slice(1, 12)) console.log(`    ${ms.toFixed(0).padStart(6)} ms cpu  ${k}`);
  }
  return events.filter((e) => e.tid === tid && e.ph === "X" && e.name === "ThreadControllerImpl::RunTask").map((e) => (e.tdur ?? 0) / 1000);
}
const max = (v) => (v.length ? Math.max(...v) : 0);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const results = [];
try {
  for (let run = 0; run < 2 * RUNS; run++) {
    traced = run >= RUNS;
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await openStartPage(context, app);
    await page.evaluate(() => {
      window.__long = [];
      window.__events = [];
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__long.push({ at: e.startTime, ms: e.duration });
      }).observe({ type: "longtask" });
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) if (e.name === "keydown" || e.name === "input" || e.name === "keyup") window.__events.push({ name: e.name, ms: e.duration });
      }).observe({ type: "event", durationThreshold: 16 });
    });
    // Opening: the click, then the first frame with a real row in it.
    let open;
    const cpuOpen = await cpuTasks(page, async () => {
    open = await page.evaluate(
      () =>
        new Promise((done) => {
          const t0 = performance.now();
          document.getElementById("tab-library").click();
          const look = () => {
            if (document.querySelector("#library-list .library-row:not(.is-placeholder)")) done({ t0, ms: performance.now() - t0 });
            else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        }),
    );
    await page.waitForTimeout(1500);
    });
    const longOpen = await page.evaluate((t0) => window.__long.filter((x) => x.at >= t0 - 1).map((x) => x.ms), open.t0);
    // Scrolling: the wheel down the whole list and back up a little.
    await page.evaluate(() => (window.__long = []));
    await page.mouse.move(400, 500);
    const cpuScroll = await cpuTasks(page, async () => {
    for (let i = 0; i < 40; i++) {
      await page.mouse.wheel(0, 1200);
      await page.waitForTimeout(50);
    }
    for (let i = 0; i < 10; i++) {
      await page.mouse.wheel(0, -1500);
      await page.waitForTimeout(50);
    }
    await page.waitForTimeout(500);
    });
    const longScroll = await page.evaluate(() => window.__long.map((x) => x.ms));
    // Typing a search, at a typist's pace; then clearing it.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.evaluate(() => {
      window.__long = [];
      window.__events = [];
    });
    await page.click("#library-search");
    if (process.env.PROFILE) await page.evaluate(() => { window.__calls = []; const f = window.fetch; window.fetch = (u, o) => { window.__calls.push(String(u)); return f(u, o); }; });
    const cdp = process.env.PROFILE ? await context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    const cpuType = await cpuTasks(page, async () => {
      await page.keyboard.type("river 1", { delay: 120 });
      await page.waitForTimeout(400);
      for (let i = 0; i < 7; i++) await page.keyboard.press("Backspace", { delay: 80 });
      await page.waitForTimeout(1000);
    });
    if (cdp) {
      const { profile } = await cdp.send("Profiler.stop");
      const self = new Map();
      const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
      profile.samples.forEach((id, i) => {
        const n = nodes.get(id);
        const k = `${n.callFrame.functionName || "(anon)"} :${n.callFrame.lineNumber}`;
        self.set(k, (self.get(k) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
      });
      for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`    ${ms.toFixed(0).padStart(6)} ms  ${k}`);
    }
    if (process.env.PROFILE) console.log(await page.evaluate(() => JSON.stringify(window.__calls.reduce((m, c) => ((m[c] = (m[c] ?? 0) + 1), m), {}))));
    const typed = await page.evaluate(() => ({ long: window.__long.map((x) => x.ms), events: window.__events.map((e) => e.ms) }));
    const rows = await page.$$eval("#library-list .library-row", (els) => els.length);
    await context.close();
    results.push({ open: open.ms, longOpen, longScroll, longType: typed.long, keyFrame: typed.events.length ? Math.max(...typed.events) : 0, rows,
      cpuOpen: max(cpuOpen), cpuScroll: max(cpuScroll), cpuType: max(cpuType), traced });
  }
} finally {
  await browser.close();
  await app.stop();
  rmSync(home, { recursive: true, force: true });
}
const fmt = (ms) => `${ms.toFixed(0)} ms`;
for (const [i, r] of results.entries())
  console.log(r.traced
    ? `  run ${i + 1} (traced): longest task in processor time: opening ${fmt(r.cpuOpen)}, scrolling ${fmt(r.cpuScroll)}, typing ${fmt(r.cpuType)}`
    : `  run ${i + 1}: rows ${fmt(r.open)}, longest task opening ${fmt(max(r.longOpen))} (${r.longOpen.length}), scrolling ${fmt(max(r.longScroll))} (${r.longScroll.length}), typing ${fmt(max(r.longType))} (${r.longType.length}), slowest keystroke frame ${fmt(r.keyFrame)}; ${r.rows} rows drawn at the end`);
const wall = results.filter((r) => !r.traced);
const cpuRuns = results.filter((r) => r.traced);
const m = {
  open: median(wall.map((r) => r.open)),
  longOpen: median(wall.map((r) => max(r.longOpen))),
  longScroll: median(wall.map((r) => max(r.longScroll))),
  longType: median(wall.map((r) => max(r.longType))),
  keyFrame: median(wall.map((r) => r.keyFrame)),
  cpu: median(cpuRuns.map((r) => Math.max(r.cpuOpen, r.cpuScroll, r.cpuType))),
};
const mark = (v, target) => (v <= target ? "ok" : "MISSED");
console.log(`Library, ${BOOKS} books (median of ${RUNS}):`);
console.log(`  tab to rows: ${fmt(m.open)} (target <= 300 ms) ${mark(m.open, 300)}`);
console.log(`  longest task while opening: ${fmt(m.longOpen)} (target <= 50 ms) ${mark(m.longOpen, 50)}`);
console.log(`  longest task while scrolling: ${fmt(m.longScroll)} (target <= 50 ms) ${mark(m.longScroll, 50)}`);
console.log(`  longest task while typing a search: ${fmt(m.longType)} (target <= 50 ms) ${mark(m.longType, 50)}`);
console.log(`  longest task in processor time (opening, scrolling, typing): ${fmt(m.cpu)} (target <= 50 ms) ${mark(m.cpu, 50)}`);
console.log(`  slowest search keystroke's frame: ${fmt(m.keyFrame)} (target <= 50 ms) ${mark(m.keyFrame, 50)}`);
