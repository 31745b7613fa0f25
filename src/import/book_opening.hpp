#pragma once
// The bodies of the book-opening commands, as plain functions over checked arguments: the
// in-process readers' replies as JSON records, and the engine's assessment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::import {

// A path handed over from the page must be absolute (the page only has absolute paths, from the
// dialogs and drops); anything else is refused before it is used.
Status check_absolute_path(std::string_view path);

Result<Json> read_epub_language(const std::string& epub_path);   // a name or null
Result<Json> read_epub_stats(const std::string& epub_path);      // {chapter_count, total_chapter_chars}
// `root` (a conversion folder) or `epub_id` (a library book) names the book.
Result<Json> read_chapter_images(const std::string& root, const std::string& epub_id,
                                 const std::vector<std::string>& hrefs);
Result<Json> read_picture_data_url(const std::string& path);

// The engine run of an assessment: "assess", the path, and "--no-skip-boilerplate" only when
// the flag is false. Exposed so that tests can check the arguments.
sidecar::OneShot assess_run(const std::string& epub_path, std::optional<bool> skip_boilerplate);
// The assessment as a task: the engine run is awaited, holding no thread (the book's lookup in the
// library runs on the blocking pool); its answer goes to the page as the engine wrote it, checked
// but not read (`OneShotOptions::pass_through`).
Task<Result<Json>> run_assess(std::string epub_path, std::optional<bool> skip_boilerplate);
Task<Result<Json>> assess_epub(std::string epub_path, std::optional<bool> skip_boilerplate);
// The library book's source.epub, or "source.epub not found for {id}".
Result<std::string> assessed_book_path(const std::string& epub_id);
Task<Result<Json>> assess_book(std::string epub_id, std::optional<bool> skip_boilerplate);

}  // namespace orvik::import
