#pragma once
#include <functional>
#include <memory>

namespace orvik::shell {
class Shell;
struct AppContext;
}  // namespace orvik::shell

namespace orvik::app {

// Makes the window back end; null when it cannot start (no display).
using WindowShellFactory = std::function<std::unique_ptr<shell::Shell>(const shell::AppContext&, int&, char**&)>;

// The application. Installs the panic log first, then assembles the shell and hands the main
// thread to its event loop; returns the process's exit code. `window_shell` is the desktop back end
// when this executable carries one.
int run(int argc, char** argv, WindowShellFactory window_shell = nullptr);

}  // namespace orvik::app
