#include "app/command_registry.hpp"

// The one place that lists the subsystems: each registers its own commands from its commands.cpp.
#include "app/ui_stores.hpp"
#include "app/window_commands.hpp"
#include "library/commands.hpp"
#include "runs/commands.hpp"
#include "sidecar/commands.hpp"
#include "tracking/commands.hpp"

namespace orvik::app {

void register_all_commands(CommandTable& t) {
  register_ui_store_commands(t);
  register_window_commands(t);
  register_sidecar_commands(t);
  tracking::register_tracking_commands(t);
  register_runs_commands(t);
  library::register_library_commands(t);
}

}  // namespace orvik::app
