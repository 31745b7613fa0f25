#pragma once
// The long-running engine: the application-wide SidecarState, starting the engine with its log
// file and key environment, writing request lines, the output task of each engine process, the
// restart after a key or endpoint save, and the shutdown at quit.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "sidecar/process.hpp"
#include "protocol/requests.hpp"

namespace orvik::sidecar {

inline constexpr const char* kRestartingRefusal =
    "Sidecar is restarting (likely after a key save) — please retry in a moment.";
inline constexpr const char* kRespawnInProgress = "Sidecar respawn already in progress.";
inline constexpr const char* kNotRunning = "sidecar is not running";
inline constexpr std::chrono::seconds kEngineStopWait{5};

// Signalled once, when its engine process has ended (and its running work has been reconciled).
// Each engine process has its own, so a signal from an earlier engine can never cut short a wait
// for a later one.
class ExitNotifier {
 public:
  void notify();
  bool signalled() const;
  // Blocks at most `timeout`; true when signalled.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Calls `done(true)` when signalled, or `done(false)` after `timeout`, on the runtime; never on
  // the calling thread's stack unless already signalled... (always asynchronously).
  void async_wait(std::chrono::milliseconds timeout, std::function<void(bool)> done);

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool signalled_ = false;
  std::vector<std::function<void()>> waiters_;
};

struct SidecarFields {
  // The current engine's notifier (null before the first engine, and while a restart is between
  // the old engine and the new one).
  std::shared_ptr<ExitNotifier> exit_notify;
  std::shared_ptr<Process> child;
  bool respawning = false;
};

using SidecarStateBox = PoisonMutex<SidecarFields>;
using SidecarState = std::shared_ptr<SidecarStateBox>;

SidecarState new_sidecar_state();

// A started engine: the process and the notifier its output task signals.
struct Engine {
  std::shared_ptr<Process> process;
  std::shared_ptr<ExitNotifier> exited;
};

// Makes `engine` the held one (under the caller's lock).
void hold_engine(SidecarFields& s, const Engine& engine);

// The engine beside our own executable, with no arguments; "sidecar config error: {}" when our own
// executable cannot be found.
Result<EngineCommand> sidecar_command();

// Replaces the engine command for every later start (tests run a stand-in engine); an empty
// function restores the real one.
void set_sidecar_command_override(std::function<Result<EngineCommand>()> make);

// Sets the stored keys and custom-endpoint settings on the command. Never fails.
void apply_key_env(EngineCommand& cmd);

// Starts the engine: log folder and file under the library root, the key environment, and
// ORVIK_STATE_DB set to the resolved database path. Neither locks nor stores: the caller does.
Result<Engine> spawn_sidecar(const SidecarState& state);
// The same with a given command (tests use a stand-in engine).
Result<Engine> spawn_sidecar_with(const SidecarState& state, Result<EngineCommand> command);

// One request line. "JSON serialization failed: {}" or "stdin write failed: {}".
Status send_sidecar_request(Process& child, const protocol::SidecarRequest& request);

// The starter sequence: lock, refuse while restarting, start the engine when none is held, write
// one line. The lock is held across the start and the write.
Status start_on_engine(const SidecarState& state, const protocol::SidecarRequest& request);

// A checked request given a new job id and handed to the engine; answers the id.
template <class Request>
Result<std::string> start_with_new_job_id(const SidecarState& state, Request request) {
  auto job_id = uuid_v4();
  if (!job_id) return fail(job_id.error());
  request.job_id = *job_id;
  if (auto st = start_on_engine(state, request); !st) return fail(st.error());
  return *job_id;
}

// cancel_job's body: never starts an engine.
Status cancel_on_engine(const SidecarState& state, const std::string& job_id);

// Restart after a key or endpoint save. Blocks the calling task for at most ~5 s plus the start.
Status respawn_sidecar(const SidecarState& state);

// The restart after a key change, decided and begun under one lock: no engine held → nothing;
// `run_going()` true → left running; otherwise restarted. A restart already under way counts as a
// held engine: this one waits (at most `respawn_wait`) for it to end, then restarts the new engine
// so that it holds the change. `run_going` is called with the lock held.
struct KeyChangeRestart {
  bool restarted = false;
  bool job_running = false;
};
Result<KeyChangeRestart> restart_after_key_change(const SidecarState& state, const std::function<bool()>& run_going,
                                                  std::chrono::milliseconds respawn_wait = std::chrono::seconds(15));

// The quit routine: asks a held engine to stop, then (on the runtime) waits at most 5 s for it,
// kills it if still held, and calls `exit_app(0)`. With no engine held it exits at once. Returns
// at once; never fails.
void shutdown_sidecar_and_exit(const SidecarState& state, std::function<void(int)> exit_app);

// At the very end: kills an engine still held.
void kill_held_engine(const SidecarState& state);

// True while an engine process is held (a broken lock reads as none).
bool engine_held(const SidecarState& state);

// The end line of the engine log, in debug notation.
std::string terminated_line(std::optional<int> code, std::optional<int> signal, std::optional<bool> reconciled);

// How the output task marks a dead engine's running work (the state database's write). Replaced
// in tests; by default mark_running_interrupted on the resolved path.
using MarkInterrupted = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;
void set_mark_interrupted(MarkInterrupted fn);

// What the output task does with each line of the engine's standard output besides logging it
// (the run ends the engine could not record are taken up this way). Empty: nothing.
using EngineOutputLine = std::function<void(std::string_view line)>;
void set_engine_output_handler(EngineOutputLine fn);

// Starts the engine bare (no request) when none is held: the start-up resume's steps. Returns
// the spawn's message on failure, or nullopt when an engine was already held / was started.
std::optional<std::string> ensure_engine_started(const SidecarState& state, bool* started = nullptr);

}  // namespace orvik::sidecar
