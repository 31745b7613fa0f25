/*
 * Runs the process from panic hook and thread name to exit code; --version is answered before
 * commands() is called, and an exception from there is logged and becomes 101.
 */
#include "lib/app.hpp"

#include <cstdio>
#include <cstring>

#include "common/panic.hpp"
#include "lib/dispatcher.hpp"

namespace orvik::app {

int run(int argc, char** argv) {
  install_panic_hook();
  set_thread_name("main");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("Orvik 0.4.6");
      return 0;
    }
  }
  try {
    (void)commands();
    std::fputs("orvik: no desktop shell is built into this executable yet\n", stderr);
    return 1;
  } catch (...) {
    log_current_exception();
    return 101;
  }
}

}  // namespace orvik::app
