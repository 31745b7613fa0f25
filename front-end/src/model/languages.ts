// The Translate setup's language lists. Values are the English language names the engine
// expects; the locale table picks the default target from the system locale. What the reader sees
// is the platform's name of the language in the interface language (English where the platform
// does not know it), sorted as that language sorts; the values stay English.
import { currentLanguage } from "../i18n/i18n";

const COMMON = [
  "Albanian", "Arabic", "Belarusian", "Bengali", "Bosnian", "Bulgarian", "Catalan", "Croatian", "Czech", "Danish", "Dutch",
  "English", "Estonian", "Filipino", "Finnish", "French", "German", "Greek", "Hebrew", "Hindi", "Hungarian", "Icelandic",
  "Indonesian", "Irish", "Italian", "Japanese", "Korean", "Latvian", "Lithuanian", "Macedonian", "Malay", "Malayalam",
  "Mandarin (Simplified)", "Mandarin (Traditional)", "Marathi", "Persian", "Polish", "Romanian", "Russian",
  "Serbian (Cyrillic)", "Slovak", "Slovenian", "Swahili", "Swedish", "Tamil", "Telugu", "Thai", "Turkish", "Ukrainian",
  "Urdu", "Vietnamese",
];

/** 54 source languages. */
export const SOURCE_LANGUAGES: readonly string[] = [...COMMON, "Norwegian", "Portuguese", "Spanish"].sort();

/** 57 target languages: regional variants where readers tell them apart. */
export const TARGET_LANGUAGES: readonly string[] = [
  ...COMMON,
  "Norwegian (Bokmål)",
  "Portuguese (Brazil)",
  "Portuguese (Portugal)",
  "Serbian (Latin)",
  "Spanish",
  "Spanish (Latin America)",
].sort();

const BY_TAG: Readonly<Record<string, string>> = {
  sq: "Albanian", ar: "Arabic", be: "Belarusian", bn: "Bengali", bs: "Bosnian", bg: "Bulgarian", ca: "Catalan",
  hr: "Croatian", cs: "Czech", da: "Danish", nl: "Dutch", en: "English", et: "Estonian", fil: "Filipino", tl: "Filipino",
  fi: "Finnish", fr: "French", de: "German", el: "Greek", he: "Hebrew", iw: "Hebrew", hi: "Hindi", hu: "Hungarian",
  is: "Icelandic", id: "Indonesian", in: "Indonesian", ga: "Irish", it: "Italian", ja: "Japanese", ko: "Korean",
  lv: "Latvian", lt: "Lithuanian", mk: "Macedonian", ms: "Malay", ml: "Malayalam", zh: "Mandarin (Simplified)",
  "zh-cn": "Mandarin (Simplified)", "zh-hans": "Mandarin (Simplified)", "zh-tw": "Mandarin (Traditional)",
  "zh-hk": "Mandarin (Traditional)", "zh-hant": "Mandarin (Traditional)", mr: "Marathi", no: "Norwegian (Bokmål)",
  nb: "Norwegian (Bokmål)", nn: "Norwegian (Bokmål)", fa: "Persian", pl: "Polish", pt: "Portuguese (Portugal)",
  "pt-br": "Portuguese (Brazil)", "pt-pt": "Portuguese (Portugal)", ro: "Romanian", ru: "Russian",
  sr: "Serbian (Cyrillic)", "sr-latn": "Serbian (Latin)", sk: "Slovak", sl: "Slovenian", es: "Spanish",
  "es-419": "Spanish (Latin America)", "es-mx": "Spanish (Latin America)", "es-ar": "Spanish (Latin America)",
  sw: "Swahili", sv: "Swedish", ta: "Tamil", te: "Telugu", th: "Thai", tr: "Turkish", uk: "Ukrainian", ur: "Urdu",
  vi: "Vietnamese",
};

/** The target language of a locale tag: the whole tag first, then its language part. */
export function languageOfLocale(locale: string): string | null {
  const tag = locale.toLowerCase().replace(/_/g, "-");
  return BY_TAG[tag] ?? BY_TAG[tag.split("-")[0]] ?? null;
}

/**
 * The default target: the stored one when it is an option (a stored "Portuguese" becomes the
 * locale's Portuguese variant, else Portugal's), else the locale's language; null when neither
 * names one (a locale such as C.UTF-8 names no language): the user chooses.
 */
export function defaultTarget(stored: string | null, locale: string, options: readonly string[] = TARGET_LANGUAGES): string | null {
  const fromLocale = languageOfLocale(locale);
  if (stored === "Portuguese") return fromLocale?.startsWith("Portuguese") ? fromLocale : "Portuguese (Portugal)";
  if (stored !== null && options.includes(stored)) return stored;
  if (fromLocale && options.includes(fromLocale)) return fromLocale;
  return null;
}

/** The language tag of each English name the lists use (and of the bare names stored books carry). */
const TAG_OF_NAME: Readonly<Record<string, string>> = {
  Albanian: "sq", Arabic: "ar", Belarusian: "be", Bengali: "bn", Bosnian: "bs", Bulgarian: "bg", Catalan: "ca",
  Croatian: "hr", Czech: "cs", Danish: "da", Dutch: "nl", English: "en", Estonian: "et", Filipino: "fil", Finnish: "fi",
  French: "fr", German: "de", Greek: "el", Hebrew: "he", Hindi: "hi", Hungarian: "hu", Icelandic: "is", Indonesian: "id",
  Irish: "ga", Italian: "it", Japanese: "ja", Korean: "ko", Latvian: "lv", Lithuanian: "lt", Macedonian: "mk", Malay: "ms",
  Malayalam: "ml", "Mandarin (Simplified)": "zh-Hans", "Mandarin (Traditional)": "zh-Hant", Mandarin: "zh", Chinese: "zh",
  Marathi: "mr", Norwegian: "no", "Norwegian (Bokmål)": "nb", Persian: "fa", Polish: "pl", Portuguese: "pt",
  "Portuguese (Brazil)": "pt-BR", "Portuguese (Portugal)": "pt-PT", Romanian: "ro", Russian: "ru", Serbian: "sr",
  "Serbian (Cyrillic)": "sr-Cyrl", "Serbian (Latin)": "sr-Latn", Slovak: "sk", Slovenian: "sl", Spanish: "es",
  "Spanish (Latin America)": "es-419", Swahili: "sw", Swedish: "sv", Tamil: "ta", Telugu: "te", Thai: "th", Turkish: "tr",
  Ukrainian: "uk", Urdu: "ur", Vietnamese: "vi",
};

const LOOKS_LIKE_TAG = /^[a-z]{2,3}([-_][a-z0-9]{2,8})*$/i;

const namers = new Map<string, Intl.DisplayNames | null>();
function namer(ui: string): Intl.DisplayNames | null {
  if (!namers.has(ui)) {
    let n: Intl.DisplayNames | null = null;
    try {
      n = new Intl.DisplayNames([ui, "en"], { type: "language", fallback: "none" });
    } catch {
      n = null;
    }
    namers.set(ui, n);
  }
  return namers.get(ui) ?? null;
}

function platformName(tag: string, ui: string): string | null {
  try {
    const name = namer(ui)?.of(tag.replace(/_/g, "-"));
    return name && name.toLowerCase() !== tag.toLowerCase() ? name : null;
  } catch {
    return null;
  }
}

/** The language tag behind a list value or a stored language (an English name or a tag); null when unknown. */
export function tagOfLanguage(value: string): string | null {
  const v = value.trim();
  const named = TAG_OF_NAME[v] ?? Object.entries(TAG_OF_NAME).find(([k]) => k.toLowerCase() === v.toLowerCase())?.[1];
  if (named) return named;
  return LOOKS_LIKE_TAG.test(v) ? v.replace(/_/g, "-") : null;
}

/**
 * The name of a language (an English list value or a tag) in the interface language: the
 * platform's name when it knows the language, else the value itself. In English the list's own
 * English names stand ("Mandarin (Simplified)"), so what the reader sees matches what is stored.
 */
export function languageDisplayName(value: string | null | undefined, ui: string = currentLanguage()): string {
  if (!value) return "";
  const v = value.trim();
  const isName = !LOOKS_LIKE_TAG.test(v) || Object.prototype.hasOwnProperty.call(TAG_OF_NAME, v);
  if (isName && ui.split("-")[0] === "en") return v;
  const tag = tagOfLanguage(v);
  if (!tag) return v;
  return platformName(tag, ui) ?? v;
}

/** A list's options as the reader sees them: each value with its name, sorted by the interface language. */
export function languageOptions(values: readonly string[], ui: string = currentLanguage()): { value: string; label: string }[] {
  let collator: Intl.Collator;
  try {
    collator = new Intl.Collator(ui);
  } catch {
    collator = new Intl.Collator("en");
  }
  return values.map((value) => ({ value, label: languageDisplayName(value, ui) })).sort((a, b) => collator.compare(a.label, b.label));
}

/** Fills a language select with options (English values, named and sorted for the reader) after any it keeps. */
export function appendLanguageOptions(select: HTMLSelectElement, values: readonly string[], ui: string = currentLanguage()): void {
  for (const { value, label } of languageOptions(values, ui)) select.append(new Option(label, value));
}
