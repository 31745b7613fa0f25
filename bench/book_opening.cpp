// Opening a book: read_epub_stats on a 300-chapter book (300 XHTML chapters of about 15 KB and 40
// pictures) against listing the same archive's directory with `unzip -l`, and the engine's
// `assess` on it. Targets: the statistics no slower than `unzip -l`; assess under 1 s. Then
// `assess` on books of 300 and 3,000 chapters of 20 paragraphs, pinned to two cores: at most 100 ms
// and 300 ms (and 10,000 chapters, shown with no target).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "import/book_opening.hpp"
#include "oneshot/assess.hpp"
#include "support/book_fixture.hpp"
#include "support/test_env.hpp"

extern char** environ;

using namespace orvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time of a child process run to its end with its output thrown away; negative on failure.
double run_seconds(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  test::TempDir dir;
  test::BookFixture book;
  book.chapters = 300;
  book.chapter_bytes = 15000;
  book.images = 40;
  fs::path epub = dir / "book300.epub";
  book.write(epub);
  std::printf("fixture: %s, %.1f MiB\n", epub.filename().c_str(), static_cast<double>(fs::file_size(epub)) / (1 << 20));

  constexpr int kRounds = 15;
  std::vector<double> stats_s, unzip_s, assess_s;
  Json stats;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto r = import::read_epub_stats(epub.string());
    stats_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r) {
      std::printf("read_epub_stats failed: %s\n", r.error().c_str());
      return 1;
    }
    stats = *r;
    unzip_s.push_back(run_seconds({"unzip", "-l", epub.string()}));
  }
  for (int i = 0; i < 5; ++i) assess_s.push_back(run_seconds({std::string(ORVIK_BIN_DIR) + "/orvik-sidecar", "assess", epub.string()}));
  double st = median(stats_s), uz = median(unzip_s), as = median(assess_s);
  std::printf("read_epub_stats: %.2f ms (median of %d) -> %s\n", st * 1e3, kRounds, to_compact(stats).c_str());
  std::printf("unzip -l:        %.2f ms (median of %d)\n", uz * 1e3, kRounds);
  std::printf("assess:          %.1f ms (median of 5)\n", as * 1e3);
  bool pass = uz > 0 && as > 0 && st <= uz && as < 1.0;
  std::printf("targets: read_epub_stats <= unzip -l, assess < 1 s: %s\n", pass ? "met" : "NOT met");
  // The engine's start and exit, with a sub-command it does not know.
  std::vector<double> start_s;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    (void)run_seconds({std::string(ORVIK_BIN_DIR) + "/orvik-sidecar", "no-such-command"});
    start_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Two cores of those this process may use, as a small machine has them.
  std::string two_cores;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &set)) two_cores += fmt::format("{}{}", n++ ? "," : "", c);
    if (two_cores.empty()) two_cores = "0,1";
  }
  for (auto [chapters, limit] : {std::pair{300, 0.100}, std::pair{3000, 0.300}, std::pair{10000, 0.0}}) {
    test::BookFixture many;
    many.chapters = chapters;
    many.chapter_bytes = 3800;  // 20 paragraphs
    fs::path file = dir / fmt::format("book{}.epub", chapters);
    many.write(file);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i)
      times.push_back(run_seconds({"taskset", "-c", two_cores, std::string(ORVIK_BIN_DIR) + "/orvik-sidecar", "assess", file.string()}));
    double m = median(times);
    bool met = m > 0 && (limit == 0 || m <= limit);
    if (limit > 0)
      std::printf("assess, %d chapters of 20 paragraphs, cores %s: %.1f ms (median of 5; target <= %.0f ms): %s\n", chapters,
                  two_cores.c_str(), m * 1e3, limit * 1e3, met ? "met" : "NOT met");
    else
      std::printf("assess, %d chapters of 20 paragraphs, cores %s: %.1f ms (median of 5)\n", chapters, two_cores.c_str(), m * 1e3);
    // The same work inside this process, without the engine's start: what the assessment itself costs.
    std::vector<double> inner;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      Json r = engine::assess_book_file(file, true);
      inner.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!r.value("ok", false)) inner.back() = -1;
    }
    std::printf("  of which the assessment itself (in process): %.1f ms; the engine's start alone: %.1f ms\n", median(inner) * 1e3,
                median(start_s) * 1e3);
    pass = pass && met;
  }
  return pass ? 0 : 1;
}
