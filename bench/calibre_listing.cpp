// A Calibre library of 200,000 books through the running application: the first page of
// `calibre_books` (the dialog's opening question), a search typed into it, and what the
// application's resident memory grew by. Targets: the first page under 1 s, the growth under 50 MB.
//
//   bench_calibre_listing [books]     (default 200000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/calibre_fixture.hpp"
#include "support/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Returns the resident size in KiB from the kernel's status text: atol skips the blanks after the
// label and stops at the unit. The result is -1 when the file cannot be opened or has no such
// line.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int books = argc > 1 ? std::atoi(argv[1]) : 200000;
  orvik::test::TempDir dir;
  const fs::path lib = dir.path() / "Calibre Library";
  auto t0 = steady_clock::now();
  {
    // The block ends this object's life before the fixture's time is printed and the application
    // starts.
    orvik::test::CalibreDb db(lib);
    const char* tags[] = {"fiction", "history", "science", "poetry", "travel", "sea", "war", "love"};
    for (int i = 0; i < books; ++i) {
      std::string n = std::to_string(i);
      // Book 13 gets "sea" (13 % 8 = 5) and "history" (13 / 8 = 1); book 9 gets "history" twice.
      // Only every tenth book has a series, so i % 700 yields 70 different names.
      db.add({.title = "Book number " + n, .author = "Author " + std::to_string(i % 5000), .path = "Author/Book " + n,
              .tags = {tags[i % 8], tags[(i / 8) % 8]}, .series = i % 10 ? "" : "Series " + std::to_string(i % 700),
              .pages = 50 + i % 900, .read = i % 3 == 0});
    }
  }
  std::printf("fixture: %d books in %.1f s\n", books, duration<double>(steady_clock::now() - t0).count());

  orvik::test::HeadlessApp app(orvik::test::HeadlessApp::without_test_hooks());
  (void)app.invoke("plugin:app|version");
  // Read after one command has been answered, so the application's start is not counted as growth.
  const long before = rss_kib(app.pid());
  // `args` is taken by value, so the library path goes into this call's own copy. The time covers
  // the whole round trip but not the check of the reply.
  auto ask = [&](orvik::Json args) {
    args["library"] = lib.string();
    auto a = steady_clock::now();
    auto r = app.invoke("calibre_books", args);
    double ms = duration<double, std::milli>(steady_clock::now() - a).count();
    // Two failures end the bench: the call itself failing, and an answer whose own "ok" is false
    // or absent.
    if (!r.ok || !r.value.value("ok", false)) {
      std::fprintf(stderr, "calibre_books failed: %s %s\n", r.error.c_str(), r.value.dump().substr(0, 300).c_str());
      std::exit(1);
    }
    return std::pair{ms, r.value};
  };
  // Must stay the first question: no earlier call has named this library to the application.
  auto [first, reply] = ask({{"limit", 400}});
  // In the default library 111 titles contain this text: 1999, 19990 to 19999 and 199900 to
  // 199999.
  auto [search, found] = ask({{"limit", 400}, {"search", "number 1999"}});
  auto [tagged, by_tag] = ask({{"limit", 400}, {"tag", "sea"}, {"sort", "long"}});
  const long after = rss_kib(app.pid());
  std::printf("calibre_books, %d books: first page (%zu of %lld) %.0f ms (target < 1000 ms) %s\n", books,
              reply["books"].size(), reply["total"].get<long long>(), first, first < 1000 ? "ok" : "MISSED");
  std::printf("  a search (%lld found) %.0f ms; a tag, longest first (%lld) %.0f ms\n", found["matched"].get<long long>(),
              search, by_tag["matched"].get<long long>(), tagged);
  const double growth = static_cast<double>(after - before) / 1024.0;
  std::printf("application RSS %.1f MB before, %.1f MB after: growth %.1f MB (target < 50 MB) %s\n", before / 1024.0,
              after / 1024.0, growth, growth < 50 ? "ok" : "MISSED");
  // A missed target is only printed; the exit code tells of failed calls.
  return 0;
}
