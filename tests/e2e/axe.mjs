// The accessibility check of the browser tests: axe-core's serious and critical findings on the
// page or one part of it, in the light and dark themes and laid out right to left.
import assert from "node:assert/strict";
import { appendFileSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

/**
 * Serious and critical axe violations inside `scope` (a selector, or the whole page); `rules`
 * narrows the check to those rule ids.
 */
export async function axeViolations(page, scope, rules = null) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async ({ scope, rules }) => {
    if (scope && !document.querySelector(scope)) return [`${scope}: not on the page`];
    const result = await window.axe.run(scope ?? document, { resultTypes: ["violations"], ...(rules ? { runOnly: rules } : {}) });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")} ${n.failureSummary}`).join(" | ")}`);
  }, { scope, rules });
}

/** The page's colour scheme as the test left it, so a check can put it back. */
async function currentScheme(page) {
  return page.evaluate(() => (matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"));
}

// What each way of looking at a screen changes: the light theme laid out left to right gets every
// rule; the dark theme and the right-to-left layout change colours and where text falls, not
// names or roles, so they get the contrast rule only (the costly one, measured once more).
const VARIANTS = {
  light: { scheme: "light", rtl: false, rules: null },
  dark: { scheme: "dark", rtl: false, rules: ["color-contrast"] },
  rtl: { scheme: null, rtl: true, rules: ["color-contrast"] },
  "dark-rtl": { scheme: "dark", rtl: true, rules: ["color-contrast"] },
};

/**
 * Asserts that `scope` (a selector, or the whole page) has no serious or critical axe finding,
 * and leaves the page as it found it. By default it looks twice: in the light theme with every
 * rule, then in the dark theme laid out right to left as in Arabic (`dir="rtl" lang="ar"` on the
 * page) for contrast. `variants` picks others: "light", "dark", "rtl", "dark-rtl". Transitions are
 * off while it measures, so colours are read at rest.
 */
export async function assertAccessible(page, label, { scope, variants = ["light", "dark-rtl"] } = {}) {
  const before = await currentScheme(page);
  await page.evaluate(() => {
    if (document.getElementById("axe-still")) return;
    const style = document.createElement("style");
    style.id = "axe-still";
    style.textContent = "*,*::before,*::after{transition:none!important;animation:none!important}";
    document.head.append(style);
  });
  const found = [];
  try {
    for (const name of variants) {
      const v = VARIANTS[name];
      if (!v) throw new Error(`no such variant: ${name}`);
      await page.emulateMedia({ colorScheme: v.scheme ?? before });
      if (v.rtl) {
        await page.evaluate(() => {
          const html = document.documentElement;
          html.dataset.axeDir = html.getAttribute("dir") ?? "";
          html.dataset.axeLang = html.getAttribute("lang") ?? "";
          html.setAttribute("dir", "rtl");
          html.setAttribute("lang", "ar");
        });
      }
      try {
        for (const f of await axeViolations(page, scope, v.rules)) found.push(`[${name}] ${f}`);
      } finally {
        if (v.rtl) {
          await page.evaluate(() => {
            const html = document.documentElement;
            for (const [attr, key] of [["dir", "axeDir"], ["lang", "axeLang"]]) {
              if (html.dataset[key]) html.setAttribute(attr, html.dataset[key]);
              else html.removeAttribute(attr);
              delete html.dataset[key];
            }
          });
        }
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
