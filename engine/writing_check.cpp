/*
 * Sorts the letters of UTF-8 text into writing systems and judges a translation by the result.
 * Bytes are decoded to code points, each is looked up in a table of ranges, and the hits are
 * tallied in a LetterCounts. The expected scripts come separately, from the language's tag. Both
 * checks then compare the tally with that set, and an empty set, meaning an unknown language,
 * makes them report nothing. Tallies and residue counts add up in objects the caller owns, so one
 * object can span many paragraphs.
 */
#include "writing_check.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "language_tag.hpp"

namespace orvik::engine {

namespace {

// Next code point of UTF-8 text (a bad byte is skipped as U+FFFD).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(), as the first byte is read unchecked. At least one byte is
  // consumed on every path, which is what ends the loop in LetterCounts::add.
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
  // three bytes to follow. For D0 96, 0xD0 gives 0x10, and the next byte makes it 0x400 | 0x16 =
  // 0x416, a Cyrillic letter.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks a sequence is not consumed, so it starts the next code point. A letter
    // right after a truncated character is still counted.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

// The script of a letter; false for what is not a letter of a known script.
bool script_of(char32_t c, Script& out) {
  struct Range {
    char32_t lo, hi;
    Script s;
  };
  // The ranges do not overlap, so their order does not affect the result. Anything outside them is
  // left out of the totals as well.
  static const Range ranges[] = {
      {0x41, 0x5A, Script::Latin},        {0x61, 0x7A, Script::Latin},        {0xC0, 0x24F, Script::Latin},
      {0x1E00, 0x1EFF, Script::Latin},    {0x370, 0x3FF, Script::Greek},      {0x1F00, 0x1FFF, Script::Greek},
      {0x400, 0x52F, Script::Cyrillic},   {0x531, 0x58F, Script::Armenian},   {0x5D0, 0x5FF, Script::Hebrew},
      {0x620, 0x64A, Script::Arabic},     {0x66E, 0x6FF, Script::Arabic},     {0x904, 0x97F, Script::Devanagari},
      {0x985, 0x9FF, Script::Bengali},    {0xB85, 0xBFF, Script::Tamil},      {0xC05, 0xC7F, Script::Telugu},
      {0xD05, 0xD7F, Script::Malayalam},  {0xE01, 0xE5B, Script::Thai},       {0x10A0, 0x10FF, Script::Georgian},
      {0x1100, 0x11FF, Script::Hangul},   {0x3041, 0x30FF, Script::Kana},     {0x3400, 0x4DBF, Script::Han},
      {0x4E00, 0x9FFF, Script::Han},      {0xAC00, 0xD7A3, Script::Hangul},   {0xF900, 0xFAFF, Script::Han},
  };
  if (c == 0xD7 || c == 0xF7) return false;  // × and ÷ sit among the Latin letters
  for (const auto& r : ranges)
    if (c >= r.lo && c <= r.hi) {
      // The output is written only on a match; callers must not read it after a false.
      out = r.s;
      return true;
    }
  return false;
}

}  // namespace

// Adds to what is already counted, so it can be called once per piece of text. A character split
// between two calls is lost, since neither half decodes to a letter.
void LetterCounts::add(std::string_view utf8) {
  // ASCII letters are counted apart and added once: most text is mostly ASCII.
  std::int64_t ascii_letters = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      ++i;
      // Setting bit 0x20 folds capitals onto small letters, so one range test covers both: 'A'
      // 0x41 becomes 0x61. The neighbours stay outside: '@' becomes 0x60 and '[' becomes 0x7B.
      unsigned char lower = b | 0x20;
      if (lower >= 'a' && lower <= 'z') ++ascii_letters;
      continue;
    }
    Script s;
    if (script_of(next_code_point(utf8, i), s)) {
      ++by_script[s];
      ++total;
    }
  }
  // Without this test, text with no ASCII letters would still get a Latin entry of zero in the
  // map.
  if (ascii_letters > 0) {
    by_script[Script::Latin] += ascii_letters;
    total += ascii_letters;
  }
}

Script LetterCounts::dominant() const {
  Script best = Script::Latin;
  std::int64_t most = 0;
  for (const auto& [s, n] : by_script)
    if (n > most) {
      best = s;
      most = n;
    }
  return best;
}

std::set<Script> scripts_of_language(const std::string& language) {
  std::string tag = language_tag(language);
  if (tag.empty()) return {};
  // Has to come before the tag is cut to its primary part: "sr" alone is not in the table and
  // would fall through to Latin.
  if (tag == "sr-Cyrl") return {Script::Cyrillic};
  std::string primary = tag.substr(0, tag.find('-'));
  static const std::map<std::string, std::set<Script>> by_language = {
      {"ru", {Script::Cyrillic}}, {"uk", {Script::Cyrillic}}, {"bg", {Script::Cyrillic}}, {"mk", {Script::Cyrillic}},
      {"be", {Script::Cyrillic}}, {"kk", {Script::Cyrillic}}, {"el", {Script::Greek}},    {"hy", {Script::Armenian}},
      {"he", {Script::Hebrew}},   {"yi", {Script::Hebrew}},   {"ar", {Script::Arabic}},   {"fa", {Script::Arabic}},
      {"ur", {Script::Arabic}},   {"hi", {Script::Devanagari}}, {"mr", {Script::Devanagari}}, {"ne", {Script::Devanagari}},
      {"bn", {Script::Bengali}},  {"ta", {Script::Tamil}},    {"te", {Script::Telugu}},   {"ml", {Script::Malayalam}},
      {"th", {Script::Thai}},     {"ka", {Script::Georgian}}, {"ko", {Script::Hangul, Script::Han}},
      {"ja", {Script::Kana, Script::Han}}, {"zh", {Script::Han}},
  };
  if (auto it = by_language.find(primary); it != by_language.end()) return it->second;
  // Every other language of the pickers is written in Latin letters (Serbian's default is its Latin form here).
  return {Script::Latin};
}

std::string language_display_name(const std::string& tag) {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"en", "English"},  {"de", "German"},    {"fr", "French"},     {"es", "Spanish"},   {"it", "Italian"},
      {"pt", "Portuguese"}, {"nl", "Dutch"},   {"pl", "Polish"},     {"ru", "Russian"},   {"uk", "Ukrainian"},
      {"ja", "Japanese"}, {"zh", "Chinese"},   {"ko", "Korean"},     {"sv", "Swedish"},   {"da", "Danish"},
      {"nb", "Norwegian"}, {"fi", "Finnish"},  {"cs", "Czech"},      {"tr", "Turkish"},   {"el", "Greek"},
      {"hu", "Hungarian"}, {"ro", "Romanian"}, {"ar", "Arabic"},     {"he", "Hebrew"},    {"bg", "Bulgarian"},
      {"hi", "Hindi"},    {"fa", "Persian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"sr", "Serbian"},
  };
  // Accepts both separators and any case: "pt_BR" is cut to "pt" and gives "Portuguese". An
  // unknown tag is returned as it came, not in its lowered form.
  std::string primary = tag.substr(0, tag.find_first_of("-_"));
  for (auto& ch : primary) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& [t, n] : names)
    if (t == primary) return n;
  return tag;
}

void count_residue(std::string_view translated, Script source, const std::set<Script>& target, ResidueCount& into) {
  // When the target shares the source's script, leftover letters cannot be told from translated
  // ones. Chinese into Japanese is skipped, for example, as Han belongs to both.
  if (target.empty() || target.contains(source)) return;
  LetterCounts letters;
  letters.add(translated);
  auto it = letters.by_script.find(source);
  if (it == letters.by_script.end() || it->second == 0) return;
  // Called once per paragraph: the node count rises by one however many source letters it holds.
  // Three Cyrillic letters in an English paragraph add 1 to nodes and 3 to chars.
  ++into.nodes;
  into.chars += it->second;
}

bool reads_as_other_language(const LetterCounts& translated, const std::set<Script>& target) {
  // Short texts are not judged, since a few names or quotations could outweigh the rest.
  if (target.empty() || translated.total < 200) return false;
  std::int64_t in_target = 0;
  for (Script s : target)
    if (auto it = translated.by_script.find(s); it != translated.by_script.end()) in_target += it->second;
  // Doubling avoids the rounding of an integer division. Of 300 letters, 150 in the target's
  // scripts pass (300 < 300 is false) and 149 do not (298 < 300).
  return in_target * 2 < translated.total;
}

}  // namespace orvik::engine
