// Brings every interface catalogue in line with the English one: keys that
// English lacks are dropped, keys a catalogue lacks get the English text
// (until a translation replaces it), and existing translations are kept.
//   node tools/sync-locales.mjs
import { readFileSync, writeFileSync, renameSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const langs = readFileSync(join(root, "src/i18n/languages.ts"), "utf8");
const codes = [...langs.matchAll(/code: "([^"]+)"/g)].map((m) => m[1]).filter((c) => c !== "en");
const en = JSON.parse(readFileSync(join(root, "locales/en.json"), "utf8"));

for (const code of codes) {
  const path = join(root, "locales", `${code}.json`);
  let old = {};
  try {
    old = JSON.parse(readFileSync(path, "utf8"));
  } catch {
    old = {};
  }
  const out = {};
  for (const [k, v] of Object.entries(en)) out[k] = typeof old[k] === "string" && old[k] !== "" ? old[k] : v;
  writeFileSync(path + ".tmp", JSON.stringify(out, null, 2) + "\n");
  renameSync(path + ".tmp", path);
}
console.log(`synced ${codes.length} catalogues with ${Object.keys(en).length} keys`);
