// The headless application's page in the browser, opened afresh: the time from the navigation to
// its first paint, and to the end of its start-up sequence (data-boot="done"), as the page's own
// performance timeline has them. Targets: first paint within 300 ms, start-up within 600 ms. Also
// shown, with no target: when the screens loaded after start-up are all in (data-screens="ready").
//   node bench/page_start.mjs [build dir]
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const build = resolve(process.argv[2] ?? "build");
process.env.ORVIK_BIN = join(build, "bin", "orvik");
const { startApp } = await import("../tests/e2e/book-fixtures.mjs");
const { launchBrowser } = await import("../tests/e2e/harness.mjs");

const RUNS = Number(process.env.RUNS ?? 7);
const home = mkdtempSync(join(tmpdir(), "orvik-bench-start-"));
mkdirSync(join(home, "Library"), { recursive: true });
const app = await startApp(home, 9);
const browser = await launchBrowser();
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const paints = [];
const boots = [];
const readies = [];
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  // The first-run gates are passed, so the page starts as a returning user's does.
  await context.addInitScript(() => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
    new MutationObserver((_, obs) => {
      const root = document.documentElement;
      if (root.dataset.boot === "done" && window.__bootDone === undefined) window.__bootDone = performance.now();
      if (root.dataset.screens === "ready" && window.__screensReady === undefined) window.__screensReady = performance.now();
      if (window.__bootDone !== undefined && window.__screensReady !== undefined) obs.disconnect();
    }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-boot", "data-screens"] });
  });
  const page = await context.newPage();
  await page.goto(app.url);
  await page.waitForFunction(() => window.__bootDone !== undefined);
  for (let i = 0; i < RUNS; i++) {
    await page.reload();
    await page.waitForFunction(() => window.__bootDone !== undefined && window.__screensReady !== undefined);
    await page.waitForTimeout(200);
    const r = await page.evaluate(() => ({
      paint: performance.getEntriesByType("paint").find((p) => p.name === "first-contentful-paint")?.startTime ?? NaN,
      boot: window.__bootDone,
      ready: window.__screensReady,
    }));
    paints.push(r.paint);
    boots.push(r.boot);
    readies.push(r.ready);
  }
} finally {
  await browser.close();
  await app.stop();
  rmSync(home, { recursive: true, force: true });
}
const p = median(paints);
const b = median(boots);
console.log(`headless page, ${RUNS} loads: first paint ${p.toFixed(0)} ms (target <= 300 ms) ${p <= 300 ? "ok" : "MISSED"}; ` +
  `data-boot="done" ${b.toFixed(0)} ms (target <= 600 ms) ${b <= 600 ? "ok" : "MISSED"}`);
console.log(`  every screen in: ${median(readies).toFixed(0)} ms`);
console.log(`  each load: paint ${paints.map((x) => x.toFixed(0)).join(", ")}; boot ${boots.map((x) => x.toFixed(0)).join(", ")}`);
