// orvik-sidecar: with no arguments it serves request lines on standard input; with a sub-command
// it runs once and prints one JSON document.
#include <csignal>

#include "common/panic.hpp"
#include "engine.hpp"

int main(int argc, char** argv) {
  orvik::install_panic_hook();
  orvik::set_thread_name("main");
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) return orvik::engine::run_one_shot(argc, argv);
  return orvik::engine::run_long_running(0);
}
