#pragma once
// The state-database operations run tracking rests on: the job, batch and glossary-chain reads, the
// two marks the page makes, and the progress stream's watchdog write. Each opens its own
// connection (read-only for reads, 5 s busy timeout), runs its statements and closes it; an error
// is the database layer's message text.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tracking/records.hpp"

namespace orvik::tracking::store {

using Path = std::filesystem::path;

// The run's job_state row, nothing when there is none, or the error (missing file or table too).
Result<std::optional<JobRow>> load_job_status(const Path& db, const std::string& job_id);
// The job id of the most recently updated row; nothing when the database cannot be opened.
Result<std::optional<std::string>> load_recent_job_id(const Path& db);

// Stamps seen_at on every batch row of the book.
Status mark_batch_seen_row(const Path& db, const std::string& epub_id);
// 'interrupted' becomes 'dismissed'; any other row, or none, is left as it is.
Status dismiss_interrupted_row(const Path& db, const std::string& job_id);

Result<std::optional<ActiveBatch>> load_active_batch(const Path& db);
Result<std::optional<BatchProgress>> load_batch_for_job(const Path& db, const std::string& job_id);
Result<std::vector<FinalizedBatch>> list_unseen_finalized_batches(const Path& db);
Result<std::optional<ActiveGlossaryChain>> load_active_glossary_chain(const Path& db);
Result<std::optional<GlossaryChainProgress>> load_glossary_chain(const Path& db, const std::string& job_id);

// Running runs (polish previews left out), newest update first, with percent and titles.
Result<std::vector<ActiveRun>> list_running_jobs(const Path& db, const Path& library_root);
// Interrupted runs not carried by a live batch or chain, newest update first, with titles.
Result<std::vector<InterruptedJob>> list_interrupted_jobs(const Path& db, const Path& library_root);

// ---- The progress stream's own needs ---------------------------------------------------------

// Whether the job table is there: false only when the database confirms it is not (a missing file
// counts as no table); an error when the question could not be answered.
Result<bool> job_table_present(const Path& db);

enum class CancelMark {
  Marked,       // the cancel flag is set (a row made for the job when it had none)
  NoTable,      // nothing written: there is no job table yet
  RowRunning,   // nothing written: the row exists and is running after all
};
// Sets the job's cancel flag and updated_at, creating the row when the engine never wrote it, but
// never on a row that exists and is running.
Result<CancelMark> mark_job_cancelled_unless_running(const Path& db, const std::string& job_id);

}  // namespace orvik::tracking::store
