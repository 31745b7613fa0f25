#pragma once
// The desktop back end: GTK 3 and WebKitGTK 4.1. The page is served from memory under the private
// scheme "orvik", commands arrive through the script-message handler "orvik" (its reply is the
// answer), channel messages are pushed into the page, the tray is an AppIndicator; notifications
// (the Notifications service), taskbar progress (the launcher-entry signal) and reveals (the
// FileManager1 service) go over asynchronous D-Bus from the main loop.
#include <memory>

#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace orvik::shell {

// Null when no display can be opened (the caller then falls back to the headless back end).
std::unique_ptr<Shell> make_gtk_shell(const AppContext& ctx, int& argc, char**& argv);

}  // namespace orvik::shell

// The module's entry, looked up by the executable: a Shell* owned by the caller, or null.
extern "C" orvik::shell::Shell* orvik_make_gtk_shell(const orvik::shell::AppContext* ctx, int* argc, char*** argv);

namespace orvik::shell {

// The page's address in the window.
inline constexpr std::string_view kPageOrigin = "orvik://localhost";

}  // namespace orvik::shell
