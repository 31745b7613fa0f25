#pragma once
// What every run has, whatever its kind (RunFrame): its job, row, cancel, model, spending, rate
// limits and model log, and the frame's steps (the row's life cycle, model calls with their
// retries, the end of a run). Inside the runs only.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "runs/runs.hpp"
#include "runs/asks.hpp"
#include "runs/recorder.hpp"
#include "state_db.hpp"

namespace orvik::engine::runs {

namespace fs = std::filesystem;

// A run stopped by cancel or shutdown unwinds with this.
struct Stopped {};
struct RunFailure {
  std::string message;
  std::string key;
  bool recoverable = false;
  // A temporary model error with no retry allowed: a realtime translation pauses (its row ends
  // "interrupted" with the reason, to be resumed later) instead of failing.
  bool pause = false;
  Json params = Json();  // the parameters of `key`'s text, when it has any
};

// Lenient reads of a member of a JSON object the engine finds on disk or in a row: the value when
// it is of the kind asked, else the default.
inline std::string rstr(const Json& j, const char* key, std::string def = {}) {
  if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return def;
}
inline bool rbool(const Json& j, const char* key, bool def = false) {
  if (j.contains(key) && j[key].is_boolean()) return j[key].get<bool>();
  return def;
}

struct UsageRow {
  std::int64_t prompt = 0, completion = 0, reasoning = 0, requests = 0;
  double cost = 0;
};

struct RateLimit {
  std::int64_t hits_429 = 0, server_errors = 0, network_errors = 0, retries = 0, calls_failed = 0;
  std::optional<long> last_status;
  std::optional<double> retry_after_s;
  std::optional<double> waiting_until;
  std::string last_error;
  double last_event_at = 0;
  // What the progress screen reads: failed calls since the last answer, the wait that started
  // last (and whether a rate limit caused it), and requests sent and answered.
  std::int64_t consecutive_failures = 0;
  std::optional<double> waiting_seconds;
  bool waiting_is_rate_limit = false;
  // Calls asleep before a retry. Chapters run side by side, so another call's answer does not end
  // a wait: the wait is over when the last sleeping call wakes.
  int calls_waiting = 0;
  std::int64_t requests_sent = 0, requests_answered = 0;
  // Waits before a retry: after a rate limit, and after any other passing failure.
  std::int64_t rate_limit_waits = 0, provider_retry_waits = 0;
};

// The error class of a failed call as the progress screen labels it.
inline const char* call_error_code(long http_status, const std::string& error) {
  if (http_status == 429) return "RateLimitError";
  if (http_status == 503 || http_status == 529) return "ServiceUnavailableError";
  if (http_status >= 500) return "InternalServerError";
  if (http_status == 408) return "Timeout";
  if (http_status == 0) {
    std::string e = error;
    for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return e.find("timeout") != std::string::npos || e.find("timed out") != std::string::npos ? "Timeout" : "APIConnectionError";
  }
  return "unknown";
}

// What the run's model calls cost so far, by model, and what the provider itself charged.
struct Spending {
  std::map<std::string, UsageRow> usage;
  double glossary = 0;  // the glossary's share
  // The provider's own charges: their sum, and whether every answered call reported one.
  double charged = 0;
  std::int64_t answered_calls = 0;
  bool all_charged = true;
  double total() const {
    double c = 0;
    for (const auto& [m, u] : usage) c += u.cost;
    return c;
  }
};

// A file that lines are appended to, kept open while the run writes to it. Each line goes out in
// one write, so a crash cuts at most the last line short.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { close(); }
  bool append(const fs::path& file, std::string_view line) {
    if (fd_ < 0 || path_ != file) {
      close();
      fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd_ < 0) return false;
      path_ = file;
    }
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) return true;
    // A line the disk took only in part (it is full) is cut off again: no half line is left.
    if (end >= 0) (void)!::ftruncate(fd_, end);
    return false;
  }
  // Before the file is removed or replaced.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

// What every run has.
struct RunFrame {
  const EnginePaths& paths;
  RunControl& ctl;
  const std::string kind;  // the request's `cmd`
  const bool resume;       // taken over from an engine that stopped
  const std::string job_id;
  Recorder rec;
  std::string request_line;  // the request as the row keeps it, for a later engine to resume

  // What the row records of the request (the kind's ask, begin_row).
  std::string target;
  std::string model;
  std::optional<std::string> output_path;
  std::optional<double> cost_estimate_usd;

  // Where the model is reached (prepare_endpoint), how many chapters go at once, and whether the
  // calls go through the batch queue (half price).
  Endpoint ep;
  std::size_t chapters_at_once = 3;
  bool batch_mode = false;
  std::unique_ptr<std::counting_semaphore<16>> request_slots;

  // The book the run works on, once known: the model log is kept in its folder.
  std::string epub_id;
  fs::path book_dir;

  std::mutex mu;  // the fields below; the book work's fields that say so
  Spending spent;
  RateLimit rl;
  Json provider_health;

  std::mutex exchange_log_mu;  // the book's model log, written apart from `mu`
  AppendFile exchange_log;

  RunFrame(const EnginePaths& p, const RunStart& s, RunControl& c, std::unique_ptr<StateDb> db);

  void check_stop() const {
    if (ctl.stop_requested()) throw Stopped{};
  }
  // Waits, waking early for cancel and shutdown.
  void sleep_for(double seconds) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      check_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The row's usage, cost and provider charges; the row's rate-limit readouts. `mu` held.
  void write_usage_locked();
  void write_rate_limit_locked();
};

// Writes the run's row while it changes (phase changes and the end write it at once) and reads
// `cancelled` every second. The chapter lists are kept apart (Recorder::chapter_lists), but the
// lists of finished chapters still grow with the book: the row is written every 500 ms while it is
// small and less often as it grows, at most 64 KiB a second and at least every 2 s, so that the
// row of a book of thousands of chapters does not cost more than the book.
class Watcher {
 public:
  explicit Watcher(RunFrame& f) : c_(f), th_([this] { loop(); }) {}
  ~Watcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  void loop() {
    set_thread_name("run-watcher");
    int tick = 0;
    auto written = std::chrono::steady_clock::now();
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, std::chrono::milliseconds(250));
      if (stop_) break;
      lk.unlock();
      auto t = std::chrono::steady_clock::now();
      if (t - written >= row_interval(c_.rec.row_bytes())) {
        c_.rec.flush_if_dirty();
        written = t;
      }
      if (++tick % 4 == 0 && c_.rec.cancelled_in_db()) c_.ctl.cancel = true;
      lk.lock();
    }
  }
  static std::chrono::milliseconds row_interval(std::size_t bytes) {
    constexpr std::size_t kBytesPerSecond = 64 * 1024;
    auto ms = static_cast<long>(bytes * 1000 / kBytesPerSecond);
    return std::chrono::milliseconds(std::clamp(ms, 500L, 2000L));
  }
  RunFrame& c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

// ---------------------------------------------------------------------------------------------
// The frame's steps (frame.cpp, model_calls.cpp, spending.cpp).

// Replaces a file by writing a sibling and renaming it over the target (not flushed to disk).
Status replace_file(const fs::path& target, const std::string& text);

// The run's connection; when the database cannot be opened the run's end is reported to the
// application (report_unrecorded_end) and null returned.
std::unique_ptr<StateDb> open_db(const EnginePaths& p, const RunStart& start);

// The columns every run writes when it starts, from what it was asked (`row`): its kind
// (`job_kind`) and mode, target, model, provider, output file, the request itself, the journey.
// A resumed run takes up its row's extra and what it had spent. Answers the book the row already
// names when the run is resumed (empty otherwise): a book registered before the engine stopped
// is read from the library, whatever became of the file.
std::string begin_row(RunFrame& f, const RowAsk& row, const std::string& job_kind, const std::string& mode);

// Takes up what a resumed run had spent when its engine stopped: the row's usage by model (its
// JSON text), its glossary share and the provider charges kept in its extra; or, when the book's
// model log (in `book_dir`) holds more of the run's calls than the row had counted, their sum.
void restore_usage(RunFrame& f, const Json& usage_text, const Json& glossary_cost, const Json& charges,
                   const fs::path& book_dir);

// The run's endpoint for its model, with the reasoning level the page chose for its provider, the
// chapters it works on at once and the requests it may have open.
void prepare_endpoint(RunFrame& f, const ModelAsk& ask);
// Another model's endpoint for one pass (the glossary, the reviewer): the run's own for its model,
// or when that one cannot be reached.
Endpoint endpoint_for(const RunFrame& f, const std::string& model);

// One model call: sent, and sent again after temporary failures as the retry policy says; each
// try recorded in the book's model log, the run's spending and its rate-limit readouts
// (model_calls.cpp). Throws Stopped on cancel and shutdown.
ChatResult call_model(RunFrame& f, const Endpoint& ep, const ChatRequest& req, const std::string& caller, bool glossary);
// A call whose answer is one JSON object (the glossary, voice and reviewer tasks); throws the
// run's failure when the call failed.
Json ask_json(RunFrame& f, const Endpoint& ep, const std::string& task, const std::string& instructions,
              const std::string& text, const std::string& caller, bool glossary = true);

// Throws the run's failure when the request names an output file that can never be written (a
// relative path, a name too long for its temporary names): checked before any work is paid for.
void check_requested_output(const RunFrame& f);

}  // namespace orvik::engine::runs
