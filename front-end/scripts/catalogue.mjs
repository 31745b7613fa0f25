// The page's tables of providers and models, generated from config/catalogue.json: reads and checks
// the document and writes src/model/catalogue.gen.ts (its data and its id types). The build runs it
// before bundling and the unit tests when their configuration loads; the file is not kept in git.
//
//   node scripts/catalogue.mjs [--from <catalogue.json>] [--to <catalogue.gen.ts>]
import { readFileSync, renameSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const CATALOGUE_JSON = resolve(root, "../config/catalogue.json");
export const CATALOGUE_MODULE = join(root, "src/model/catalogue.gen.ts");

const MOMENT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/;

function fault(where, what) {
  throw new Error(`catalogue: ${where}: ${what}`);
}

const isText = (v) => typeof v === "string" && v !== "";
const texts = (v, where, name) => {
  if (v === undefined || v === null) return [];
  if (!Array.isArray(v) || !v.every(isText)) fault(where, `\`${name}\` must be a list of texts`);
  return v;
};
const text = (obj, name, where, required = true) => {
  const v = obj[name];
  if (v === undefined || v === null) {
    if (required) fault(where, `\`${name}\` is missing`);
    return null;
  }
  if (!isText(v)) fault(where, `\`${name}\` must be a text`);
  return v;
};
const moment = (obj, name, where) => {
  const v = text(obj, name, where);
  if (!MOMENT.test(v) || Number.isNaN(Date.parse(v))) fault(where, `\`${name}\` must be a moment like 2026-08-16T16:00:00Z`);
  return Date.parse(v);
};
const prices = (v, where) => {
  if (v === undefined || v === null) return null;
  const out = {};
  for (const [to, from] of [["input", "input"], ["output", "output"], ["cacheWrite", "cache_write"], ["cacheRead", "cache_read"]]) {
    if (typeof v[from] !== "number" || !Number.isFinite(v[from]) || v[from] < 0) fault(where, `\`${from}\` must be a number of 0 or more`);
    out[to] = v[from];
  }
  return out;
};

/** Whether `id` (lower case) begins with a bare prefix, "#" standing for a digit. */
const matchesBare = (id, prefix) => id.length >= prefix.length && [...prefix].every((c, i) => (c === "#" ? /\d/.test(id[i]) : id[i] === c));

function provider(p, index) {
  let where = `provider ${index + 1}`;
  if (p === null || typeof p !== "object") fault(where, "must be an object");
  const id = text(p, "id", where);
  where = `provider ${id}`;
  const ownEndpoint = p.own_endpoint === true;
  const labels = p.labels ?? fault(where, "`labels` is missing");
  const batch = p.batch ?? null;
  const clock = p.price_clock ?? null;
  const tf = p.token_family ?? null;
  const out = {
    id,
    family: text(p, "family", where),
    keyEnv: text(p, "key_env", where),
    apiBase: text(p, "api_base", where, !ownEndpoint),
    ownEndpoint,
    beta: p.beta === true,
    modelPrefixes: texts(p.model_prefixes, where, "model_prefixes"),
    modelIds: texts(p.model_ids, where, "model_ids"),
    lenientHeads: texts(p.lenient?.heads, where, "lenient.heads"),
    lenientBarePrefixes: texts(p.lenient?.bare_prefixes, where, "lenient.bare_prefixes"),
    labels: {
      name: text(labels, "name", `${where} labels`),
      row: text(labels, "row", `${where} labels`),
      tab: text(labels, "tab", `${where} labels`),
      group: text(labels, "group", `${where} labels`),
    },
    keyPage: text(p, "key_page", where, false),
    keyPlaceholder: text(p, "key_placeholder", where, false),
    keyHelp: p.key_help === true,
    balance: p.balance ? text(p.balance, "kind", `${where} balance`) : null,
    batch: batch && {
      console: text(batch, "console", `${where} batch`, false),
      reportsCounts: batch.reports_counts === true,
      countsMidRun: batch.counts_mid_run === true,
    },
    priceClock: clock && {
      flatUntil: moment(clock, "flat_until", `${where} price_clock`),
      peakHoursUtc: (Array.isArray(clock.peak_hours_utc) ? clock.peak_hours_utc : fault(where, "`peak_hours_utc` must be a list")).map((w) => {
        if (!Array.isArray(w) || w.length !== 2 || !w.every(Number.isInteger) || w[0] < 0 || w[1] > 24 || w[0] >= w[1])
          fault(where, "`peak_hours_utc` must be a list of [start, end] hours");
        return [w[0], w[1]];
      }),
      weekendsOffpeakFrom: moment(clock, "weekends_offpeak_from", `${where} price_clock`),
      offpeakFactor: typeof clock.offpeak_factor === "number" ? clock.offpeak_factor : fault(where, "`offpeak_factor` must be a number"),
    },
    tokenFamily: tf && {
      id: text(tf, "id", `${where} token_family`),
      prefixes: texts(tf.prefixes, where, "token_family.prefixes"),
      ids: texts(tf.ids, where, "token_family.ids"),
      contains: texts(tf.contains, where, "token_family.contains"),
    },
    chaptersAtOnce: Number.isInteger(p.chapters_at_once) ? p.chapters_at_once : 0,
    glossaryModel: text(p, "glossary_model", where, false),
    simpleFlow: p.simple_flow ? { model: text(p.simple_flow, "model", `${where} simple_flow`) } : null,
    polishModels: texts(p.polish_models, where, "polish_models"),
    criticModels: p.critic_models ? texts(p.critic_models, where, "critic_models") : null,
    texts: {
      batchBlocked: text(p.texts ?? {}, "batch_blocked", `${where} texts`, false),
      polishBatchBlocked: text(p.texts ?? {}, "polish_batch_blocked", `${where} texts`, false),
    },
  };
  if (out.balance !== null && out.balance !== "manual" && out.balance !== "live") fault(where, 'a balance is "manual" or "live"');
  if (out.modelPrefixes.length === 0 && out.modelIds.length === 0) fault(where, "names none of its models");
  if (!out.batch && (!out.texts.batchBlocked || !out.texts.polishBatchBlocked))
    fault(where, "a provider without a batch queue names the texts that say so (`texts.batch_blocked`, `texts.polish_batch_blocked`)");
  return out;
}

function model(m, index) {
  let where = `model ${index + 1}`;
  if (m === null || typeof m !== "object") fault(where, "must be an object");
  const id = text(m, "id", where);
  where = `model ${id}`;
  const card = m.card ?? null;
  if (card && (!Number.isInteger(card.stars) || card.stars < 0 || card.stars > 5)) fault(where, "a card's `stars` are 0 to 5");
  return {
    id,
    provider: text(m, "provider", where),
    prices: prices(m.prices, `${where} prices`),
    flatPrices: prices(m.flat_prices, `${where} flat_prices`),
    scheduledPrices: (m.scheduled_prices ?? []).map((s) => ({ from: text(s, "from", where), fromMs: moment(s, "from", where), prices: prices(s.prices, where) ?? fault(where, "a scheduled price needs its prices") })),
    maxOutputTokens: Number.isInteger(m.max_output_tokens) ? m.max_output_tokens : fault(where, "`max_output_tokens` must be a whole number"),
    freeTierNote: text(m, "free_tier_note", where, false),
    chaptersAtOnce: Number.isInteger(m.chapters_at_once) ? m.chapters_at_once : null,
    card: card && {
      name: text(card, "name", `${where} card`),
      stars: card.stars,
      desc: text(card, "desc", `${where} card`),
      badge: text(card, "badge", `${where} card`, false),
      reasons: card.reasons === true,
    },
  };
}

/** Reads and checks a catalogue document; the page's shape of it (camelCase, moments in ms). */
export function readCatalogue(json) {
  const doc = typeof json === "string" ? JSON.parse(json) : json;
  if (doc === null || typeof doc !== "object") fault("catalogue", "must be an object");
  const providers = (Array.isArray(doc.providers) ? doc.providers : fault("catalogue", "`providers` must be a list")).map(provider);
  const models = (Array.isArray(doc.models) ? doc.models : fault("catalogue", "`models` must be a list")).map(model);
  const once = (list, key, what) => {
    const seen = new Set();
    for (const x of list) {
      if (seen.has(x[key])) fault("catalogue", `${what} ${x[key]} is listed twice`);
      seen.add(x[key]);
    }
  };
  once(providers, "id", "provider");
  once(providers, "family", "family");
  once(providers, "keyEnv", "the variable");
  once(models, "id", "model");
  const strict = (id) => providers.find((p) => p.modelPrefixes.some((x) => id.startsWith(x)) || p.modelIds.includes(id));
  const lenient = (id) => {
    const slash = id.indexOf("/");
    if (slash >= 0) return providers.find((p) => p.lenientHeads.includes(id.slice(0, slash)));
    return providers.find((p) => p.lenientBarePrefixes.some((b) => matchesBare(id, b)));
  };
  for (const p of providers) {
    for (const pre of p.modelPrefixes)
      if (lenient(pre.endsWith("/") ? `${pre}x` : pre)?.id !== p.id) fault(`provider ${p.id}`, `its lenient reading misses the prefix ${pre}`);
    for (const id of p.modelIds) if (lenient(id)?.id !== p.id) fault(`provider ${p.id}`, `its lenient reading misses ${id}`);
  }
  const modelIds = new Set(models.map((m) => m.id));
  for (const m of models) {
    if (strict(m.id)?.id !== m.provider) fault(`model ${m.id}`, `its id is not one of provider ${m.provider}'s`);
    if (m.flatPrices && !providers.find((p) => p.id === m.provider)?.priceClock) fault(`model ${m.id}`, "flat prices need a price clock");
  }
  for (const p of providers) {
    for (const id of [p.glossaryModel, p.simpleFlow?.model, ...p.polishModels].filter(Boolean))
      if (!modelIds.has(id)) fault(`provider ${p.id}`, `names the model ${id}, which the catalogue does not list`);
  }
  const tiers = doc.tiers ?? {};
  for (const [tier, list] of Object.entries(tiers))
    for (const id of texts(list, "catalogue tiers", tier)) if (!models.find((m) => m.id === id)?.card) fault(`tier ${tier}`, `${id} has no card`);
  const providerIds = new Set(providers.map((p) => p.id));
  const orders = {};
  for (const [name, to] of [["settings_rows", "settingsRows"], ["polish_tabs", "polishTabs"]]) {
    orders[to] = texts(doc.orders?.[name], "catalogue orders", name);
    for (const id of orders[to]) if (!providerIds.has(id)) fault(`order ${name}`, `${id} is no provider`);
  }
  const limits = doc.output_limits ?? fault("catalogue", "`output_limits` is missing");
  if (typeof doc.batch_price_factor !== "number") fault("catalogue", "`batch_price_factor` must be a number");
  return {
    batchPriceFactor: doc.batch_price_factor,
    providers,
    models,
    tiers: Object.fromEntries(Object.entries(tiers).map(([k, v]) => [k, [...v]])),
    outputLimits: { default: limits.default, byName: { ...(limits.by_name ?? {}) } },
    orders,
  };
}

const union = (values) => (values.length === 0 ? "never" : [...new Set(values)].map((v) => JSON.stringify(v)).join(" | "));

/** The TypeScript module the page imports. */
export function catalogueModule(cat) {
  return `// Generated from config/catalogue.json by front-end/scripts/catalogue.mjs (the build and the unit
// tests write it); edit the catalogue, not this file.
export type ProviderId = ${union(cat.providers.map((p) => p.id))};
export type FamilyId = ${union(cat.providers.map((p) => p.family))};
export type TierId = ${union(Object.keys(cat.tiers))};

export interface CataloguePrices {
  input: number;
  output: number;
  cacheWrite: number;
  cacheRead: number;
}

export interface CatalogueProvider {
  id: ProviderId;
  family: FamilyId;
  keyEnv: string;
  apiBase: string | null;
  ownEndpoint: boolean;
  beta: boolean;
  modelPrefixes: readonly string[];
  modelIds: readonly string[];
  lenientHeads: readonly string[];
  lenientBarePrefixes: readonly string[];
  labels: { name: string; row: string; tab: string; group: string };
  keyPage: string | null;
  keyPlaceholder: string | null;
  keyHelp: boolean;
  balance: "manual" | "live" | null;
  batch: { console: string | null; reportsCounts: boolean; countsMidRun: boolean } | null;
  priceClock: { flatUntil: number; peakHoursUtc: ReadonlyArray<readonly [number, number]>; weekendsOffpeakFrom: number; offpeakFactor: number } | null;
  tokenFamily: { id: string; prefixes: readonly string[]; ids: readonly string[]; contains: readonly string[] } | null;
  chaptersAtOnce: number;
  glossaryModel: string | null;
  simpleFlow: { model: string } | null;
  polishModels: readonly string[];
  criticModels: readonly string[] | null;
  texts: { batchBlocked: string | null; polishBatchBlocked: string | null };
}

export interface CatalogueModel {
  id: string;
  provider: ProviderId;
  prices: CataloguePrices | null;
  flatPrices: CataloguePrices | null;
  scheduledPrices: ReadonlyArray<{ from: string; fromMs: number; prices: CataloguePrices }>;
  maxOutputTokens: number;
  freeTierNote: string | null;
  chaptersAtOnce: number | null;
  card: { name: string; stars: number; desc: string; badge: string | null; reasons: boolean } | null;
}

export interface CatalogueData {
  batchPriceFactor: number;
  providers: readonly CatalogueProvider[];
  models: readonly CatalogueModel[];
  tiers: Readonly<Record<TierId, readonly string[]>>;
  outputLimits: { default: number; byName: Readonly<Record<string, number>> };
  orders: { settingsRows: readonly ProviderId[]; polishTabs: readonly ProviderId[] };
}

export const CATALOGUE: CatalogueData = ${JSON.stringify(cat, null, 2)};
`;
}

/** Writes the module from the catalogue, replacing it only when its text changes. */
export function writeCatalogueModule(from = CATALOGUE_JSON, to = CATALOGUE_MODULE) {
  const source = catalogueModule(readCatalogue(readFileSync(from, "utf8")));
  if (existsSync(to) && readFileSync(to, "utf8") === source) return false;
  // A temporary of its own, so a build and a test run writing at once never mix their texts.
  const tmp = `${to}.${process.pid}.tmp`;
  writeFileSync(tmp, source);
  renameSync(tmp, to);
  return true;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i >= 0 ? resolve(process.argv[i + 1]) : fallback;
  };
  writeCatalogueModule(arg("--from", CATALOGUE_JSON), arg("--to", CATALOGUE_MODULE));
}
