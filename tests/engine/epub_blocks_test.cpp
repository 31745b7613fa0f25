// The block model, href resolution and the output file's safety rules.
#include <gtest/gtest.h>

#include "blocks.hpp"
#include "engine.hpp"
#include "engine_support.hpp"
#include "epub.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

TEST(BlockModel, LeafBlocksInDocumentOrderWithInlineMarkupKept) {
  auto ch = engine::Chapter::parse(
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>"
      "<div><p>One <em>two</em>&nbsp;three</p><div>Four</div></div>"
      "<ul><li>Five <span data-orvik-run=\"1\">six</span></li></ul><table><tr><td>Seven</td></tr></table>"
      "<blockquote><p>Eight</p></blockquote><pre>  nine\n  ten</pre></body></html>");
  ASSERT_TRUE(ch);
  std::vector<std::string> inner;
  for (std::size_t i = 0; i < ch->block_count(); ++i) inner.push_back(ch->block_inner(i));
  EXPECT_EQ(inner, (std::vector<std::string>{"One <em>two</em>\xC2\xA0three", "Four", "six", "Seven", "Eight",
                                             "  nine\n  ten"}));
  EXPECT_TRUE(ch->set_block_inner(0, "Un <em>deux</em> trois"));
  EXPECT_FALSE(ch->set_block_inner(1, "broken <em>markup"));
  std::string out = ch->serialize();
  EXPECT_NE(out.find("<p>Un <em>deux</em> trois</p>"), std::string::npos) << out;
  EXPECT_NE(out.find("<div>Four</div>"), std::string::npos);
  EXPECT_FALSE(engine::Chapter::parse("<html><body><p>unclosed</body></html>"));
}

TEST(BlockModel, TagSequencesCompareStructure) {
  EXPECT_EQ(engine::tag_sequence("a <em class=\"x\">b</em><br/>"), (std::vector<std::string>{"em", "/em", "br/"}));
  EXPECT_TRUE(engine::fragment_well_formed("x &amp; <b>y</b>"));
  EXPECT_FALSE(engine::fragment_well_formed("x <b>y"));
}

TEST(EpubPaths, HrefsResolveInsideTheArchiveOnly) {
  EXPECT_EQ(engine::resolve_href("OEBPS/", "text/ch%201.xhtml#frag"), "OEBPS/text/ch 1.xhtml");
  EXPECT_EQ(engine::resolve_href("OEBPS/text/", "../images/a.png"), "OEBPS/images/a.png");
  EXPECT_EQ(engine::resolve_href("", "./a/./b.xhtml"), "a/b.xhtml");
  EXPECT_EQ(engine::resolve_href("OEBPS/", "../../etc/passwd"), "");
}

TEST(EpubOutput, ContainerIsRightAndSymbolicLinksAreNotFollowed) {
  TempDir dir;
  EpubBuilder b;
  b.chapters = 1;
  b.write(dir / "in.epub");
  auto zip = engine::ZipArchive::open(dir / "in.epub");
  ASSERT_TRUE(zip);
  ASSERT_TRUE(engine::write_epub(**zip, {{"OEBPS/extra.txt", "x"}}, dir / "out.epub"));
  auto out = engine::ZipArchive::open(dir / "out.epub");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->names().front(), "mimetype");
  EXPECT_EQ(*(*out)->read("mimetype"), "application/epub+zip");
  // Stored, without extra fields: the bytes stand at a fixed place in the file.
  EXPECT_EQ(slurp(dir / "out.epub").substr(30, 28), "mimetypeapplication/epub+zip");

  spit(dir / "victim.txt", "keep me");
  fs::create_symlink(dir / "victim.txt", dir / "link.epub");
  auto st = engine::write_epub(**zip, {}, dir / "link.epub");
  EXPECT_FALSE(st);
  EXPECT_EQ(slurp(dir / "victim.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir / "link.epub"));
  // No temporary file is left behind.
  std::size_t entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  EXPECT_EQ(entries, 4u);
}

TEST(Languages, TargetNamesAndTagsBecomeLanguageTags) {
  EXPECT_EQ(engine::language_tag("German"), "de");
  EXPECT_EQ(engine::language_tag(" french "), "fr");
  EXPECT_EQ(engine::language_tag("pt-br"), "pt-BR");
  EXPECT_EQ(engine::language_tag("zh-hant"), "zh-Hant");
  EXPECT_EQ(engine::language_tag("Klingon"), "");
  EXPECT_EQ(engine::language_tag("de/../x"), "");
}

TEST(OneShotFrame, ProgressLinesAreWrittenWhole) {
  TempDir dir;
  int saved = ::dup(2);
  int fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 2);
  engine::write_progress("pages", 3, 10);
  ::dup2(saved, 2);
  ::close(fd);
  ::close(saved);
  EXPECT_EQ(slurp(dir / "err"), "ORVIK-PROGRESS {\"phase\":\"pages\",\"done\":3,\"total\":10}\n");
}
