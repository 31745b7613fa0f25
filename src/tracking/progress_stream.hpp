#pragma once
// The progress stream of one subscribed run: every 500 ms the run's job_state row is read on the
// blocking pool, turned into a RunStatus and sent into the run's channel when it changed, until a
// record with an ending status has been sent. The pauses are timers on the runtime's I/O context,
// so an idle stream holds no thread.
//
// The engine check: a read that confirms the row is missing (no row, no job table, no database
// file) counts as empty; a read that fails (database busy, a column of the wrong type) counts as
// nothing at all. After an empty read, no engine held (and none being restarted) gives the
// "did not start" verdict at once; an engine held for 1200 empty reads in a row gives the "never
// reported" verdict. A verdict sets the job's cancel flag (never on a row that exists and is
// running: if the row turned up running meanwhile, the stream simply goes on) and sends one failed
// record. The stream also ends as soon as its channel is closed or refuses a message.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "tracking/records.hpp"
#include "tracking/run_status.hpp"
#include "tracking/watchdog.hpp"

namespace orvik::tracking {

inline constexpr std::string_view kNotStartedText =
    "The translation engine did not start (the engine process is not running). It may have failed to launch — "
    "please try again.";
inline constexpr std::string_view kNeverReportedText =
    "The translation engine is running but never reported any state. Quit Orvik, open it again, then start the run.";

inline constexpr std::chrono::milliseconds kPollInterval{500};
inline constexpr std::uint32_t kNeverReportedPolls = 1200;

enum class EngineVerdict { NotStarted, NeverReported };

// True for the four status words that end a stream, byte for byte.
bool ends_stream(const std::optional<std::string>& status);

// Where a stream's records go. `send` answers false once the page has dropped the channel;
// `closed` (optional) tells so without sending.
struct StreamSink {
  std::function<bool(const Json&)> send;
  std::function<bool()> closed;
};

// Whether an engine process is held or being restarted; a poisoned state counts as none held.
using EngineCheck = std::function<bool()>;

// What one read of the row found.
struct RowRead {
  enum Kind { Row, Missing, Failed } kind = Failed;
  std::optional<JobRow> row;
};

struct StreamDeps {
  // One read of the row (runs on the blocking pool).
  std::function<RowRead()> read;
  // The watchdog write (runs on the blocking pool).
  std::function<Result<CancelMark>()> mark_cancelled;
  EngineCheck engine_held;
  std::chrono::milliseconds interval = kPollInterval;
  std::uint32_t never_reported_after = kNeverReportedPolls;
};

// Reads of the state database for one job, as the stream uses them.
RowRead read_job_row(const std::filesystem::path& db, const std::string& job_id);
StreamDeps state_db_deps(const std::filesystem::path& db, const std::string& job_id, EngineCheck engine_held);

// Starts a stream on the runtime and returns at once; nothing keeps a handle to it.
void start_progress_stream(std::string job_id, StreamSink sink, StreamDeps deps);

// How many streams are alive right now (for diagnostics and tests).
std::size_t live_progress_streams();

}  // namespace orvik::tracking
