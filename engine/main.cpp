// orvik-sidecar: with no arguments it serves request lines on standard input; with a sub-command
// it runs once and prints one JSON document.
#include <csignal>

#include "common/panic.hpp"
#include "engine.hpp"
#include "request_loop.hpp"
#include "platform/folders.hpp"

int main(int argc, char** argv) {
  // The state database, the log and the book folders are private to the user.
  orvik::platform::use_private_umask();
  orvik::install_panic_hook();
  orvik::set_thread_name("main");
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) return orvik::engine::run_one_shot(argc, argv);
  // What an older version left readable to others is made private before work starts.
  orvik::platform::tighten_app_data();
  return orvik::engine::run_long_running(0);
}
