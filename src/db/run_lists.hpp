#pragma once
// The lists of running and interrupted runs behind the run strip and the interrupted-run banners.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/json.hpp"
#include "common/result.hpp"
#include "db/batch_reads.hpp"

namespace orvik::db {

// What a live provider batch row tells about the run it carries.
struct LiveBatch {
  std::optional<std::int64_t> total_chapters;
  std::optional<BatchCounts> counts;
};

// Completion of a running run, 0 to 100 (not rounded), or nullopt when nothing gives a ratio.
// A live batch with counts decides first (succeeded over total, else over the batch row's
// total_chapters); otherwise chapters_done (else current_chapter) over total_chapters.
std::optional<double> active_run_percent(const LiveBatch* live, std::optional<std::int64_t> chapters_done,
                                         std::optional<std::int64_t> current_chapter,
                                         std::optional<std::int64_t> total_chapters);

// The book's title from `meta.json` in its folder under the library root; nullopt when the id is
// not a book id, or the file is missing, unreadable, not JSON or has no string title.
std::optional<std::string> book_title(const std::filesystem::path& library_root, const std::string& epub_id);

// Every running run except polish samples, newest update first, as `ActiveRun` records
// (job_id, epub_id, title, job_kind, batch, phase, phase_label, phase_label_key, current_chapter,
// total_chapters, percent, cost_usd, started_at, target_language, model). Runs carried by a live
// batch are listed with `batch` true. Empty when the file or job_state is missing.
Result<Json> list_running_jobs(const std::filesystem::path& db, const std::filesystem::path& library_root);

// Interrupted runs that may be offered for resumption, newest update first, as `InterruptedJob`
// records (job_id, epub_id, job_kind, target_language, phase_label, current_chapter,
// total_chapters, updated_at, title, error). A run whose book a later run of the same kind
// completed is not offered. Empty when the file is missing; a missing job_state is an error.
Result<Json> list_interrupted_jobs(const std::filesystem::path& db, const std::filesystem::path& library_root);

}  // namespace orvik::db
