#pragma once
#include "app/dispatcher.hpp"

namespace orvik::app {

// start_translation, start_batch_translation, start_glossary and recover_batch.
void register_runs_commands(CommandTable& table);

}  // namespace orvik::app
