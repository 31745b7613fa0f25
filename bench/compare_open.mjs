// Compare & Edit on a 300-chapter book in the browser (headless application, real engine): how long
// the screen takes from opening to the first chapter on screen (target under 2 s), and the longest
// task while the columns and the rail scroll and chapters are stepped through (target: none over
// 50 ms). The book folder is laid out as a translation and a polish leave it, so the comparison
// carries all three versions of every chapter. The book has a glossary whose words stand in every
// paragraph (the glossary check's worst case): the bench also times the glossary chip's arrival and
// the longest task from the opening until then.
//   node bench/compare_open.mjs [build dir]
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const build = resolve(process.argv[2] ?? "build");
process.env.ORVIK_BIN = join(build, "bin", "orvik");
const { openStartPage, startApp, startMock } = await import("../tests/e2e/book-fixtures.mjs");
const { launchBrowser } = await import("../tests/e2e/harness.mjs");

const CHAPTERS = 300;
const home = mkdtempSync(join(tmpdir(), "orvik-bench-compare-"));
const id = "c0ffee000300";
const book = join(home, "Library", id);
mkdirSync(join(book, "chapters", "source"), { recursive: true });
mkdirSync(join(book, "polish_chapters"), { recursive: true });
execFileSync(join(build, "bin", "orvik-epub-fixture"), [join(book, "source.epub"), "--chapters", String(CHAPTERS)]);
writeFileSync(join(book, "meta.json"), JSON.stringify({ title: "The Long Book", author: "Ada Marlow", language: "en", target_language: "German", epub_id: id }));
writeFileSync(join(book, "production_summary.json"), JSON.stringify({ model: "custom/mock", mode: "standard", cost_usd: 1.2, started_at: 1, finished_at: 3601, translatable_chapters: CHAPTERS, total_chapters: CHAPTERS + 2 }));
writeFileSync(join(book, "glossary.json"), JSON.stringify({
  terms: [["harbour", "Hafen"], ["lamp room", "Lampenraum"], ["tide", "Gezeiten"], ["rocks", "Felsen"], ["evening", "Abend"]]
    .map(([term, suggested_translation]) => ({ term, suggested_translation })),
  name_renderings: [{ source: "Vellmouth", target_rendering: "Wellmund" }], names: ["Tobias", "Elin"],
}));
for (let i = 1; i <= CHAPTERS; i++) {
  const n = String(i).padStart(3, "0");
  const src = execFileSync("unzip", ["-p", join(book, "source.epub"), `OEBPS/Text/chapter${n}.xhtml`], { encoding: "utf8" });
  const translated = src.replace(/>([^<]+)</g, (m, text) => `>${text.toUpperCase()}<`);
  writeFileSync(join(book, "chapters", `ch${n}.xhtml`), translated);
  writeFileSync(join(book, "polish_chapters", `ch${n}.xhtml`), translated.replace(/HARBOUR/g, "PORT"));
}

const mock = await startMock();
const app = await startApp(home, mock.port);
const browser = await launchBrowser();
let failed = false;
try {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 } });
  const page = await openStartPage(context, app);
  const record = (await app.invoke("list_library")).find((e) => e.epub_id === id);
  const probe = await app.invoke("get_polish_comparison", { epubId: id });
  if (process.env.PROBE) {
    let t = Date.now(); await app.invoke("get_polish_comparison", { epubId: id }); console.log("invoke", Date.now() - t);
    const r = await page.evaluate(async (rec) => {
      const out = {};
      let t0 = performance.now();
      const obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) (out.tasks ??= []).push(Math.round(e.duration)); });
      obs.observe({ type: "longtask" });
      await window.orvikCompare.openCompare(rec); out.open = performance.now() - t0;
      await new Promise((r) => setTimeout(r, 2000));
      t0 = performance.now(); document.getElementById("compare-next").click(); out.step = performance.now() - t0;
      await new Promise((r) => setTimeout(r, 500));
      return out;
    }, record);
    console.log(JSON.stringify(r));
  }
  const runs = [];
  for (let round = 0; round < 3; round++) {
    const ms = await page.evaluate(async (rec) => {
      const t0 = performance.now();
      await window.orvikCompare.openCompare(rec);
      await new Promise((r) => requestAnimationFrame(() => r()));
      if (!document.querySelector("#compare-columns [data-cmp-block]")) throw new Error(`no chapter on screen: ${document.getElementById("compare-empty").textContent}`);
      const ms = performance.now() - t0;
      document.getElementById("compare-dialog").close();
      return ms;
    }, record);
    runs.push(ms);
  }
  const gloss = await page.evaluate(async (rec) => {
    const tasks = [];
    const obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) tasks.push(e.duration); });
    obs.observe({ type: "longtask", buffered: false });
    const t0 = performance.now();
    await window.orvikCompare.openCompare(rec);
    while (!document.querySelector("#compare-summary .compare-chip-glossary")) await new Promise((r) => setTimeout(r, 20));
    const ms = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 100));
    obs.disconnect();
    document.getElementById("compare-dialog").close();
    return { ms, max: tasks.length ? Math.max(...tasks) : 0, chip: document.querySelector("#compare-summary .compare-chip-glossary").textContent };
  }, record);
  await page.evaluate((rec) => window.orvikCompare.openCompare(rec), record);
  await page.waitForSelector("#compare-columns [data-cmp-block]");
  const longest = await page.evaluate(async () => {
    const tasks = [];
    const obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) tasks.push(e.duration); });
    obs.observe({ type: "longtask", buffered: false });
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const right = document.getElementById("compare-col-right");
    const rail = document.getElementById("compare-rail");
    for (let y = 0; y <= right.scrollHeight; y += 60) { right.scrollTop = y; await frame(); }
    for (let y = 0; y <= rail.scrollHeight; y += 120) { rail.scrollTop = y; await frame(); }
    for (let i = 0; i < 20; i++) { document.getElementById("compare-next").click(); await frame(); await frame(); }
    await new Promise((r) => setTimeout(r, 200));
    obs.disconnect();
    return { max: tasks.length ? Math.max(...tasks) : 0, count: tasks.length };
  });
  const best = Math.min(...runs);
  console.log(`compare open, ${CHAPTERS} chapters: ${runs.map((r) => r.toFixed(0)).join(" / ")} ms (best ${best.toFixed(0)} ms, target < 2000 ms)`);
  console.log(`longest task while scrolling and stepping: ${longest.max.toFixed(0)} ms over ${longest.count} long tasks (target: none over 50 ms)`);
  console.log(`glossary chip after ${gloss.ms.toFixed(0)} ms ("${gloss.chip}"); longest task from opening to chip: ${gloss.max.toFixed(0)} ms`);
  failed = best >= 2000 || longest.max > 50;
} finally {
  await browser.close();
  await app.stop();
  mock.stop();
  rmSync(home, { recursive: true, force: true });
}
if (failed) console.log("OVER TARGET");
