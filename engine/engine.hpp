#pragma once
// orvik-sidecar: the long-running request loop and the one-shot frame.
#include <string>

#include "common/json.hpp"

namespace orvik::engine {

// Long-running mode: one request per line on `in_fd` until "shutdown" or end of input.
int run_long_running(int in_fd);

// One-shot mode: `orvik-sidecar <sub-command> <args…>`; prints exactly one JSON document.
int run_one_shot(int argc, char** argv);

// Language tag for a target language as the picker names it ("German", "de", "pt-BR"); empty
// when it is not known.
std::string language_tag(const std::string& target);

}  // namespace orvik::engine
