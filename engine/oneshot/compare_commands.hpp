#pragma once
// The sub-commands of Compare & Edit: the comparison, the saved edits, paragraph actions, the
// bilingual review file and the rebuilt EPUB.
#include <string>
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

}  // namespace orvik::engine
