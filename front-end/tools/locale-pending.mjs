// Prints, as one JSON object, the texts of a catalogue that still carry English
// (new keys, or keys whose English changed since they were translated): key ->
// the English text to translate. Plural forms list every form the language's
// rules need (`_one`, `_few`, `_many`, `_other`, ...), each with the English
// form it stands for.
//   node tools/locale-pending.mjs <code> [--limit N] [--offset N]
import { english, expectedEntries, languageCodes, pendingKeys, readJson, statePath } from "./locales-lib.mjs";

const [code, ...rest] = process.argv.slice(2);
if (!code || code === "en" || !languageCodes().includes(code)) {
  console.error("usage: node tools/locale-pending.mjs <code> [--limit N] [--offset N] (code: one of the 55 interface languages)");
  process.exit(2);
}
const opt = (name, dflt) => {
  const i = rest.indexOf(name);
  return i >= 0 ? Number(rest[i + 1]) : dflt;
};
const en = english();
const texts = new Map(expectedEntries(code, en));
const keys = pendingKeys(code, en, readJson(statePath(code), {}));
const offset = opt("--offset", 0);
const out = {};
for (const k of keys.slice(offset, offset + opt("--limit", keys.length))) out[k] = texts.get(k);
process.stdout.write(JSON.stringify(out, null, 2) + "\n");
console.error(`${code}: ${keys.length} texts still carry English`);
