#pragma once
// What a run leaves in its book folder for the page to show: the prompt records and glossaries
// (passed on as text), the model exchange log and the reviewer's per-chapter reports.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::library {

// One of the five text records of a book folder.
struct TextRecord {
  const char* file;        // relative to the book folder
  bool missing_is_null;    // else a missing file fails like an unreadable one
  const char* message;     // "{id}" and "{error}" are filled in
};
inline constexpr TextRecord kTranslatePrompt{"translate_prompt.json", true, "could not read translate prompt for {id}: {error}"};
inline constexpr TextRecord kPolishPrompt{"polish_prompt.json", true, "could not read polish prompt for {id}: {error}"};
// A book without a glossary answers null; only a glossary that exists and cannot be read fails,
// so the page never mistakes an unreadable glossary for an empty one.
inline constexpr TextRecord kGlossary{"glossary.json", true, "glossary unreadable for {id}: {error}"};
inline constexpr TextRecord kGlossaryOccurrences{"glossary_occurrences.json", true, "glossary occurrences unreadable: {error}"};
inline constexpr TextRecord kPreviewGlossary{"preview/glossary.json", true, "preview glossary unreadable for {id}: {error}"};

// The file's whole text as a JSON string; null for a missing file where the record allows it.
Result<Json> read_text_record_of(const std::filesystem::path& folder, const std::string& epub_id, const TextRecord& r);

// The model log's own id rule: not empty, ASCII letters, digits, '-' and '_' only.
Status check_log_book_id(std::string_view id);

// The JSON objects of a JSON-lines text in file order; other lines are skipped.
std::vector<Json> parse_json_lines(std::string_view text);

inline constexpr std::size_t kExchangeLogLimit = 200;

// The last 200 entries of `exchange_log.jsonl`, every string member (at any depth) passed through
// `redact`; empty when the file does not exist.
Result<Json> read_exchange_log(const std::filesystem::path& path, const std::function<std::string(std::string_view)>& redact);

// The CriticChapter records of the book folder's `polish_chapters`, chapters in natural order of
// their ids (ch2 before ch10), each with its `chapter_number`: its place among the book's
// translated chapters (`chapters/*.xhtml` in the same order), else its place in this list.
// Never fails.
Json read_critic_report(const std::filesystem::path& book_folder);

// Natural order: runs of digits compare by value, everything else by bytes.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace orvik::library
