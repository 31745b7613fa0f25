// The catalogues and the page markup must agree: every catalogue has exactly
// the English key set with the same placeholders, and every key that the
// markup or the code names exists in English.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { UI_LANGUAGES } from "../src/i18n/languages";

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

  it.each(UI_LANGUAGES.map((l) => l.code))("%s has the English keys, non-empty texts and the same placeholders", (code) => {
    const cat: Record<string, unknown> = JSON.parse(readFileSync(join(root, "locales", `${code}.json`), "utf8"));
    expect(Object.keys(cat).sort()).toEqual(Object.keys(en).sort());
    for (const [k, v] of Object.entries(cat)) {
      expect(typeof v === "string" && v.length > 0, k).toBe(true);
      expect(placeholders(v as string), k).toEqual(placeholders(en[k]));
    }
  });

  it("plural families come in _one/_other pairs", () => {
    for (const k of Object.keys(en)) {
      if (k.endsWith("_one")) expect(en[k.replace(/_one$/, "_other")], k).toBeDefined();
    }
  });
});

describe("keys in use", () => {
  it("every data-i18n key of the page and its screens exists in English, and markup-bound texts carry no placeholders", () => {
    const html = [join(root, "index.html"), ...walk(join(root, "src"), ".html")].map((f) => readFileSync(f, "utf8")).join("\n");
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
});
