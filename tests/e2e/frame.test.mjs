// The page frame in Chromium as a keyboard, screen-reader and right-to-left user meets it: the
// accessibility check (axe-core) over the frame and every dialog, the tabs pattern, the guide's
// names, right-to-left layout, the glyphs of the language names, and a small zoomed window.
// Screenshots land in build/e2e-screenshots/frame-*.png.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { startApp, launchBrowser, BIN } from "./harness.mjs";
import { axeViolations } from "./axe.mjs";

const shotsDir = process.env.ORVIK_E2E_SHOTS ?? resolve(dirname(BIN), "../e2e-screenshots");

let app, browser;
before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

// A few frame texts in Arabic and Japanese, served in place of the (still English) catalogues.
const CATALOGUE_TEXTS = {
  ar: {
    "tabs.translate": "ترجمة", "tabs.collect": "تجميع", "tabs.library": "المكتبة", "tabs.stats": "الإحصاءات",
    "header.minimalism": "بساطة", "news.button": "الأخبار", "header.howOrvik": "كيف يعمل Orvik",
    "header.apiHelp": "مفاتيح API والتكاليف", "shell.dropZone.title": "أسقط ملف EPUB أو PDF هنا",
    "simple.switch.simple": "مبسّط", "prose.howOrvik.title": "كيف يعمل Orvik",
  },
  ja: {
    "tabs.translate": "翻訳", "tabs.collect": "収集", "tabs.library": "ライブラリ", "tabs.stats": "統計",
    "header.minimalism": "ミニマル", "news.button": "ニュース", "header.howOrvik": "Orvik のしくみ",
    "header.apiHelp": "API キーと費用", "shell.dropZone.title": "EPUB または PDF をここにドロップ",
    "simple.switch.simple": "シンプル", "prose.howOrvik.title": "Orvik のしくみ",
  },
};

/**
 * One browser context for fn; the first-run gates are passed unless `firstRun` is set, which
 * also starts an application of its own (the back end remembers the accepted terms).
 */
async function withPage({ firstRun = false, lang = null, realCatalogue = false, ...options }, fn) {
  const own = firstRun ? await startApp() : null;
  const target = own ?? app;
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  for (const [code, texts] of Object.entries(realCatalogue ? {} : CATALOGUE_TEXTS)) {
    await page.route(new RegExp(`/assets/${code}-[A-Za-z0-9_-]{8}\\.json$`), (r) =>
      r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(texts) }));
  }
  try {
    await page.goto(target.url);
    await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    if (!firstRun || lang) {
      await page.evaluate(({ firstRun, lang }) => {
        if (!firstRun) {
          for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) {
            localStorage.setItem(k, "1");
          }
        }
        if (lang) localStorage.setItem("orvik.uiLanguage", lang);
      }, { firstRun, lang });
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.boot === "done");
    }
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await own?.stop();
  }
}

/** Controls whose border is below 3:1 against their own fill or the page behind them. */
function weakOutlines(page, selector) {
  return page.evaluate((selector) => {
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = (c) => {
      const [r, g, b] = rgb(c).map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const page = getComputedStyle(document.documentElement).backgroundColor;
    return [...document.querySelectorAll(selector)].flatMap((el) => {
      const s = getComputedStyle(el);
      const worst = Math.min(ratio(s.borderTopColor, s.backgroundColor), ratio(s.borderTopColor, page));
      return worst < 3 ? [`${el.id || el.className}: ${worst.toFixed(2)}`] : [];
    });
  }, selector);
}

/** Opens a dialog of the frame the way the page does (or plainly, for those opened by a notice). */
async function openDialog(page, id) {
  const opener = { "settings-modal": "#settings-btn", "api-help-modal": "#api-help-btn", "how-orvik-modal": "#how-orvik-btn", "news-dialog": "#news-btn" }[id];
  if (opener) await page.click(opener);
  else await page.evaluate((id) => document.getElementById(id).showModal(), id);
  await page.waitForSelector(`#${id}[open]`);
  // Let opening transitions end before colours are measured.
  await page.waitForTimeout(350);
}

const DIALOGS = ["settings-modal", "api-help-modal", "how-orvik-modal", "whats-new-modal", "library-intro-modal",
  "gemini-free-tier-modal", "news-dialog"];

// Light, dark, and the interface in Arabic with its own catalogue.
for (const [scheme, lang] of [["light", null], ["dark", null], ["light", "ar"]]) {
  const looks = lang ? `${lang}, ${scheme}` : scheme;
  test(`no serious or critical accessibility fault in the frame or any dialog (${looks})`, async () => {
    await withPage({ colorScheme: scheme, lang, realCatalogue: true }, async (page) => {
      if (lang) assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
      assert.deepEqual(await axeViolations(page), [], "frame");
      assert.ok(await page.evaluate(async () => (await window.axe.run(document, { runOnly: ["color-contrast"] })).passes.length > 0),
        "the contrast rule looked at the frame's text");
      // The pressed Minimalism pill's text, and the outlines that are the only edge of a control (3:1).
      await page.click("#minimalism-btn");
      assert.deepEqual(await axeViolations(page, ".app-header"), [], "minimalism pressed");
      await page.click("#minimalism-btn");
      assert.deepEqual(await weakOutlines(page, "#minimalism-btn, #news-btn, #settings-btn, #ui-lang-caveat-btn, #onboarding-open-settings"), []);
      await page.click("#ui-lang-caveat-btn");
      assert.deepEqual(await axeViolations(page, "#ui-lang-caveat-popover"), [], "caveat popover");
      await page.screenshot({ path: join(shotsDir, `frame-${lang ?? scheme}.png`) });
      await page.keyboard.press("Escape");
      for (const id of DIALOGS) {
        await openDialog(page, id);
        // Every help entry open once, so its text is checked too.
        await page.evaluate((id) => { for (const d of document.querySelectorAll(`#${id} details`)) d.open = true; }, id);
        assert.deepEqual(await axeViolations(page, `#${id}`), [], id);
        if (id === "settings-modal") await page.screenshot({ path: join(shotsDir, `frame-settings-${lang ?? scheme}.png`) });
        await page.evaluate((id) => document.getElementById(id).close(), id);
      }
    });
    // The terms gate and every screen of the guide, from a fresh profile.
    await withPage({ colorScheme: scheme, firstRun: true, lang, realCatalogue: true }, async (page) => {
      await page.waitForSelector("#terms-gate-dialog[open]");
      assert.deepEqual(await axeViolations(page, "#terms-gate-dialog"), [], "terms gate");
      await page.check("#terms-gate-accept");
      await page.click("#terms-gate-continue");
      await page.waitForSelector("#onboarding-dialog.is-open");
      await page.waitForTimeout(350);
      for (let n = 1; n <= 5; n++) {
        await page.evaluate(() => { for (const d of document.querySelectorAll("#onboarding-dialog details")) d.open = true; });
        assert.deepEqual(await axeViolations(page, "#onboarding-dialog"), [], `guide screen ${n}`);
        if (n === 2) await page.screenshot({ path: join(shotsDir, `frame-guide-${lang ?? scheme}.png`) });
        if (n < 5) await page.click("#onboarding-next-btn");
      }
    });
  });
}

test("the tab list is one Tab stop; arrows, Home and End move along it, Enter switches", async () => {
  await withPage({}, async (page) => {
    const focused = () => page.evaluate(() => document.activeElement?.id);
    const stops = () => page.$$eval(".view-tabs [role=tab]", (els) => els.filter((e) => e.tabIndex === 0).map((e) => e.id));
    assert.deepEqual(await stops(), ["tab-translate"]);
    await page.focus("#tab-translate");
    for (const [key, id] of [["ArrowRight", "tab-collect"], ["ArrowRight", "tab-library"], ["End", "tab-stats"],
      ["ArrowRight", "tab-translate"], ["ArrowLeft", "tab-stats"], ["Home", "tab-translate"], ["ArrowLeft", "tab-stats"]]) {
      await page.keyboard.press(key);
      assert.equal(await focused(), id, key);
      assert.deepEqual(await stops(), [id]);
    }
    assert.equal(await page.getAttribute("#tab-translate", "aria-selected"), "true", "arrows move focus, not the selection");
    await page.keyboard.press("Enter");
    assert.equal(await page.getAttribute("#tab-stats", "aria-selected"), "true");
    assert.equal(await page.$eval("#view-stats", (v) => v.hidden), false);
    // The switch takes the focus into the view; Shift+Tab comes back to the selected tab.
    await page.waitForFunction(() => document.getElementById("view-stats").contains(document.activeElement));
    assert.deepEqual(await stops(), ["tab-stats"]);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "tab-stats");
  });
});

test("names for screen readers and voice control; a press on the settings backdrop keeps the focus", async () => {
  await withPage({ firstRun: true }, async (page) => {
    await page.waitForSelector("#terms-gate-dialog[open]");
    await page.check("#terms-gate-accept");
    await page.click("#terms-gate-continue");
    await page.waitForSelector("#onboarding-dialog.is-open");
    assert.equal(await page.getAttribute("#onboarding-dots", "aria-label"), "Step 1 of 5");
    await page.click("#onboarding-next-btn");
    assert.equal(await page.getAttribute("#onboarding-dots", "aria-label"), "Step 2 of 5");
    for (let n = 2; n < 5; n++) await page.click("#onboarding-next-btn");
    assert.equal(await page.getAttribute("#onboarding-dots", "aria-label"), "Step 5 of 5");
    const group = page.getByRole("radiogroup", { name: "How should Orvik look?" });
    assert.equal(await group.count(), 1);
    await page.check('input[name="onboarding-view"][value="simple"]');
    await page.click("#onboarding-next-btn");
    await page.waitForFunction(() => !document.getElementById("onboarding-dialog").open);

    // The mode button is found by what it reads; its long text is the description.
    const mode = page.getByRole("button", { name: "Standard", exact: true });
    assert.equal(await mode.count(), 1);
    assert.equal(await mode.getAttribute("id"), "translate-mode-btn");
    assert.equal(await mode.getAttribute("title"), "Switch to the full view, with every option");

    await page.click("#settings-btn");
    await page.waitForSelector("#settings-modal[open]");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "modal-close-btn");
    await page.mouse.click(5, 5);
    assert.equal(await page.evaluate(() => document.getElementById("settings-modal").open), true);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "modal-close-btn");
    assert.match(await page.textContent(".settings-hint"), /system keyring or, when no keyring answers, in a private key file/);
  });
});

test("the header keeps its place between tabs; the tooltip keeps its delay under reduced motion", async () => {
  await withPage({ reducedMotion: "reduce" }, async (page) => {
    const where = () => page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      return { gear: Math.round(r("settings-btn").x), tabs: Math.round(document.querySelector(".view-tabs").getBoundingClientRect().y) };
    });
    const onTranslate = await where();
    await page.click("#tab-stats");
    await page.waitForSelector("#tab-stats[aria-selected=true]");
    // Hidden, yet in its place (reduced motion still lets the change take a frame or two).
    await page.waitForFunction(() => {
      const b = document.getElementById("translate-mode-btn");
      return b.hidden && getComputedStyle(b).visibility === "hidden";
    });
    assert.deepEqual(await where(), onTranslate);
    await page.hover("#settings-btn");
    const delay = await page.$eval("#settings-btn", (b) => getComputedStyle(b, "::after").transitionDelay);
    assert.match(delay, /0\.3s/);
  });
});

test("right to left: the popover hangs from its button, lists indent from the right, arrows point left", async () => {
  await withPage({ lang: "ar" }, async (page) => {
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    await page.click("#ui-lang-caveat-btn");
    const [btn, pop] = await Promise.all(["#ui-lang-caveat-btn", "#ui-lang-caveat-popover"].map((s) => page.locator(s).boundingBox()));
    assert.ok(pop.x <= btn.x && btn.x + btn.width <= pop.x + pop.width, `popover ${JSON.stringify(pop)} spans its button ${JSON.stringify(btn)}`);
    const brand = await page.locator(".brand").boundingBox();
    assert.ok(pop.x + pop.width < brand.x, "the popover does not hang under the brand");
    await page.screenshot({ path: join(shotsDir, "frame-arabic.png") });
    await page.keyboard.press("Escape");

    await openDialog(page, "how-orvik-modal");
    await page.click('#how-orvik-modal details[data-entry="model"] summary');
    const looks = await page.evaluate(() => {
      const list = document.querySelector('#how-orvik-modal details[data-entry="model"] ul');
      const closed = document.querySelector('#how-orvik-modal details[data-entry="speed"] .chevron');
      return { right: getComputedStyle(list).paddingRight, left: getComputedStyle(list).paddingLeft, chevron: getComputedStyle(closed).transform };
    });
    assert.notEqual(looks.right, "0px");
    assert.equal(looks.left, "0px");
    assert.equal(looks.chevron, "matrix(-1, 0, 0, 1, 0, 0)", "a closed chevron points left");
    await page.screenshot({ path: join(shotsDir, "frame-arabic-help.png") });
    await page.keyboard.press("Escape");

    // Arrow keys follow the reading direction.
    await page.focus("#tab-translate");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "tab-collect");
  });
});

test("every language name of the picker has a font on this machine and renders in Chromium", async () => {
  await withPage({ lang: "ja" }, async (page) => {
    const names = await page.$$eval("#ui-lang-select option", (os) => os.map((o) => o.textContent));
    assert.equal(names.length, 56);
    // fontconfig (which both the window and Chromium use) has a font for every character of every name.
    const missing = names.filter((name) => {
      const chars = [...new Set(name.replace(/[\s()（）]/g, ""))].map((c) => c.codePointAt(0).toString(16)).join(" ");
      return execFileSync("fc-list", [`:charset=${chars}`, "family"], { encoding: "utf8" }).trim() === "";
    });
    assert.deepEqual(missing, []);
    // And the sheet of every name as Chromium draws it, to look at.
    await page.evaluate((names) => {
      const list = document.createElement("div");
      list.id = "name-sheet";
      list.className = "card";
      list.style.cssText = "position:fixed;inset:0;z-index:99;columns:4;font-size:16px;overflow:auto";
      for (const n of names) list.append(Object.assign(document.createElement("div"), { textContent: n }));
      document.body.append(list);
    }, names);
    await page.screenshot({ path: join(shotsDir, "frame-language-names.png") });
    await page.evaluate(() => document.getElementById("name-sheet").remove());
    await page.screenshot({ path: join(shotsDir, "frame-japanese.png") });
  });
});

test("a 1024×640 window at 150%: two header rows at most, and the open popover leaves the tabs uncovered", async () => {
  // 150% zoom of a 1024×640 window is a 683×427 CSS-pixel page drawn at 1.5 device pixels per pixel.
  await withPage({ viewport: { width: 683, height: 427 }, deviceScaleFactor: 1.5 }, async (page) => {
    const rows = await page.evaluate(() => {
      const rects = [...document.querySelectorAll(".header-actions > *")].map((e) => e.getBoundingClientRect()).filter((r) => r.width > 0);
      const actionRows = new Set(rects.map((r) => Math.round((r.top + r.bottom) / 2 / 16))).size;
      const brand = document.querySelector(".brand").getBoundingClientRect();
      // The brand shares the actions' rows unless it ends above them.
      return actionRows + (brand.bottom <= Math.min(...rects.map((r) => r.top)) ? 1 : 0);
    });
    assert.ok(rows <= 2, `${rows} header rows`);
    await page.click("#ui-lang-caveat-btn");
    const pop = await page.locator("#ui-lang-caveat-popover").boundingBox();
    const tabs = await page.locator(".view-tabs").boundingBox();
    assert.ok(pop.y + pop.height <= tabs.y, "the popover ends above the tabs");
    await page.screenshot({ path: join(shotsDir, "frame-1024x640-150-popover.png") });
    await page.keyboard.press("Escape");
    await page.screenshot({ path: join(shotsDir, "frame-1024x640-150.png") });
    // "Get key" keeps its arrow on its own line.
    await page.evaluate(() => localStorage.removeItem("orvik.onboardingCompleted"));
    await page.reload();
    await page.waitForSelector("#onboarding-dialog.is-open");
    await page.click("#onboarding-next-btn");
    const split = await page.$$eval(".onboarding-ext-link", (links) => links.filter((l) => {
      const [label, arrow] = [l.querySelector("span"), l.querySelector("svg")].map((e) => e.getBoundingClientRect());
      return Math.abs(label.top + label.height / 2 - (arrow.top + arrow.height / 2)) > 4;
    }).length);
    assert.equal(split, 0);
    await page.screenshot({ path: join(shotsDir, "frame-1024x640-150-guide.png") });
  });
});
