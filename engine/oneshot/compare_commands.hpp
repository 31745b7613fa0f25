#pragma once
// The sub-commands of Compare & Edit: the comparison, the saved edits, paragraph actions, the
// bilingual review file and the rebuilt EPUB.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace orvik::engine {

Json compare_command(const std::vector<std::string>& args);
Json save_chapter_edits_command(const std::vector<std::string>& args);
Json save_book_edits_command(const std::vector<std::string>& args);
Json clear_book_edits_command(const std::vector<std::string>& args);
Json paragraph_action_command(const std::vector<std::string>& args);
Json export_bilingual_command(const std::vector<std::string>& args);
Json rebuild_epub_command(const std::vector<std::string>& args);

// The words of a text as the rewritten share counts them: runs of letters and digits, every
// ideograph or kana on its own; punctuation and blanks are not words.
std::vector<std::string_view> word_tokens(std::string_view text);
// The length of the longest common subsequence of two word lists (words compared exactly).
std::size_t common_words(std::span<const std::string_view> a, std::span<const std::string_view> b);

}  // namespace orvik::engine
