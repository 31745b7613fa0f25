// orvik-pdf-fixture: writes a small text PDF for the browser tests and benchmarks.
//   orvik-pdf-fixture <out.pdf> [--chapters N] [--paragraphs N] [--no-outline]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/pdf_fixture.hpp"

// Builds the whole PDF in memory before opening the output, so bad arguments exit with 2 and leave
// an existing file untouched.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvik-pdf-fixture <out.pdf> [--chapters N] [--paragraphs N] [--no-outline]\n");
    return 2;
  }
  int chapters = 3, paragraphs = 3;
  bool outline = true;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // A trailing "--chapters" with no value fails the bound check and ends up as an unknown
    // argument.
    if (a == "--chapters" && i + 1 < argc) chapters = std::atoi(argv[++i]);
    else if (a == "--paragraphs" && i + 1 < argc) paragraphs = std::atoi(argv[++i]);
    else if (a == "--no-outline") outline = false;
    else {
      std::fprintf(stderr, "orvik-pdf-fixture: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::string pdf = orvik::test::make_pdf(orvik::test::sample_pdf_book(chapters, paragraphs, outline));
  // Binary mode prevents newline translation, which would shift the byte offsets PDF
  // cross-references use.
  FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  std::fwrite(pdf.data(), 1, pdf.size(), f);
  // Closing flushes buffered bytes, so a full disk may only show up here.
  return std::fclose(f) == 0 ? 0 : 1;
}
