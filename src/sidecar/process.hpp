#pragma once
// Child processes of the engine: started with posix_spawn from an argument vector (never a shell),
// standard streams on O_CLOEXEC pipes, output handed out one line per event from a reader thread of
// its own, the end reported with its exit code or signal.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "common/result.hpp"

namespace orvik::sidecar {

// What to start: the program, its arguments, and variables set on top of our own environment.
struct EngineCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // Closed standard input (one-shot runs never read it).
  bool stdin_null = false;

  EngineCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  void set_env(std::string name, std::string value);
};

struct ProcessEvent {
  // Closed comes last, once nothing more will be delivered.
  enum class Kind { Stdout, Stderr, Error, Terminated, Closed };
  Kind kind;
  // Output events: one line as read (with its line feed), invalid UTF-8 replaced by U+FFFD.
  // Error events: the description.
  std::string text;
  std::optional<int> code;    // Terminated: the exit status of a normal end
  std::optional<int> signal;  // Terminated: the signal that ended it
};

// The write that a hung reader can no longer take in: the engine is then treated as unable to
// read its input.
inline constexpr std::chrono::seconds kStdinWriteTimeout{10};

// A running child. Dropping the handle closes its standard input; the reader thread reaps it.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all bytes, waiting at most `timeout` for the child to take them. The error is the
  // system's description ("Broken pipe" once the child has gone).
  Status write_all(std::string_view bytes, std::chrono::milliseconds timeout = kStdinWriteTimeout);
  // SIGKILL, unless the child has already been reaped. Failure: the system's description.
  Status kill();
  // True once the child has been reaped.
  bool exited() const { return exited_->load(); }
  void close_stdin();

 private:
  friend Result<std::shared_ptr<Process>> spawn_process(const EngineCommand&,
                                                        std::function<void(ProcessEvent)>);
  Process() = default;
  pid_t pid_ = -1;
  std::mutex write_mutex_;
  int stdin_fd_ = -1;
  bool stdin_broken_ = false;
  std::shared_ptr<std::mutex> reap_mutex_;
  std::shared_ptr<std::atomic<bool>> exited_;
};

// A started child whose pipes the caller reads itself (every descriptor O_CLOEXEC and owned: the
// destructor closes what is still held). pidfd is -1 where the kernel has none; stdin_fd is -1
// with stdin_null. The caller reaps the child.
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int pidfd = -1;

  SpawnedChild() = default;
  SpawnedChild(SpawnedChild&& o) noexcept;
  SpawnedChild& operator=(SpawnedChild&&) = delete;
  ~SpawnedChild();
};
Result<SpawnedChild> spawn_child(const EngineCommand& cmd);

// Starts the command and a reader thread that calls `on_event` for every output line, read
// failure and, once, the end of the process (exited() is true from then on); then the thread
// ends. The failure is the system's description (for instance "No such file or directory").
Result<std::shared_ptr<Process>> spawn_process(const EngineCommand& cmd, std::function<void(ProcessEvent)> on_event);

// SIGPIPE is ignored process-wide: a write to a dead child answers an error and never kills us.
void ignore_sigpipe();

}  // namespace orvik::sidecar
