#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::sidecar {

// The engine-link commands: cancel_job and set_quit_prompt.
void register_sidecar_commands(dispatch::CommandTable& table);

}  // namespace orvik::sidecar
