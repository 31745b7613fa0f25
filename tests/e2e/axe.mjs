// The accessibility check of the browser tests: axe-core's serious and critical findings on the
// page or one part of it, in the light and dark themes and laid out right to left.
import assert from "node:assert/strict";
import { appendFileSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

/** Serious and critical axe violations inside `scope` (a selector, or the whole page). */
export async function axeViolations(page, scope) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async (scope) => {
    if (scope && !document.querySelector(scope)) return [`${scope}: not on the page`];
    const result = await window.axe.run(scope ?? document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")} ${n.failureSummary}`).join(" | ")}`);
  }, scope);
}

/** The page's colour scheme as the test left it, so a check can put it back. */
async function currentScheme(page) {
  return page.evaluate(() => (matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"));
}

/**
 * Asserts that `scope` (a selector, or the whole page) has no serious or critical axe finding in
 * the light theme, the dark theme and laid out right to left as in Arabic, and leaves the page as
 * it found it. Transitions are switched off while it measures, so colours are read at rest.
 * `variants` narrows the check, e.g. ["light"].
 */
export async function assertAccessible(page, label, { scope, variants = ["light", "dark", "rtl"] } = {}) {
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
    for (const variant of variants) {
      if (variant === "rtl") {
        await page.evaluate(() => {
          const html = document.documentElement;
          html.dataset.axeDir = html.getAttribute("dir") ?? "";
          html.dataset.axeLang = html.getAttribute("lang") ?? "";
          html.setAttribute("dir", "rtl");
          html.setAttribute("lang", "ar");
        });
        await page.emulateMedia({ colorScheme: before });
      } else {
        await page.emulateMedia({ colorScheme: variant });
      }
      try {
        for (const v of await axeViolations(page, scope)) found.push(`[${variant}] ${v}`);
      } finally {
        if (variant === "rtl") {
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
