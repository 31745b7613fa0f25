// What the automatic glossary collects: the three boxes, the value the run starters send, its
// stored form, and the routing of the illustration (which marks are sent with every chapter and
// which stay in the glossary).

export interface Boxes {
  names: boolean;
  terms: boolean;
  idioms: boolean;
}

export type CollectFields = string[] | null;

/** Null when all three are ticked; else the list in its fixed order. */
export function collectFieldsValue(b: Boxes): CollectFields {
  if (b.names && b.terms && b.idioms) return null;
  const out: string[] = [];
  if (b.names) out.push("names", "name_renderings");
  if (b.terms) out.push("terms");
  if (b.idioms) out.push("idiomatic_phrases");
  return out;
}

/** The boxes from the stored text; null leaves them as they are. */
export function restoreBoxes(stored: string | null): Boxes | null {
  if (stored === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(stored);
  } catch {
    return null;
  }
  if (!Array.isArray(v) || v.length === 0) return null;
  const b = { names: v.includes("names"), terms: v.includes("terms"), idioms: v.includes("idiomatic_phrases") };
  return b.names || b.terms || b.idioms ? b : { names: true, terms: true, idioms: true };
}

/** A change of one box; the last ticked box cannot be unticked. */
export function changeBox(b: Boxes, kind: keyof Boxes, on: boolean): Boxes {
  const next = { ...b, [kind]: on };
  return next.names || next.terms || next.idioms ? next : { ...next, [kind]: true };
}

export const NON_LATIN = new Set(
  ("abkhaz amharic arabic armenian assamese bangla bashkir belarusian bengali bulgarian burmese cambodian cantonese chinese " +
    "chuvash dari farsi georgian greek gujarati hebrew hindi japanese kannada kazakh khmer korean kyrgyz lao macedonian " +
    "malayalam mandarin marathi mongolian myanmar nepali odia oriya panjabi pashto persian punjabi russian rusyn serbian " +
    "sindhi sinhala sinhalese tajik tamil tatar telugu thai tibetan tigrinya udmurt ukrainian urdu uyghur yiddish")
    .split(" ")
    .concat(["mandarin chinese", "mandarin (simplified)", "mandarin (traditional)", "serbian (cyrillic)", "simplified chinese", "traditional chinese"]),
);

export function isNonLatin(target: string): boolean {
  return NON_LATIN.has(target.trim().toLowerCase());
}

/** The estimate's flag: false only when Terms is the only box ticked. */
export function namesInEstimate(b: Boxes): boolean {
  return !(b.terms && !b.names && !b.idioms);
}

export type Route = "sent" | "held" | "off";

export interface Routing {
  name: Route;
  sense: Route;
  term: Route;
  idiom: Route;
  senseCarries: boolean;
}

/** Where each kind of mark goes for the glossary switch, the value, the language and the name policy. */
export function routing(glossaryOn: boolean, value: CollectFields, russian: boolean, namePolicy: string): Routing {
  const has = (k: string) => glossaryOn && (value === null || value.includes(k));
  const names = has("names");
  const terms = has("terms");
  const idioms = has("idiomatic_phrases");
  const senseCarries = namePolicy !== "preserve";
  const name: Route = names && russian ? "sent" : names ? "held" : "off";
  const sense: Route = terms ? (senseCarries ? "sent" : "held") : name;
  return { name, sense, term: terms ? "sent" : "off", idiom: idioms ? "sent" : "off", senseCarries };
}
