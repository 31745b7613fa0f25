#include "app/lifecycle.hpp"

#include "import/conversions.hpp"

#include "db/job_reads.hpp"
#include "db/batch_reads.hpp"
#include "db/locations.hpp"
#include "db/writes.hpp"
#include "ereader/session.hpp"
#include "sidecar/link.hpp"
#include "shell/shell.hpp"
#include "tracking/run_ends.hpp"

namespace orvik::app {

using sidecar::app_quit_prompt_state;
using sidecar::app_sidecar_state;

void register_app_states() {
  // A write to an engine that has gone answers an error and never ends the application.
  sidecar::ignore_sigpipe();
  // 1. engine state (engine link), with the state database work it relies on
  (void)app_sidecar_state();
  sidecar::wire_engine_link_to_state_db();
  // A run's end the engine could not write into the database comes on its output instead.
  sidecar::set_engine_output_handler([](std::string_view line) {
    if (auto end = tracking::parse_run_end_line(line)) tracking::note_run_end(std::move(*end), db::state_db_path());
  });
  // 2. quit-prompt texts (quit prompt)
  (void)app_quit_prompt_state();
  // 3. e-reader server state (e-reader sending)
  (void)ereader::app_ereader_state();
}

Status setup_app(shell::Shell& shell) {
  sidecar::startup_resume(app_sidecar_state());
  import::clean_old_conversion_folders_soon();
  return shell.create_tray("Orvik", {{"show", "Show Orvik"}, {"quit", "Quit Orvik"}});
}

void on_tray_menu_event(shell::Shell& shell, std::string_view id) {
  if (id == "show") {
    shell.bring_back();
  } else if (id == "quit") {
    quit_now(shell);
  }
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
  shell.bring_back();
}

void on_close_requested(shell::Shell& shell) {
  if (shell.tray_present()) {
    (void)shell.hide_window();
  } else {
    on_exit_requested(shell);
  }
}

void on_exit_requested(shell::Shell& shell) {
  shell::Shell* sh = &shell;
  sidecar::run_quit_path(shell, nullptr, [sh](int code) { sh->exit(code); });
}

void on_exit(shell::Shell&, int) {
  sidecar::kill_held_engine(app_sidecar_state());
  // A run's end still waiting for the database gets its last chance to be kept.
  if (tracking::has_pending_run_ends()) tracking::flush_run_ends(db::state_db_path());
}

void quit_now(shell::Shell& shell) {
  shell::Shell* sh = &shell;
  sidecar::shutdown_sidecar_and_exit(app_sidecar_state(), [sh](int code) { sh->exit(code); });
}

}  // namespace orvik::app
