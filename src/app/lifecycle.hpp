#pragma once
// The application's side of the shell's life: its states, the setup hook, the tray menu, second
// launches, closing and exit requests. `run` installs these as the shell's hooks.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace orvik::shell {
class Shell;
}

namespace orvik::app {

// Registers the application-wide states, in this order: the engine state, the quit-prompt texts,
// the e-reader server. Each module adds its one line in lifecycle.cpp.
void register_app_states();

// The setup hook: start-up resume of waiting work, then the tray ("Show Orvik", "Quit Orvik").
Status setup_app(shell::Shell& shell);

// Tray menu: "show" brings window `main` back, "quit" quits at once (no quit check); others ignored.
void on_tray_menu_event(shell::Shell& shell, std::string_view id);

// A second start: bring window `main` back; its arguments and folder are ignored.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// Closing window `main`: hides it while a tray host shows our icon; with none, runs the exit request
// (the quit check), so the window can never be lost.
void on_close_requested(shell::Shell& shell);

// An exit request without an exit code (session end, SIGTERM/SIGINT/SIGHUP, Ctrl+Q).
void on_exit_requested(shell::Shell& shell);

// The application is about to end.
void on_exit(shell::Shell& shell, int code);

// The tray's quit: stop the engine and exit 0.
void quit_now(shell::Shell& shell);

}  // namespace orvik::app
