#pragma once
// orvik-sidecar: the long-running request loop and the one-shot frame.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace orvik::engine {

// Long-running mode: one request per line on `in_fd` until "shutdown" or end of input.
int run_long_running(int in_fd);

// One-shot mode: `orvik-sidecar <sub-command> <args…>`; prints exactly one JSON document.
int run_one_shot(int argc, char** argv);

// A one-shot sub-command: its arguments (after the name) to its reply document. A thrown
// exception becomes {"ok":false,"error":…}.
using SubCommand = std::function<Json(const std::vector<std::string>& args)>;
std::map<std::string, SubCommand>& sub_commands();

// One progress line on standard error, "ORVIK-PROGRESS {"phase":…,"done":…,"total":…}", written
// whole in one write so it never mixes with other output.
void write_progress(const std::string& phase, std::int64_t done, std::int64_t total);

// Language tag for a target language as the picker names it ("German", "de", "pt-BR"); empty
// when it is not known.
std::string language_tag(const std::string& target);

}  // namespace orvik::engine
