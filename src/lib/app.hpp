#pragma once

namespace orvik::app {

// The application. Installs the panic log first, then assembles the shell and hands the main
// thread to its event loop; returns the process's exit code.
int run(int argc, char** argv);

}  // namespace orvik::app
