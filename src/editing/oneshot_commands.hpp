#pragma once
// The one-shot editing commands of Proof & Fix, the structure pass and chapter detection: each
// checks what the page sent, stages a JSON input where it has one, runs the engine once and
// answers the engine's reply unchanged (an `ok` false reply is a successful answer too).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar/progress.hpp"

namespace orvik::editing {

// Every command may name a run id that `cancel_oneshot_run` stops it by.
struct RunOptions {
  std::string run_id;
};

// The book-or-folder pair: exactly one non-empty; the id by the book id rule; the folder must be a
// conversion folder ("not a folder Orvik may {verb}").
Status check_book_or_folder(const std::string& epub_id, const std::string& root, std::string_view verb);

Result<Json> get_source_preview(const std::string& root, const RunOptions& o = {});
Result<Json> edit_source(const std::string& epub_id, const std::string& root, const std::string& ops_json,
                         const RunOptions& o = {});
Result<Json> proof_dismiss_flags(const std::string& epub_id, const std::string& root, const std::string& payload_json,
                                 const RunOptions& o = {});
// `out_path` is checked like every user-chosen output file (absolute, in a folder Orvik may save to).
Result<Json> export_source(const std::string& root, const std::string& out_path, const RunOptions& o = {});
Result<Json> structure_pass(const std::string& epub_id, const std::string& root, const std::string& model,
                            const std::optional<std::vector<std::string>>& chapter_ids,
                            std::function<void(const sidecar::PdfConvertProgress&)> on_progress, const RunOptions& o = {});
Result<Json> get_chapter_detection(const std::string& epub_path, const std::string& model, const RunOptions& o = {});
Result<Json> resplit_book(const std::string& root, const std::string& boundaries_json, const RunOptions& o = {});

// The request file of the structure pass: {"model":…,"chapter_ids":[…] or null}, compact.
std::string structure_request(const std::string& model, const std::optional<std::vector<std::string>>& chapter_ids);

}  // namespace orvik::editing
