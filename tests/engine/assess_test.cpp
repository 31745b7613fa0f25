// The engine's `assess` sub-command on fixture books: the chapter list with its front matter left
// out, the monolith guess, the cover, the signals and verdict, and the argument rules, both
// in-process and through the real executable.
#include <gtest/gtest.h>

#include <set>

#include "common/utf8.hpp"
#include "engine_support.hpp"
#include "oneshot/args.hpp"
#include "oneshot/assess.hpp"
#include "support/book_fixture.hpp"
#include "support/zip_builder.hpp"

namespace orvik {
namespace {

using test::BookFixture;
namespace fs = std::filesystem;

Json run_engine(const std::vector<std::string>& args) {
  std::vector<std::string> argv{test::bin("orvik-sidecar")};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Child c(argv, {}, false);
  std::string out = c.read_all_stdout();
  c.wait();
  auto j = parse_strict(trim_unicode(out));
  EXPECT_TRUE(j) << out;
  return j ? *j : Json();
}

TEST(Assess, ChaptersFrontMatterAndCover) {
  test::TempDir dir;
  BookFixture book;
  book.chapters = 4;
  book.images = 2;
  book.write(dir / "book.epub");
  Json reply = engine::assess_book_file(dir / "book.epub", true);
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  const Json& r = reply["report"];
  EXPECT_EQ(r["verdict"], "green");
  EXPECT_EQ(r["signals"], Json::array());
  const Json& ch = r["chapters"];
  ASSERT_EQ(ch.size(), 6u);
  EXPECT_EQ(ch[0]["ids"], Json::array({"cover"}));
  EXPECT_TRUE(ch[0]["default_skip"].get<bool>());
  EXPECT_EQ(ch[0]["section"], "front");
  EXPECT_EQ(ch[1]["skip_reason"], "boilerplate:title:copyright");
  EXPECT_EQ(ch[2]["label"], "Chapter 1");
  EXPECT_FALSE(ch[2]["default_skip"].get<bool>());
  EXPECT_EQ(ch[2]["section"], "body");
  EXPECT_GT(ch[2]["words"].get<int>(), 400);
  EXPECT_TRUE(ch[2]["preview"].get<std::string>().starts_with("On the 1th evening"));
  EXPECT_EQ(r["n_translatable"], 4);
  EXPECT_EQ(r["is_monolith"], false);
  EXPECT_TRUE(r["cover_data_url"].get<std::string>().starts_with("data:image/svg+xml;base64,"));
  EXPECT_EQ(r["author"], "Ada Marlow");
  std::uint64_t chars = 0;
  for (const auto& c : ch) chars += c["chars"].get<std::uint64_t>();
  EXPECT_EQ(r["total_bytes"], chars);
  EXPECT_GE(r["proper_noun_estimate"].get<int>(), 5);

  // A run leaves out the same chapters unless its overrides name them.
  auto zip = engine::ZipArchive::open(dir / "book.epub");
  ASSERT_TRUE(zip);
  auto parsed = engine::read_epub(**zip);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(engine::default_skipped_chapters(**zip, *parsed),
            (std::map<std::string, std::string>{{"cover", "boilerplate:cover"}, {"copyright", "boilerplate:title:copyright"}}));

  // Without skipping boilerplate, only empty documents are left out.
  Json all = engine::assess_book_file(dir / "book.epub", false);
  EXPECT_EQ(all["report"]["n_translatable"], 6);
}

TEST(Assess, MonolithAndItsConfidence) {
  test::TempDir dir;
  BookFixture book;
  book.monolith = true;
  book.front_matter = false;
  book.chapters = 5;
  book.write(dir / "mono.epub");
  const Json r = engine::assess_book_file(dir / "mono.epub", true)["report"];
  EXPECT_EQ(r["is_monolith"], true);
  ASSERT_EQ(r["monolith_boundaries"].size(), 5u);
  EXPECT_EQ(r["monolith_boundaries"][0]["block_index"], 0);
  EXPECT_EQ(r["monolith_boundaries"][0]["title"], "Chapter 1");
  EXPECT_GT(r["monolith_boundaries"][1]["words"].get<int>(), 0);
  EXPECT_EQ(r["monolith_confidence"], "high");
  EXPECT_EQ(r["monolith_confidence_reason_key"], "detect.confidence.high");
  EXPECT_EQ(r["monolith_confidence_reason_params"], (Json{{"last", 5}}));
}

// The book's title above a complete run of numbered chapters leaves the run complete.
TEST(Assess, MonolithWithItsTitleAboveTheChapters) {
  test::TempDir dir;
  BookFixture book;
  book.monolith = true;
  book.monolith_title = true;
  book.front_matter = false;
  book.chapters = 8;
  book.write(dir / "mono.epub");
  const Json r = engine::assess_book_file(dir / "mono.epub", true)["report"];
  EXPECT_EQ(r["monolith_boundaries"].size(), 9u);
  EXPECT_EQ(r["monolith_confidence"], "high");
  EXPECT_EQ(r["monolith_confidence_reason_params"], (Json{{"last", 8}}));
}

// A long book is read by several threads: one document of text among a hundred picture pages is
// still one long document, wherever it falls; two such documents are not.
TEST(Assess, MonolithAmongManyPagesReadSideBySide) {
  test::TempDir dir;
  auto write = [&](const std::filesystem::path& out, std::set<int> with_text) {
    std::string manifest, spine;
    std::vector<test::ZipEntry> files = {
        {"META-INF/container.xml", "<container><rootfiles><rootfile full-path=\"c.opf\"/></rootfiles></container>"}};
    std::string text;
    for (int i = 1; i <= 5; ++i) text += fmt::format("<h2>Chapter {}</h2>", i) + BookFixture::prose(i, 3000);
    for (int i = 0; i < 120; ++i) {
      manifest += fmt::format("<item id=\"p{0}\" href=\"p{0}.xhtml\" media-type=\"application/xhtml+xml\"/>", i);
      spine += fmt::format("<itemref idref=\"p{}\"/>", i);
      std::string body = with_text.count(i) ? text : "<div><img src=\"x.png\" alt=\"\"/></div>";
      files.push_back({fmt::format("p{}.xhtml", i),
                       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Page</title></head><body>" + body +
                           "</body></html>"});
    }
    files.push_back({"c.opf", "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata/><manifest>" +
                                  manifest + "</manifest><spine>" + spine + "</spine></package>"});
    ASSERT_TRUE(test::write_zip(out, files));
  };
  for (int at : {0, 61, 119}) {
    write(dir / "one.epub", {at});
    const Json r = engine::assess_book_file(dir / "one.epub", true)["report"];
    EXPECT_EQ(r["is_monolith"], true) << at;
    EXPECT_EQ(r["monolith_boundaries"].size(), 5u) << at;
    EXPECT_EQ(r["chapters"].size(), 120u);
    EXPECT_EQ(r["chapters"][at]["default_skip"], false);
    EXPECT_EQ(r["chapters"][at == 0 ? 1 : 0]["skip_reason"], "image-only");
  }
  write(dir / "two.epub", {3, 100});
  const Json r = engine::assess_book_file(dir / "two.epub", true)["report"];
  EXPECT_EQ(r["is_monolith"], false);
  EXPECT_EQ(r["monolith_boundaries"].size(), 0u);
  EXPECT_EQ(r["n_translatable"], 2);
  // The names are counted over both documents, whichever thread read them.
  EXPECT_GT(r["proper_noun_estimate"].get<int>(), 0);
}

TEST(Assess, SignalsAndVerdicts) {
  test::TempDir dir;
  // Only front matter: nothing would be translated.
  fs::path p = dir / "front.epub";
  BookFixture only_front;
  only_front.chapters = 0;
  only_front.write(p);
  Json r = engine::assess_book_file(p, true)["report"];
  EXPECT_EQ(r["verdict"], "red");
  ASSERT_EQ(r["signals"].size(), 1u);
  EXPECT_EQ(r["signals"][0]["key"], "all_chapters_skipped");
  EXPECT_EQ(r["signals"][0]["params"]["count"], 2);

  // One very long chapter: sent in pieces, and one passage long enough to worry small models.
  BookFixture big;
  big.chapters = 2;
  big.chapter_bytes = 150000;
  big.write(p);
  r = engine::assess_book_file(p, true)["report"];
  ASSERT_GE(r["signals"].size(), 1u);
  EXPECT_EQ(r["signals"][0]["key"], "large_chapters");
  EXPECT_EQ(r["signals"][0]["chapters"].size(), 2u);
  EXPECT_EQ(r["signals"][0]["chapters"][0]["detail_key"], "assess.chapterDetail.large");
  // The number of pieces is the count its text's plural form is chosen by.
  EXPECT_GE(r["signals"][0]["chapters"][0]["detail_params"]["count"].get<int>(), 2);

  // Text straight in the body, in no paragraph: translated like any other run, so nothing is lost.
  std::string loose(5000, 'w');
  for (std::size_t i = 7; i < loose.size(); i += 8) loose[i] = ' ';
  test::write_zip(p, {{"META-INF/container.xml",
                       "<container><rootfiles><rootfile full-path=\"c.opf\"/></rootfiles></container>"},
                      {"c.opf", "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata/><manifest>"
                                "<item id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
                                "<spine><itemref idref=\"a\"/></spine></package>"},
                      {"a.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>A short line.</p>" + loose +
                                      "</body></html>"}});
  r = engine::assess_book_file(p, true)["report"];
  for (const auto& sig : r["signals"]) EXPECT_NE(sig["key"], "unreachable_prose");
  EXPECT_NE(r["verdict"], "red");
}

TEST(Assess, DamagedBooks) {
  test::TempDir dir;
  test::write_bytes(dir / "notes.txt", "plain text");
  Json r = engine::assess_book_file(dir / "notes.txt", true);
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("not a valid ZIP/EPUB: ")) << r.dump();
  test::write_zip(dir / "nocontainer.epub", {{"mimetype", "application/epub+zip", true}});
  r = engine::assess_book_file(dir / "nocontainer.epub", true);
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "META-INF/container.xml not found"}}));
  r = engine::assess_book_file(dir / "missing.epub", true);
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("cannot open EPUB: ")) << r.dump();
}

TEST(Assess, ArgumentsByPositionThroughTheExecutable) {
  test::TempDir dir;
  BookFixture book;
  book.chapters = 2;
  fs::path odd = dir / "-odd.epub";
  book.write(odd);
  // After "--" a name that looks like an option is the path. The working folder goes back when
  // the test ends: later tests in this process start programs that need one that exists.
  struct Cwd {
    fs::path was = fs::current_path();
    ~Cwd() { fs::current_path(was); }
  } cwd;
  fs::current_path(dir.path());
  Json r = run_engine({"assess", "--", "-odd.epub"});
  EXPECT_EQ(r["ok"], true) << r.dump();
  r = run_engine({"assess", odd.string(), "--no-skip-boilerplate"});
  EXPECT_EQ(r["report"]["n_translatable"], 4);
  r = run_engine({"assess", odd.string(), "--bogus"});
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "unknown option --bogus"}}));
  r = run_engine({"assess"});
  EXPECT_EQ(r["ok"], false);
  r = run_engine({"assess", "--", "--no-skip-boilerplate"});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("cannot open EPUB: ")) << r.dump();

  auto a = engine::split_sub_args({"--x", "a", "--", "--x", "b"}, {"--x"});
  EXPECT_EQ(a.positional, (std::vector<std::string>{"a", "--x", "b"}));
  EXPECT_EQ(a.flags, (std::set<std::string>{"--x"}));
}

}  // namespace
}  // namespace orvik
