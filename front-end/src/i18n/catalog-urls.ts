import { UI_LANGUAGES } from "./languages";

// The build compiles in the address of every catalogue (code -> address
// under /assets/, declared in build-globals.d.ts). Without it (unit tests, a
// page opened from the source tree) the catalogues are looked for beside the
// page under locales/.

/** Turns a build map keyed by source name ("./locales/de.json") or by code into code -> address. */
export function catalogUrlsFrom(map: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, url] of Object.entries(map)) {
    let code = name;
    if (code.startsWith("./locales/")) code = code.slice("./locales/".length);
    if (code.endsWith(".json")) code = code.slice(0, -".json".length);
    if (code === "en" || code === "") continue;
    out[code] = url;
  }
  return out;
}

function defaultMap(): Record<string, string> {
  const map: Record<string, string> = {};
  for (const { code } of UI_LANGUAGES) map[code] = `locales/${code}.json`;
  return map;
}

export const CATALOG_URLS: Record<string, string> = catalogUrlsFrom(
  typeof __ORVIK_CATALOGUES__ !== "undefined" && __ORVIK_CATALOGUES__ ? __ORVIK_CATALOGUES__ : defaultMap(),
);
