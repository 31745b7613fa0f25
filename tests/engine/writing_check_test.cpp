#include <gtest/gtest.h>

#include "writing_check.hpp"

namespace orvik::engine {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Source text left in a paragraph counts only when the target is written in another script.
TEST(WritingCheck, ResidueCountsSourceLettersTheTargetDoesNotUse) {
  struct Case {
    const char* translated;
    Script source;
    const char* target;
    std::int64_t nodes, chars;
  } cases[] = {
      {"Он сказал: hello", Script::Latin, "Russian", 1, 5},
      {"Он сказал «привет».", Script::Latin, "Russian", 0, 0},
      {"Sie sagte: hello", Script::Latin, "German", 0, 0},          // same script: not measurable
      {"彼は「東京」と言った", Script::Han, "Japanese", 0, 0},        // Japanese uses Han too
      {"Er sagte 東京 und Привет", Script::Cyrillic, "de", 1, 6},
      {"12 345 — ×÷ !", Script::Latin, "Greek", 0, 0},               // no letters
  };
  for (const auto& c : cases) {
    ResidueCount r;
    count_residue(c.translated, c.source, scripts_of_language(c.target), r);
    EXPECT_EQ(r.nodes, c.nodes) << c.translated;
    EXPECT_EQ(r.chars, c.chars) << c.translated;
  }
  ResidueCount unknown;
  count_residue("hello", Script::Latin, scripts_of_language("Klingon"), unknown);
  EXPECT_EQ(unknown.nodes, 0);
}

TEST(WritingCheck, AChapterReadsAsAnotherLanguageOnlyWithEnoughForeignLetters) {
  LetterCounts english, russian, short_english, mixed;
  english.add(repeat("The garden was hidden behind the wall. ", 10));
  russian.add(repeat("Сад был спрятан за стеной. ", 12));
  short_english.add("The garden was hidden.");
  mixed.add(repeat("Сад был спрятан за стеной. ", 12) + repeat("The garden was hidden. ", 8));
  const auto ru = scripts_of_language("Russian");
  EXPECT_TRUE(reads_as_other_language(english, ru));
  EXPECT_FALSE(reads_as_other_language(russian, ru));
  EXPECT_FALSE(reads_as_other_language(short_english, ru));  // too little text to judge
  EXPECT_FALSE(reads_as_other_language(mixed, ru));          // names and quotes in the source's script
  EXPECT_EQ(english.dominant(), Script::Latin);
  EXPECT_EQ(russian.dominant(), Script::Cyrillic);
  EXPECT_EQ(language_display_name("en-GB"), "English");
  EXPECT_EQ(language_display_name("xx"), "xx");
}

}  // namespace
}  // namespace orvik::engine
