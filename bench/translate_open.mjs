// The Translate screen with a large book in the browser (headless application, real engine): the
// time from the pick (the open dialog's answer) to the frame that shows the verdict, and from a
// click on the chapter card to the frame that shows the chapter chooser with its rows, for books
// of 3,000 and 10,000 chapters of 20 paragraphs. Each pick starts from the idle screen, so the
// engine assesses the book every time.
// Targets: verdict within 300 ms at 3,000 chapters and 800 ms at 10,000; chooser within 150 ms at
// 10,000. PROFILE=1 prints where the page's time goes during one pick and one opening.
//   node bench/translate_open.mjs [build dir]
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const build = resolve(process.argv[2] ?? "build");
process.env.ORVIK_BIN = join(build, "bin", "orvik");
const { openStartPage, startApp } = await import("../tests/e2e/book-fixtures.mjs");
const { launchBrowser } = await import("../tests/e2e/harness.mjs");

const RUNS = Number(process.env.RUNS ?? 5);
const BOOKS = [
  { chapters: 3000, verdict: 300, chooser: null },
  { chapters: 10000, verdict: 800, chooser: 150 },
];
const home = mkdtempSync(join(tmpdir(), "orvik-bench-translate-"));
mkdirSync(join(home, "Library"), { recursive: true });
for (const b of BOOKS) {
  b.path = join(home, `book${b.chapters}.epub`);
  execFileSync(join(build, "bin", "orvik-epub-fixture"), [b.path, "--chapters", String(b.chapters), "--chapter-bytes", "3800"]);
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const app = await startApp(home, 9);
const browser = await launchBrowser();

// The page's own sampling profile of `fn`: the functions that took the most time themselves.
async function profiled(context, page, fn) {
  if (!process.env.PROFILE) return fn();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  const out = await fn();
  const { profile } = await cdp.send("Profiler.stop");
  const self = new Map();
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, i) => {
    const n = nodes.get(id);
    const k = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
    self.set(k, (self.get(k) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  });
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`    ${ms.toFixed(1).padStart(7)} ms  ${k}`);
  return out;
}

// From the call of `start` in the page to the first frame after which `selector` matches. The
// page's calls of the back end are timed on the way (`window.__ipcTimes`: each command's request,
// its answer's arrival and the answer read).
const untilFrame = (page, start, selector) =>
  page.evaluate(
    ({ start, selector }) =>
      new Promise((done) => {
        if (!window.__ipcTimes) {
          const fetchOnce = window.fetch.bind(window);
          window.fetch = async (url, options) => {
            const asked = performance.now();
            const res = await fetchOnce(url, options);
            const came = performance.now();
            window.__ipcAsked.push({ cmd: String(url).split("/").pop(), asked, came });
            const read = res.json.bind(res);
            res.json = async () => {
              const value = await read();
              window.__ipcTimes.push({ cmd: String(url).split("/").pop(), asked, came, read: performance.now() });
              return value;
            };
            return res;
          };
          // A large answer is read from its stream and parsed by the page itself: the end of
          // that parse is when it was read.
          const parse = JSON.parse;
          JSON.parse = (text, reviver) => {
            const value = parse(text, reviver);
            if (typeof text === "string" && text.length > 65536) window.__ipcLargeRead = performance.now();
            return value;
          };
        }
        window.__ipcTimes = [];
        window.__ipcAsked = [];
        const t0 = performance.now();
        document.getElementById(start).click();
        const look = () => {
          if (document.querySelector(selector)) requestAnimationFrame(() => done(performance.now() - t0));
          else requestAnimationFrame(look);
        };
        window.__ipcT0 = t0;
        look();
      }),
    { start, selector },
  );

// Where the last pick's time went: the assessment's round trip (engine and application), the
// reading of its answer in the page, and the drawing after it.
const pickParts = (page, total) =>
  page.evaluate((total) => {
    const a = (window.__ipcTimes ?? []).find((t) => t.cmd.startsWith("assess_")) ??
      (window.__ipcAsked ?? []).find((t) => t.cmd.startsWith("assess_"));
    if (!a) return "";
    const t0 = window.__ipcT0;
    const f = (x) => x.toFixed(0);
    const read = a.read ?? window.__ipcLargeRead;
    return `answer asked at ${f(a.asked - t0)} ms, came at ${f(a.came - t0)} ms, read by ${f(read - t0)} ms, verdict drawn at ${f(total)} ms`;
  }, total);

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await openStartPage(context, app);
  for (const b of BOOKS) {
    const verdicts = [];
    const choosers = [];
    let lastParts = "";
    for (let run = 0; run < RUNS; run++) {
      const last = run === RUNS - 1;
      await app.dialogs([{ kind: "open", paths: [b.path] }]);
      const pick = () => untilFrame(page, "pick-btn", ".translatability-panel:not([hidden])[class*='verdict-']");
      verdicts.push(last ? await profiled(context, page, pick) : await pick());
      if (last) lastParts = await pickParts(page, verdicts[verdicts.length - 1]);
      await page.waitForSelector("#chapter-selection-panel:not([hidden])");
      const open = () => untilFrame(page, "chapter-summary-card", "#chapter-modal[open] .cm-row");
      choosers.push(last ? await profiled(context, page, open) : await open());
      const rows = await page.$$eval("#chapter-modal .cm-row", (r) => r.length);
      if (run === 0) console.log(`  ${b.chapters} chapters: ${rows} rows drawn in the chooser`);
      await page.click("#chapter-modal-done");
      await page.click("#clear-book-btn");
      await page.waitForSelector("#s-idle:not([hidden])");
    }
    const v = median(verdicts);
    const c = median(choosers);
    const mark = (ms, target) => (target === null ? "" : ms <= target ? ` (target <= ${target} ms) ok` : ` (target <= ${target} ms) MISSED`);
    console.log(`Translate screen, ${b.chapters} chapters (median of ${RUNS}):`);
    console.log(`  pick to verdict drawn: ${v.toFixed(0)} ms${mark(v, b.verdict)}   [${verdicts.map((x) => x.toFixed(0)).join(", ")}]`);
    console.log(`  chapter chooser open:  ${c.toFixed(0)} ms${mark(c, b.chooser)}   [${choosers.map((x) => x.toFixed(0)).join(", ")}]`);
    if (lastParts) console.log(`  the last pick: ${lastParts}`);
  }
  await context.close();
} finally {
  await browser.close();
  await app.stop();
  rmSync(home, { recursive: true, force: true });
}
