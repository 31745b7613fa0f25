// The PDF conversion of a 300-page book typeset by groff (an outline of named destinations, a
// running head and a page number on every page): the engine's wall time and peak memory for
// `convert-pdf`, with the split words mended by rule. A 30-page book is the baseline. Targets:
// under 15 s and under 200 MiB for the 300 pages.
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>

#include "engine_support.hpp"
#include "support/groff_corpus.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

struct Figures {
  int pages = 0;
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

Figures run(int chapters, int paragraphs) {
  Figures f;
  TempDir dir;
  fs::path pdf = dir / "book.pdf";
  typeset_ms(corpus_ms(corpus_book(chapters, paragraphs), false), pdf, false);
  fs::create_directories(dir / "tmp");
  std::string tmp = "TMPDIR=" + (dir / "tmp").string();
  std::vector<std::string> argv = {bin("orvik-sidecar"), "convert-pdf", pdf.string(), "--mode", "book"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp = {tmp.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string reply_path = (dir / "reply.json").string();
  posix_spawn_file_actions_addopen(&fa, 1, reply_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return f;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  struct rusage ru {};
  if (::wait4(pid, &st, 0, &ru) < 0) return f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.peak_kib = ru.ru_maxrss;
  f.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  auto reply = parse_lenient(slurp(reply_path));
  f.ok = f.ok && reply && reply->value("ok", false);
  if (reply) f.pages = reply->value("pages", 0);
  return f;
}

}  // namespace

int main() {
  // 36 paragraphs of 40 to 110 words fill about five pages: 6 and 60 chapters.
  Figures base = run(6, 36);
  Figures big = run(60, 36);
  std::printf("baseline %d pages: %.3f s, peak %.1f MiB%s\n", base.pages, base.seconds,
              static_cast<double>(base.peak_kib) / 1024.0, base.ok ? "" : " (FAILED)");
  std::printf("%d pages:         %.3f s, peak %.1f MiB%s\n", big.pages, big.seconds, static_cast<double>(big.peak_kib) / 1024.0,
              big.ok ? "" : " (FAILED)");
  bool pass = big.ok && big.seconds < 15.0 && big.peak_kib < 200 * 1024;
  std::printf("targets: under 15 s, peak memory under 200 MiB: %s\n", pass ? "met" : "NOT met");
  return pass ? 0 : 1;
}
