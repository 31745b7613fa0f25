#pragma once
// Ends of runs that the engine could not write into state.db (the disk is full, the database
// cannot be opened) and told the application on its output instead (`ORVIK-RUN-END {…}`).
// They are kept in memory and written into the run's row as soon as the database takes the write
// (at once, then every few seconds, and at quit); until then every read of the run (its status, its
// progress stream, the active and interrupted lists) answers the end, not the stale row.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "db/writes.hpp"

namespace orvik::tracking {

inline constexpr std::string_view kRunEndPrefix = "ORVIK-RUN-END ";

// The end a line of the engine's output tells of; nullopt for any other line, or one whose job id
// is not a UUID or whose status is not an end.
std::optional<db::RunEndRow> parse_run_end_line(std::string_view line);

// Keeps the end and tries to write it into `db` on the blocking pool; while it cannot be written,
// it is tried again every few seconds.
void note_run_end(db::RunEndRow end, const std::filesystem::path& db);
// The kept end of a run not yet written into the database.
std::optional<db::RunEndRow> pending_run_end(const std::string& job_id);
bool has_pending_run_ends();
// Writes every kept end the database now takes (blocks; the blocking pool's work, or the quit).
void flush_run_ends(const std::filesystem::path& db);
// Forgets every kept end (tests).
void clear_run_ends();

// A read of the run's row as `load_job_row` / `load_job_status` answer it, with a kept end of the
// run laid over it: a row that has not ended takes the end's status, error and keys; no row, or a
// read that failed, answers a row made from the end alone. Without a kept end the read is
// returned unchanged.
Result<std::optional<Json>> with_run_end(Result<std::optional<Json>> read, const std::string& job_id,
                                         bool with_lists);

// Drops from a list of run records (`job_id` members) the runs that have a kept end.
Json without_ended_runs(Json list);

}  // namespace orvik::tracking
