// The interface languages offered by both pickers, in picker order: English
// first, then alphabetical by the language's English name (Chinese under
// Mandarin). Names are each language's own.
export interface UiLanguage {
  code: string;
  name: string;
}

export const UI_LANGUAGES: readonly UiLanguage[] = [
  { code: "en", name: "English" },
  { code: "sq", name: "Shqip" },
  { code: "ar", name: "العربية" },
  { code: "be", name: "Беларуская" },
  { code: "bn", name: "বাংলা" },
  { code: "bs", name: "Bosanski" },
  { code: "bg", name: "Български" },
  { code: "ca", name: "Català" },
  { code: "hr", name: "Hrvatski" },
  { code: "cs", name: "Čeština" },
  { code: "da", name: "Dansk" },
  { code: "nl", name: "Nederlands" },
  { code: "et", name: "Eesti" },
  { code: "fil", name: "Filipino" },
  { code: "fi", name: "Suomi" },
  { code: "fr", name: "Français" },
  { code: "gl", name: "Galego" },
  { code: "de", name: "Deutsch" },
  { code: "el", name: "Ελληνικά" },
  { code: "he", name: "עברית" },
  { code: "hi", name: "हिन्दी" },
  { code: "hu", name: "Magyar" },
  { code: "is", name: "Íslenska" },
  { code: "id", name: "Indonesia" },
  { code: "it", name: "Italiano" },
  { code: "ja", name: "日本語" },
  { code: "ko", name: "한국어" },
  { code: "lv", name: "Latviešu" },
  { code: "lt", name: "Lietuvių" },
  { code: "mk", name: "Македонски" },
  { code: "ms", name: "Melayu" },
  { code: "ml", name: "മലയാളം" },
  { code: "zh-Hans", name: "中文（简体）" },
  { code: "zh-Hant", name: "中文（繁體）" },
  { code: "mr", name: "मराठी" },
  { code: "nb", name: "Norsk (bokmål)" },
  { code: "nn", name: "Norsk (nynorsk)" },
  { code: "fa", name: "فارسی" },
  { code: "pl", name: "Polski" },
  { code: "pt", name: "Português" },
  { code: "ro", name: "Română" },
  { code: "ru", name: "Русский" },
  { code: "sr-Cyrl", name: "Српски (ћирилица)" },
  { code: "sr-Latn", name: "Srpski (latinica)" },
  { code: "sk", name: "Slovenčina" },
  { code: "sl", name: "Slovenščina" },
  { code: "es", name: "Español" },
  { code: "sw", name: "Kiswahili" },
  { code: "sv", name: "Svenska" },
  { code: "ta", name: "தமிழ்" },
  { code: "te", name: "తెలుగు" },
  { code: "th", name: "ไทย" },
  { code: "tr", name: "Türkçe" },
  { code: "uk", name: "Українська" },
  { code: "ur", name: "اردو" },
  { code: "vi", name: "Tiếng Việt" },
];

export const RTL_LANGUAGES: ReadonlySet<string> = new Set(["ar", "he", "fa", "ur"]);

export const LANGUAGE_ALIASES: Readonly<Record<string, string>> = { zh: "zh-Hans" };

export function resolveAlias(code: string): string {
  return LANGUAGE_ALIASES[code] ?? code;
}

export function directionOf(code: string): "rtl" | "ltr" {
  return RTL_LANGUAGES.has(code) ? "rtl" : "ltr";
}
