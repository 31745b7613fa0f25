/*
 * Gathers the subsystems' commands into one dispatch table and passes page calls to it. The table
 * is filled on the first call of commands() and handed out const, so its set of commands is
 * settled from then on. invoke_handler looks names up in that same table, which run() also gives
 * to the shell.
 */
#include "app/command_registry.hpp"

// The one place that lists the subsystems: each registers its own commands from its commands.cpp.
#include "accounts/commands.hpp"
#include "app/test_hook_commands.hpp"
#include "app/window_commands.hpp"
#include "diagnostics/commands.hpp"
#include "editing/commands.hpp"
#include "ereader/commands.hpp"
#include "feeds/commands.hpp"
#include "import/commands.hpp"
#include "library/commands.hpp"
#include "previews/commands.hpp"
#include "runs/commands.hpp"
#include "sidecar/commands.hpp"
#include "tracking/commands.hpp"
#include "ui_stores/commands.hpp"
#include "updates/commands.hpp"

namespace orvik::app {

void register_all_commands(dispatch::CommandTable& t) {
  ui_stores::register_ui_store_commands(t);
  register_window_commands(t);
  sidecar::register_sidecar_commands(t);
  tracking::register_tracking_commands(t);
  runs::register_runs_commands(t);
  library::register_library_commands(t);
  previews::register_previews_commands(t);
  accounts::register_accounts_commands(t);
  import::register_import_commands(t);
  diagnostics::register_diagnostics_commands(t);
  ereader::register_ereader_commands(t);
  editing::register_editing_commands(t);
  // The switch is read once, while the table is being built: enable_test_hook_commands() has to
  // come before the first commands(), as in run(), or the test command stays out until the process
  // ends.
  if (test_hook_commands_enabled()) register_test_hook_commands(t);
  feeds::register_feeds_commands(t);
  updates::register_updates_commands(t);
}

const dispatch::CommandTable& commands() {
  static const dispatch::CommandTable table = [] {
    dispatch::CommandTable t;
    register_all_commands(t);
    return t;
  }();
  return table;
}

bool invoke_handler(const std::string& name, Json args, dispatch::Responder respond, dispatch::CallContext ctx) {
  return dispatch::invoke_handler(commands(), name, std::move(args), std::move(respond), std::move(ctx));
}

}  // namespace orvik::app
