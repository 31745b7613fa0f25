// The PDF conversion of a large book typeset by groff at bench time: 111 chapters in 12 parts,
// 566 pages (the last chapter is lengthened or shortened until it is), with a nested outline of
// named destinations (parts, then chapters), a running head and a page number on every page.
// Measured: the engine's wall time and peak memory for `convert-pdf` (split words mended by rule)
// and the chapters it finds, side by side with `pdftotext -layout` on the same file, which only
// lays the text out. A 30-page book is the baseline. Targets: under 30 s and under 300 MiB for the
// large book, and every chapter found.
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>

#include <poppler-document.h>

#include "engine_support.hpp"
#include "support/groff_corpus.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

struct Figures {
  int pages = 0;
  int chapters = 0;
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs argv with standard output to `out`; wall time and peak memory.
Figures spawn_measured(std::vector<std::string> argv, const fs::path& out, const std::string& tmp) {
  Figures f;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string tmp_env = "TMPDIR=" + tmp;
  std::vector<char*> envp = {tmp_env.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return f;
  int st = 0;
  struct rusage ru {};
  if (::wait4(pid, &st, 0, &ru) < 0) return f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.peak_kib = ru.ru_maxrss;
  f.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return f;
}

// The ms source of a book in parts: each part a title page, each chapter a new page, both with
// an outline entry (parts at the top level, chapters under them).
std::string book_in_parts(const CorpusBook& b, int per_part) {
  static const char* ordinals[] = {"First", "Second", "Third", "Fourth", "Fifth", "Sixth", "Seventh", "Eighth",
                                   "Ninth", "Tenth", "Eleventh", "Twelfth", "Thirteenth", "Fourteenth"};
  std::string s = ".ds LH " + b.running_head + "\n.ds CH\n.ds RH %\n";
  for (std::size_t c = 0; c < b.chapters.size(); ++c) {
    if (c > 0) s += ".bp\n";
    if (c % static_cast<std::size_t>(per_part) == 0) {
      std::size_t k = c / static_cast<std::size_t>(per_part);
      std::string part = std::string("The ") + ordinals[k % 14] + " Part";
      s += ".SH\n.pdfbookmark -T part" + std::to_string(k) + " 1 \"" + part + "\"\n\\s[+10]" + part + "\\s0\n.bp\n";
    }
    const auto& ch = b.chapters[c];
    s += ".SH\n.pdfbookmark -T ch" + std::to_string(c + 1) + " 2 \"" + ch.title + "\"\n";
    s += "\\s+6" + ch.title + "\\s0\n";
    for (const auto& p : ch.paragraphs) s += ".PP\n" + p + "\n";
  }
  return s + ".pdfsync\n";
}

struct Run {
  Figures engine, layout;
};

int pages_of(const fs::path& pdf) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  return doc ? doc->pages() : 0;
}

// The book typeset into `pdf`; with `pages`, its last chapter given paragraphs or relieved of
// them until the book has that many pages.
void typeset_book(int chapters, int paragraphs, int pages, const fs::path& pdf) {
  CorpusBook b = corpus_book(chapters, paragraphs);
  typeset_ms(book_in_parts(b, 10), pdf, false);
  auto& last = b.chapters.back().paragraphs;
  const auto spare = corpus_book(1, 200, 99).chapters[0].paragraphs;
  for (int tries = 0, n = pages_of(pdf); pages > 0 && n != pages && tries < 40; ++tries, n = pages_of(pdf)) {
    if (n < pages) last.insert(last.end(), spare.begin(), spare.begin() + 3);
    else if (last.size() > 1) last.pop_back();
    else break;
    typeset_ms(book_in_parts(b, 10), pdf, false);
  }
}

Run run(int chapters, int paragraphs, int pages = 0) {
  Run r;
  TempDir dir;
  fs::path pdf = dir / "book.pdf";
  typeset_book(chapters, paragraphs, pages, pdf);
  fs::create_directories(dir / "tmp");
  fs::path reply_path = dir / "reply.json";
  r.engine = spawn_measured({bin("orvik-sidecar"), "convert-pdf", pdf.string(), "--mode", "book"}, reply_path,
                            (dir / "tmp").string());
  auto reply = parse_lenient(slurp(reply_path));
  r.engine.ok = r.engine.ok && reply && reply->value("ok", false);
  if (reply) {
    r.engine.pages = reply->value("pages", 0);
    r.engine.chapters = reply->value("chapters", 0);
  }
  r.layout = spawn_measured({"pdftotext", "-layout", pdf.string(), "-"}, dir / "layout.txt", (dir / "tmp").string());
  r.layout.pages = r.engine.pages;
  return r;
}

// The two tools' figures side by side.
void print(const Run& r) {
  auto mib = [](const Figures& f) { return static_cast<double>(f.peak_kib) / 1024.0; };
  std::printf("  %-14s %20s %20s\n", "", "orvik convert-pdf", "pdftotext -layout");
  std::printf("  %-14s %18.3f s %18.3f s\n", "wall time", r.engine.seconds, r.layout.seconds);
  std::printf("  %-14s %16.1f MiB %16.1f MiB\n", "peak memory", mib(r.engine), mib(r.layout));
  if (!r.engine.ok || !r.layout.ok)
    std::printf("  (FAILED:%s%s)\n", r.engine.ok ? "" : " convert-pdf", r.layout.ok ? "" : " pdftotext");
}

}  // namespace

int main() {
  // 36 paragraphs of 40 to 110 words fill about five pages: 6 and 111 chapters.
  Run base = run(6, 36);
  Run big = run(111, 36, 566);
  std::printf("baseline, %d pages (%d chapters found of 6):\n", base.engine.pages, base.engine.chapters);
  print(base);
  std::printf("%d pages (%d chapters found of 111):\n", big.engine.pages, big.engine.chapters);
  print(big);
  if (big.layout.seconds > 0)
    std::printf("  convert-pdf takes %.1f times as long as pdftotext -layout\n", big.engine.seconds / big.layout.seconds);
  bool pass = big.engine.ok && big.engine.seconds < 30.0 && big.engine.peak_kib < 300 * 1024 && big.engine.chapters >= 111;
  std::printf("targets: under 30 s, peak memory under 300 MiB, every chapter found: %s\n", pass ? "met" : "NOT met");
  return pass ? 0 : 1;
}
