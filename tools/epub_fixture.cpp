// orvik-epub-fixture: writes a fixture EPUB for the browser tests and the benchmark.
//   orvik-epub-fixture OUT [--chapters N] [--chapter-bytes B] [--images M] [--language L]
//                          [--title T] [--no-front-matter] [--monolith]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/book_fixture.hpp"

namespace {

const char* const kUsage =
    "usage: orvik-epub-fixture OUT [--chapters N] [--chapter-bytes B] [--images M] [--language L]\n"
    "                          [--title T] [--no-front-matter] [--monolith]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The book's path comes first: an option in its place is a mistake, not a file to write.
  if (argc < 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  orvik::test::BookFixture book;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--chapters") book.chapters = std::stoi(next());
    else if (a == "--chapter-bytes") book.chapter_bytes = std::stoul(next());
    else if (a == "--images") book.images = std::stoi(next());
    else if (a == "--language") book.language = next();
    else if (a == "--title") book.title = next();
    else if (a == "--no-front-matter") book.front_matter = false;
    else if (a == "--monolith") book.monolith = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  book.write(argv[1]);
  return 0;
}
