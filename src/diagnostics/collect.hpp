#pragma once
// What a bug report shows, gathered into one record: version, system line, time, the page's
// settings snapshot, the engine's log tails, the crash log and, for a named run, its row and what
// its book folder says. Every text from a file or the database passes the redaction first; the
// book's title, author and file name are never read into it, only whether they exist.
// Collecting only reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::diagnostics {

inline constexpr std::string_view kRedacted = "<REDACTED>";

struct BugReportJob {
  std::string job_id;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> filename;
  std::optional<std::string> target_language;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> glossary_mode;
  std::optional<std::string> provider;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::optional<std::string> phase_label;
  std::optional<std::string> provider_batch_id;
  std::optional<double> submitted_at;
  std::optional<double> finished_at;
  std::optional<std::int64_t> current_chapter;
  std::optional<std::int64_t> total_chapters;
  std::optional<double> cost_usd;
  std::optional<std::string> error;
  std::optional<std::string> traceback;
};

struct BugReport {
  std::string version;
  std::string os;
  std::uint64_t timestamp = 0;
  Json app_state;  // redacted string by string
  std::optional<BugReportJob> job;
  std::optional<Json> batch_metadata;
  std::string log_tail;  // sidecar.log and its rotated copies
  std::string engine_output;  // the newest logs/sidecar-*.log (what the engine printed)
  std::string crash_log;  // the end of panic.log
};

// A log tail: the files newest first; at most `max_lines` lines and `max_bytes` bytes in all,
// read from the end of each file; the chunks are joined oldest first. Not redacted.
struct TailBudget {
  std::size_t lines;
  std::size_t bytes;
};
inline constexpr TailBudget kEngineLogBudget{2000, 500 * 1024};
inline constexpr TailBudget kSideLogBudget{200, 64 * 1024};
std::string read_log_tail(const std::vector<std::filesystem::path>& newest_first, TailBudget budget);

// The newest `sidecar-<seconds>.log` in the folder (by its number), if any.
std::optional<std::filesystem::path> newest_engine_output(const std::filesystem::path& logs_dir);

// Every string value inside `v`, at any depth, passed through the redaction.
void redact_strings(Json& v);

// "Linux {release} {distribution} ({architecture})", with double spaces made single.
std::string os_line();

// Where the report reads from.
struct ReportSources {
  std::filesystem::path state_db;    // its folder is the library root
  std::filesystem::path panic_log;
};
ReportSources current_sources();

// The record for the run `job_id` (none: the application alone). Fails with "job not found: {}"
// or the database's error text.
Result<BugReport> collect_bug_report_from(const ReportSources& src, const std::optional<std::string>& job_id,
                                          Json app_state);
Result<BugReport> collect_bug_report(const std::optional<std::string>& job_id, Json app_state);

}  // namespace orvik::diagnostics
