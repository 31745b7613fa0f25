#pragma once
// The `assess` sub-command (see assess.cpp for the report).
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "epub.hpp"

namespace orvik::engine {

// The chapters (by run chapter id) that the assessment leaves out unless the user ticks them, with
// the reason: a run leaves them out too unless its overrides name them.
std::map<std::string, std::string> default_skipped_chapters(const ZipArchive& zip, const EpubBook& book);

// The same, with the in-book contents pages (by run chapter id), which are translated by default.
struct ChapterDefaults {
  std::map<std::string, std::string> skipped;
  std::set<std::string> contents;
};
ChapterDefaults chapter_defaults(const ZipArchive& zip, const EpubBook& book);

Json assess_book_file(const std::filesystem::path& path, bool skip_boilerplate);
Json assess_command(const std::vector<std::string>& args);

}  // namespace orvik::engine
