#pragma once
// Runs: translation (real time and through the batch queue), batch recovery and glossary runs.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "protocol/requests.hpp"

namespace orvik::engine {

// Set once "shutdown" or the end of input arrives: every run stops where it stands, leaving its
// rows for the next engine to resume.
std::atomic<bool>& shutting_down();

struct RunControl {
  std::string job_id;
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
  // Set when the run's row can no longer be written (the disk is full, the file went read-only):
  // the run stops and ends failed with the reason.
  std::atomic<bool> unrecordable{false};
  bool stop_requested() const { return cancel.load() || unrecordable.load() || shutting_down().load(); }
};

struct EnginePaths {
  std::filesystem::path db;
  std::filesystem::path library_root;
};

// What a run is asked to do, as its request line said; `resume` is set when the engine picks up a
// run a dead engine left.
struct RunStart {
  protocol::SidecarRequest request;
  bool resume = false;
  std::string kind() const { return protocol::request_tag(request); }
  const std::string& job_id() const { return protocol::request_job_id(request); }
};

// The registry of runs in this process.
class Runs {
 public:
  explicit Runs(EnginePaths paths) : paths_(std::move(paths)) {}
  const EnginePaths& paths() const { return paths_; }

  // Starts a run on its own thread; false when a run with that job id is already active.
  bool start(RunStart start);
  // Asks an active run to stop; false when none is active under that id.
  bool cancel(const std::string& job_id);
  bool active(const std::string& job_id);
  std::size_t active_count();

 private:
  EnginePaths paths_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RunControl>> runs_;
};

// Entry points of the run kinds (run on the run's thread).
void run_translation(const EnginePaths& paths, const RunStart& start, RunControl& ctl);
void run_glossary(const EnginePaths& paths, const RunStart& start, RunControl& ctl);
// "start_polish", "start_polish_batch" and the one-chapter sample "start_polish_preview".
void run_polish(const EnginePaths& paths, const RunStart& start, RunControl& ctl);
// The one-chapter translation preview ("start_preview").
void run_preview(const EnginePaths& paths, const RunStart& start, RunControl& ctl);

// The run kinds a request line can start, by its `cmd` (every "start…" kind and "recover_batch"),
// each to its entry point.
using RunEntry = void (*)(const EnginePaths& paths, const RunStart& start, RunControl& ctl);
const std::map<std::string, RunEntry>& run_kinds();

// The end of a run that could not be written into state.db (the disk is full, the database cannot
// be opened): told to the application on standard output as one line,
// `ORVIK-RUN-END {"job_id":…,"status":…,"error":…,"error_key":…,"error_params":…}`, so that it can
// show the run's end and record it once the database takes writes again.
inline constexpr const char* kRunEndPrefix = "ORVIK-RUN-END ";
void report_unrecorded_end(const std::string& job_id, const std::string& status, const std::string& error,
                           const std::string& error_key = {}, const Json& error_params = Json());

// Whether a write's error text says that the disk (or the user's quota) is full: the system's own
// words for ENOSPC and EDQUOT, or SQLite's "database or disk is full".
bool is_disk_full_text(std::string_view text);

// A cancel for a run this process does not hold: its row (and any live batch or chain) ends now.
void cancel_orphan(const EnginePaths& paths, const std::string& job_id);

// A run request the engine could not read (a field of the wrong kind): the run's row, unless a
// run already has it, ends failed with `why`, so that the page shows the reason.
void refuse_run(const EnginePaths& paths, const std::string& job_id, const std::string& why);

// Work a dead engine left, taken over at start-up under the library lock.
void reconcile_at_start(const EnginePaths& paths, Runs& runs);

}  // namespace orvik::engine
