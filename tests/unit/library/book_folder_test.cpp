/*
 * Checks the helpers that read one book's folder: the id rule, JSON reading that copes with bad
 * files, the search for polished copies, the source file's time, and chapter sizes and counts.
 * Tests that need files build a temporary library with test::Library, write what the case needs
 * and call the helper on the book's path. Missing or malformed input is expected to come back as
 * an absent, empty or zero value; the id check answers with a message instead.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "library/book_folder.hpp"
#include "library_fixture.hpp"

using namespace orvik;
using namespace orvik::library;
namespace fs = std::filesystem;

TEST(BookFolder, BookIdRule) {
  for (const char* ok : {"0123456789ab", "ffffffffffff"}) EXPECT_TRUE(check_epub_id(ok)) << ok;
  // Upper case, 11 and 13 characters, a dot, a slash and an empty id all fail. The last one is
  // exactly 12 characters long, so a length check alone would let it climb out of the library.
  for (const char* bad : {"0123456789AB", "0123456789a", "0123456789abc", "0123456789.b", "01234/6789ab", "",
                          "../../etc/pa"}) {
    auto s = check_epub_id(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error(), std::string("invalid epub_id: ") + bad);
  }
}

TEST(BookFolder, JsonFilesThatAreNotObjectsOrNotJsonGiveAbsentKeys) {
  test::Library lib;
  lib.file("aaaaaaaaaaaa", "array.json", "[1,2]");
  // Cut inside the string, so read_json_file itself gives nullopt. num.json does parse, and there
  // only the title is absent because it is not a string.
  lib.file("aaaaaaaaaaaa", "cut.json", R"({"title":"x)");
  lib.file("aaaaaaaaaaaa", "num.json", R"({"title":42,"author":"A"})");
  const fs::path b = lib.book("aaaaaaaaaaaa");
  EXPECT_EQ(text_member(read_json_file(b / "array.json"), "title"), std::nullopt);
  EXPECT_EQ(read_json_file(b / "cut.json"), std::nullopt);
  EXPECT_EQ(read_json_file(b / "missing.json"), std::nullopt);
  EXPECT_EQ(read_json_file(b), std::nullopt);  // a folder is not a file
  auto num = read_json_file(b / "num.json");
  EXPECT_EQ(text_member(num, "title"), std::nullopt);
  EXPECT_EQ(text_member(num, "author"), "A");
}

TEST(BookFolder, ValuesPassedOnWholeHaveSortedKeys) {
  // The inner object sits in an array inside an object, so the sort has to go down through arrays
  // too.
  Json v = Json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2}})");
  EXPECT_EQ(to_compact(sorted_keys(v)), R"({"a":{"c":2,"d":[{"y":2,"z":1}]},"b":1})");
}

TEST(BookFolder, PolishedCopiesCountOnlyExactMarkerAndLowerCaseEpub) {
  test::Library lib;
  const fs::path b = lib.add_book("aaaaaaaaaaaa");
  // Only the first name counts: the marker and the extension are both matched by case, and the
  // marker without an extension is no copy.
  for (const char* name : {"Title (Polished).epub", "Title (polished).epub", "Title (Polished).EPUB", "(Polished)"})
    test::write_text(b / name, "x");
  auto c = find_polished_copies(b);
  EXPECT_EQ(c.count, 1u);
  EXPECT_EQ(c.newest, (b / "Title (Polished).epub").string());
  EXPECT_EQ(find_polished_copies(lib.book("bbbbbbbbbbbb")).count, 0u);
}

TEST(BookFolder, NewestPolishedCopyIsTheLatestWrite) {
  test::Library lib;
  const fs::path b = lib.add_book("aaaaaaaaaaaa");
  test::write_text(b / "a (Polished).epub", "x");
  test::write_text(b / "b (Polished).epub", "x");
  auto t = fs::last_write_time(b / "a (Polished).epub");
  // Sets the time outright, since two writes in a row may get the same timestamp.
  fs::last_write_time(b / "b (Polished).epub", t + std::chrono::seconds(5));
  auto c = find_polished_copies(b);
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.newest, (b / "b (Polished).epub").string());
}

TEST(BookFolder, SourceMtimeChapterSizesAndChapterCounts) {
  test::Library lib;
  const fs::path b = lib.add_book("aaaaaaaaaaaa");
  EXPECT_EQ(source_epub_mtime(b), "");
  test::write_text(b / "source.epub", "x");
  // The file clock may have another epoch than Unix time, so the value is converted here and the
  // helper has to convert it back.
  fs::last_write_time(b / "source.epub", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}}));
  EXPECT_EQ(source_epub_mtime(b), "1700000000");

  test::write_text(b / "chapters/one.xhtml", std::string(1000, 'a'));
  test::write_text(b / "chapters/two.XHTML", std::string(500, 'a'));
  test::write_text(b / "chapters/notes.txt", "abc");
  // One level further down, so its 300 bytes stay out. With .XHTML and .txt left out as well, the
  // sum is the 1000 bytes of one.xhtml.
  test::write_text(b / "chapters/source/one.xhtml", std::string(300, 'a'));
  EXPECT_EQ(sum_chapter_sizes(b / "chapters"), 1000u);
  EXPECT_EQ(sum_chapter_sizes(b / "nothing"), 0u);

  struct Case {
    const char* summary;
    std::uint64_t count;
  };
  // The smaller count wins: 12 of 10 gives 10, 8 of 10 gives 8. A total of -1 or 3.5 is ignored
  // and leaves 5; a null count gives 0.
  for (const Case& c : {Case{R"({"translatable_chapters":12,"total_chapters":10})", 10},
                        Case{R"({"translatable_chapters":8,"total_chapters":10})", 8},
                        Case{R"({"translatable_chapters":null})", 0},
                        Case{R"({"translatable_chapters":5,"total_chapters":-1})", 5},
                        Case{R"({"translatable_chapters":5,"total_chapters":3.5})", 5}})
    EXPECT_EQ(translatable_chapter_counts(Json::parse(c.summary)), c.count) << c.summary;
}
