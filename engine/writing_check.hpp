#pragma once
// What a translation's letters say about its language: the writing system of each letter, the
// system a language is written in, and the two run checks built on them (source text left in a
// translated paragraph; a chapter that reads as another language). Scripts only: a translation
// into French that came back in Spanish is not caught.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace orvik::engine {

enum class Script { Latin, Cyrillic, Greek, Armenian, Hebrew, Arabic, Devanagari, Bengali, Tamil, Telugu,
                    Malayalam, Thai, Georgian, Hangul, Kana, Han };

// The letters of a text by script (digits, punctuation, spaces and marks are not counted).
struct LetterCounts {
  std::map<Script, std::int64_t> by_script;
  std::int64_t total = 0;
  void add(std::string_view utf8);
  // The script with the most letters; Latin when there are none.
  Script dominant() const;
};

// The scripts a language (a tag as `language_tag` gives, or a picker name) is written in; empty
// when unknown. Japanese is Kana with Han, Korean Hangul with Han.
std::set<Script> scripts_of_language(const std::string& language);

// The picker name of a language tag ("en" → "English"); the tag itself when unknown.
std::string language_display_name(const std::string& tag);

// Source text left in translated paragraphs: paragraphs holding letters of the source's script
// (when the target is not written in it), and how many such letters.
struct ResidueCount {
  std::int64_t nodes = 0, chars = 0;
};
void count_residue(std::string_view translated, Script source, const std::set<Script>& target, ResidueCount& into);

// A chapter's translated text reads as another language when it holds at least 200 letters and
// fewer than half of them are in the target's scripts.
bool reads_as_other_language(const LetterCounts& translated, const std::set<Script>& target);

}  // namespace orvik::engine
