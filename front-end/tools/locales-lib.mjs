// Shared by the catalogue tools and the catalogue test: which keys a language's
// catalogue must hold, which of them still carry English, and the checks that a
// translated text must pass.
//
// A catalogue holds every English key, except that a plural family (English
// `<base>_one` / `<base>_other`, optionally `<base>_zero`) is written with the
// plural categories of the language's own rules (CLDR, through Intl.PluralRules):
// `_zero`, `_one`, `_two`, `_few`, `_many`, `_other` as the language needs them.
//
// Beside each catalogue, `locales/state/<code>.json` records which texts are
// translated: key -> hash of the English text it was translated from, or
// "=" + hash for a text that is the same as English on purpose (a brand name, a
// model id, "OK"). A key without an entry, or whose hash no longer matches the
// English text, still carries English (new, or its English changed).
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync, renameSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const localesDir = join(root, "locales");
export const stateDir = join(localesDir, "state");

export function languageCodes() {
  const src = readFileSync(join(root, "src/i18n/languages.ts"), "utf8");
  return [...src.matchAll(/code: "([^"]+)"/g)].map((m) => m[1]);
}

export function readJson(path, fallback) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch (e) {
    if (fallback !== undefined && e.code === "ENOENT") return fallback;
    throw new Error(`${path}: ${e.message}`);
  }
}

export function writeJsonAtomic(path, value) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path + ".tmp", JSON.stringify(value, null, 2) + "\n");
  renameSync(path + ".tmp", path);
}

export const english = () => readJson(join(localesDir, "en.json"));
export const catalogPath = (code) => join(localesDir, `${code}.json`);
export const statePath = (code) => join(stateDir, `${code}.json`);

const SUFFIXES = ["zero", "one", "two", "few", "many", "other"];

/** The plural families of the English catalogue: base -> {one, other, zero?}. */
const familyCache = new WeakMap();
export function pluralFamilies(en) {
  const cached = familyCache.get(en);
  if (cached) return cached;
  const fams = new Map();
  familyCache.set(en, fams);
  for (const k of Object.keys(en)) {
    const m = /^(.+)_other$/.exec(k);
    if (m && `${m[1]}_one` in en) fams.set(m[1], { one: en[`${m[1]}_one`], other: en[k], zero: en[`${m[1]}_zero`] });
  }
  return fams;
}

export function pluralCategories(code) {
  let cats;
  try {
    cats = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
  } catch {
    cats = ["one", "other"];
  }
  return SUFFIXES.filter((s) => cats.includes(s));
}

/** English key -> family base when the key belongs to a plural family. */
function familyOf(key, fams) {
  const m = /^(.+)_(zero|one|two|few|many|other)$/.exec(key);
  return m && fams.has(m[1]) ? m[1] : undefined;
}

/**
 * The keys a catalogue must hold, in English order, each with the English text
 * that its translation stands for (the `_one` text for `_one`, `_zero` where
 * English has one, the `_other` text for every other category).
 */
export function expectedEntries(code, en) {
  const fams = pluralFamilies(en);
  const cats = code === "en" ? null : pluralCategories(code);
  const out = [];
  const seen = new Set();
  for (const [k, v] of Object.entries(en)) {
    const base = familyOf(k, fams);
    if (!base || !cats) {
      out.push([k, v]);
      continue;
    }
    if (seen.has(base)) continue;
    seen.add(base);
    const f = fams.get(base);
    const forms = new Set(cats);
    if (f.zero !== undefined) forms.add("zero");
    for (const c of SUFFIXES) {
      if (!forms.has(c)) continue;
      out.push([`${base}_${c}`, c === "one" ? f.one : c === "zero" && f.zero !== undefined ? f.zero : f.other]);
    }
  }
  return out;
}

/** The hash a translation is recorded against: the English text(s) it stands for. */
export function sourceHash(key, en) {
  const fams = pluralFamilies(en);
  const base = familyOf(key, fams);
  const text = base ? JSON.stringify([en[`${base}_zero`] ?? "", en[`${base}_one`], en[`${base}_other`]]) : en[key];
  return createHash("sha256").update(text ?? "").digest("base64url").slice(0, 10);
}

export const placeholders = (s) => [...s.matchAll(/\{\{\s*([^{}]+?)\s*\}\}/g)].map((m) => m[1]).sort();
export const tags = (s) => [...s.matchAll(/<\/?([a-zA-Z][a-zA-Z0-9]*)\b[^>]*>/g)].map((m) => m[0].startsWith("</") ? `/${m[1]}` : m[1]).sort();

// The page counts whole things (chapters, books, paragraphs), so a category is
// judged by the whole numbers it selects.
const SAMPLE_COUNTS = Array.from({ length: 201 }, (_, i) => i);

/**
 * Whether the plural category `cat` of `code` stands for one number only (the
 * English "one" is exactly 1; the French "one" is 0 and 1, the Russian one 1, 21,
 * 31...). Only such a form may leave out {{count}} ("the only entry").
 */
export function categoryIsExact(code, cat) {
  let rules;
  try {
    rules = new Intl.PluralRules(code);
  } catch {
    rules = new Intl.PluralRules("en");
  }
  return SAMPLE_COUNTS.filter((n) => rules.select(n) === cat).length <= 1;
}

/**
 * Whether the translation of `key` in `code` must spell out {{count}} although
 * its English form may not: a `_zero`/`_one`/`_two` form of a family whose English
 * `_other` form shows the count, where that category covers more than one number.
 */
export function mustShowCount(code, key, en) {
  const base = familyOf(key, pluralFamilies(en));
  const m = /_(zero|one|two)$/.exec(key);
  if (!base || !m || !placeholders(en[`${base}_other`]).includes("count")) return false;
  return !categoryIsExact(code, m[1]);
}

/**
 * What is wrong with `text` as the translation of `key`, or undefined. The
 * placeholders are the English ones (a plural form other than `other`, `many`
 * and `few` may leave out {{count}}: "one file", Arabic's dual, unless
 * `needsCount` says its category covers more numbers than one); the markup
 * tags are the English ones.
 */
export function problem(key, text, englishText, needsCount = false) {
  if (typeof text !== "string" || text.trim() === "") return "empty or not a text";
  const want = placeholders(englishText);
  let have = placeholders(text);
  if (needsCount) {
    if (!have.includes("count")) return "leaves out {{count}}, but this plural form also stands for other numbers than one";
    // English "this entry" becomes "{{count}} entry": the count is the one placeholder added.
    if (!want.includes("count")) have = have.filter((p) => p !== "count");
  }
  const mayDropCount = /_(zero|one|two)$/.test(key);
  if (mayDropCount && want.includes("count") && !have.includes("count")) have = [...have, "count"].sort();
  if (JSON.stringify(have) !== JSON.stringify(want)) return `placeholders ${JSON.stringify(placeholders(text))}, English has ${JSON.stringify(want)}`;
  if (JSON.stringify(tags(text)) !== JSON.stringify(tags(englishText))) return `markup ${JSON.stringify(tags(text))}, English has ${JSON.stringify(tags(englishText))}`;
  return undefined;
}

/** Keys of `code` that still carry English (no state entry, or the English changed). */
export function pendingKeys(code, en, state) {
  return expectedEntries(code, en)
    .filter(([k]) => {
      const s = state[k];
      return typeof s !== "string" || s.replace(/^=/, "") !== sourceHash(k, en);
    })
    .map(([k]) => k);
}
