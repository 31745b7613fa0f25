// Builds the page: the start-up module script with the modules it loads later, one style sheet, the ten font files and the interface
// catalogues, each named with an 8-character content tag, into <out>/dist, and a manifest beside it.
// With --gen <dir> it also writes the embedded table for the executable: every file compressed
// with Brotli (22-bit window) into one blob, an assembler file that includes the blob, and a small
// C++ source with the keys, offsets and the script's hash source.
//
//   node scripts/build.mjs --out <dir> [--gen <dir>]
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync, renameSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zc } from "node:zlib";
import * as esbuild from "esbuild";
import { writeCatalogueModule } from "./catalogue.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}
const outRoot = resolve(arg("--out", join(root, ".build")));
const genDir = arg("--gen", null);
const dist = join(outRoot, "dist");

const tagOf = (bytes) => createHash("sha256").update(bytes).digest("base64url").slice(0, 8);
const files = new Map(); // key "/assets/x-TAG.ext" -> Buffer

function addAsset(base, ext, bytes) {
  const key = `/assets/${base}-${tagOf(bytes)}.${ext}`;
  files.set(key, bytes);
  return key;
}

// 0. The tables of providers and models, from config/catalogue.json.
writeCatalogueModule();

// 1. Fonts: the variable "wght" subsets of the two families, under our own names.
const FONT_SOURCES = [
  ["Fraunces-VF-latin", "@fontsource-variable/fraunces/files/fraunces-latin-wght-normal.woff2"],
  ["Fraunces-VF-latin-ext", "@fontsource-variable/fraunces/files/fraunces-latin-ext-wght-normal.woff2"],
  ["Fraunces-VF-vietnamese", "@fontsource-variable/fraunces/files/fraunces-vietnamese-wght-normal.woff2"],
  ["Fraunces-Italic-VF-latin", "@fontsource-variable/fraunces/files/fraunces-latin-wght-italic.woff2"],
  ["Fraunces-Italic-VF-latin-ext", "@fontsource-variable/fraunces/files/fraunces-latin-ext-wght-italic.woff2"],
  ["Fraunces-Italic-VF-vietnamese", "@fontsource-variable/fraunces/files/fraunces-vietnamese-wght-italic.woff2"],
  ["SchibstedGrotesk-VF-latin", "@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-wght-normal.woff2"],
  ["SchibstedGrotesk-VF-latin-ext", "@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-ext-wght-normal.woff2"],
  ["SchibstedGrotesk-Italic-VF-latin", "@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-wght-italic.woff2"],
  ["SchibstedGrotesk-Italic-VF-latin-ext", "@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-ext-wght-italic.woff2"],
];
const renames = new Map(); // "/assets/NAME.ext" as written in sources -> tagged key
for (const [name, src] of FONT_SOURCES) {
  const bytes = readFileSync(join(root, "node_modules", src));
  renames.set(`/assets/${name}.woff2`, addAsset(name, "woff2", bytes));
}

// 2. Catalogues: every locales/<code>.json, checked to be a flat JSON object.
const catalogues = {};
const localeDir = join(root, "locales");
for (const f of existsSync(localeDir) ? readdirSync(localeDir).sort() : []) {
  if (!f.endsWith(".json")) continue;
  const code = f.slice(0, -5);
  const bytes = readFileSync(join(localeDir, f));
  const parsed = JSON.parse(bytes.toString("utf8"));
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
    throw new Error(`locales/${f}: a catalogue must be one JSON object`);
  }
  catalogues[code] = addAsset(code, "json", bytes);
}

// 3. Style sheet: styles/main.css with its imports, font addresses rewritten to the tagged names.
const rewrite = (text) => text.replace(/\/assets\/[A-Za-z0-9_.-]+\.woff2/g, (m) => {
  const to = renames.get(m);
  if (!to) throw new Error(`style sheet refers to an unknown font ${m}`);
  return to;
});
// Each screen's own style sheet (src/screens/<name>/<name>.css) follows, in folder order.
const screensDir = join(root, "src/screens");
const screenNames = existsSync(screensDir)
  ? readdirSync(screensDir, { withFileTypes: true }).filter((d) => d.isDirectory()).map((d) => d.name).sort()
  : [];
const cssImports = [
  ...(existsSync(join(root, "styles/main.css")) ? ["./styles/main.css"] : []),
  ...screenNames.filter((n) => existsSync(join(screensDir, n, `${n}.css`))).map((n) => `./src/screens/${n}/${n}.css`),
];
let cssBytes = Buffer.from("");
if (cssImports.length > 0) {
  const r = await esbuild.build({
    stdin: { contents: cssImports.map((p) => `@import "${p}";`).join("\n"), resolveDir: root, loader: "css" },
    bundle: true, write: false, minify: true, logLevel: "warning",
    external: ["/assets/*"], loader: { ".css": "css" },
  });
  cssBytes = Buffer.from(rewrite(r.outputFiles[0].text));
}
const cssKey = addAsset("index", "css", cssBytes);

// 4. Scripts: src/start.ts and src/main.ts as ES modules; the catalogue addresses are compiled in, and each
// screen's HTML fragment is inlined as a string (no markup is fetched or evaluated at run time).
// The find worker (a user's pattern runs there, with a time budget) is a script of its own,
// loaded from the page's own origin.
const worker = await esbuild.build({
  entryPoints: [join(root, "src/workers/find-worker.ts")], bundle: true, write: false, format: "iife",
  target: "es2022", minify: true, sourcemap: false, logLevel: "warning", legalComments: "none",
});
const workerKey = addAsset("find-worker", "js", Buffer.from(worker.outputFiles[0].contents));
// The English catalogue is compiled in as one string given to JSON.parse: the engine reads a
// string literal far faster than the same data as an object literal.
const englishAsText = {
  name: "english-catalogue-as-text",
  setup(b) {
    b.onLoad({ filter: /[\\/]locales[\\/]en\.json$/ }, (a) => ({
      contents: `export default JSON.parse(${JSON.stringify(JSON.stringify(JSON.parse(readFileSync(a.path, "utf8"))))});`,
      loader: "js",
    }));
  },
};
// Split at every dynamic import(): the start-up entry holds the frame and the screens shown at
// start; each screen loaded later is a module of its own (with chunks shared between them). Every
// output file is kept under the name esbuild gives it ("<name>-<HASH>.js", the hash taken from the
// content), so the modules' imports of one another stay as written.
const js = await esbuild.build({
  entryPoints: { index: join(root, "src/start.ts") }, bundle: true, write: false, format: "esm",
  splitting: true, outdir: join(dist, "assets"), entryNames: "[name]-[hash]", chunkNames: "[name]-[hash]",
  metafile: true, absWorkingDir: root, target: "es2022", minify: true, sourcemap: false, logLevel: "warning", legalComments: "none",
  define: { __ORVIK_CATALOGUES__: JSON.stringify(catalogues), __ORVIK_FIND_WORKER__: JSON.stringify(workerKey) },
  loader: { ".json": "json", ".html": "text" }, plugins: [englishAsText],
});
const outKey = (path) => "/assets/" + path.slice(join(dist, "assets").length + 1).replaceAll("\\", "/");
let jsKey = null;
let jsBytes = null;
const preloads = [];
for (const f of js.outputFiles) {
  const key = outKey(f.path);
  if (!/^\/assets\/[A-Za-z0-9_-]+\.js$/.test(key)) throw new Error(`unexpected script output ${key}`);
  files.set(key, Buffer.from(f.contents));
}
// The page names src/start.ts. It imports src/main.ts once a frame is drawn; that module and every
// chunk either of them imports statically are asked for with the page, not after it has been read.
let mainKey = null;
for (const [path, out] of Object.entries(js.metafile.outputs)) {
  const key = outKey(resolve(root, path));
  if (out.entryPoint?.endsWith("src/start.ts")) {
    jsKey = key;
    jsBytes = files.get(jsKey);
  } else if (out.entryPoint?.endsWith("src/main.ts")) {
    mainKey = key;
    preloads.push(key);
  } else {
    continue;
  }
  for (const imp of out.imports) if (imp.kind === "import-statement") preloads.push(outKey(resolve(root, imp.path)));
}
if (!jsKey || !jsBytes || !mainKey) throw new Error("the build made no start-up script");

const scriptHash = `'sha256-${createHash("sha256").update(jsBytes).digest("base64")}'`;

// 5. The page: index.html with its script and style sheet addresses replaced by the tagged names.
let html = readFileSync(join(root, "index.html"), "utf8");
if (!html.includes("/assets/index.js") || !html.includes("/assets/index.css")) {
  throw new Error("index.html must load /assets/index.js and /assets/index.css");
}
if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html)) throw new Error("index.html must not carry an inline script");
html = html
  .replace('<script type="module" src="/assets/index.js"></script>',
    (m) => [...new Set(preloads)].map((k) => `<link rel="modulepreload" href="${k}">\n`).join("") + m)
  .replaceAll("/assets/index.js", jsKey).replaceAll("/assets/index.css", cssKey);
files.set("/index.html", Buffer.from(html));

// Write dist/ afresh, then the manifest.
rmSync(dist, { recursive: true, force: true });
for (const [key, bytes] of files) {
  const p = join(dist, key);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, bytes);
}
const keys = [...files.keys()].sort();
const manifest = {
  script: jsKey, chunks: keys.filter((k) => k.endsWith(".js") && k !== jsKey && k !== workerKey), style: cssKey, scriptHash, catalogues,
  fonts: Object.fromEntries([...renames].map(([k, v]) => [k.slice(8, -6), v])),
  files: keys,
};
writeFileSync(join(outRoot, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");

// The embedded table.
if (genDir) {
  mkdirSync(genDir, { recursive: true });
  const parts = [];
  const entries = [];
  let offset = 0;
  for (const key of keys) {
    const br = brotliCompressSync(files.get(key), {
      params: {
        [zc.BROTLI_PARAM_QUALITY]: key.endsWith(".woff2") ? 5 : 9,
        [zc.BROTLI_PARAM_LGWIN]: 22,
        [zc.BROTLI_PARAM_SIZE_HINT]: files.get(key).length,
      },
    });
    entries.push({ key, offset, size: br.length });
    parts.push(br);
    offset += br.length;
  }
  // Every output is rewritten (replaced whole), so the build sees them newer than their inputs.
  const writeIfChanged = (p, data) => {
    writeFileSync(p + ".tmp", data);
    renameSync(p + ".tmp", p);
  };
  const blob = join(genDir, "assets.bin");
  writeIfChanged(blob, Buffer.concat(parts));
  writeIfChanged(join(genDir, "assets.S"), [
    "  .section .rodata",
    "  .balign 16",
    "  .globl orvik_asset_blob",
    "orvik_asset_blob:",
    `  .incbin "${blob}"`,
    "  .globl orvik_asset_blob_end",
    "orvik_asset_blob_end:",
    "  .byte 0",
    '  .section .note.GNU-stack,"",@progbits',
    "",
  ].join("\n"));
  const cstr = (s) => JSON.stringify(s);
  writeIfChanged(join(genDir, "asset_table.cpp"), [
    "// Generated by front-end/scripts/build.mjs. Keys are sorted for exact-key lookup.",
    '#include "shell/assets.hpp"',
    'extern "C" const unsigned char orvik_asset_blob[];',
    "namespace orvik::shell {",
    "namespace {",
    "constexpr AssetEntry kEntries[] = {",
    ...entries.map((e) => `  {${cstr(e.key)}, ${e.offset}u, ${e.size}u},`),
    "};",
    `constexpr std::string_view kGlobalHashes[] = {${cstr(scriptHash)}};`,
    "}  // namespace",
    "AssetProvider embedded_assets() {",
    "  return AssetProvider{orvik_asset_blob, kEntries, kGlobalHashes};",
    "}",
    "}  // namespace orvik::shell",
    "",
  ].join("\n"));
}
console.log(`front-end: ${keys.length} files, script ${jsKey} ${scriptHash}`);
