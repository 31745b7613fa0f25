// What the browser tests need to get a finished book: a small EPUB with a cover, the mock model
// server, the headless application in a home of its own talking to that mock, and the arguments
// of one translation run.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { appendFileSync, existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateRawSync, inflateRawSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
export const binDir = process.env.ORVIK_BIN ? dirname(process.env.ORVIK_BIN) : resolve(here, "../../build/bin");
export const shotsDir = process.env.ORVIK_E2E_SHOTS ?? resolve(binDir, "../e2e-screenshots");

const COVER_PNG = "iVBORw0KGgoAAAANSUhEUgAAADwAAABaCAIAAABrM6JiAAABFklEQVR42u3OxU0EUBRA0VcObjtkcC7OYHWMbxh37YSaKIIS+FWQ3OQnp4ATa5R0Qplep6ST0mWd2KCs40xvUtFxpreo6KR0VSe2qeo40zvUdJzpXWo6KV3XiT3qOs70Pg0dZ/qAhk78/nzr5HRO53RO53RO53RO/2v6kC8dZ/qIpo4zfUxTJ6VbOnFCS8eZLtDWcaZPaeukdEcnzujoONPndHWc6Qu6Oind04lLejrO9BV9HWf6mr5OSg904oaBjjMNQx1n+pahTkqPdOKOkY4zfc9Yx5l+YKyT0hOdeGSi40w/MdVxpp+Z6qT0TCdemOk400XmOs70K3OdlF7oxBsLHWf6naWOM/3BUielVzrxyUpHmf4DC/vCcGG3N5oAAAAASUVORK5CYII=";

/**
 * A book folder's translated chapters (sid → XHTML) as a run keeps them: the newest gzip member of
 * each chapter in chapters/translated.gz (its name "<sid>.xhtml", its length in the 'O','V' extra
 * field), else an older folder's chapters/<sid>.xhtml.
 */
export function readTranslatedChapters(bookDir) {
  const out = new Map();
  const dir = join(bookDir, "chapters");
  if (!existsSync(dir)) return out;
  for (const f of readdirSync(dir).filter((n) => n.endsWith(".xhtml"))) out.set(f.slice(0, -6), readFileSync(join(dir, f), "utf8"));
  const pack = join(dir, "translated.gz");
  if (!existsSync(pack)) return out;
  const buf = readFileSync(pack);
  for (let off = 0; off + 26 <= buf.length; ) {
    if (buf[off] !== 0x1f || buf[off + 1] !== 0x8b || buf[off + 3] !== 0x0c || buf.readUInt16LE(off + 10) !== 12) break;
    const length = buf.readUInt32LE(off + 16);
    const nul = buf.indexOf(0, off + 24);
    if (nul < 0 || off + length > buf.length) break;
    const name = buf.toString("utf8", off + 24, nul);
    out.set(name.slice(0, -6), inflateRawSync(buf.subarray(nul + 1, off + length - 8)).toString("utf8"));
    off += length;
  }
  return out;
}

/** Writes a chapter's translation as a run does: a member appended to chapters/translated.gz. */
export function writeTranslatedChapter(bookDir, sid, text) {
  const dir = join(bookDir, "chapters");
  mkdirSync(dir, { recursive: true });
  const data = Buffer.from(text, "utf8");
  const body = deflateRawSync(data);
  const name = Buffer.from(`${sid}.xhtml\0`, "utf8");
  const head = Buffer.alloc(24);
  head.set([0x1f, 0x8b, 8, 0x0c], 0);
  head.writeUInt32LE(Math.floor(Date.now() / 1000), 4);
  head.set([0, 3, 12, 0, 0x4f, 0x56, 8, 0], 8);
  const length = head.length + name.length + body.length + 8;
  head.writeUInt32LE(length, 16);
  head.writeUInt32LE(data.length, 20);
  const tail = Buffer.alloc(8);
  tail.writeUInt32LE(crc32(data) >>> 0, 0);
  tail.writeUInt32LE(data.length, 4);
  appendFileSync(join(dir, "translated.gz"), Buffer.concat([head, name, body, tail]));
}

/**
 * epubcheck's verdict on a book: `ok` when it found no error, `out` what it printed. Its Java runs
 * with the quick compiler only and a single-threaded collector: a check is a few seconds of
 * start-up work, which the optimising compiler's threads would about double.
 */
export function epubcheck(path) {
  const r = spawnSync("java", ["-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", "/usr/bin/epubcheck", path], { encoding: "utf8" });
  return { ok: r.status === 0, out: `${r.stdout}\n${r.stderr}` };
}

/** Writes an EPUB from its files (name → text or bytes), the mimetype first and stored. */
export function zipEpub(path, files) {
  const dir = mkdtempSync(join(tmpdir(), "orvik-epub-"));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  mkdirSync(dirname(path), { recursive: true });
  execFileSync("zip", ["-X0q", path, "mimetype"], { cwd: dir });
  execFileSync("zip", ["-Xr9Dq", path, "META-INF", "OEBPS"], { cwd: dir });
  rmSync(dir, { recursive: true, force: true });
}

/** A one-chapter EPUB with a cover, built with zip (mimetype first and stored); another title makes another book. */
export function writeEpub(path, title = "The Quiet Garden") {
  zipEpub(path, {
    mimetype: "application/epub+zip",
    "META-INF/container.xml": `<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    "OEBPS/content.opf": `<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:uuid:5b1c7e2a-2f0d-4c61-9a55-0d7f3c2b9e11</dc:identifier><dc:title>${title}</dc:title><dc:creator>Ada Lind</dc:creator><dc:language>en</dc:language><meta name="cover" content="cover-img"/><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest><item id="cover-img" href="cover.png" media-type="image/png" properties="cover-image"/><item id="ch1" href="ch1.xhtml" media-type="application/xhtml+xml"/><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/></manifest><spine><itemref idref="ch1"/></spine></package>`,
    "OEBPS/nav.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body><nav epub:type="toc"><ol><li><a href="ch1.xhtml">One</a></li></ol></nav></body></html>`,
    "OEBPS/ch1.xhtml": `<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><title>One</title></head><body><h1>One</h1><p>The garden was quiet.</p><p>Mara waited by the <em>old</em> gate.</p></body></html>`,
    "OEBPS/cover.png": Buffer.from(COVER_PNG, "base64"),
  });
}

export async function startMock() {
  const child = spawn(join(binDir, "orvik-mock-model"), [], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((res, rej) => {
    let out = "";
    const timer = setTimeout(() => rej(new Error("the mock printed no port")), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        res(Number(m[1]));
      }
    });
  });
  const control = (body) => fetch(`http://127.0.0.1:${port}/control`, { method: "POST", body: JSON.stringify(body) });
  const get = async (what) => (await fetch(`http://127.0.0.1:${port}/control/${what}`)).json();
  // The requests that arrive after a mark, whenever they are answered: a request still held at the
  // mock when the mark was taken (one a cancelled run left there) is written to its log later on.
  const mark = async () => (await get("stats")).chat_requests;
  const requestsSince = async (from) => (await get("requests")).filter((r) => r.seq > from);
  return { port, control, mark, requestsSince, stop: () => child.kill("SIGKILL") };
}

/**
 * Starts `orvik --headless --test-hooks` with its XDG folders and temporary folder under `home`
 * (and no display); resolves once it has printed its address.
 */
export async function spawnHeadless(home, env) {
  for (const [k, sub] of [["XDG_DATA_HOME", ".local/share"], ["XDG_CONFIG_HOME", ".config"], ["XDG_CACHE_HOME", ".cache"], ["XDG_RUNTIME_DIR", "run"], ["TMPDIR", "tmp"]]) {
    env[k] = join(home, sub);
    mkdirSync(env[k], { recursive: true, mode: 0o700 });
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(join(binDir, "orvik"), ["--headless", "--test-hooks"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((res, rej) => {
    let out = "";
    const timer = setTimeout(() => rej(new Error(`no address from orvik within 20 s\n${stderr}`)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /Orvik is running at (http:\/\/127\.0\.0\.1:\d+\/#token=[A-Za-z0-9_-]+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        res(m[1]);
      }
    });
    child.on("exit", (code) => rej(new Error(`orvik exited with ${code}\n${stderr}`)));
  });
  return { child, url, stderr: () => stderr };
}

/** The headless app in a given home, its library in home/Library, talking to the mock. */
export async function startApp(home, mockPort, extraEnv = {}) {
  const env = { ...process.env, HOME: home, ORVIK_STATE_DB: join(home, "Library", "state.db"),
    ORVIK_CUSTOM_BASE_URL: `http://127.0.0.1:${mockPort}/v1`, ORVIK_CUSTOM_MODE: "cloud", ORVIK_CUSTOM_MIN_WAIT_S: "0" };
  // Only a test that asks for it sends the providers' models to the mock.
  delete env.ORVIK_TEST_MODEL_BASE_URL;
  Object.assign(env, extraEnv);
  const { child, url, stderr: readStderr } = await spawnHeadless(home, env);
  const u = new URL(url);
  const token = u.hash.replace("#token=", "");
  const origin = `${u.protocol}//${u.host}`;
  // Each call on a connection of its own: a test that blocks its event loop for a while (epubcheck
  // runs synchronously) would otherwise send its next call on a kept connection that the app has
  // closed meanwhile, idle past its limit.
  const auth = { Authorization: `Bearer ${token}`, Connection: "close" };
  async function invoke(name, args = {}) {
    const r = await fetch(`${origin}/ipc/${name}`, { method: "POST", headers: { ...auth, "Content-Type": "application/json" }, body: JSON.stringify(args) });
    const j = await r.json();
    if (!j.ok) throw new Error(j.error);
    return j.value;
  }
  const hook = async (method, path, body) => (await fetch(origin + path, { method, headers: auth, body: body && JSON.stringify(body) })).json();
  return {
    url, invoke, stderr: readStderr, pid: child.pid,
    log: () => hook("GET", "/test/log"),
    dialogs: (d) => hook("POST", "/test/dialogs", d),
    event: (e) => hook("POST", "/test/event", e),
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
    },
  };
}

export function translationArgs(home, epub, target = "French", title = "The Quiet Garden") {
  return {
    epubPath: epub, epubId: null, target, model: "custom/mock", glossaryMode: "off", polishMode: "off",
    polishIntensity: "standard", polishCustomInstructions: "", translateCustomInstructions: "",
    outputPath: join(home, "Out", `${title} (${target}).epub`), polishModel: null, glossaryFastModel: "custom/mock",
    glossaryStyleModel: "custom/mock", namePolicy: null, deepAnalysis: false, deepTerms: false, seriesSeedEpubId: null,
    bilingualMode: null, bilingualOrder: null, translateTemperature: 0.3, polishTemperature: null, deepseekThinking: null,
    openaiReasoning: null, anthropicThinking: null, geminiThinking: null, chapterConcurrency: 1, skipBoilerplate: null,
    includeColophon: null, reviewTranslation: false, reviewModel: null, chapterOverrides: null, retranslateChapterIds: null,
    glossaryScope: null, resplitBoundaries: null, collectFields: null, costEstimateUsd: 0.01,
  };
}

/** A page on the app with the first-run gates marked done, once its start-up has run and its
 *  later screens are in. */
// `storage`: more local-storage keys to set before the page starts (a stored model, say).
export async function openStartPage(context, app, storage = {}) {
  const page = await context.newPage();
  await page.goto(app.url);
  await page.evaluate((more) => {
    for (const k of ["orvik.termsAcceptedV1", "orvik.onboardingCompleted", "orvik.whatsNewV1Seen", "orvik.libraryIntroSeen"]) localStorage.setItem(k, "1");
    for (const [k, v] of Object.entries(more)) localStorage.setItem(k, v);
  }, storage);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.boot === "done" && document.documentElement.dataset.screens === "ready");
  return page;
}

/** Sets the Translate screen's target language as a user's choice in its list would. */
export async function chooseTargetLanguage(page, name) {
  await page.evaluate((tgt) => {
    const s = document.getElementById("target-language-select");
    s.value = tgt;
    s.dispatchEvent(new Event("change", { bubbles: true }));
  }, name);
}

export async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** What a failure's message needs of the page: the views, screens and dialogs shown, the focus, and the end
 *  of the page's diagnostic log. */
export async function pageState(page, lines = 60) {
  return page
    .evaluate((n) => {
      const shown = (sel) => [...document.querySelectorAll(sel)].filter((e) => !e.hidden && e.getClientRects().length > 0).map((e) => e.id);
      const log = (document.getElementById("debug-log")?.textContent ?? "").trimEnd().split("\n").slice(-n).join("\n");
      const banner = document.getElementById("run-done-banner");
      const said = banner && !banner.hidden ? `; banner: ${banner.textContent?.trim()}` : "";
      const dialogs = [...document.querySelectorAll("dialog[open]")].map((d) => d.id);
      const panels = [...document.querySelectorAll("[role=tabpanel]")].filter((e) => !e.hidden && e.getClientRects().length > 0).map((e) => e.id || e.dataset.panel);
      return `views: ${shown("section[id^=view-]").join(", ")}; screens: ${shown("[id^=s-]").join(", ")}; panels: ${panels.join(", ") || "none"}; dialogs: ${dialogs.join(", ") || "none"}; focus: ${document.activeElement?.id || document.activeElement?.tagName}${said}\npage log:\n${log}`;
    }, lines)
    .catch((e) => `the page's state is unreadable: ${e.message}`);
}

/** Awaits a step; should it fail, its error carries the page's state. */
export async function step(page, promise) {
  try {
    return await promise;
  } catch (e) {
    e.message = `${e.message}\n${await pageState(page)}`;
    throw e;
  }
}

/**
 * Presses "Start another book" until the run is let go (the setup shows): the progress screen fills
 * in as the run's first records come (the chapter grid, the log buttons beside this one), and a
 * press can meet the button in one place and the release in another.
 */
export async function pressStartAnother(page) {
  await step(page, until("the setup after Start another book", async () => {
    if (await page.isVisible("#s-idle")) return true;
    await page.click("#start-another-btn", { timeout: 2000 }).catch(() => {});
    return page.isVisible("#s-idle");
  }, 60000));
}

/**
 * Chooses the run's speed as a reader does once the book's report is in: its verdict and chapter
 * panels push the speed cards down as they come, and a click then can land elsewhere.
 */
export async function chooseSpeed(page, mode) {
  await page.waitForFunction(() => !document.querySelector("#translatability-panel.tp-checking"), null, { timeout: 60000 });
  const input = `#mode-${mode} input`;
  await step(page, until(`the ${mode} speed chosen`, async () => {
    if (await page.$eval(input, (r) => r.checked)) return true;
    await page.click(`#mode-${mode}`, { timeout: 2000 }).catch(() => {});
    return page.$eval(input, (r) => r.checked);
  }, 30000));
}

/** Opens a book's pane in the Library (the list may redraw under the first click while it loads). */
export async function openLibraryPane(page, epubId) {
  await page.click("#tab-library");
  const select = page.locator(`#library-list .library-row[data-epub-id="${epubId}"] .library-row-select`);
  await until("the book's pane", async () => {
    if (await page.isVisible("#library-detail .lib-d-title")) return true;
    if (await select.count()) await select.click().catch(() => {});
    await page.waitForTimeout(300);
    return page.isVisible("#library-detail .lib-d-title");
  }, 20000);
}

/** A screenshot of the page in light and in dark, named after what it shows. */
export async function shots(page, name) {
  await page.screenshot({ path: join(shotsDir, `${name}-light.png`) });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: join(shotsDir, `${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: "light" });
}

/** The local addresses ("127.0.0.1:PORT", "0.0.0.0:PORT", "[::]:PORT") on which the process listens for TCP. */
export function listeningAddresses(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      /* closed meanwhile */
    }
  }
  const out = [];
  for (const [file, v6] of [["/proc/net/tcp", false], ["/proc/net/tcp6", true]]) {
    let text = "";
    try {
      text = readFileSync(file, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== "0A" || !inodes.has(f[9])) continue;
      const [hex, portHex] = f[1].split(":");
      const port = parseInt(portHex, 16);
      if (!v6) {
        const b = hex.match(/../g).map((x) => parseInt(x, 16)).reverse();
        out.push(`${b.join(".")}:${port}`);
      } else {
        // Four little-endian words; "::1" and "::" are all the tests need to tell apart.
        const words = hex.match(/.{8}/g).map((w) => w.match(/../g).reverse().join(""));
        const all = words.join("").toLowerCase();
        const addr = /^0+$/.test(all) ? "::" : /^0{31}1$/.test(all) ? "::1" : /^0{20}ffff/.test(all) ? `::ffff:${all.slice(24).match(/../g).map((x) => parseInt(x, 16)).join(".")}` : all;
        out.push(`[${addr}]:${port}`);
      }
    }
  }
  return out;
}

/** Whether a listening address is reachable only from this machine. */
export const isLoopback = (addr) => /^127\.|^\[::1\]|^\[::ffff:127\./.test(addr);
