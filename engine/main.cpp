// orvik-sidecar: with no arguments it serves request lines on standard input; with a sub-command
// it runs once and prints one JSON document.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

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
// Each heap is also made 4 MiB larger than asked for when it grows, so that a new thread's heap
// starts with room for huge pages (see start_with_huge_heaps).
void keep_freed_memory() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

// A run's threads touch tens of MiB of fresh heap (the chapters kept parsed, their answers), and
// each 4 KiB page costs a fault; on a virtual machine that is tens of microseconds, a third of a
// short run's processor time. Where the system gives huge pages to memory that asks for them
// (transparent_hugepage "madvise"), glibc asks for them for its heaps when its tunable
// glibc.malloc.hugetlb is 1, and it reads its tunables only as a program starts: the long-running
// engine starts itself once more with it set, before it does anything else. The restarted engine
// puts the caller's GLIBC_TUNABLES back, so the programs it starts get what it got.
constexpr const char* kCallerTunables = "ORVIK_ENGINE_CALLER_TUNABLES";

bool huge_pages_on_request() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(f, modes) && modes.find("[madvise]") != std::string::npos;
}

void start_with_huge_heaps(char** argv) {
  if (const char* was = std::getenv(kCallerTunables)) {
    // Restarted: "-" stood for no GLIBC_TUNABLES, "=value" for the caller's own.
    if (was[0] == '=') setenv("GLIBC_TUNABLES", was + 1, 1);
    else unsetenv("GLIBC_TUNABLES");
    unsetenv(kCallerTunables);
    return;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string caller = tunables ? tunables : "";
  // The caller's own choice of the tunable is left as it is.
  if (caller.find("glibc.malloc.hugetlb=") != std::string::npos || !huge_pages_on_request()) return;
  // The program by its own path, so that the process keeps its name (started as /proc/self/exe, it
  // would be called "exe"); a program replaced since it started is not started again.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof self - 1) return;
  self[n] = '\0';
  if (std::string_view(self, static_cast<std::size_t>(n)).ends_with(" (deleted)")) return;
  const std::string with = caller.empty() ? "glibc.malloc.hugetlb=1" : caller + ":glibc.malloc.hugetlb=1";
  setenv(kCallerTunables, tunables ? ("=" + caller).c_str() : "-", 1);
  setenv("GLIBC_TUNABLES", with.c_str(), 1);
  ::execv(self, argv);
  // Not restarted: it runs on without.
  std::fprintf(stderr, "orvik-sidecar: heaps stay without huge pages (restarting failed: %s)\n", std::strerror(errno));
  if (tunables) setenv("GLIBC_TUNABLES", caller.c_str(), 1);
  else unsetenv("GLIBC_TUNABLES");
  unsetenv(kCallerTunables);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) start_with_huge_heaps(argv);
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
