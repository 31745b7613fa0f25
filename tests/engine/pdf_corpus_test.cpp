// PDF conversion against text it must give back: books typeset by groff (straight to PDF, and
// through PostScript and Ghostscript) and drawn by cairo, and a two-column article typeset by
// groff, converted, then compared with the source word for word and paragraph for paragraph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "blocks.hpp"
#include "engine_support.hpp"
#include "epub.hpp"
#include "oneshot/import_commands.hpp"
#include "support/cairo_corpus.hpp"
#include "support/cairo_pages.hpp"
#include "support/groff_corpus.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using engine::ZipArchive;

struct Converted {
  std::vector<std::string> chapter_titles;
  std::vector<std::string> paragraphs;  // every <p>, in order, tags taken off
  std::vector<std::string> headings;    // every <h1>..<h6>
  std::vector<std::string> captions;    // every <figcaption>
  std::vector<std::string> notes;       // every <p class="apparatus">, not in `paragraphs` or `text`
  std::vector<std::string> references;  // every <p class="reference"> (in `paragraphs` too)
  std::vector<std::string> markup;      // every block as written, tags and all
  // every <table>: its rows, each a list of cells (their text, in `text` too, one a line)
  std::vector<std::vector<std::vector<std::string>>> tables;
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
  static const std::regex block(R"(<(p|h[1-6]|figcaption)[^>]*>([\s\S]*?)</\1>|<img [^>]*>|<table>([\s\S]*?)</table>)");
  static const std::regex row(R"(<tr>([\s\S]*?)</tr>)"), cell(R"(<t[dh]>([\s\S]*?)</t[dh]>)");
  for (const auto& ch : engine::spine_chapters(*book)) {
    std::string x = (*zip)->read(ch.path).value_or("");
    std::smatch title;
    if (std::regex_search(x, title, std::regex("<title>([^<]*)</title>"))) c.chapter_titles.push_back(unescape(title[1]));
    std::string body = x.substr(std::min(x.find("<body"), x.size()));
    for (std::sregex_iterator it(body.begin(), body.end(), block), end; it != end; ++it) {
      c.markup.push_back((*it)[0].str());
      if ((*it)[3].matched) {
        std::string inner = (*it)[3].str();
        auto& t = c.tables.emplace_back();
        for (std::sregex_iterator r(inner.begin(), inner.end(), row), e; r != e; ++r) {
          std::string cells = (*r)[1].str();
          auto& cs = t.emplace_back();
          for (std::sregex_iterator k(cells.begin(), cells.end(), cell); k != e; ++k) {
            cs.push_back(unescape((*k)[1].str()));
            c.text += cs.back() + "\n";
          }
        }
        continue;
      }
      if (!(*it)[1].matched) continue;  // a picture
      std::string t = unescape(std::regex_replace((*it)[2].str(), std::regex("<[^>]+>"), ""));
      std::string tag = (*it)[1].str();
      std::string open = (*it)[0].str().substr(0, (*it)[0].str().find('>'));
      if (open.find("apparatus") != std::string::npos) {
        c.notes.push_back(t);
        continue;
      }
      if (open.find("reference") != std::string::npos) c.references.push_back(t);
      (tag == "p" ? c.paragraphs : tag == "figcaption" ? c.captions : c.headings).push_back(t);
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

// ---- One fault each: documents from groff and cairo whose text is known ----

void write_file(const fs::path& p, const std::string& s) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
}

double wer_of(const std::string& source, const Converted& c) { return word_error_rate(words_of(source), words_of(c.text)); }

// Paragraphs of known words, none with a digit.
std::vector<std::string> known_paragraphs(int n, std::uint32_t seed) { return test::corpus_book(1, n, seed).chapters[0].paragraphs; }

// Lines that open with "copyright" or "downloaded from" inside the text stay; the same words in a
// footer that stands apart at the foot of the page go, as a publisher's mark.
TEST(PdfFaults, PublisherMarksOnlyAtThePageEdges) {
  test::FakeHome home;
  auto paras = known_paragraphs(12, 3);
  paras[4] = "Copyright law, except executing it on a computer or making private copies, is what the keeper never "
             "worried about while he walked along the harbour wall.";
  paras[8] = "Downloaded from the boats, the fishing grounds returned their news about the weather to every family.";
  std::string ms = ".ds LH A Corpus of Known Words\n.ds CH\n.ds RH %\n.ds CF Copyright the Keepers Press, all rights reserved\n";
  ms += ".SH\nThe Harbour\n";
  std::string src = "The Harbour\n";
  for (const auto& p : paras) ms += ".PP\n" + p + "\n", src += p + "\n";
  fs::path pdf = home.dir.path() / "marks.pdf";
  test::typeset_ms(ms, pdf, false);
  Converted c = convert(pdf, "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  ASSERT_GE(c.reply["pages"].get<int>(), 2);
  EXPECT_EQ(c.reply["publisher_marks_dropped"], c.reply["pages"]);
  EXPECT_EQ(c.text.find("Keepers Press"), std::string::npos) << c.text;
  EXPECT_EQ(c.paragraphs, paras);
  EXPECT_LE(wer_of(src, c), 0.02) << c.text;

  // A manual page keeps its copyright section, heading and all.
  std::string man = ".TH KEEPER 1\n.SH NAME\nkeeper \\- walks along the harbour wall\n.SH DESCRIPTION\n"
                    "The keeper walked along the harbour wall while evening light fell across the water.\n"
                    ".SH OPTIONS\n.TP\n.B \\-\\-along\\-the\\-harbour\\-wall\nWalk along the wall, not the beach.\n"
                    ".TP\n.B \\-\\-with\\-the\\-lighthouse\\-lamp\nCarry the lamp while walking.\n"
                    ".SH \"COPYRIGHT NOTICE\"\nCopyright the keepers of the harbour. Everyone may walk along the wall.\n";
  fs::path mpdf = home.dir.path() / "keeper.pdf";
  write_file(home.dir.path() / "keeper.1", man);
  ASSERT_EQ(test::run_to_file({"groff", "-Tpdf", "-man", (home.dir.path() / "keeper.1").string()}, mpdf), 0);
  Converted m = convert(mpdf, "book");
  EXPECT_EQ(m.reply["publisher_marks_dropped"], 0);
  // Its sections are its chapters, the options' tags in bold are no headings.
  ASSERT_EQ(m.chapter_titles.size(), 4u) << m.text;  // the front part (NAME), then one per section
  EXPECT_EQ(std::vector<std::string>(m.chapter_titles.begin() + 1, m.chapter_titles.end()),
            (std::vector<std::string>{"DESCRIPTION", "OPTIONS", "COPYRIGHT NOTICE"}));
  EXPECT_NE(m.text.find("COPYRIGHT NOTICE"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("Copyright the keepers of the harbour. Everyone may walk along the wall."), std::string::npos)
      << m.text;
}

// Bulleted items and exdented (hanging) paragraphs, each wrapped over lines, come out whole, with
// the words split at their line ends mended.
TEST(PdfFaults, ListItemsAndHangingEntriesStayWhole) {
  test::FakeHome home;
  const std::vector<std::string> items = {
      "The long grey wall stands against the water and holds the boats while the weather changes slowly, and it is "
      "where various families map their fishing grounds and their remembered stories.",
      "The lighthouse lamp turned above them in long grey sheets, and nobody expected extraordinary circumstances "
      "from the distant grounds.",
      "The quiet village remembered stories of storms, and children were told how the sea changes with every family "
      "that waited patiently.",
      "The old sailors told the characterization of internationally understood responsibility to the neighbourhood."};
  const std::vector<std::string> entries = {
      "Keeper, Ansel. The long grey wall and the distant fishing grounds of the quiet village, remembered in the "
      "stories of storms that the old sailors told the children.",
      "Sailor, Bertram. How the sea changes: conversation, determination and recommendations about the weather, with "
      "considerable understanding of the neighbourhood."};
  std::string intro = "The harbour is described in the list below, one entry for every part that the keeper walks along.";
  std::string outro = "The keeper never worried about the weather while he walked.";
  std::string ms = ".ds CH\n.SH\nThe Parts of the Harbour\n.PP\n" + intro + "\n";
  for (const auto& i : items) ms += ".IP \\(bu 3\n" + i + "\n";
  ms += ".PP\n" + outro + "\n";
  for (const auto& e : entries) ms += ".XP\n" + e + "\n";
  fs::path pdf = home.dir.path() / "list.pdf";
  test::typeset_ms(ms, pdf, false);
  Converted c = convert(pdf, "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  std::vector<std::string> want = {intro};
  for (const auto& i : items) want.push_back("\xE2\x80\xA2 " + i);
  want.push_back(outro);
  for (const auto& e : entries) want.push_back(e);
  EXPECT_EQ(c.paragraphs, want);
  EXPECT_GT(c.reply["hyphens_repaired"].get<int>(), 0);
  std::string src = "The Parts of the Harbour\n";
  for (const auto& w : want) src += w + "\n";
  EXPECT_LE(wer_of(src, c), 0.02) << c.text;
}

// A page that opens with the heading "The Harbour" and a paragraph under it: the column, to go on in.
test::CairoPages::Column harbour_page(test::CairoPages& doc, const std::string& first) {
  doc.font(18, true);
  doc.text(72, 90, "The Harbour");
  doc.font(11, false);
  test::CairoPages::Column col{72, 540, 130, 720, 14};
  doc.paragraph(col, first, false, 20, 0, "", [](auto&) {});
  return col;
}

// The chapter of a converted book that holds `what`.
std::string chapter_holding(const fs::path& epub, const std::string& what) {
  auto zip = ZipArchive::open(epub);
  if (!zip) return "";
  auto book = engine::read_epub(**zip);
  if (!book) return "";
  for (const auto& ch : engine::spine_chapters(*book)) {
    std::string x = (*zip)->read(ch.path).value_or("");
    if (x.find(what) != std::string::npos) return x;
  }
  return "";
}

// Tables on pages of running text, cells aligned in columns over several rows, one cell wrapped
// over two lines: groff's tbl without rules, and a ruled one drawn by cairo. Each comes out as a
// table of its rows and cells (the wrapped cell's lines joined in it); each cell is a block of
// its own for a translation, and the table stands as it stood.
TEST(PdfFaults, TableKeptAsRowsAndCells) {
  test::FakeHome home;
  const std::vector<std::vector<std::string>> rows = {
      {"Wall", "grey stones", "where the keeper walked along the water while the boats returned slowly every evening"},
      {"The long lamp", "above them", "turned slowly"},
      {"Boats", "the grounds", "returned from the distant fishing grounds"},
      {"The quiet village", "the harbour", "remembered the storms"},
      {"Sailors", "the children", "told stories of the sea"}};
  const auto before = known_paragraphs(1, 81)[0], after = known_paragraphs(1, 83)[0];
  auto check = [&](const fs::path& pdf, const char* producer) {
    SCOPED_TRACE(producer);
    Converted c = convert(pdf, "article");
    ASSERT_TRUE(c.reply["ok"].get<bool>());
    ASSERT_EQ(c.tables.size(), 1u) << c.text;
    EXPECT_EQ(c.tables[0], rows) << c.text;
    EXPECT_EQ(c.paragraphs, (std::vector<std::string>{before, after}));
    std::string src = "The Harbour\n" + before + "\n";
    for (const auto& r : rows)
      for (const auto& cell : r) src += cell + "\n";
    EXPECT_LE(wer_of(src + after + "\n", c), 0.02) << c.text;
    // Each cell is a block; translated, the table keeps its rows and cells.
    auto ch = engine::Chapter::parse(chapter_holding(c.reply["epub_path"].get<std::string>(), "<table>"));
    ASSERT_TRUE(ch);
    std::size_t cells = 0;
    for (std::size_t i = 0; i < ch->block_count(); ++i) {
      std::string in = ch->block_inner(i);
      if (ch->block_container(i) != "td") continue;
      ++cells;
      EXPECT_TRUE(ch->set_block_inner(i, "FR " + in));
    }
    EXPECT_EQ(cells, 15u);
    std::string out = ch->serialize();
    std::size_t trs = 0, tds = 0;
    for (std::size_t at = 0; (at = out.find("<tr>", at)) != std::string::npos; ++at) ++trs;
    for (std::size_t at = 0; (at = out.find("<td>FR ", at)) != std::string::npos; ++at) ++tds;
    EXPECT_EQ(trs, 5u);
    EXPECT_EQ(tds, 15u) << out;
  };

  std::string ms = ".SH\nThe Harbour\n.PP\n" + before + "\n.TS\ncenter;\nl l lw(2.2i).\n";
  for (const auto& r : rows) ms += r[0] + "\t" + r[1] + "\tT{\n" + r[2] + "\nT}\n";
  ms += ".TE\n.PP\n" + after + "\n";
  fs::path src = home.dir.path() / "table.ms", tbl = home.dir.path() / "table.pdf";
  write_file(src, ms);
  ASSERT_EQ(test::run_to_file({"groff", "-t", "-Tpdf", "-ms", src.string()}, tbl), 0);
  check(tbl, "tbl");

  fs::path ruled = home.dir.path() / "ruled.pdf";
  {
    test::CairoPages doc(ruled);
    auto col = harbour_page(doc, before);
    const double x[] = {78, 198, 300}, right = 540;
    double y = col.y + 6;
    doc.rule(72, y - 11, right, y - 11);
    for (const auto& r : rows) {
      doc.text(x[0], y, r[0]);
      doc.text(x[1], y, r[1]);
      test::CairoPages::Column cell{x[2], right - 6, y, 720, 14};
      doc.paragraph(cell, r[2], false, 0, 0, "", [](auto&) {});
      y = cell.y + 6;
      doc.rule(72, y - 14, right, y - 14);
    }
    for (double v : {72.0, x[1] - 6, x[2] - 6, right}) doc.rule(v, col.y - 5, v, y - 14);
    col.y = y + 10;
    doc.paragraph(col, after, false, 20, 0, "", [](auto&) {});
  }
  check(ruled, "cairo");
}

// A paper's first page: the title and an abstract across the page, two columns under them.
class TitleAboveColumns : public ::testing::TestWithParam<bool> {};

TEST_P(TitleAboveColumns, ReadColumnByColumnUnderTheTitleBlock) {
  test::FakeHome home;
  auto src = test::corpus_book(3, 4, 11);
  for (auto& ch : src.chapters) ch.title = ch.title.substr(ch.title.find(": ") + 2);
  std::string abstract = known_paragraphs(1, 23)[0];
  std::string ms = ".ds LH " + src.running_head + "\n.ds CH\n.ds RH %\n.TL\n" + src.running_head + " in Columns\n";
  ms += ".AB no\n" + abstract + "\n.AE\n.2C\n";
  std::string text = src.running_head + " in Columns\n" + abstract + "\n";
  for (const auto& ch : src.chapters) {
    ms += ".SH\n" + ch.title + "\n";
    text += ch.title + "\n";
    for (const auto& p : ch.paragraphs) ms += ".PP\n" + p + "\n", text += p + "\n";
  }
  fs::path pdf = home.dir.path() / "paper.pdf";
  test::typeset_ms(ms, pdf, GetParam());
  Converted c = convert(pdf, "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  EXPECT_LE(wer_of(text, c), 0.02) << c.text;
  ASSERT_FALSE(c.paragraphs.empty());
  EXPECT_EQ(c.paragraphs.front(), abstract);
  EXPECT_NE(std::find(c.paragraphs.begin(), c.paragraphs.end(), src.chapters[0].paragraphs[0]), c.paragraphs.end()) << c.text;
  EXPECT_EQ(c.paragraphs.size(), 1 + 3 * 4u) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Producers, TitleAboveColumns, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ghostscript" : "gropdf"); });

// The same by cairo, as a typeset paper lays it out: a centred title and a justified abstract
// across the page, two justified columns with indented paragraphs, a footnote at the foot of the
// first page's left column, a page number under the second page.
TEST(PdfFaults, PaperColumnsWithAFootnoteKeptOutOfTheBody) {
  test::FakeHome home;
  auto src = test::corpus_book(2, 5, 31);
  for (auto& ch : src.chapters) ch.title = ch.title.substr(ch.title.find(": ") + 2);
  const std::string title = "Known Words in Two Columns";
  const std::string abstract = known_paragraphs(1, 41)[0];
  const std::string note = "* The keeper wrote this note one evening.";
  fs::path pdf = home.dir.path() / "paper.pdf";
  {
    test::CairoPages doc(pdf);
    doc.font(17, true);
    doc.centred(72, 540, 90, title);
    doc.font(10, false);
    test::CairoPages::Column full{72, 540, 130, 700, 12};
    doc.paragraph(full, abstract, true, 0, 0, "", [](auto&) {});
    doc.font(8, false);
    doc.text(72, 712, note);
    doc.font(10, false);
    int column = 0;
    double top = full.y + 14;
    test::CairoPages::Column col{72, 297, top, 690, 12};
    auto next = [&](test::CairoPages::Column& c) {
      if (++column % 2 == 1) {
        c = {315, 540, top, 720, 12};
      } else {
        doc.new_page();
        doc.font(10, false);
        doc.centred(72, 540, 760, "2");
        top = 72;
        c = {72, 297, top, 720, 12};
      }
      doc.font(10, false);
    };
    std::string text;
    for (const auto& ch : src.chapters) {
      if (col.y > col.bottom - 40) next(col);
      col.y += 6;
      doc.font(12, true);
      doc.text(col.x0, col.y, ch.title);
      col.y += 16;
      doc.font(10, false);
      for (const auto& p : ch.paragraphs) doc.paragraph(col, p, true, 12, 0, "", next);
    }
    ASSERT_GE(doc.page(), 2);
  }
  Converted c = convert(pdf, "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  std::string text = title + "\n" + abstract + "\n";
  std::vector<std::string> want = {abstract};
  for (const auto& ch : src.chapters) {
    text += ch.title + "\n";
    for (const auto& p : ch.paragraphs) text += p + "\n", want.push_back(p);
  }
  EXPECT_LE(wer_of(text, c), 0.02) << c.text;
  EXPECT_EQ(c.paragraphs, want);
  EXPECT_EQ(c.notes, std::vector<std::string>{note});
  EXPECT_EQ(c.reply["apparatus_carried"], 1);
  EXPECT_EQ(c.reply["folios_dropped"], 1);
}

// An outline of a preface and a part holding four chapters (sections under two of them): the
// chapters are the preface and the four, the part's title page opening the first of them.
TEST(PdfFaults, ChaptersFromANestedOutline) {
  test::FakeHome home;
  auto src = test::corpus_book(5, 4, 51);
  fs::path pdf = home.dir.path() / "nested.pdf";
  {
    test::CairoPages doc(pdf);
    auto body = [&](const std::vector<std::string>& paras, double y) {
      doc.font(11, false);
      test::CairoPages::Column col{72, 540, y, 720, 14};
      for (const auto& p : paras)
        doc.paragraph(col, p, false, 20, 0, "", [&](test::CairoPages::Column& c) {
          doc.new_page();
          doc.font(11, false);
          c = {72, 540, 72, 720, 14};
        });
      return col.y;
    };
    doc.font(18, true);
    doc.text(72, 90, "Preface");
    doc.outline("Preface", 90);
    body(src.chapters[0].paragraphs, 130);
    doc.new_page();
    doc.font(24, true);
    doc.centred(72, 540, 300, "The Book");
    int part = doc.outline("The Book", 300);
    for (int k = 1; k <= 4; ++k) {
      const auto& ch = src.chapters[static_cast<std::size_t>(k)];
      doc.new_page();
      doc.font(18, true);
      doc.text(72, 90, ch.title);
      int id = doc.outline(ch.title, 90, part);
      double y = body({ch.paragraphs[0], ch.paragraphs[1]}, 130);
      if (k <= 2) {
        doc.font(13, true);
        std::string sec = "A Closer Look at " + ch.title.substr(ch.title.find(": ") + 2);
        doc.text(72, y + 10, sec);
        doc.outline(sec, y + 10, id);
        y += 30;
      }
      body({ch.paragraphs[2], ch.paragraphs[3]}, y);
    }
  }
  Converted c = convert(pdf, "book");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  std::vector<std::string> want = {"Preface"};
  for (int k = 1; k <= 4; ++k) want.push_back(src.chapters[static_cast<std::size_t>(k)].title);
  EXPECT_EQ(c.chapter_titles, want);
  EXPECT_EQ(c.reply["chapters_at_destinations"], 5);
  EXPECT_EQ(c.reply["sections_written"], 0);
  EXPECT_NE(std::find(c.headings.begin(), c.headings.end(), "The Book"), c.headings.end());
  // Headings take their levels from their sizes: the part, the chapters, the sections under them.
  const std::string two = src.chapters[2].title;
  for (const std::string& want : {std::string("<h1>The Book</h1>"), "<h2>" + two + "</h2>",
                                  "<h3>A Closer Look at " + two.substr(two.find(": ") + 2) + "</h3>"})
    EXPECT_NE(std::find(c.markup.begin(), c.markup.end(), want), c.markup.end()) << want;
}

// A picture between the lines of a paragraph, its caption centred under it: the paragraph stays
// whole, the picture follows it with the caption as its caption, the next paragraph stands apart.
TEST(PdfFaults, PictureCarriedWithItsCaption) {
  test::FakeHome home;
  auto paras = known_paragraphs(3, 61);
  const std::string caption = "Figure 1: The harbour wall at evening, seen from the lighthouse.";
  fs::path pdf = home.dir.path() / "figure.pdf";
  {
    test::CairoPages doc(pdf);
    auto col = harbour_page(doc, paras[0]);
    // The second paragraph is cut after its first twenty words by the figure.
    std::istringstream in(paras[1]);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    std::string head, tail;
    for (std::size_t i = 0; i < w.size(); ++i) {
      std::string& part = i < 20 ? head : tail;
      part += (part.empty() ? "" : " ") + w[i];
    }
    doc.paragraph(col, head, false, 20, 0, "", [](auto&) {});
    doc.picture(206, col.y, 200, 120);
    col.y += 120 + 16;
    doc.font(9, false);
    doc.centred(72, 540, col.y, caption);
    col.y += 22;
    doc.font(11, false);
    doc.paragraph(col, tail, false, 0, 0, "", [](auto&) {});
    doc.paragraph(col, paras[2], false, 20, 0, "", [](auto&) {});
  }
  Converted c = convert(pdf, "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  EXPECT_EQ(c.paragraphs, paras);
  EXPECT_EQ(c.captions, std::vector<std::string>{caption});
  EXPECT_EQ(c.reply["pictures"], 1);
  // In order: the paragraphs, the picture and its caption after the second, then the third.
  std::vector<std::string> kinds;
  for (const auto& m : c.markup) kinds.push_back(m.substr(1, m.find_first_of(" >") - 1));
  EXPECT_EQ(kinds, (std::vector<std::string>{"h1", "p", "p", "img", "figcaption", "p"}));
  std::string src = "The Harbour\n" + paras[0] + "\n" + paras[1] + "\n" + caption + "\n" + paras[2] + "\n";
  EXPECT_LE(wer_of(src, c), 0.02) << c.text;
  auto zip = ZipArchive::open(c.reply["epub_path"].get<std::string>());
  ASSERT_TRUE(zip);
  auto png = (*zip)->read("OEBPS/images/picture-1.png");
  EXPECT_TRUE(png && png->starts_with("\x89PNG")) << "no picture in the book";
}

// A paper's references (labelled, hanging entries) and its footnote are carried as they stand:
// each a paragraph of its own, marked so, and never sent to the model by a translation run.
TEST(PdfFaults, ReferencesAndNotesUntouchedByATranslationRun) {
  test::FakeHome home;
  const auto& dir = home.dir;
  auto paras = known_paragraphs(3, 71);
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"[1]", "Lanternmaker, Quintessa. The long grey wall and the distant fishing grounds of the quiet village, "
              "remembered in stories of storms and in the letters of the harbour."},
      {"[2]", "Harbourmaster, Ptolemy. How the sea changes: conversation and determination about the weather, with "
              "considerable understanding of the neighbourhood and its boats."}};
  const std::string note = "* Noted by the wharfinger on a quiet evening.";
  fs::path pdf = dir / "refs.pdf";
  {
    test::CairoPages doc(pdf);
    doc.font(18, true);
    doc.text(72, 90, "Known Words");
    doc.font(11, false);
    test::CairoPages::Column col{72, 540, 130, 680, 14};
    for (const auto& p : paras) doc.paragraph(col, p, true, 20, 0, "", [](auto&) {});
    col.y += 10;
    doc.font(13, true);
    doc.text(72, col.y, "References");
    col.y += 20;
    doc.font(11, false);
    for (const auto& [label, entry] : refs) doc.paragraph(col, entry, false, 0, 24, label, [](auto&) {});
    doc.font(8, false);
    doc.text(72, 720, note);
  }
  Json r = engine::convert_pdf_command({pdf.string(), "--mode", "article"});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["references_carried"], 2);
  EXPECT_EQ(r["apparatus_carried"], 1);
  fs::path epub = r["epub_path"].get<std::string>();
  Converted c = convert(pdf, "article");
  std::vector<std::string> want_refs;
  for (const auto& [label, entry] : refs) want_refs.push_back(label + " " + entry);
  EXPECT_EQ(c.references, want_refs);
  EXPECT_EQ(c.notes, std::vector<std::string>{note});
  std::string src = "Known Words\n" + paras[0] + "\n" + paras[1] + "\n" + paras[2] + "\nReferences\n";
  for (const auto& w : want_refs) src += w + "\n";
  EXPECT_LE(wer_of(src, c), 0.02) << c.text;

  // A translation run through the mock model.
  test::MockModel mock;
  fs::path out = dir / "refs (German).epub";
  test::EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = test::new_job_id();
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}"}})",
      job, epub.string(), out.string()));
  std::string status;
  ASSERT_TRUE(test::eventually([&] {
    auto row = test::job_row(dir / "state.db", job);
    if (row.is_object() && row["status"].is_string()) status = row["status"].get<std::string>();
    return status == "complete" || status == "failed";
  }, std::chrono::milliseconds(60000))) << engine->stderr_text();
  ASSERT_EQ(status, "complete") << engine->stderr_text();
  auto sent = mock.user_texts();
  ASSERT_FALSE(sent.empty());
  for (const auto& u : sent) {
    for (const char* w : {"Lanternmaker", "Harbourmaster", "wharfinger"}) EXPECT_EQ(u.find(w), std::string::npos) << u;
  }
  auto zip = ZipArchive::open(out);
  ASSERT_TRUE(zip);
  auto book = engine::read_epub(**zip);
  ASSERT_TRUE(book);
  std::string all;
  for (const auto& ch : engine::spine_chapters(*book)) all += (*zip)->read(ch.path).value_or("");
  for (const auto& w : want_refs) EXPECT_NE(all.find(w), std::string::npos) << all;
  EXPECT_NE(all.find(note), std::string::npos) << all;
  EXPECT_EQ(all.find(paras[0]), std::string::npos) << "the body was not translated";
}

// A heading justified across a two-column page, its words spread so wide that a gap stands over
// the gutter of the columns under it: it stays one heading, and the columns read in order.
TEST(PdfFaults, JustifiedHeadingAcrossTheColumnsStaysWhole) {
  test::FakeHome home;
  const auto paras = known_paragraphs(8, 91);
  const std::vector<std::string> heading = {"The", "Keeper", "Walked", "Along", "the", "Harbour"};
  std::string joined;
  for (const auto& w : heading) joined += (joined.empty() ? "" : " ") + w;
  fs::path pdf = home.dir.path() / "spread.pdf";
  {
    test::CairoPages doc(pdf);
    doc.font(16, true);
    double letters = 0;
    for (const auto& w : heading) letters += doc.width_of(w);
    double gap = (540 - 72 - letters) / static_cast<double>(heading.size() - 1), x = 72;
    bool over_gutter = false;
    for (const auto& w : heading) {
      doc.text(x, 90, w);
      x += doc.width_of(w);
      over_gutter = over_gutter || (x < 298 && x + gap > 314);
      x += gap;
    }
    ASSERT_TRUE(over_gutter) << "the heading's gaps miss the gutter";
    doc.font(10, false);
    test::CairoPages::Column col{72, 297, 120, 720, 12};
    bool right = false;
    for (const auto& p : paras)
      doc.paragraph(col, p, true, 12, 0, "", [&](test::CairoPages::Column& c) {
        ASSERT_FALSE(right) << "the text is longer than a page";
        right = true;
        c = {315, 540, 120, 720, 12};
      });
  }
  Converted c = convert(pdf, "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  EXPECT_EQ(c.headings, std::vector<std::string>{joined});
  EXPECT_EQ(c.paragraphs, paras);
  std::string src = joined + "\n";
  for (const auto& p : paras) src += p + "\n";
  EXPECT_LE(wer_of(src, c), 0.02) << c.text;
}

// Chromium's print of a page set in two columns: with its default header and footer (the date
// and the title at the top of every page, the file's address and "2/3" at its foot) they are
// dropped and the columns read in order, on a print of one page too; without them the same; with
// an outline, a book's chapters are its sections. Made at test time where Chromium is installed.
class PdfChromiumPrint : public ::testing::TestWithParam<const char*> {};

TEST_P(PdfChromiumPrint, HeaderAndFooterDroppedColumnsInOrder) {
  test::FakeHome home;
  const std::string variant = GetParam();
  if (test::run_to_file({"sh", "-c", "command -v chromium"}, "/dev/null") != 0) GTEST_SKIP() << "chromium is not installed";
  auto src = variant == "one-page" ? test::corpus_book(1, 4, 101) : test::corpus_book(3, 6, 101);
  for (auto& ch : src.chapters) ch.title = ch.title.substr(ch.title.find(": ") + 2);
  const std::string title = "Known Words in Two Columns";
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                     "</title><style>body{font:11pt serif} h1{font-size:20pt} h2{font-size:14pt} "
                     ".cols{column-count:2;column-gap:2em;text-align:justify} p{margin:0 0 .5em}</style></head><body><h1>" +
                     title + "</h1><div class=\"cols\">";
  std::string text = title + "\n";
  for (const auto& ch : src.chapters) {
    html += "<h2>" + ch.title + "</h2>";
    text += ch.title + "\n";
    for (const auto& p : ch.paragraphs) html += "<p>" + p + "</p>", text += p + "\n";
  }
  html += "</div></body></html>";
  fs::path page = home.dir.path() / "two.html", pdf = home.dir.path() / "two.pdf";
  write_file(page, html);
  std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                   "--user-data-dir=" + (home.dir.path() / "chromium").string(),
                                   "--print-to-pdf=" + pdf.string()};
  if (variant == "no-header-footer") argv.push_back("--no-pdf-header-footer");
  if (variant == "outline") argv.push_back("--generate-pdf-document-outline");
  argv.push_back("file://" + page.string());
  ASSERT_EQ(test::run_to_file(argv, "/dev/null"), 0);
  Converted c = convert(pdf, variant == "outline" ? "book" : "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  if (variant == "one-page") EXPECT_EQ(c.reply["pages"], 1);
  else ASSERT_GE(c.reply["pages"].get<int>(), 2);
  EXPECT_LE(wer_of(text, c), 0.02) << c.text;
  // The date, the address and the page count are the only digits and slashes on the page.
  EXPECT_EQ(std::count_if(c.text.begin(), c.text.end(), [](unsigned char ch) { return std::isdigit(ch) || ch == '/'; }), 0)
      << c.text;
  std::vector<std::string> want;
  for (const auto& ch : src.chapters)
    for (const auto& p : ch.paragraphs) want.push_back(p);
  EXPECT_EQ(c.paragraphs, want);
  if (variant == "outline") {
    std::vector<std::string> names;
    for (const auto& ch : src.chapters) names.push_back(ch.title);
    EXPECT_EQ(std::vector<std::string>(c.chapter_titles.end() - static_cast<std::ptrdiff_t>(std::min(names.size(), c.chapter_titles.size())),
                                       c.chapter_titles.end()),
              names);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, PdfChromiumPrint, ::testing::Values("header-footer", "one-page", "no-header-footer", "outline"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// The words of a text without footnote marks: a number standing alone, or set after a word
// ("lamp1") or before a note's first word ("1The").
std::vector<std::string> words_without_marks(const std::string& s) {
  auto w = words_of(s);
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  for (auto& t : w) {
    if (std::all_of(t.begin(), t.end(), digit)) continue;
    while (!t.empty() && digit(static_cast<unsigned char>(t.back()))) t.pop_back();
    t.erase(0, static_cast<std::size_t>(std::find_if_not(t.begin(), t.end(), digit) - t.begin()));
  }
  std::erase_if(w, [&](const std::string& t) { return std::all_of(t.begin(), t.end(), digit); });
  return w;
}

// LibreOffice's footnotes at the foot of a page that a paragraph runs over: the paragraph goes on
// on the next page after them, whole, and the notes are carried after it. The fixture is made
// by make_libreoffice.py from its text file (a line a paragraph, "[[...]]" a footnote).
TEST(PdfFaults, LibreOfficeFootnotesDoNotCutTheParagraph) {
  test::FakeHome home;
  const fs::path dir = fs::path(ORVIK_SOURCE_DIR) / "tests" / "engine" / "pdf_fixtures";
  std::ifstream in(dir / "libreoffice-footnotes.txt");
  ASSERT_TRUE(in);
  std::vector<std::string> paras, notes;
  std::string src;
  static const std::regex note(R"(\[\[(.*?)\]\])");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      src += line.substr(line.find(' ') + 1) + "\n";
      continue;
    }
    for (std::sregex_iterator it(line.begin(), line.end(), note), e; it != e; ++it) notes.push_back((*it)[1].str());
    paras.push_back(std::regex_replace(line, note, ""));
    src += paras.back() + "\n";
  }
  Converted c = convert(dir / "libreoffice-footnotes.pdf", "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  ASSERT_GE(c.reply["pages"].get<int>(), 3);
  EXPECT_LE(word_error_rate(words_without_marks(src), words_without_marks(c.text)), 0.02) << c.text;
  ASSERT_EQ(c.paragraphs.size(), paras.size()) << c.text;
  for (std::size_t i = 0; i < paras.size(); ++i) EXPECT_EQ(words_without_marks(c.paragraphs[i]), words_of(paras[i])) << i;
  ASSERT_EQ(c.notes.size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(words_without_marks(c.notes[i]), words_of(notes[i]));
}

// A paper with a printed contents list on its first page, as pdfTeX sets one: its sections with
// their page numbers set apart, its subsections with dot leaders. Opened as an article it is one
// chapter, its sections headings in it; as a book its chapters are its sections. In neither the
// list's lines are headings, chapters or text: they are left out, and counted.
TEST(PdfFaults, PrintedContentsListIsNeitherHeadingsNorChapters) {
  test::FakeHome home;
  const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
      {"1 The Preamble", {"1.1 The Harbour Wall", "1.2 The Lighthouse Lamp"}},
      {"2 Terms and Conditions", {"2.1 The Boats"}},
      {"3 How to Apply These Terms", {}}};
  const std::string title = "The Keepers' Licence";
  const std::vector<std::vector<std::string>> counts = {{"Boats in the harbour", "3"}, {"Sailors on the wall", "5"},
                                                        {"Lamps above them", "9"}};
  auto paras = known_paragraphs(30, 111);
  fs::path pdf = home.dir.path() / "licence.pdf";
  std::string src = title + "\n";
  std::size_t entries = 0;
  {
    test::CairoPages doc(pdf);
    doc.font(18, true);
    doc.centred(72, 540, 90, title);
    doc.font(14, true);
    doc.text(72, 140, "Contents");
    double y = 170;
    int page = 1;
    for (const auto& [sec, subs] : sections) {
      doc.font(11, true);
      doc.text(72, y, sec);
      std::string n = std::to_string(++page);
      doc.text(540 - doc.width_of(n), y, n);
      y += 16, ++entries;
      doc.font(11, false);
      for (const auto& sub : subs) {
        doc.text(90, y, sub);
        std::string dots;
        for (double x = 90 + doc.width_of(sub) + 8; x < 520; x += doc.width_of(". ")) dots += ". ";
        doc.text(90 + doc.width_of(sub) + 8, y, dots);
        doc.text(540 - doc.width_of(n), y, n);
        y += 16, ++entries;
      }
    }
    std::size_t next = 0;
    auto write = [&](int count) {
      test::CairoPages::Column col{72, 540, y, 720, 14};
      for (int k = 0; k < count; ++k, ++next) {
        doc.paragraph(col, paras[next], true, 20, 0, "", [&](test::CairoPages::Column& c) {
          doc.new_page();
          doc.font(11, false);
          c = {72, 540, 72, 720, 14};
        });
        src += paras[next] + "\n";
      }
      y = col.y;
    };
    for (const auto& [sec, subs] : sections) {
      doc.new_page();
      doc.font(14, true);
      doc.text(72, 90, sec);
      src += sec + "\n";
      doc.font(11, false);
      y = 120;
      write(4);
      for (const auto& sub : subs) {
        doc.font(12, true);
        doc.text(72, y + 12, sub);
        src += sub + "\n";
        doc.font(11, false);
        y += 34;
        write(3);
      }
    }
    // A table whose last cells are numbers that rise, under no contents heading: it stays.
    for (const auto& row : counts) {
      doc.text(72, y + 10, row[0]);
      doc.text(300 - doc.width_of(row[1]), y + 10, row[1]);
      y += 14;
      for (const auto& cell : row) src += cell + "\n";
    }
  }
  std::vector<std::string> headings = {title}, chapters;
  for (const auto& [sec, subs] : sections) {
    headings.push_back(sec);
    chapters.push_back(sec);
    for (const auto& sub : subs) headings.push_back(sub), chapters.push_back(sub);
  }
  Converted a = convert(pdf, "article");
  ASSERT_TRUE(a.reply["ok"].get<bool>());
  EXPECT_EQ(a.chapter_titles.size(), 1u);
  EXPECT_EQ(a.headings, headings);
  EXPECT_EQ(a.reply["blocks_discarded"], entries + 1) << a.text;  // the entries and their heading
  EXPECT_EQ(a.tables, std::vector<std::vector<std::vector<std::string>>>{counts});
  EXPECT_EQ(a.text.find(". . ."), std::string::npos) << a.text;
  EXPECT_LE(wer_of(src, a), 0.02) << a.text;
  Converted b = convert(pdf, "book");
  ASSERT_TRUE(b.reply["ok"].get<bool>());
  EXPECT_EQ(std::vector<std::string>(b.chapter_titles.begin() + 1, b.chapter_titles.end()), chapters);
  EXPECT_EQ(b.headings, headings);
}

// Blank pages, and a page with only its number, are no pictures in the book; a page with a
// drawing and a word or two on it is one.
TEST(PdfFaults, BlankPagesBecomeNoPictures) {
  test::FakeHome home;
  auto paras = known_paragraphs(6, 121);
  fs::path pdf = home.dir.path() / "blank.pdf";
  {
    test::CairoPages doc(pdf);
    auto body = [&](std::size_t from, std::size_t to) {
      doc.font(11, false);
      test::CairoPages::Column col{72, 540, 130, 720, 14};
      for (std::size_t i = from; i < to; ++i) doc.paragraph(col, paras[i], false, 20, 0, "", [](auto&) {});
    };
    doc.font(18, true);
    doc.text(72, 90, "The Harbour");
    body(0, 3);
    doc.new_page();  // blank
    doc.new_page();
    doc.font(11, false);
    doc.centred(72, 540, 760, "iii");  // only its number
    doc.new_page();
    for (int k = 0; k < 12; ++k) doc.rule(100 + 30 * k, 200, 300 + 20 * k, 500, 2);  // a drawing
    doc.centred(72, 540, 540, "The wall");
    doc.new_page();
    body(3, 6);
  }
  Converted c = convert(pdf, "article");
  ASSERT_TRUE(c.reply["ok"].get<bool>());
  EXPECT_EQ(c.reply["pages"], 5);
  EXPECT_EQ(c.reply["pictures"], 1);
  auto zip = ZipArchive::open(c.reply["epub_path"].get<std::string>());
  ASSERT_TRUE(zip);
  EXPECT_TRUE((*zip)->read("OEBPS/images/page-4.png")) << "the drawing is kept";
  // The drawing's words are read too, where the page stands.
  std::vector<std::string> want(paras.begin(), paras.begin() + 3);
  want.push_back("The wall");
  want.insert(want.end(), paras.begin() + 3, paras.end());
  EXPECT_EQ(c.paragraphs, want);
  std::string src = "The Harbour\n";
  for (const auto& p : want) src += p + "\n";
  EXPECT_LE(wer_of(src, c), 0.02) << c.text;
}

}  // namespace
}  // namespace orvik
