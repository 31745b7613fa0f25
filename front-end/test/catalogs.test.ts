// The catalogues and the page markup must agree: every catalogue has exactly
// the English key set with the same placeholders, and every key that the
// markup or the code names exists in English.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { UI_LANGUAGES } from "../src/i18n/languages";
import { MODELS, PROVIDERS } from "../src/model/catalogue";
import { familyPanelsMarkup, familyTabsMarkup, keyRowsMarkup, polishTabsMarkup } from "../src/widgets/provider-markup";
// @ts-expect-error the catalogue tools are plain ES modules
import { categoryIsExact, expectedEntries, mustShowCount, pendingKeys, problem, sourceHash } from "../tools/locales-lib.mjs";

const root = join(__dirname, "..");
const en: Record<string, string> = JSON.parse(readFileSync(join(root, "locales/en.json"), "utf8"));
const placeholders = (s: string) => [...s.matchAll(/\{\{\s*([^{}]+?)\s*\}\}/g)].map((m) => m[1]).sort();

function walk(dir: string, ext = ".ts"): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
    d.isDirectory() ? walk(join(dir, d.name), ext) : d.name.endsWith(ext) ? [join(dir, d.name)] : [],
  );
}

describe("catalogues", () => {
  it("has one file per interface language and no other", () => {
    const files = readdirSync(join(root, "locales")).filter((f) => f.endsWith(".json")).map((f) => f.slice(0, -5)).sort();
    expect(files).toEqual(UI_LANGUAGES.map((l) => l.code).sort());
  });

  it.each(UI_LANGUAGES.filter((l) => l.code !== "en").map((l) => l.code))(
    "%s has every English key with its language's plural forms, the same placeholders and markup",
    (code) => {
      const cat: Record<string, unknown> = JSON.parse(readFileSync(join(root, "locales", `${code}.json`), "utf8"));
      const expected = expectedEntries(code, en);
      expect(Object.keys(cat).sort()).toEqual(expected.map(([k]) => k).sort());
      const bad: string[] = [];
      for (const [k, englishText] of expected) {
        const p = problem(k, cat[k], englishText, mustShowCount(code, k, en));
        if (p) bad.push(`${k}: ${p}`);
      }
      expect(bad).toEqual([]);
      // The state file speaks only of keys the catalogue has, in its own form.
      const state: Record<string, unknown> = JSON.parse(readFileSync(join(root, "locales", "state", `${code}.json`), "utf8"));
      for (const [k, v] of Object.entries(state)) {
        expect(k in cat, k).toBe(true);
        expect(typeof v === "string" && /^=?[A-Za-z0-9_-]{10}$/.test(v), k).toBe(true);
      }
    },
  );

  it("plural families come in _one/_other pairs", () => {
    for (const k of Object.keys(en)) {
      if (k.endsWith("_one")) expect(en[k.replace(/_one$/, "_other")], k).toBeDefined();
    }
  });
});

describe("catalogue tools", () => {
  it("expands a plural family into each language's categories and keeps the English form each stands for", () => {
    const src = { "a.b": "Hi", "n_one": "{{count}} file", "n_other": "{{count}} files" };
    expect(expectedEntries("ja", src)).toEqual([["a.b", "Hi"], ["n_other", "{{count}} files"]]);
    expect(expectedEntries("ru", src).map(([k]) => k)).toEqual(["a.b", "n_one", "n_few", "n_many", "n_other"]);
    expect(expectedEntries("ar", src).map(([k]) => k)).toEqual(["a.b", "n_zero", "n_one", "n_two", "n_few", "n_many", "n_other"]);
    expect(expectedEntries("ru", src)[1]).toEqual(["n_one", "{{count}} file"]);
  });

  it.each([
    ["x", "Datei {{name}}", "File {{name}}", undefined],
    ["x", "Datei", "File {{name}}", "placeholders"],
    ["x", "Datei {{name}} {{extra}}", "File {{name}}", "placeholders"],
    ["x", "<strong>Datei</strong>", "<strong>File</strong>", undefined],
    ["x", "Datei", "<strong>File</strong>", "markup"],
    ["x", " ", "File", "empty"],
    ["n_one", "ملف واحد", "{{count}} file", undefined],
    ["n_other", "ملفات", "{{count}} files", "placeholders"],
  ])("checks %s = %j against %j", (key, text, englishText, want) => {
    const p = problem(key, text, englishText);
    if (want === undefined) expect(p).toBeUndefined();
    else expect(p).toContain(want);
  });

  it.each([
    ["en", "one", true],
    ["de", "one", true],
    ["ar", "zero", true],
    ["ar", "two", true],
    ["sl", "two", false],
    ["fr", "one", false],
    ["pt", "one", false],
    ["hi", "one", false],
    ["ru", "one", false],
    ["is", "one", false],
    ["fil", "one", false],
    ["lv", "zero", false],
  ])("%s %s stands for a single number: %s", (code, cat, exact) => {
    expect(categoryIsExact(code, cat)).toBe(exact);
  });

  it("asks for {{count}} in a form that covers more than one number, even where English leaves it out", () => {
    const src = { "e_one": "this entry, of {{checked}}", "e_other": "these {{count}} entries, of {{checked}}", "r_one": "The {{todo}} chapter", "r_other": "The {{todo}} chapters" };
    expect(mustShowCount("fr", "e_one", src)).toBe(true);
    expect(mustShowCount("ru", "e_one", src)).toBe(true);
    expect(mustShowCount("de", "e_one", src)).toBe(false);
    expect(mustShowCount("ru", "e_few", src)).toBe(false);
    // A family that shows its number through another placeholder asks nothing more.
    expect(mustShowCount("fr", "r_one", src)).toBe(false);
    expect(problem("e_one", "l'unique entrée, sur {{checked}}", src.e_one, true)).toContain("{{count}}");
    expect(problem("e_one", "{{count}} entrée, sur {{checked}}", src.e_one, true)).toBeUndefined();
    expect(problem("e_one", "{{count}} entrée", src.e_one, true)).toContain("placeholders");
    expect(problem("e_one", "diese Eintrag, von {{checked}}", src.e_one, false)).toBeUndefined();
  });

  it("reports a translation as pending again once its English changes", () => {
    const src = { "a": "Open", "n_one": "{{count}} file", "n_other": "{{count}} files" };
    const state = { a: sourceHash("a", src), n_one: sourceHash("n_one", src), n_other: sourceHash("n_other", src) };
    expect(pendingKeys("fr", src, state)).toEqual(["n_many"]);
    expect(pendingKeys("fr", { ...src, a: "Open…" }, state)).toEqual(["a", "n_many"]);
    expect(pendingKeys("fr", { ...src, n_other: "{{count}} books" }, state)).toEqual(["n_one", "n_many", "n_other"]);
  });
});

describe("keys in use", () => {
  it("every data-i18n key of the page and its screens exists in English, and markup-bound texts carry no placeholders", () => {
    // The screens' fragments and the markup the catalogue of providers adds to them.
    const drawn = [keyRowsMarkup(), familyTabsMarkup(), familyPanelsMarkup(), polishTabsMarkup()];
    const html = [join(root, "index.html"), ...walk(join(root, "src"), ".html")].map((f) => readFileSync(f, "utf8")).concat(drawn).join("\n");
    const missing: string[] = [];
    for (const m of html.matchAll(/data-i18n(?:-html)?="([^"]*)"/g)) {
      for (const raw of m[1].split(";")) {
        const item = raw.trim();
        if (!item) continue;
        const key = /^\[[^\]]+\](.+)$/.exec(item)?.[1] ?? item;
        if (!(key in en)) missing.push(key);
        else expect(placeholders(en[key]), key).toEqual([]);
      }
    }
    expect(missing).toEqual([]);
  });

  it("every literal key passed to t() in the code exists in English", () => {
    const missing: string[] = [];
    for (const file of walk(join(root, "src"))) {
      const src = readFileSync(file, "utf8");
      for (const m of src.matchAll(/\bt(?:Html)?\("([^"]+)"/g)) if (!(m[1] in en) && !(`${m[1]}_other` in en)) missing.push(`${file}: ${m[1]}`);
    }
    expect(missing).toEqual([]);
  });

  it("every text the catalogue of providers names, or a provider's family names by rule, exists in English", () => {
    const named = [
      ...MODELS.flatMap((m) => [m.card?.desc, m.card?.badge, m.freeTierNote]),
      ...PROVIDERS.flatMap((p) => [p.keyPlaceholder, p.texts.batchBlocked, p.texts.polishBatchBlocked]),
      ...PROVIDERS.filter((p) => !p.ownEndpoint).flatMap((p) => [`settings.apiKey.aria.${p.family}`, `provider.${p.family}`]),
      ...PROVIDERS.filter((p) => p.simpleFlow).map((p) => `simple.provider.${p.family}`),
      ...PROVIDERS.filter((p) => p.batch?.console).map((p) => `batch.console.open.${p.family}`),
    ].filter((k): k is string => !!k);
    expect(named.filter((k) => !(k in en))).toEqual([]);
  });
});
