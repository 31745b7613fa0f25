#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "common/chapter_pack.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

fs::path pack_of(const fs::path& book) { return book / "chapters" / kTranslatedPackName; }

void write_raw(const fs::path& p, const std::string& data, bool append = false) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << data;
}

// What gzip itself reads from the pack: every chapter, one after another.
std::string gunzip_all(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

}  // namespace

TEST(ChapterPack, ChaptersReadBackNewestFirstAndTheFileIsPlainGzip) {
  test::TempDir book;
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_translated_chapter(book.path(), "ch1", "<p>one</p>"));
  ASSERT_TRUE(write_translated_chapter(book.path(), "ch2", big));
  ASSERT_TRUE(write_translated_chapter(book.path(), "ch3", ""));
  ASSERT_TRUE(write_translated_chapter(book.path(), "ch1", "<p>one, again</p>"));

  auto t = TranslatedChapters::open(book.path());
  EXPECT_EQ(t.ids(), (std::vector<std::string>{"ch1", "ch2", "ch3"}));
  EXPECT_EQ(t.read("ch1"), "<p>one, again</p>");
  EXPECT_EQ(t.read("ch2"), big);
  EXPECT_EQ(t.read("ch3"), "");
  EXPECT_FALSE(t.read("ch4"));
  EXPECT_EQ(t.size("ch2"), big.size());
  ASSERT_TRUE(t.written_at("ch1"));
  EXPECT_NEAR(*t.written_at("ch1"), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_LT(fs::file_size(pack_of(book.path())), big.size() / 4);
  EXPECT_EQ(gunzip_all(pack_of(book.path())), "<p>one</p>" + big + "<p>one, again</p>");
}

// Members of every size one after another, their headers falling anywhere in the stretches the
// pack is looked through in: each is found again, and a write after them appends.
TEST(ChapterPack, MembersOfEverySizeAreAllFoundAgain) {
  test::TempDir book;
  std::uint32_t seed = 7;
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) {
      seed = seed * 1103515245u + 12345u;
      ch = static_cast<char>('!' + (seed >> 16) % 90);
    }
    return s;
  };
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 90; ++i) {
    // Mostly small chapters, with a long one (beyond a stretch) now and then.
    std::size_t n = i % 11 == 5 ? 20000 + 997 * i : 40 + 131 * i;
    texts.push_back(noise(n));
    ASSERT_TRUE(write_translated_chapter(book.path(), fmt::format("c{:03}", i), texts.back()));
  }
  auto t = TranslatedChapters::open(book.path());
  ASSERT_EQ(t.ids().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(t.read(fmt::format("c{:03}", i)), texts[i]) << i;
  ASSERT_TRUE(compact_translated_chapters(book.path()));
  ASSERT_TRUE(write_translated_chapter(book.path(), "c000", "<p>again</p>"));
  auto again = TranslatedChapters::open(book.path());
  EXPECT_EQ(again.ids().size(), texts.size());
  EXPECT_EQ(again.read("c000"), "<p>again</p>");
  EXPECT_EQ(again.read("c089"), texts.back());
}

// A chapter cut short by a crash is not read, the chapters before it are, and the next write cuts
// it off so that what follows can be read again. A member whose text fails its check reads as
// missing.
TEST(ChapterPack, TornTailIsLeftOutAndCutOffByTheNextWrite) {
  test::TempDir book;
  ASSERT_TRUE(write_translated_chapter(book.path(), "ch1", "<p>one</p>"));
  std::string torn = pack_member("ch2", "<p>two</p>");
  write_raw(pack_of(book.path()), torn.substr(0, torn.size() - 3), true);
  {
    auto t = TranslatedChapters::open(book.path());
    EXPECT_EQ(t.ids(), std::vector<std::string>{"ch1"});
    EXPECT_EQ(t.read("ch1"), "<p>one</p>");
  }
  ASSERT_TRUE(write_translated_chapter(book.path(), "ch3", "<p>three</p>"));
  auto t = TranslatedChapters::open(book.path());
  EXPECT_EQ(t.ids(), (std::vector<std::string>{"ch1", "ch3"}));
  EXPECT_EQ(t.read("ch3"), "<p>three</p>");

  // A flipped byte in the compressed text.
  std::string bad = pack_member("ch9", "<p>nine nine nine</p>");
  bad[bad.size() - 12] ^= 0x55;
  test::TempDir other;
  write_raw(pack_of(other.path()), bad);
  auto o = TranslatedChapters::open(other.path());
  EXPECT_TRUE(o.has("ch9"));
  EXPECT_FALSE(o.read("ch9"));
  EXPECT_FALSE(o.deflated("ch9"));
}

// A member is deflated as the output book deflates, and is handed out as its entry holds it
// (the same stream, CRC and size); a member written before then (XFL 0, another level) is read,
// never handed out as it stands.
TEST(ChapterPack, MembersAreDeflatedAsTheBookDeflates) {
  test::TempDir book;
  std::string text = "<p>" + std::string(5000, 'x') + " and more text</p>";
  ASSERT_TRUE(write_translated_chapter(book.path(), "ch1", text));
  std::string older = pack_member("ch2", "<p>two</p>");
  older[8] = '\0';
  write_raw(pack_of(book.path()), older, true);
  auto t = TranslatedChapters::open(book.path());
  auto d = t.deflated("ch1");
  ASSERT_TRUE(d);
  DeflatedText want = deflate_as_book(text);
  EXPECT_EQ(d->data, want.data);
  EXPECT_EQ(d->crc, static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()))));
  EXPECT_EQ(d->size, text.size());
  EXPECT_EQ(t.read("ch2"), "<p>two</p>");
  EXPECT_FALSE(t.deflated("ch2"));
  EXPECT_FALSE(t.deflated("ch3"));
  EXPECT_EQ(gunzip_all(pack_of(book.path())), text + "<p>two</p>");
}

// Book folders from before the pack keep chapters/<sid>.xhtml: they are read as they are, the
// pack's text comes first, and writing a chapter replaces its old file.
TEST(ChapterPack, OldChapterFilesAreReadAndReplacedWhenWrittenAgain) {
  test::TempDir book;
  write_raw(book / "chapters" / "ch1.xhtml", "<p>old one</p>");
  write_raw(book / "chapters" / "ch2.xhtml", "<p>old two</p>");
  write_raw(book / "chapters" / "notes.txt", "not a chapter");
  fs::create_directories(book / "chapters" / "source");
  {
    auto t = TranslatedChapters::open(book.path());
    EXPECT_EQ(t.ids(), (std::vector<std::string>{"ch1", "ch2"}));
    EXPECT_EQ(t.read("ch2"), "<p>old two</p>");
    EXPECT_EQ(t.size("ch1"), 14u);
    EXPECT_TRUE(t.written_at("ch1"));
  }
  ASSERT_TRUE(write_translated_chapter(book.path(), "ch2", "<p>new two</p>"));
  EXPECT_FALSE(fs::exists(book / "chapters" / "ch2.xhtml"));
  auto t = TranslatedChapters::open(book.path());
  EXPECT_EQ(t.read("ch1"), "<p>old one</p>");
  EXPECT_EQ(t.read("ch2"), "<p>new two</p>");
  EXPECT_EQ(read_translated_chapter(book.path(), "ch1"), "<p>old one</p>");
  EXPECT_FALSE(read_translated_chapter(book.path(), "../ch1"));
  EXPECT_FALSE(write_translated_chapter(book.path(), "../ch1", "x"));
  EXPECT_FALSE(write_translated_chapter(book.path(), "", "x"));
}

// A pack mostly made of superseded texts is written anew with the newest of each; one that is
// not stays as it is. A reader that opened the pack before keeps reading what it listed.
TEST(ChapterPack, CompactionKeepsTheNewestTextOfEachChapter) {
  test::TempDir book;
  ASSERT_TRUE(write_translated_chapter(book.path(), "a", "<p>a</p>"));
  ASSERT_TRUE(write_translated_chapter(book.path(), "b", "<p>b1</p>"));
  auto size_once = fs::file_size(pack_of(book.path()));
  ASSERT_TRUE(compact_translated_chapters(book.path()));
  EXPECT_EQ(fs::file_size(pack_of(book.path())), size_once);

  for (int i = 2; i <= 6; ++i) ASSERT_TRUE(write_translated_chapter(book.path(), "b", "<p>b" + std::to_string(i) + "</p>"));
  auto before = TranslatedChapters::open(book.path());
  auto size_many = fs::file_size(pack_of(book.path()));
  ASSERT_TRUE(compact_translated_chapters(book.path()));
  EXPECT_LT(fs::file_size(pack_of(book.path())), size_many);
  EXPECT_EQ(gunzip_all(pack_of(book.path())), "<p>a</p><p>b6</p>");
  auto t = TranslatedChapters::open(book.path());
  EXPECT_EQ(t.read("a"), "<p>a</p>");
  EXPECT_EQ(t.read("b"), "<p>b6</p>");
  EXPECT_EQ(before.read("b"), "<p>b6</p>");
}
