#pragma once
// One-shot engine runs: `orvik-sidecar <sub-command> <args...>`, whose standard output is one JSON
// document. Exit status and standard error are not consulted (only progress lines are read from
// standard error). Runs are awaited by tasks (sidecar/async_process.hpp), with a time limit and
// a cancellation that kill the process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/cancel.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar/process.hpp"
#include "sidecar/progress.hpp"

namespace orvik::sidecar {

struct OneShot {
  std::string subcommand;
  std::vector<std::string> args;
  // The provider keys in the environment (structure pass, paragraph action, chapter detection,
  // glossary-name audit, PDF conversion).
  bool with_keys = false;
};

// How long a one-shot run of `subcommand` may take before it is killed: generous, by kind (a PDF
// conversion or a model pass over a whole book takes far longer than reading one).
std::chrono::milliseconds oneshot_time_limit(std::string_view subcommand);

struct OneShotOptions {
  std::optional<std::chrono::milliseconds> time_limit;  // the kind's own limit when absent
  std::shared_ptr<CancelToken> cancel;                  // optional
  std::function<void(const PdfConvertProgress&)> on_progress;  // each progress line, in order
  // The reply is for the page alone: checked (UTF-8, one JSON value, not too deep) and passed on as
  // it stands (`verbatim_json`), not read into a document; one that fails the check is read as usual
  // and refused with its reason.
  bool pass_through = false;
};

// The reply: standard output decoded, trimmed and parsed as one JSON value. Errors:
// "sidecar config error: {}" (unchanged), "{sub} spawn failed: {}", "{sub} returned invalid JSON: {}",
// "{sub} did not finish within {time} and was stopped", "{sub} was cancelled". A run that times out
// or is cancelled is killed. The task holds no thread while the engine works.
Task<Result<Json>> run_oneshot_async(OneShot run, OneShotOptions options);
// What `pass_through` makes of a reply.
Result<Json> pass_oneshot_reply(std::string_view subcommand, std::string_view stdout_text);
Task<Result<Json>> run_oneshot_async(OneShot run);  // the kind's limit, no cancellation, no progress

// Cancellation by a page-chosen run id (a view's Stop): while a OneShotCancel lives, its token
// is registered under its id and cancel_oneshot(id) cancels it. An empty id registers nothing.
class OneShotCancel {
 public:
  explicit OneShotCancel(std::string id);
  ~OneShotCancel();
  OneShotCancel(const OneShotCancel&) = delete;
  OneShotCancel& operator=(const OneShotCancel&) = delete;
  const std::shared_ptr<CancelToken>& token() const { return token_; }

 private:
  std::string id_;
  std::shared_ptr<CancelToken> token_;
};

// Cancels the run registered under this id; false when none is (the id is then remembered for a
// minute, so that a run registering under it later starts cancelled).
bool cancel_oneshot(const std::string& cancel_id);

// A JSON input handed to the engine as a file: `orvik-<kind>-<uuid>.json` in Orvik's private
// temporary folder, created new (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and written whole;
// removed when the object goes (a failure to remove it is ignored).
class StagedFile {
 public:
  // `message` is the command's staging message with one {} for the system's description.
  static Result<StagedFile> write(std::string_view kind, std::string_view text, std::string_view message,
                                  std::string_view extension = ".json");
  StagedFile(StagedFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  const std::filesystem::path& path() const { return path_; }
  // The path as one engine argument (parts that are not valid UTF-8 become U+FFFD).
  std::string arg() const;

 private:
  explicit StagedFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The reply rule alone (for replies collected elsewhere).
Result<Json> parse_oneshot_reply(std::string_view subcommand, std::string_view stdout_text);

// The command of a one-shot run (tests run it against a stand-in).
Result<EngineCommand> oneshot_command(const OneShot& run);
Task<Result<Json>> run_oneshot_async_with(OneShot run, Result<EngineCommand> cmd, OneShotOptions options);

}  // namespace orvik::sidecar
