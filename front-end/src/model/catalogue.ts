// The providers and models of config/catalogue.json (its tables are generated into
// catalogue.gen.ts at build), and the one reading of a model id: which provider it belongs to.
import { CATALOGUE, type CatalogueModel, type CatalogueProvider, type FamilyId, type ProviderId } from "./catalogue.gen";

export type { CatalogueModel, CatalogueProvider, CataloguePrices, FamilyId, ProviderId, TierId } from "./catalogue.gen";
export { CATALOGUE };

/** Every provider, in the key store's order. */
export const PROVIDERS: readonly CatalogueProvider[] = CATALOGUE.providers;
/** Every model, in the order the pickers show their cards. */
export const MODELS: readonly CatalogueModel[] = CATALOGUE.models;

const byId = new Map(PROVIDERS.map((p) => [p.id as string, p]));
const byFamily = new Map(PROVIDERS.map((p) => [p.family as string, p]));
const modelsById = new Map(MODELS.map((m) => [m.id, m]));

export const providerById = (id: string): CatalogueProvider | undefined => byId.get(id);
export const providerByFamily = (family: string): CatalogueProvider | undefined => byFamily.get(family);
export const modelById = (id: string): CatalogueModel | undefined => modelsById.get(id);

/** The provider of a model id by the catalogue's prefixes and ids, matched exactly; "unknown" when none claims it. */
export function providerOfModel(model: string): ProviderId | "unknown" {
  for (const p of PROVIDERS) if (p.modelPrefixes.some((x) => model.startsWith(x)) || p.modelIds.includes(model)) return p.id;
  return "unknown";
}

/** The family of a provider id ("google" for "gemini"); an unknown id stands for itself. */
export const familyOf = (id: string): string => byId.get(id)?.family ?? id;
/** The provider id of a family ("gemini" for "google"); an unknown family stands for itself. */
export const providerIdOfFamily = (family: string): string => byFamily.get(family)?.id ?? family;

const matchesBare = (id: string, prefix: string): boolean =>
  id.length >= prefix.length && [...prefix].every((c, i) => (c === "#" ? /\d/.test(id[i]) : id[i] === c));

/**
 * The looser reading of the engine and of recorded runs, on the trimmed, lower-cased id: an id
 * with "/" by the text before it, one without by the bare prefixes ("o1", "gpt4" and "google/…"
 * find their providers too).
 */
export function providerReading(model: string): CatalogueProvider | undefined {
  const id = model.trim().toLowerCase();
  const slash = id.indexOf("/");
  if (slash >= 0) return PROVIDERS.find((p) => p.lenientHeads.includes(id.slice(0, slash)));
  return PROVIDERS.find((p) => p.lenientBarePrefixes.some((b) => matchesBare(id, b)));
}

/** The provider a recorded run counts under (the statistics' "by provider"): its family, else the text before the first "/", else "other". */
export function recordedProviderOf(model: string): string {
  const p = providerReading(model);
  if (p) return p.family;
  const id = model.trim().toLowerCase();
  const slash = id.indexOf("/");
  return slash >= 0 ? id.slice(0, slash) : "other";
}

/** The providers in the order a catalogue list names, the ones it leaves out after them in catalogue order. */
export function inOrder(order: readonly string[]): CatalogueProvider[] {
  const named = order.map((id) => byId.get(id)).filter((p): p is CatalogueProvider => p !== undefined);
  return [...named, ...PROVIDERS.filter((p) => !order.includes(p.id))];
}

/** The providers whose models are offered as cards and lists (not the user's own endpoint or OpenRouter's own list). */
export const builtInProviders = (): CatalogueProvider[] => PROVIDERS.filter((p) => MODELS.some((m) => m.provider === p.id && m.card));

/**
 * The Polish view's providers, in the catalogue's Polish order: those with a Polish list of cards,
 * and those whose models are not cards (OpenRouter's list, the own endpoint).
 */
export const polishProviders = (): CatalogueProvider[] => {
  const built = builtInProviders();
  return inOrder(CATALOGUE.orders.polishTabs).filter((p) => p.polishModels.length > 0 || !built.includes(p));
};
