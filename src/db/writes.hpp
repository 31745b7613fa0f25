#pragma once
// The application's writes to state.db. Each opens its own read-write connection (creating
// an empty file when none exists) and runs a single statement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace orvik::db {

// Sets the run's cancel flag (and updated_at), inserting a bare row when the engine never wrote
// one. Nothing is written when job_state does not exist.
Status mark_job_cancelled(const std::filesystem::path& db, const std::string& job_id);

// Stamps seen_at on every batch row of the book, whatever its status.
Status mark_batch_seen_row(const std::filesystem::path& db, const std::string& epub_id);

// Moves the run from 'interrupted' to 'dismissed'; any other status is left alone.
Status dismiss_interrupted_row(const std::filesystem::path& db, const std::string& job_id);

// Marks every row of running work 'interrupted' with the current time; the number of rows
// changed (0 when job_state does not exist).
Result<std::int64_t> mark_running_interrupted(const std::filesystem::path& db);
// A polish sample has nothing to resume: when its engine dies the running sample ends 'failed'
// with the error "engine stopped", so the page leaves its running screen. Answers the rows changed.
Result<std::int64_t> fail_running_polish_samples(const std::filesystem::path& db);

// The end of a run that the engine could not write itself (a full disk, a database it could not
// open) and told the application instead.
struct RunEndRow {
  std::string job_id;
  std::string status;  // "failed", "complete" or "cancelled"
  std::optional<std::string> error;
  std::optional<std::string> error_key;
  std::optional<std::string> error_params;  // JSON text
  double at = 0;                            // when the engine told of it
};
// Writes the end into the run's row (status, phase and its label, error, the error's key and
// parameters in `extra`, finished_at, updated_at) while the row is still running, interrupted or
// has no status; inserts the row when the engine never wrote one. Nothing when job_state does not
// exist.
Status record_run_end(const std::filesystem::path& db, const RunEndRow& end);

}  // namespace orvik::db
