#pragma once
// A child process awaited by a task without holding a thread: its pipes are read by the task
// executor's reactor (asio stream descriptors), its end seen through its pidfd, and a time limit
// or a cancellation kills it (SIGKILL) and ends the wait.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/cancel.hpp"
#include "common/result.hpp"
#include "sidecar/process.hpp"

namespace orvik::sidecar {

struct ChildLimits {
  std::chrono::milliseconds time_limit{std::chrono::minutes(10)};
  std::shared_ptr<CancelToken> cancel;                     // optional
  std::function<void(const std::string&)> on_stderr_line;  // each line as read, with its line feed
};

enum class ChildEnd { Exited, TimedOut, Cancelled };

struct ChildOutput {
  std::string stdout_text;  // decoded (invalid UTF-8 replaced)
  std::optional<int> code;
  std::optional<int> signal;
  ChildEnd end = ChildEnd::Exited;
};

// Runs cmd (standard input closed or empty) to its end. The failure is the system's description
// of a start that failed; a timed-out or cancelled run answers its output so far with `end` set.
Task<Result<ChildOutput>> run_child_async(EngineCommand cmd, ChildLimits limits);

}  // namespace orvik::sidecar
