/*
 * Turns a language name or an already written tag into one normalised tag, or an empty string when
 * the text is neither. The input is lowercased and stripped of outer spaces, then looked up among
 * the known names. Only a miss goes on to the tag reader, which checks the shape of each subtag
 * and rebuilds the text with hyphens and the usual letter case.
 */
#include "language_tag.hpp"

#include <cctype>
#include <map>

namespace orvik::engine {

std::string language_tag(const std::string& target) {
  static const std::map<std::string, std::string> names = {
      {"english", "en"},    {"german", "de"},     {"french", "fr"},    {"spanish", "es"},     {"italian", "it"},
      {"portuguese", "pt"}, {"dutch", "nl"},      {"polish", "pl"},    {"russian", "ru"},     {"ukrainian", "uk"},
      {"japanese", "ja"},   {"chinese", "zh"},    {"korean", "ko"},    {"swedish", "sv"},     {"danish", "da"},
      {"norwegian", "nb"},  {"finnish", "fi"},    {"czech", "cs"},     {"turkish", "tr"},     {"greek", "el"},
      {"hungarian", "hu"},  {"romanian", "ro"},   {"arabic", "ar"},    {"hebrew", "he"},      {"catalan", "ca"},
      {"slovak", "sk"},     {"slovenian", "sl"},  {"croatian", "hr"},  {"serbian", "sr"},     {"bulgarian", "bg"},
      {"vietnamese", "vi"}, {"thai", "th"},       {"indonesian", "id"}, {"hindi", "hi"},      {"persian", "fa"},
      {"estonian", "et"},   {"latvian", "lv"},    {"lithuanian", "lt"}, {"icelandic", "is"},  {"irish", "ga"},
      {"brazilian portuguese", "pt-BR"}, {"simplified chinese", "zh-Hans"}, {"traditional chinese", "zh-Hant"},
      // The names of the Translate screen's language lists.
      {"albanian", "sq"},   {"belarusian", "be"}, {"bengali", "bn"},   {"bosnian", "bs"},     {"filipino", "fil"},
      {"macedonian", "mk"}, {"malay", "ms"},      {"malayalam", "ml"}, {"marathi", "mr"},     {"swahili", "sw"},
      {"tamil", "ta"},      {"telugu", "te"},     {"urdu", "ur"},
      {"mandarin (simplified)", "zh-Hans"}, {"mandarin (traditional)", "zh-Hant"},
      {"norwegian (bokm\xc3\xa5l)", "nb"}, {"portuguese (brazil)", "pt-BR"}, {"portuguese (portugal)", "pt-PT"},
      {"serbian (cyrillic)", "sr-Cyrl"}, {"serbian (latin)", "sr-Latn"}, {"spanish (latin america)", "es-419"}};
  std::string t;
  for (char c : target) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  // The keys are lowercase, so this lookup relies on the lowering and trimming above.
  if (auto it = names.find(t); it != names.end()) return it->second;
  // Already a tag: two or three letters, optionally followed by subtags of letters and digits.
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z'); };
  std::size_t i = 0;
  while (i < t.size() && is_alpha(t[i])) ++i;
  // A longer word is a name the table lacks: "klingon" has seven leading letters and gives an
  // empty result. Only the shape is checked, so an unregistered three-letter code passes.
  if (i < 2 || i > 3) return {};
  std::string out = t.substr(0, i);
  while (i < t.size()) {
    if (t[i] != '-' && t[i] != '_') return {};
    std::size_t j = ++i;
    while (j < t.size() && (is_alpha(t[j]) || (t[j] >= '0' && t[j] <= '9'))) ++j;
    std::size_t len = j - i;
    // A doubled or trailing separator gives length 0 and voids the whole tag, as does a
    // one-character subtag.
    if (len < 2 || len > 8) return {};
    std::string sub = t.substr(i, len);
    // Two characters are cased as a region and four as a script; other lengths stay lowercase.
    // "PT_br" becomes "pt-BR", "zh-hant" becomes "zh-Hant" and "es-419" is unchanged.
    if (len == 2) for (auto& ch : sub) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (len == 4) sub[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sub[0])));
    out += "-" + sub;
    i = j;
  }
  return out;
}

}  // namespace orvik::engine
