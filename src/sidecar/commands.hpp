#pragma once
#include "app/dispatcher.hpp"

namespace orvik::app {

// The engine-link commands: cancel_job and set_quit_prompt.
void register_sidecar_commands(CommandTable& table);

}  // namespace orvik::app
