// The glossary review's rules without the page: the document the screen saves, what the user
// wrote, occurrence counts and their folds, duplicates, clashes and the audit's outcome.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Glossary = { [k: string]: Json };

export const FOLD_THRESHOLD = 2;
export const COUNT_CAP = 400;
export const UNDO_MS = 6000;
export const CLASH_RECHECK_MS = 250;
export const AUDIT_MINIMUM = 12;

export function emptyGlossary(): Glossary {
  return { names: [], terms: [], schema_version: "2.0" };
}

const str = (v: Json | undefined): string => (typeof v === "string" ? v : "");
const list = (v: Json | undefined): Json[] => (Array.isArray(v) ? v : []);
const obj = (v: Json | undefined): Glossary | null => (v && typeof v === "object" && !Array.isArray(v) ? v : null);
const nonEmpty = (v: Json | undefined): boolean =>
  Array.isArray(v) ? v.length > 0 : obj(v) !== null && Object.keys(obj(v)!).length > 0;

/** The voice section is on screen when the glossary has a voice profile, character voices or style examples. */
export function hasVoice(g: Glossary): boolean {
  return nonEmpty(g.voice_profile) || nonEmpty(g.character_voices) || nonEmpty(g.style_examples);
}
/** The cultural section (and the Voice & style tab) also for cultural notes alone. */
export function hasCultural(g: Glossary): boolean {
  return hasVoice(g) || nonEmpty(g.cultural_notes);
}

/** Name renderings as cards: a list of records, or the engine's map of name to rendering. */
export interface Rendering {
  source: string;
  target: string;
  keepLatin: boolean;
  translateMeaning: boolean;
  notes: string;
}
export function renderingsOf(g: Glossary): Rendering[] {
  const r = g.name_renderings;
  const m = obj(r);
  if (m) return Object.entries(m).map(([source, v]) => ({ source, target: str(v), keepLatin: false, translateMeaning: false, notes: "" }));
  return list(r).flatMap((e) => {
    const o = obj(e);
    if (!o) return [];
    return [{ source: str(o.source), target: str(o.target_rendering), keepLatin: o.keep_latin === true,
      translateMeaning: o.translate_meaning === true, notes: str(o.notes) }];
  });
}
export const hasRenderings = (g: Glossary): boolean => nonEmpty(g.name_renderings);

// ---- what the screen holds ------------------------------------------------------------------

export interface TermRow { term: string; translation: string; note: string }
export interface PhraseRow { phrase: string; translation: string; frequency: string; context: string }
export interface CulturalCard { reference: string; category: string; advice: string }
export interface CharacterCard { name: string; speechTraits: string; register: string; gender: string; phrases: string[]; notes: string }
export interface StyleCard { category: string; source: string; translation: string; why: string }
export interface VoiceContent {
  fields: Record<(typeof VOICE_FIELDS)[number], string>;
  devices: string[];
  markers: string[];
  characters: CharacterCard[];
  styles: StyleCard[];
}
export const VOICE_FIELDS = ["tone", "register", "narrator_pov", "sentence_rhythm", "humor_type", "pacing"] as const;

export interface ScreenContent {
  names: string[];
  terms: TermRow[];
  phrases: PhraseRow[];
  /** null: the loaded glossary had no renderings, so none are written. */
  renderings: Rendering[] | null;
  /** null: the cultural section is not on screen. */
  cultural: CulturalCard[] | null;
  /** null: the voice section is not on screen. */
  voice: VoiceContent | null;
  formality: string;
  namePolicy: string;
  /** undefined while occurrence counts are unknown: the stored value stays as loaded. */
  minTermOccurrences: number | undefined;
}

const trim = (s: string): string => s.trim();
const lines = (xs: string[]): string[] => xs.map(trim).filter((x) => x !== "");
const fold = (s: string): string => s.trim().toLowerCase();

/** The loaded user_authored list of a kind. */
export function authoredList(g: Glossary, kind: "names" | "terms" | "name_renderings"): string[] {
  return list(obj(g.user_authored)?.[kind]).filter((v): v is string => typeof v === "string");
}

function userAuthored(doc: Glossary, baseline: Glossary): Glossary {
  const out: Glossary = {};
  const baseNames = new Set(list(baseline.names).filter((v): v is string => typeof v === "string"));
  const wasNames = new Set(authoredList(baseline, "names"));
  const names = list(doc.names).filter((n): n is string => typeof n === "string" && (!baseNames.has(n) || wasNames.has(n)));
  if (names.length) out.names = names;

  const keyed = (entries: Json[], key: string, value: string, was: string[]): string[] => {
    const base = new Map<string, string>();
    for (const e of entries) {
      const o = obj(e);
      if (o && typeof o[key] === "string" && !base.has(o[key] as string)) base.set(o[key] as string, str(o[value]));
    }
    const authored = new Set(was);
    return (list(doc[key === "term" ? "terms" : "name_renderings"]) as Glossary[]).flatMap((e) => {
      const k = str(e[key]);
      const changed = !base.has(k) || base.get(k) !== str(e[value]) || authored.has(k);
      return changed ? [k] : [];
    });
  };
  const terms = keyed(list(baseline.terms), "term", "suggested_translation", authoredList(baseline, "terms"));
  if (terms.length) out.terms = terms;
  if (doc.name_renderings !== undefined && Array.isArray(doc.name_renderings)) {
    const baseR = renderingsOf(baseline).map((r) => ({ source: r.source, target_rendering: r.target }) as Json);
    const r = keyed(baseR, "source", "target_rendering", authoredList(baseline, "name_renderings"));
    if (r.length) out.name_renderings = r;
  }
  return out;
}

/** The glossary document the screen writes: the loaded one with the edited members replaced
 * (the series choices are written into it afterwards, by the series panel). */
export function buildDocument(loaded: Glossary, baseline: Glossary, c: ScreenContent): Glossary {
  const doc: Glossary = JSON.parse(JSON.stringify(loaded)) as Glossary;
  doc.names = lines(c.names);
  doc.terms = c.terms.filter((r) => r.term.trim() !== "").map((r) => {
    const t: Glossary = { term: r.term.trim(), description: r.note.trim() };
    if (r.translation.trim() !== "") t.suggested_translation = r.translation.trim();
    return t;
  });
  doc.idiomatic_phrases = c.phrases.filter((p) => p.phrase.trim() !== "").map((p) => ({
    phrase: p.phrase.trim(), suggested_translation: p.translation.trim(), frequency: p.frequency.trim(), context: p.context.trim(),
  }));
  if (c.cultural) {
    doc.cultural_notes = c.cultural.filter((x) => x.reference.trim() !== "").map((x) => ({
      reference: x.reference.trim(), category: x.category.trim(), handling_advice: x.advice.trim(),
    }));
  }
  if (c.voice) {
    const profile: Glossary = { ...(obj(loaded.voice_profile) ?? {}) };
    for (const f of VOICE_FIELDS) profile[f] = c.voice.fields[f].trim();
    profile.signature_devices = lines(c.voice.devices);
    profile.period_markers = lines(c.voice.markers);
    doc.voice_profile = profile;
    doc.character_voices = c.voice.characters
      .filter((v) => v.name.trim() || v.speechTraits.trim() || v.register.trim())
      .map((v) => {
        const o: Glossary = { name: v.name.trim(), speech_traits: v.speechTraits.trim(), register: v.register.trim(), signature_phrases: lines(v.phrases) };
        if (v.gender && v.gender !== "unknown") o.gender = v.gender;
        if (v.notes.trim()) o.notes = v.notes.trim();
        return o;
      });
    doc.style_examples = c.voice.styles
      .filter((s) => s.source.trim() || s.translation.trim() || s.why.trim())
      .map((s) => ({ source_passage: s.source.trim(), exemplary_translation: s.translation.trim(), why_this_works: s.why.trim(), category: s.category }));
  }
  doc.formality = c.formality === "auto" ? null : c.formality;
  doc.name_policy = c.namePolicy === "auto" ? null : c.namePolicy;
  if (c.minTermOccurrences !== undefined) doc.min_term_occurrences = c.minTermOccurrences > FOLD_THRESHOLD ? c.minTermOccurrences : null;
  if (c.renderings) {
    doc.name_renderings = c.renderings.filter((r) => r.source.trim() !== "").map((r) => {
      const o: Glossary = { source: r.source.trim(), target_rendering: r.target.trim(), keep_latin: r.keepLatin, translate_meaning: r.translateMeaning };
      if (r.notes.trim()) o.notes = r.notes.trim();
      return o;
    });
  }
  doc.user_authored = userAuthored(doc, baseline);
  return doc;
}

// ---- occurrence counts ----------------------------------------------------------------------

export interface Occurrences { names: Record<string, number>; terms: Record<string, number> }

export function parseOccurrences(text: string | null): Occurrences | null {
  if (text === null) return null;
  try {
    const o = JSON.parse(text) as Glossary;
    const part = (v: Json | undefined): Record<string, number> => {
      const out: Record<string, number> = {};
      for (const [k, n] of Object.entries(obj(v) ?? {})) if (typeof n === "number") out[k] = n;
      return out;
    };
    if (!obj(o)) return null;
    return { names: part(o.names), terms: part(o.terms) };
  } catch {
    return null;
  }
}

/** An entry's count: by its trimmed text, else by a case-blind match of the keys; null is unknown. */
export function countOf(occ: Occurrences | null, kind: "names" | "terms", text: string): number | null {
  if (!occ) return null;
  const table = occ[kind];
  const t = text.trim();
  if (Object.hasOwn(table, t)) return table[t];
  const f = t.toLowerCase();
  for (const [k, n] of Object.entries(table)) if (k.trim().toLowerCase() === f) return n;
  return null;
}

/** Whether an entry reaches the model at threshold n; an unknown count reaches it only for the fold. */
export function reaches(count: number | null, authored: boolean, n: number, forFold: boolean): boolean {
  if (authored) return true;
  if (count === null) return forFold;
  return count >= n;
}

/** List order with counts: user-authored first, then by count (unknown as 0), ties as given. */
export function byCount<T>(items: T[], count: (x: T) => number | null, authored: (x: T) => boolean): T[] {
  return items
    .map((x, i) => ({ x, i, a: authored(x) ? 1 : 0, n: count(x) ?? 0 }))
    .sort((p, q) => q.a - p.a || q.n - p.n || p.i - q.i)
    .map((e) => e.x);
}

export type BadgeMark = "authored" | "rare" | "high" | "middle" | "";
export function badgeMark(count: number, authored: boolean): BadgeMark {
  if (authored) return "authored";
  if (count <= 1) return "rare";
  if (count >= 20) return "high";
  if (count >= 5) return "middle";
  return "";
}

/** How many terms reach each threshold 2–10 (unknown counts do not), capped. */
export function thresholdFigures(terms: { count: number | null; authored: boolean }[]): Map<number, number> {
  const out = new Map<number, number>();
  for (let n = 2; n <= 10; n++) out.set(n, Math.min(COUNT_CAP, terms.filter((t) => reaches(t.count, t.authored, n, false)).length));
  return out;
}

export function initialThreshold(g: Glossary): number {
  const v = g.min_term_occurrences;
  return typeof v === "number" && v >= 2 ? Math.trunc(v) : 2;
}

// ---- duplicates and clashes -----------------------------------------------------------------

/** Indexes of entries whose trimmed, case-blind text occurs more than once. */
export function duplicateIndexes(texts: string[]): Set<number> {
  const seen = new Map<string, number[]>();
  texts.forEach((t, i) => {
    const k = fold(t);
    if (k) seen.set(k, [...(seen.get(k) ?? []), i]);
  });
  return new Set([...seen.values()].filter((v) => v.length > 1).flat());
}

/** How many entries repeat an earlier one exactly (trimmed, case-sensitive). */
export function exactRepeats(texts: string[]): number {
  const seen = new Set<string>();
  let n = 0;
  for (const t of texts.map(trim)) {
    if (!t) continue;
    if (seen.has(t)) n++;
    else seen.add(t);
  }
  return n;
}

/** How many distinct terms are repeated (trimmed, case-blind). */
export function repeatedKeys(texts: string[]): number {
  const counts = new Map<string, number>();
  for (const t of texts) {
    const k = fold(t);
    if (k) counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  return [...counts.values()].filter((n) => n > 1).length;
}

export type Section = "terms" | "renderings" | "phrases";
export interface KeyedEntry { section: Section; index: number; key: string; translation: string }
export interface ClashMark { section: Section; form: string }

const clashKey = (s: string): string => s.trim().toLowerCase().replace(/\s+/g, " ");

/** Keys given differing translations in two or more sections; each marked entry names one partner. */
export function findClashes(entries: KeyedEntry[]): { marks: Map<string, ClashMark>; keys: number } {
  const byKey = new Map<string, KeyedEntry[]>();
  for (const e of entries) {
    if (!e.key.trim() || !e.translation.trim()) continue;
    const k = clashKey(e.key);
    byKey.set(k, [...(byKey.get(k) ?? []), e]);
  }
  const marks = new Map<string, ClashMark>();
  let keys = 0;
  for (const group of byKey.values()) {
    if (new Set(group.map((e) => e.section)).size < 2) continue;
    if (new Set(group.map((e) => e.translation.trim().toLowerCase())).size < 2) continue;
    let marked = false;
    for (const e of group) {
      const partner = group.find((p) => p.section !== e.section && p.translation.trim().toLowerCase() !== e.translation.trim().toLowerCase());
      if (!partner) continue;
      marks.set(`${e.section}:${e.index}`, { section: partner.section, form: partner.translation.trim() });
      marked = true;
    }
    if (marked) keys++;
  }
  return { marks, keys };
}

// ---- sorting --------------------------------------------------------------------------------

const plain = (s: string): string => s.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
export type TermSort = "frequency" | "alpha" | "blanks";
/** Positions in built order, sorted: A–Z ignoring case and accents, or rows without a translation first. */
export function sortOrder(rows: TermRow[], sort: TermSort): number[] {
  const idx = rows.map((_, i) => i);
  if (sort === "alpha") return idx.sort((a, b) => plain(rows[a].term).localeCompare(plain(rows[b].term)) || a - b);
  if (sort === "blanks") {
    const blank = (i: number) => (rows[i].translation.trim() === "" ? 0 : 1);
    return idx.sort((a, b) => blank(a) - blank(b) || a - b);
  }
  return idx;
}

// ---- the audit ------------------------------------------------------------------------------

export const bookTitleOf = (name: string): string => name.replace(/\.epub$/i, "");

export interface AuditReply { ok?: boolean; error?: string; drop?: unknown; reason?: string | null; checked?: number; flagged?: number }
export type AuditOutcome =
  | { kind: "error"; error: string | null }
  | { kind: "tooFew"; count: number }
  | { kind: "runaway" }
  | { kind: "failed" }
  | { kind: "noneButFlagged"; count: number }
  | { kind: "none" }
  | { kind: "drop"; names: string[]; checked: number };

export function auditOutcome(reply: AuditReply | null, sent: number): AuditOutcome {
  if (!reply || reply.ok !== true) return { kind: "error", error: typeof reply?.error === "string" ? reply.error : null };
  const drop = Array.isArray(reply.drop) ? reply.drop.filter((n): n is string => typeof n === "string") : [];
  const checked = typeof reply.checked === "number" ? reply.checked : sent;
  if (drop.length) return { kind: "drop", names: drop, checked };
  if (reply.reason === "too_few") return { kind: "tooFew", count: checked };
  if (reply.reason === "runaway") return { kind: "runaway" };
  if (reply.reason === "failed") return { kind: "failed" };
  if (typeof reply.flagged === "number" && reply.flagged !== 0) return { kind: "noneButFlagged", count: reply.flagged };
  return { kind: "none" };
}

/** Filter match: case-blind, anywhere in the joined texts of an entry's fields. */
export const matchesFilter = (texts: string[], filter: string): boolean =>
  filter.trim() === "" || texts.join(" ").toLowerCase().includes(filter.trim().toLowerCase());
