#pragma once
// One-shot engine runs: `orvik-sidecar <sub-command> <args...>`, whose standard output is one JSON
// document. Exit status and standard error are not consulted (only progress lines are read from
// standard error, in streaming runs).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // A run that goes on longer is stopped (the engine killed): "{sub} did not finish in time and was stopped."
  std::chrono::seconds time_limit = std::chrono::minutes(30);
  // When not empty, `cancel_oneshot(cancel_id)` stops the run ("{sub} was stopped.").
  std::string cancel_id;
};

// Stops the running one-shot run registered under this id; false when none is.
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

// The reply: standard output decoded, trimmed and parsed as one JSON value. Errors:
// "sidecar config error: {}" (unchanged), "{sub} spawn failed: {}", "{sub} returned invalid JSON: {}".
Result<Json> run_oneshot(const OneShot& run);

// The same, streaming: every progress line on standard error is handed to `on_progress` in order
// as it arrives.
Result<Json> run_oneshot_streaming(const OneShot& run, std::function<void(const PdfConvertProgress&)> on_progress);

// The reply rule alone (for replies collected elsewhere).
Result<Json> parse_oneshot_reply(std::string_view subcommand, std::string_view stdout_text);

// The command of a one-shot run (tests run it against a stand-in).
Result<EngineCommand> oneshot_command(const OneShot& run);
Result<Json> run_oneshot_with(const OneShot& run, Result<EngineCommand> cmd,
                              std::function<void(const PdfConvertProgress&)> on_progress);

}  // namespace orvik::sidecar
