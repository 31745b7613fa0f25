// PDF conversion against text it must give back: books typeset by groff (straight to PDF, and
// through PostScript and Ghostscript) and drawn by cairo, and a two-column article typeset by
// groff, converted, then compared with the source word for word and paragraph for paragraph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>

#include "engine_support.hpp"
#include "epub.hpp"
#include "oneshot/import_commands.hpp"
#include "support/cairo_corpus.hpp"
#include "support/groff_corpus.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using engine::ZipArchive;

struct Converted {
  std::vector<std::string> chapter_titles;
  std::vector<std::string> paragraphs;  // every <p>, in order, tags taken off
  std::vector<std::string> headings;    // every <h1>..<h6>
  std::string text;                     // the whole text, blocks one per line
  Json reply;
};

std::string unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}}) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to))
      s.replace(at, std::strlen(from), to);
  }
  return s;
}

Converted convert(const fs::path& pdf, const std::string& mode) {
  Converted c;
  c.reply = engine::convert_pdf_command({pdf.string(), "--mode", mode});
  EXPECT_TRUE(c.reply["ok"].get<bool>()) << c.reply.dump();
  if (!c.reply["ok"].get<bool>()) return c;
  auto zip = ZipArchive::open(c.reply["epub_path"].get<std::string>());
  auto book = engine::read_epub(**zip);
  static const std::regex block(R"(<(p|h[1-6])[^>]*>([\s\S]*?)</\1>)");
  for (const auto& ch : engine::spine_chapters(*book)) {
    std::string x = (*zip)->read(ch.path).value_or("");
    std::smatch title;
    if (std::regex_search(x, title, std::regex("<title>([^<]*)</title>"))) c.chapter_titles.push_back(unescape(title[1]));
    std::string body = x.substr(std::min(x.find("<body"), x.size()));
    for (std::sregex_iterator it(body.begin(), body.end(), block), end; it != end; ++it) {
      std::string t = unescape(std::regex_replace((*it)[2].str(), std::regex("<[^>]+>"), ""));
      ((*it)[1].str() == "p" ? c.paragraphs : c.headings).push_back(t);
      c.text += t + "\n";
    }
  }
  return c;
}

std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  for (unsigned char ch : s + " ") {
    if (std::isalnum(ch) || ch == '-' || ch >= 0x80) {
      w += static_cast<char>(std::tolower(ch));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

// Word error rate: the word-level edit distance over the source's length.
double word_error_rate(const std::vector<std::string>& ref, const std::vector<std::string>& got) {
  std::vector<std::size_t> prev(got.size() + 1), cur(got.size() + 1);
  for (std::size_t j = 0; j <= got.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= got.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == got[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return ref.empty() ? 0 : static_cast<double>(prev[got.size()]) / static_cast<double>(ref.size());
}

void expect_faithful(const test::CorpusBook& src, const Converted& c, const std::string& extra_heading) {
  std::string src_text = extra_heading.empty() ? "" : extra_heading + "\n";
  std::size_t src_paras = 0;
  for (const auto& ch : src.chapters) {
    src_text += ch.title + "\n";
    for (const auto& p : ch.paragraphs) src_text += p + "\n", ++src_paras;
  }
  double wer = word_error_rate(words_of(src_text), words_of(c.text));
  EXPECT_LE(wer, 0.01) << c.text;
  double drift = std::abs(static_cast<double>(c.paragraphs.size()) - static_cast<double>(src_paras)) /
                 static_cast<double>(src_paras);
  EXPECT_LE(drift, 0.05) << c.paragraphs.size() << " paragraphs for " << src_paras;
  ::testing::Test::RecordProperty("word_error_rate", std::to_string(wer));
  ::testing::Test::RecordProperty("paragraphs", std::to_string(c.paragraphs.size()) + " of " + std::to_string(src_paras));
  // Every heading stands alone: no paragraph begins with one.
  for (const auto& ch : src.chapters) {
    EXPECT_NE(std::find(c.headings.begin(), c.headings.end(), ch.title), c.headings.end()) << ch.title;
    std::string glued = ch.title + " " + ch.paragraphs.front().substr(0, 20);
    for (const auto& p : c.paragraphs) EXPECT_FALSE(p.starts_with(glued)) << p;
  }
  // No running head, and no digit: the source has none, so any is a page number.
  EXPECT_EQ(c.text.find(src.running_head + "\n"), std::string::npos);
  for (const auto& p : c.paragraphs) EXPECT_EQ(p.find(src.running_head), std::string::npos) << p;
  EXPECT_EQ(std::count_if(c.text.begin(), c.text.end(), [](unsigned char ch) { return std::isdigit(ch); }), 0) << c.text;
}

enum class Producer { Gropdf, Ghostscript, Cairo };

struct BookCase {
  const char* name;
  Producer producer;
};

class CorpusBook : public ::testing::TestWithParam<BookCase> {};

TEST_P(CorpusBook, ChaptersFromNamedDestinationsAndTextAsWritten) {
  test::FakeHome home;
  auto src = test::corpus_book(6, 8);
  fs::path pdf = home.dir.path() / "book.pdf";
  if (GetParam().producer == Producer::Cairo) {
    test::cairo_book_pdf(src, pdf);
  } else {
    test::typeset_ms(test::corpus_ms(src, false), pdf, GetParam().producer == Producer::Ghostscript);
  }
  Converted c = convert(pdf, "book");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  std::vector<std::string> want;
  for (const auto& ch : src.chapters) want.push_back(ch.title);
  EXPECT_EQ(c.chapter_titles, want);
  EXPECT_EQ(c.reply["sections_written"], 0);  // cut at the outline
  EXPECT_EQ(c.reply["chapters_at_destinations"], 6);
  if (GetParam().producer != Producer::Cairo) {  // cairo's lines are ragged, never hyphenated
    EXPECT_GT(c.reply["hyphens_repaired"].get<int>(), 0);
  }
  expect_faithful(src, c, "");
}

INSTANTIATE_TEST_SUITE_P(Producers, CorpusBook,
                         ::testing::Values(BookCase{"gropdf", Producer::Gropdf}, BookCase{"ghostscript", Producer::Ghostscript},
                                           BookCase{"cairo", Producer::Cairo}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GroffArticle, TwoColumnsReadInOrder) {
  test::FakeHome home;
  auto src = test::corpus_book(3, 4, 11);
  for (auto& ch : src.chapters) ch.title = ch.title.substr(ch.title.find(": ") + 2);
  fs::path pdf = home.dir.path() / "article.pdf";
  test::typeset_ms(test::corpus_ms(src, true), pdf, false);
  Converted c = convert(pdf, "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  EXPECT_EQ(c.chapter_titles.size(), 1u);
  expect_faithful(src, c, src.running_head + " in Columns");
}

}  // namespace
}  // namespace orvik
