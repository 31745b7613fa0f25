#pragma once
// Reads of single runs in job_state.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::db {

// One job_state row as the record `JobRow`, fields in order: job_id, status, phase, phase_label,
// epub_id, job_kind, target_language, model, cancelled, current_chapter, total_chapters, error,
// output_path, submitted_at, finished_at, updated_at, usage_by_model, glossary_cost_usd, cost_usd,
// extra. usage_by_model and extra are the stored JSON texts, unparsed. The run's chapter lists,
// kept in job_chapters, are folded into `extra` as `chapter_labels` and `chapter_sids` (a row
// without that record keeps the lists its `extra` holds).
Result<std::optional<Json>> load_job_status(const std::filesystem::path& db, const std::string& job_id);

// The same row with the chapter lists as job_chapters holds them, unparsed: the record's
// `chapter_labels` and `chapter_sids` are JSON texts, null when the run has no such record; `extra`
// is the row's own.
Result<std::optional<Json>> load_job_row(const std::filesystem::path& db, const std::string& job_id);

// Turns a `load_job_row` record into a `load_job_status` one: lists that parse as arrays are set
// into `extra` (over any it holds), and the two keys are removed.
void fold_chapter_lists(Json& record);

// Whether any row is running at all (polish samples and batch-owned runs included). Never fails.
bool any_job_running(const std::filesystem::path& db);
// The same question where a wrong "no" costs work: nullopt when the database is there but cannot
// be opened or asked; false when there is no database file at all (no run was ever started).
std::optional<bool> check_job_running(const std::filesystem::path& db);

// The job id of the most recently updated row, whatever its status.
Result<std::optional<std::string>> load_recent_job_id(const std::filesystem::path& db);

// The book of the newest running row that no in-flight provider batch carries.
Result<std::optional<std::string>> find_running_epub(const std::filesystem::path& db);

// The book of the newest row of running work (the running-work filter).
Result<std::optional<std::string>> find_latest_running_epub(const std::filesystem::path& db);

}  // namespace orvik::db
