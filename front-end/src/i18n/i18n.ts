// Interface texts: catalogues, lookup with placeholders and plural forms, the
// markup pass over data-i18n / data-i18n-html, and the language choice.
import enCatalog from "../../locales/en.json";
import { CATALOG_URLS } from "./catalog-urls";
import { UI_LANGUAGES, directionOf, resolveAlias } from "./languages";
import { STORAGE_KEY } from "./storage-key";

export type Catalog = Record<string, string>;
export type Vars = Record<string, unknown> & { count?: unknown; defaultValue?: string };

const EN: Catalog = enCatalog as Catalog;

/** Loaded catalogues by language code; English is always there. */
export const catalogCache = new Map<string, Catalog>([["en", EN]]);

/** Catalogues the lookup may use (the "resources" of the translation layer). */
const resources = new Map<string, Catalog>([["en", EN]]);
let language = "en";
let catalogUrls: Record<string, string> = CATALOG_URLS;

/** Tests and the build may point the loader at other addresses. */
export function setCatalogUrls(urls: Record<string, string>): void {
  catalogUrls = urls;
}

export function catalogUrlFor(code: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(catalogUrls, code) ? catalogUrls[code] : undefined;
}

export function currentLanguage(): string {
  return language || "en";
}

/** Sets the lookup's language and its catalogue (used at start-up and by tests). */
export function setLanguage(code: string, catalog?: Catalog): void {
  if (catalog) resources.set(code, catalog);
  language = code;
}

/** Forgets every catalogue but English (tests only). */
export function resetI18nForTests(): void {
  catalogCache.clear();
  catalogCache.set("en", EN);
  resources.clear();
  resources.set("en", EN);
  language = "en";
  catalogUrls = CATALOG_URLS;
}

function failLoad(code: string, reason: string): undefined {
  console.warn(`[i18n] catalog for "${code}" did not load (${reason}) \u2014 falling back to English`);
  return undefined;
}

/** Loads one catalogue synchronously; nothing on failure (with a console warning). */
export function loadCatalog(code: string): Catalog | undefined {
  const cached = catalogCache.get(code);
  if (cached) return cached;
  const url = catalogUrlFor(code);
  if (url === undefined) return undefined;
  try {
    const xhr = new XMLHttpRequest();
    xhr.open("GET", url, false);
    xhr.send();
    if (xhr.status !== 0 && (xhr.status < 200 || xhr.status > 299)) {
      return failLoad(code, `HTTP ${xhr.status}`);
    }
    const parsed: unknown = JSON.parse(xhr.responseText);
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
      return failLoad(code, "not a JSON object");
    }
    const catalog: Catalog = {};
    for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) {
      if (typeof v === "string") catalog[k] = v;
    }
    catalogCache.set(code, catalog);
    return catalog;
  } catch (e) {
    return failLoad(code, e instanceof Error ? e.message : String(e));
  }
}

const pluralRulesCache = new Map<string, Intl.PluralRules>();
function pluralCategory(lang: string, n: number): string {
  let rules = pluralRulesCache.get(lang);
  if (!rules) {
    try {
      rules = new Intl.PluralRules(lang);
    } catch {
      rules = new Intl.PluralRules("en");
    }
    pluralRulesCache.set(lang, rules);
  }
  return rules.select(n);
}

function lookupIn(lang: string, key: string, count: number | undefined): string | undefined {
  const cat = resources.get(lang);
  if (!cat) return undefined;
  if (count !== undefined) {
    if (count === 0) {
      const zero = cat[`${key}_zero`];
      if (zero !== undefined) return zero;
    }
    const form = cat[`${key}_${pluralCategory(lang, count)}`];
    if (form !== undefined) return form;
    // A category the catalogue does not spell out (rules of a newer CLDR than
    // the catalogue's) reads the language's own general form, not English.
    const other = cat[`${key}_other`];
    if (other !== undefined) return other;
  }
  return cat[key];
}

function languagesTried(): string[] {
  const out = [currentLanguage()];
  const dash = out[0].indexOf("-");
  if (dash > 0) out.push(out[0].slice(0, dash));
  if (!out.includes("en")) out.push("en");
  return out;
}

function rawText(key: string, vars?: Vars): string | undefined {
  const count = typeof vars?.count === "number" ? vars.count : undefined;
  for (const lang of languagesTried()) {
    const found = lookupIn(lang, key, count);
    if (found !== undefined) return found;
  }
  return undefined;
}

const PLACEHOLDER = /\{\{\s*([^{}]+?)\s*\}\}/g;

const FSI = "\u2068";
const PDI = "\u2069";
const RTL_LETTER = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;

/** Whether the interface reads right to left. */
export function interfaceIsRtl(): boolean {
  return directionOf(currentLanguage()) === "rtl";
}

/**
 * A value set apart from the text around it (first-strong isolate): a Latin name, a date or a
 * path inside a right-to-left sentence, or a Hebrew title inside an English one, keeps its own
 * order and leaves the sentence's order alone.
 */
export function isolate(value: string): string {
  return value === "" ? value : FSI + value + PDI;
}

const isolated = (value: string): boolean => value.startsWith(FSI) && value.endsWith(PDI);

/** Whether a value put into interface text needs isolating: always in a right-to-left interface, else when it holds right-to-left letters. */
function needsIsolate(value: string): boolean {
  return value !== "" && !isolated(value) && (interfaceIsRtl() || RTL_LETTER.test(value));
}

/**
 * A number as the interface language writes it, grouped by its own separator. A separator that
 * is a plain space becomes a no-break one, so a number never wraps across two lines; in a
 * right-to-left interface the number is isolated, so its groups keep their order ("5 200", never
 * "200 5").
 */
export function formatNumber(n: number, options?: Intl.NumberFormatOptions, lang: string = currentLanguage()): string {
  let s: string;
  try {
    s = new Intl.NumberFormat(lang, options).format(n);
  } catch {
    s = new Intl.NumberFormat("en", options).format(n);
  }
  s = s.replace(/ /g, "\u00a0");
  return directionOf(lang) === "rtl" ? isolate(s) : s;
}

/** An inserted value, isolated where its direction could reorder the sentence. */
export function bidiValue(value: string): string {
  return needsIsolate(value) ? isolate(value) : value;
}

/** The arrow from one thing to the next in reading order ("French → English"; mirrored right to left). */
export function readingArrow(): string {
  return interfaceIsRtl() ? "\u2190" : "\u2192";
}

/**
 * A number put into a text (a count, a position), written as the interface language writes
 * numbers. A number of digits alone cannot reorder what is around it, so only one with a group
 * separator, a sign or a decimal mark keeps the isolate a right-to-left interface gives it.
 */
function numberText(n: number): string {
  const s = formatNumber(n);
  return /^\u2068\p{Nd}+\u2069$/u.test(s) ? s.slice(1, -1) : s;
}

function interpolate(text: string, vars: Vars | undefined, escape: boolean): string {
  if (!vars) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (name === "defaultValue" || !Object.prototype.hasOwnProperty.call(vars, name)) return whole;
    const value = vars[name];
    if (value === undefined || value === null) return whole;
    const s = typeof value === "number" && Number.isFinite(value) ? numberText(value) : bidiValue(String(value));
    return escape ? escapeHtml(s) : s;
  });
}

/**
 * The text of a key in the interface language, English where the language
 * lacks it, the key itself where no catalogue has it. Values are filled in as
 * they are, each isolated where its direction could reorder the sentence: the
 * result is plain text, to be written with textContent.
 */
export function t(key: string, vars?: Vars): string {
  const raw = rawText(key, vars);
  if (raw === undefined) return vars?.defaultValue ?? key;
  return interpolate(raw, vars, false);
}

/** The same lookup under the names other screens use for it. */
export const uiText = t;
export const catalogueText = t;

export function escapeHtml(s: string): string {
  return s
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/**
 * For catalogue texts that carry markup: every value is HTML-escaped before it
 * is put in, so a book title or an error text can never become markup.
 */
export function tHtml(key: string, vars?: Vars): string {
  const raw = rawText(key, vars);
  if (raw === undefined) return escapeHtml(vars?.defaultValue ?? key);
  return interpolate(raw, vars, true);
}

const ALLOWED_TAGS = new Set(["STRONG", "EM", "B", "I", "CODE", "SPAN", "BR", "P", "UL", "OL", "LI", "KBD"]);

function sanitizeInto(target: Element, source: ParentNode): void {
  for (const node of Array.from(source.childNodes)) {
    if (node.nodeType === Node.TEXT_NODE) {
      target.appendChild(document.createTextNode(node.textContent ?? ""));
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      const el = node as Element;
      if (ALLOWED_TAGS.has(el.tagName)) {
        const copy = document.createElement(el.tagName.toLowerCase());
        const cls = el.getAttribute("class");
        if (cls) copy.setAttribute("class", cls);
        sanitizeInto(copy, el);
        target.appendChild(copy);
      } else {
        sanitizeInto(target, el);
      }
    }
  }
}

/**
 * Writes catalogue markup into an element, keeping only the inline tags that
 * catalogues use (strong, em, code, span, br, lists) and no attributes but
 * class: a catalogue can style its text but not run anything.
 */
export function setCatalogHtml(el: Element, html: string): void {
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  el.replaceChildren();
  sanitizeInto(el, tpl.content);
}

const ATTR_ITEM = /^\[([^\]]+)\](.+)$/;

/** Applies one data-i18n (text) or data-i18n-html (markup) spec. */
export function applySpec(el: Element, spec: string | null | undefined, asHtml: boolean): void {
  if (!spec) return;
  for (const rawItem of spec.split(";")) {
    const item = rawItem.trim();
    if (!item) continue;
    const m = ATTR_ITEM.exec(item);
    if (m) {
      el.setAttribute(m[1], t(m[2]));
    } else if (asHtml) {
      setCatalogHtml(el, t(item));
    } else {
      el.textContent = t(item);
    }
  }
}

/** Applies the specs of every bound element under root (the whole page by default). */
export function translateDOM(root: ParentNode = document): void {
  const els: Element[] = [];
  if (root instanceof Element && (root.hasAttribute("data-i18n") || root.hasAttribute("data-i18n-html"))) {
    els.push(root);
  }
  els.push(...Array.from(root.querySelectorAll("[data-i18n],[data-i18n-html]")));
  for (const el of els) {
    applySpec(el, el.getAttribute("data-i18n"), false);
    applySpec(el, el.getAttribute("data-i18n-html"), true);
  }
}

/** Rebinds an element to another key and shows that key's text at once. */
export function bindText(el: Element | null | undefined, key: string): void {
  if (!el) return;
  el.setAttribute("data-i18n", key);
  el.textContent = t(key);
}
export const setI18nText = bindText;

export function fillLanguageSelect(select: HTMLSelectElement, marked: string): void {
  select.replaceChildren();
  for (const { code, name } of UI_LANGUAGES) {
    const opt = document.createElement("option");
    opt.value = code;
    opt.textContent = name;
    if (code === marked) opt.selected = true;
    select.appendChild(opt);
  }
  if (UI_LANGUAGES.some((l) => l.code === marked)) select.value = marked;
  else select.selectedIndex = 0;
}

function applyRootAttributes(code: string): void {
  document.documentElement.setAttribute("lang", code);
  document.documentElement.setAttribute("dir", directionOf(code));
}

function readStoredLanguage(): string {
  try {
    return localStorage.getItem(STORAGE_KEY) || "en";
  } catch {
    return "en";
  }
}

/** Reloads the page; a seam so tests can watch it. */
export let reloadPage: () => void = () => location.reload();
export function setReloadPage(fn: () => void): void {
  reloadPage = fn;
}

/** Start-up: pick the language, load its catalogue, mark the root, fill the header picker, translate. */
export function initI18n(): void {
  const stored = resolveAlias(readStoredLanguage());
  let wanted = stored === "en" || catalogUrlFor(stored) !== undefined ? stored : "en";
  if (wanted !== "en") {
    const cat = loadCatalog(wanted);
    if (cat) resources.set(wanted, cat);
    else wanted = "en";
  }
  language = wanted;
  applyRootAttributes(wanted);
  const picker = document.getElementById("ui-lang-select");
  if (picker instanceof HTMLSelectElement) {
    fillLanguageSelect(picker, stored);
    picker.addEventListener("change", () => chooseLanguage(picker.value));
  }
  translateDOM(document);
}

/** The one way the user changes the interface language. */
export function chooseLanguage(code: string): void {
  try {
    localStorage.setItem(STORAGE_KEY, code);
  } catch {
    switchInPlace(code);
    return;
  }
  reloadPage();
}

function switchInPlace(requested: string): void {
  let code = resolveAlias(requested);
  if (code !== "en" && !resources.has(code)) {
    const cat = loadCatalog(code);
    if (cat) resources.set(code, cat);
    else code = "en";
  }
  language = code;
  applyRootAttributes(code);
  try {
    localStorage.setItem(STORAGE_KEY, requested);
  } catch {
    /* storage is unavailable: the choice lasts for this page */
  }
  translateDOM(document);
}
