#include "lib/lifecycle.hpp"

#include "shell/shell.hpp"

namespace orvik::app {

void register_app_states() {
  // 1. engine state (engine link)
  // 2. quit-prompt texts (quit prompt)
  // 3. e-reader server state (e-reader sending)
}

Status setup_app(shell::Shell& shell) {
  // Start-up resume of waiting work comes first here (engine link).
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
  // The quit check (running work → the quit prompt) replaces this.
  shell.exit(0);
}

void on_exit(shell::Shell&, int) {
  // The engine link kills an engine process that is still held here.
}

void quit_now(shell::Shell& shell) {
  // The engine link replaces this with its shutdown-then-exit routine.
  shell.exit(0);
}

}  // namespace orvik::app
