#include <cstdio>

#include "common/panic.hpp"

int main(int argc, char** argv) {
  orvik::install_panic_hook();
  orvik::set_thread_name("main");
  (void)argc;
  (void)argv;
  std::fputs("orvik-sidecar: no requests are understood yet\n", stderr);
  return 1;
}
