// orvik-sidecar: with no arguments it serves request lines on standard input; with a sub-command
// it runs once and prints one JSON document.
#include <malloc.h>

#include <csignal>

#include "common/panic.hpp"
#include "engine.hpp"
#include "request_loop.hpp"
#include "platform/folders.hpp"

namespace {

// glibc gives memory back to the system as soon as the top of a heap holds a little free room
// (128 KiB), and chapter threads free that much all the time: each of their heaps was shrunk
// (madvise) and its pages faulted in again for every chapter, which cost a run more processor time
// than its book work. Heaps keep up to 64 MiB free at their top instead, and blocks up to 4 MiB come
// from the heaps (setting the trim threshold turns off glibc's own moving of the mmap threshold, which
// would otherwise have raised it to the size of the chapter buffers freed).
void keep_freed_memory() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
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
