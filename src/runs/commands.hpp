#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::runs {

// start_translation, start_batch_translation, start_glossary, recover_batch and check_output_path.
void register_runs_commands(dispatch::CommandTable& table);

// The output file the user chose, checked as the starters check it and for a folder that can be
// written to: null, or the reason it is refused.
Result<Json> check_output_path(const std::string& path);

}  // namespace orvik::runs
