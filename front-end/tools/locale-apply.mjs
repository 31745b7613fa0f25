// Writes translated texts into a catalogue and records them in its state file.
// Input: a JSON object key -> translated text; a text equal to the English one
// is recorded as the same as English on purpose. Every text is checked first
// (known key, placeholders and markup as in English); nothing is written when
// one fails.
//   node tools/locale-apply.mjs <code> <translations.json>
import { readFileSync } from "node:fs";
import { catalogPath, english, expectedEntries, languageCodes, mustShowCount, problem, readJson, sourceHash, statePath, writeJsonAtomic } from "./locales-lib.mjs";

const [code, file] = process.argv.slice(2);
if (!code || code === "en" || !languageCodes().includes(code) || !file) {
  console.error("usage: node tools/locale-apply.mjs <code> <translations.json>");
  process.exit(2);
}
const en = english();
const texts = new Map(expectedEntries(code, en));
const input = JSON.parse(readFileSync(file, "utf8"));
const errors = [];
for (const [k, v] of Object.entries(input)) {
  if (!texts.has(k)) errors.push(`${k}: not a key of the ${code} catalogue`);
  else {
    const p = problem(k, v, texts.get(k), mustShowCount(code, k, en));
    if (p) errors.push(`${k}: ${p}`);
  }
}
if (errors.length) {
  console.error(errors.join("\n"));
  process.exit(1);
}
const cat = readJson(catalogPath(code), {});
const state = readJson(statePath(code), {});
for (const [k, v] of Object.entries(input)) {
  cat[k] = v;
  state[k] = (v === texts.get(k) ? "=" : "") + sourceHash(k, en);
}
const ordered = {};
const orderedState = {};
for (const [k, englishText] of texts) {
  ordered[k] = cat[k] ?? englishText;
  if (state[k] !== undefined) orderedState[k] = state[k];
}
writeJsonAtomic(catalogPath(code), ordered);
writeJsonAtomic(statePath(code), orderedState);
console.error(`${code}: ${Object.keys(input).length} texts written`);
