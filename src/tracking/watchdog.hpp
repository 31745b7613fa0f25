#pragma once
// The state-database questions of the progress stream's engine check: whether a missing row is
// confirmed (no file, no job table), and the cancel mark that never lands on a running row.
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace orvik::tracking {

// Whether job_state is there: false only when the database confirms it is not (a missing file
// counts as no table); an error when the question could not be answered.
Result<bool> job_table_present(const std::filesystem::path& db);

enum class CancelMark {
  Marked,      // the cancel flag is set (a bare row made for the job when it had none)
  NoTable,     // nothing written: there is no job table yet
  RowRunning,  // nothing written: the row exists and is running after all
};

// Sets the job's cancel flag and updated_at, inserting a bare row when the engine never wrote
// one, but never on a row that exists and is running: between the stream's empty read and this
// write the engine may have reported the run.
Result<CancelMark> mark_job_cancelled_unless_running(const std::filesystem::path& db, const std::string& job_id);

}  // namespace orvik::tracking
