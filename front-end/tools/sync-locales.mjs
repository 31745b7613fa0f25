// Brings every interface catalogue in line with the English one: keys that
// English lacks are dropped, keys a catalogue lacks get the English text (a
// plural form the language needs starts from its own `_other` text when it has
// one), and existing translations are kept. The state files keep only entries
// for keys that still exist; a stale entry stays stale, so the key is reported
// as still carrying English until it is translated again.
//   node tools/sync-locales.mjs
import { catalogPath, english, expectedEntries, languageCodes, readJson, statePath, writeJsonAtomic } from "./locales-lib.mjs";

const en = english();
const codes = languageCodes().filter((c) => c !== "en");
for (const code of codes) {
  const old = readJson(catalogPath(code), {});
  const oldState = readJson(statePath(code), {});
  const out = {};
  const state = {};
  for (const [k, englishText] of expectedEntries(code, en)) {
    const base = /^(.+)_(zero|one|two|few|many|other)$/.exec(k)?.[1];
    const mine = typeof old[k] === "string" && old[k] !== "" ? old[k] : undefined;
    const sibling = base !== undefined && typeof old[`${base}_other`] === "string" && old[`${base}_other`] !== "" ? old[`${base}_other`] : undefined;
    out[k] = mine ?? sibling ?? englishText;
    if (mine !== undefined && typeof oldState[k] === "string") state[k] = oldState[k];
  }
  writeJsonAtomic(catalogPath(code), out);
  writeJsonAtomic(statePath(code), state);
}
console.log(`synced ${codes.length} catalogues with ${Object.keys(en).length} English keys`);
