#pragma once
// Books and articles whose text is known, typeset by groff (ms macros) into PDF: straight to PDF
// (gropdf: an outline whose entries name destinations in the /Dests dictionary) or through
// PostScript and Ghostscript (named destinations in the name tree). Words come from a fixed list
// with long ones among them, so justified lines are hyphenated; no digit appears in the text, so
// a page number that leaks into it shows.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace orvik::test {

struct CorpusChapter {
  std::string title;
  std::vector<std::string> paragraphs;
};

struct CorpusBook {
  std::string running_head;
  std::vector<CorpusChapter> chapters;  // for an article: sections
};

inline std::vector<std::string> corpus_words() {
  return {"the",        "keeper",        "walked",         "along",          "harbour",     "wall",
          "while",      "evening",       "light",          "fell",           "across",      "water",
          "and",        "boats",         "returned",       "slowly",         "from",        "distant",
          "fishing",    "grounds",       "every",          "family",         "waited",      "patiently",
          "for",        "news",          "about",          "weather",        "extraordinary", "circumstances",
          "characterization", "internationally", "understanding", "responsibility", "neighbourhood", "considerable",
          "a",          "quiet",         "village",        "remembered",     "stories",     "of",
          "storms",     "lighthouse",    "lamp",           "turned",         "above",       "them",
          "in",         "long",          "grey",           "sheets",         "nobody",      "expected",
          "conversation", "unquestionably", "determination", "recommendations", "with",       "old",
          "sailors",    "told",          "children",       "how",            "sea",         "changes"};
}

// A deterministic text: `chapters` chapters of `paragraphs` paragraphs of 40 to 110 words.
inline CorpusBook corpus_book(int chapters, int paragraphs, std::uint32_t seed = 7) {
  static const char* names[] = {"One",   "Two",    "Three",  "Four",  "Five",   "Six",   "Seven", "Eight",
                                "Nine",  "Ten",    "Eleven", "Twelve", "Thirteen", "Fourteen", "Fifteen", "Sixteen"};
  static const char* subjects[] = {"Beginnings", "The Harbour", "Storms", "The Letter", "Return", "The Lamp"};
  auto words = corpus_words();
  std::uint32_t r = seed;
  auto next = [&r] {
    r = r * 1664525u + 1013904223u;
    return r >> 8;
  };
  CorpusBook b;
  b.running_head = "A Corpus of Known Words";
  for (int c = 0; c < chapters; ++c) {
    CorpusChapter ch;
    std::string n = c < 16 ? names[c] : std::string(names[c % 16]) + " Again";
    ch.title = "Chapter " + n + ": " + subjects[c % 6];
    for (int p = 0; p < paragraphs; ++p) {
      int len = 40 + static_cast<int>(next() % 70);
      std::string t;
      bool cap = true;
      for (int w = 0; w < len; ++w) {
        std::string word = words[next() % words.size()];
        if (cap) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        cap = false;
        if (!t.empty()) t += ' ';
        t += word;
        if (w + 1 == len || next() % 12 == 0) {
          t += '.';
          cap = true;
        } else if (next() % 15 == 0) {
          t += ',';
        }
      }
      ch.paragraphs.push_back(t);
    }
    b.chapters.push_back(std::move(ch));
  }
  return b;
}

// The ms source: a running head and a page number on every page but the first; in a book each
// chapter on a new page, its outline entry naming a destination set just above its heading; in an
// article two columns under a title that spans them, sections under bold headings.
inline std::string corpus_ms(const CorpusBook& b, bool article) {
  std::string s;
  s += ".ds LH " + b.running_head + "\n.ds CH\n.ds RH %\n";
  if (article) {
    s += ".TL\n" + b.running_head + " in Columns\n.2C\n";
  }
  for (std::size_t c = 0; c < b.chapters.size(); ++c) {
    const auto& ch = b.chapters[c];
    if (!article) {
      if (c > 0) s += ".bp\n";
      // The mark goes after the heading's macro has started the page, before its words.
      s += ".SH\n.pdfbookmark -T ch" + std::to_string(c + 1) + " 1 \"" + ch.title + "\"\n";
      s += "\\s+6" + ch.title + "\\s0\n";
    } else {
      s += ".SH\n" + ch.title + "\n";
    }
    for (const auto& p : ch.paragraphs) s += ".PP\n" + p + "\n";
  }
  if (!article) s += ".pdfsync\n";  // the outline's last entry is written out, not left pending
  return s;
}

inline int run_to_file(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    FILE* f = std::freopen(out.c_str(), "wb", stdout);
    if (!f) ::_exit(126);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Typesets `ms` into `pdf`, by gropdf or (`ghostscript`) by grops and ps2pdf. Throws on failure.
inline void typeset_ms(const std::string& ms, const std::filesystem::path& pdf, bool ghostscript) {
  std::filesystem::path src = pdf;
  src.replace_extension(".ms");
  {
    FILE* f = std::fopen(src.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + src.string());
    std::fwrite(ms.data(), 1, ms.size(), f);
    std::fclose(f);
  }
  if (!ghostscript) {
    if (run_to_file({"groff", "-Tpdf", "-ms", "-mpdfmark", src.string()}, pdf) != 0)
      throw std::runtime_error("groff -Tpdf failed");
    return;
  }
  std::filesystem::path ps = pdf;
  ps.replace_extension(".ps");
  if (run_to_file({"groff", "-Tps", "-ms", "-mpdfmark", src.string()}, ps) != 0) throw std::runtime_error("groff -Tps failed");
  // grops sets letter pages; Ghostscript keeps the marks' heights only on the same paper.
  if (run_to_file({"ps2pdf", "-sPAPERSIZE=letter", "-dFIXEDMEDIA", ps.string(), pdf.string()}, "/dev/null") != 0)
    throw std::runtime_error("ps2pdf failed");
}

}  // namespace orvik::test
