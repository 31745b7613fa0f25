#pragma once
// The one-shot editing runs of Proof & Fix, the structure pass and chapter detection: each
// checks what the page sent and stages a JSON input where it has one (file work, for the blocking
// pool); the command then awaits the engine run and answers its reply unchanged (an `ok` false
// reply is a successful answer too).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::editing {

// A checked run: the engine command line, the staged input it names (removed when this goes) and
// the run's own time limit where it differs from its kind's.
struct PreparedRun {
  sidecar::OneShot run;
  std::optional<sidecar::StagedFile> staged;
  std::optional<std::chrono::milliseconds> time_limit;
};

// The book-or-folder pair: exactly one non-empty; the id by the book id rule; the folder must be a
// conversion folder ("not a folder Orvik may {verb}").
Status check_book_or_folder(const std::string& epub_id, const std::string& root, std::string_view verb);

Result<PreparedRun> prepare_source_preview(const std::string& root);
Result<PreparedRun> prepare_edit_source(const std::string& epub_id, const std::string& root, const std::string& ops_json);
Result<PreparedRun> prepare_dismiss_flags(const std::string& epub_id, const std::string& root,
                                          const std::string& payload_json);
// `out_path` is checked like every user-chosen output file (absolute, in a folder Orvik may save to).
Result<PreparedRun> prepare_export_source(const std::string& root, const std::string& out_path);
Result<PreparedRun> prepare_structure_pass(const std::string& epub_id, const std::string& root, const std::string& model,
                                           const std::optional<std::vector<std::string>>& chapter_ids);
Result<PreparedRun> prepare_chapter_detection(const std::string& epub_path, const std::string& model);
Result<PreparedRun> prepare_resplit(const std::string& root, const std::string& boundaries_json);

// The request file of the structure pass: {"model":…,"chapter_ids":[…] or null}, compact.
std::string structure_request(const std::string& model, const std::optional<std::vector<std::string>>& chapter_ids);

}  // namespace orvik::editing
