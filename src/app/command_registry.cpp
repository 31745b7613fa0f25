#include "app/command_registry.hpp"

// The one place that lists the subsystems: each registers its own commands from its commands.cpp.
#include "accounts/commands.hpp"
#include "app/test_hook_commands.hpp"
#include "app/ui_stores.hpp"
#include "app/window_commands.hpp"
#include "library/commands.hpp"
#include "import/commands.hpp"
#include "diagnostics/commands.hpp"
#include "editing/commands.hpp"
#include "ereader/commands.hpp"
#include "feeds/commands.hpp"
#include "runs/commands.hpp"
#include "sidecar/commands.hpp"
#include "tracking/commands.hpp"
#include "updates/commands.hpp"

namespace orvik::app {

void register_all_commands(CommandTable& t) {
  register_ui_store_commands(t);
  register_window_commands(t);
  register_sidecar_commands(t);
  tracking::register_tracking_commands(t);
  register_runs_commands(t);
  library::register_library_commands(t);
  register_accounts_commands(t);
  register_import_commands(t);
  diagnostics::register_diagnostics_commands(t);
  ereader::register_ereader_commands(t);
  if (test_hook_commands_enabled()) register_test_hook_commands(t);
  feeds::register_feeds_commands(t);
  updates::register_updates_commands(t);
  editing::register_editing_commands(t);
}

}  // namespace orvik::app
