#include "lib/command_registry.hpp"

#include "lib/engine_link.hpp"
#include "lib/run_starters.hpp"
#include "lib/ui_stores.hpp"
#include "lib/window_commands.hpp"
#include "tracking/commands.hpp"

namespace orvik::app {

void register_all_commands(CommandTable& t) {
  register_ui_store_commands(t);
  register_window_commands(t);
  register_engine_link_commands(t);
  tracking::register_tracking_commands(t);
  register_run_starter_commands(t);
}

}  // namespace orvik::app
