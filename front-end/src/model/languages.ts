// The Translate setup's language lists. Values are the English language names the engine
// expects; the locale table picks the default target from the system locale.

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
 * locale's Portuguese variant, else Portugal's), else the locale's language, else the first option.
 */
export function defaultTarget(stored: string | null, locale: string, options: readonly string[] = TARGET_LANGUAGES): string {
  const fromLocale = languageOfLocale(locale);
  if (stored === "Portuguese") return fromLocale?.startsWith("Portuguese") ? fromLocale : "Portuguese (Portugal)";
  if (stored !== null && options.includes(stored)) return stored;
  if (fromLocale && options.includes(fromLocale)) return fromLocale;
  return options[0];
}
