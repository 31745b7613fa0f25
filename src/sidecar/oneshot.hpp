#pragma once
// One-shot engine runs: `orvik-sidecar <sub-command> <args...>`, whose standard output is one JSON
// document. Exit status and standard error are not consulted (only progress lines are read from
// standard error, in streaming runs).
#include <functional>
#include <string>
#include <string_view>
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
