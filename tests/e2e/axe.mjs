// The accessibility check of the browser tests: axe-core's serious and critical findings of every
// WCAG 2.x A and AA rule (and axe's best practices) on the page or one part of it, in the light
// and dark themes and in the real Arabic interface.
import assert from "node:assert/strict";
import { appendFileSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

/** The rule sets every scan runs: WCAG 2.0, 2.1 and 2.2 at levels A and AA, and the best practices. */
export const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];

/**
 * Serious and critical axe violations inside `scope` (a selector, or the whole page); `rules`
 * narrows the check to those rule ids.
 */
export async function axeViolations(page, scope, rules = null) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async ({ scope, runOnly }) => {
    if (scope && !document.querySelector(scope)) return [`${scope}: not on the page`];
    const result = await window.axe.run(scope ?? document, { resultTypes: ["violations"], runOnly });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")} ${n.failureSummary}`).join(" | ")}`);
  }, { scope, runOnly: rules ?? { type: "tag", values: AXE_TAGS } });
}

/** The page's colour scheme as the test left it, so a check can put it back. */
async function currentScheme(page) {
  return page.evaluate(() => (matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"));
}

const STILL = "*,*::before,*::after{transition:none!important;animation:none!important}";

async function holdStill(page) {
  await page.evaluate((css) => {
    if (document.getElementById("axe-still")) return;
    const style = document.createElement("style");
    style.id = "axe-still";
    style.textContent = css;
    document.head.append(style);
  }, STILL);
}

/**
 * The same application in a page of its own with the interface in Arabic, chosen as a user
 * chooses it (the stored language, then a fresh start of the page), with the test page's other
 * stored settings. The test's own page is left as it is.
 */
export async function openInArabic(page, { scheme = "light" } = {}) {
  const { url, storage } = await page.evaluate(() => ({
    url: `${location.origin}${location.pathname}#token=${sessionStorage.getItem("orvik.bridgeToken") ?? ""}`,
    storage: Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])),
  }));
  const context = await page.context().browser().newContext({ viewport: page.viewportSize(), colorScheme: scheme });
  await context.addInitScript((storage) => {
    if (sessionStorage.getItem("axe-seeded")) return;
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    localStorage.setItem("orvik.uiLanguage", "ar");
    sessionStorage.setItem("axe-seeded", "1");
  }, storage);
  const ar = await context.newPage();
  await ar.goto(url);
  await ar.waitForFunction(() => document.documentElement.dataset.boot === "done" && document.documentElement.dataset.screens === "ready");
  assert.equal(await ar.evaluate(() => document.documentElement.dir), "rtl", "the Arabic interface reads right to left");
  return { page: ar, close: () => context.close() };
}

/**
 * Asserts that `scope` (a selector, or the whole page) has no serious or critical axe finding,
 * and leaves the page as it found it. `variants` says how it looks: "light" and "dark" scan the
 * test's page in each theme; "rtl" scans the same screen in the Arabic interface, which `reopen`
 * (async, given the Arabic page) brings up there, as the test brought it up in English. Each
 * screen needs all three once; a screen already seen that way is looked at again in "light"
 * only. Transitions are off while it measures, so colours are read at rest.
 */
export async function assertAccessible(page, label, { scope, variants = ["light", "dark", "rtl"], reopen } = {}) {
  const before = await currentScheme(page);
  const found = [];
  try {
    for (const name of variants) {
      if (name === "light" || name === "dark") {
        await page.emulateMedia({ colorScheme: name });
        await holdStill(page);
        for (const f of await axeViolations(page, scope)) found.push(`[${name}] ${f}`);
      } else if (name === "rtl") {
        if (!reopen) throw new Error(`${label}: the right-to-left scan needs a reopen function`);
        const ar = await openInArabic(page);
        try {
          await reopen(ar.page);
          await holdStill(ar.page);
          for (const f of await axeViolations(ar.page, scope)) found.push(`[rtl] ${f}`);
        } finally {
          await ar.close();
        }
      } else {
        throw new Error(`no such variant: ${name}`);
      }
    }
  } finally {
    await page.emulateMedia({ colorScheme: before });
    await page.evaluate(() => document.getElementById("axe-still")?.remove());
  }
  // ORVIK_AXE_LIST=<file> lists every finding of a run there instead of stopping at the first screen.
  if (process.env.ORVIK_AXE_LIST) {
    if (found.length) appendFileSync(process.env.ORVIK_AXE_LIST, `## ${label}\n${found.join("\n")}\n`);
    return;
  }
  assert.deepEqual(found, [], `accessibility of ${label}`);
}
