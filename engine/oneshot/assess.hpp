#pragma once
// The `assess` sub-command (see assess.cpp for the report).
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "blocks.hpp"
#include "epub.hpp"

namespace orvik::engine {

// The chapters (by run chapter id) that the assessment leaves out unless the user ticks them, with
// the reason: a run leaves them out too unless its overrides name them.
std::map<std::string, std::string> default_skipped_chapters(const ZipArchive& zip, const EpubBook& book);

// The same judgement for one chapter the caller has read already (null when it could not be
// read): the reason it is left out unless ticked (empty when it is translated), and whether it is
// an in-book contents page, which is translated after the navigation.
struct ChapterDefault {
  std::string skip_reason;
  bool contents = false;
  // Read on the way: the units whose text is not blank, and the chapter's label ("" without a document).
  std::size_t blocks_with_text = 0;
  std::string label;
};
ChapterDefault chapter_default(const Chapter* doc, const ChapterRef& ref, const EpubBook& book);

// Every chapter's defaults at once: the left-out chapters with their reasons and the contents
// pages (by run chapter id).
struct ChapterDefaults {
  std::map<std::string, std::string> skipped;
  std::set<std::string> contents;
};
ChapterDefaults chapter_defaults(const ZipArchive& zip, const EpubBook& book);

Json assess_book_file(const std::filesystem::path& path, bool skip_boilerplate);
Json assess_command(const std::vector<std::string>& args);

}  // namespace orvik::engine
