#pragma once
// orvik-sidecar's one-shot frame (oneshot/table.cpp): the sub-command table, the entry, the
// progress lines; the long-running mode's loop is request_loop.hpp.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace orvik::engine {

// One-shot mode: `orvik-sidecar <sub-command> <args…>`; prints exactly one JSON document.
int run_one_shot(int argc, char** argv);

// A one-shot sub-command: its arguments (after the name) to its reply document. A thrown
// exception becomes {"ok":false,"error":…}.
using SubCommand = std::function<Json(const std::vector<std::string>& args)>;
std::map<std::string, SubCommand>& sub_commands();

// One progress line on standard error, "ORVIK-PROGRESS {"phase":…,"done":…,"total":…}", written
// whole in one write so it never mixes with other output.
void write_progress(const std::string& phase, std::int64_t done, std::int64_t total);

}  // namespace orvik::engine
