// Calibre libraries through `calibre-list`: a book folder may only be a relative path that stays
// inside the library, and the listing filters, sorts, counts and pages in the database.
#include <gtest/gtest.h>

#include <fstream>

#include "oneshot/import_commands.hpp"
#include "support/calibre_fixture.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::vector<std::string> titles(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& b : reply["books"]) out.push_back(b["title"].get<std::string>());
  return out;
}

TEST(CalibreList, BookFoldersMustStayInsideTheLibrary) {
  test::FakeHome home;
  fs::path lib = home.dir.path() / "Library", outside = home.dir.path() / "Elsewhere";
  touch(outside / "Secret.epub");
  touch(outside / "cover.jpg");
  touch(lib / "A/Good (1)/Good.epub");
  touch(lib / "A/Good (1)/cover.jpg");
  fs::create_directories(lib / "A");
  fs::create_directory_symlink(outside, lib / "A/Linked");
  {
    test::CalibreDb db(lib);
    db.add({.title = "Good", .author = "A", .path = "A/Good (1)", .has_cover = true});
    // Each of these would reach the same file outside the library.
    db.add({.title = "Absolute", .author = "B", .path = outside.string(), .file_name = "Secret", .has_cover = true});
    db.add({.title = "Climbing", .author = "C", .path = "../Elsewhere", .file_name = "Secret", .has_cover = true});
    db.add({.title = "Linked", .author = "D", .path = "A/Linked", .file_name = "Secret", .has_cover = true});
    db.add({.title = "Named out", .author = "E", .path = "A/Good (1)", .file_name = "../../../Elsewhere/Secret"});
  }
  Json r = engine::calibre_list_command({"--library", lib.string()});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  ASSERT_EQ(r["books"].size(), 5u);
  for (const auto& b : r["books"]) {
    SCOPED_TRACE(b["title"].get<std::string>());
    if (b["title"] == "Good") {
      EXPECT_EQ(b["file_path"], (lib / "A/Good (1)/Good.epub").string());
      EXPECT_EQ(b["cover_path"], (lib / "A/Good (1)/cover.jpg").string());
    } else {
      EXPECT_EQ(b["file_path"], "");
      EXPECT_EQ(b["chosen_format"], "");
      EXPECT_EQ(b["cover_path"], "");
      EXPECT_EQ(b["formats"], Json::array({"EPUB"}));  // still listed, as a book that cannot be opened
    }
  }
}

TEST(CalibreList, FiltersSortsAndPagesInTheDatabase) {
  test::FakeHome home;
  fs::path lib = home.dir.path() / "Library";
  {
    test::CalibreDb db(lib);
    db.add({.title = "Bell of the Sea", .author = "Ada Moss", .path = "x", .tags = {"fiction", "sea"}, .series = "Tides", .pages = 300, .read = true,
            .added = "2024-03-01"});
    db.add({.title = "Deep Water", .author = "Ben O'Hara", .path = "x", .tags = {"fiction"}, .series = "Tides", .pages = 120, .added = "2024-01-01"});
    db.add({.title = "Stone Roads", .author = "Cy Lamb", .path = "x", .tags = {"history"}, .pages = 900, .read = true, .added = "2024-02-01"});
    db.add({.title = "Quiet Hills", .author = "Dee Park", .path = "x", .tags = {}, .added = "2024-04-01"});
  }
  auto list = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--library", lib.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Json r = engine::calibre_list_command(args);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> titles;
    int matched;
  };
  const Case cases[] = {
      {{}, {"Bell of the Sea", "Deep Water", "Stone Roads", "Quiet Hills"}, 4},  // author A-Z
      {{"--offset", "1", "--limit", "2"}, {"Deep Water", "Stone Roads"}, 4},
      {{"--search", "  SEA   bell "}, {"Bell of the Sea"}, 1},            // every word, in title and tags, any case
      {{"--search", "tides"}, {"Bell of the Sea", "Deep Water"}, 2},       // the series counts
      {{"--search", "o'hara"}, {"Deep Water"}, 1},                         // a quote is only text
      {{"--search", "x') OR 1=1 --"}, {}, 0},
      {{"--tag", "fiction", "--search", "water"}, {"Deep Water"}, 1},
      {{"--top-tag", "fiction", "--tag", "sea"}, {"Bell of the Sea"}, 1},
      {{"--flag", "read"}, {"Bell of the Sea", "Stone Roads"}, 2},
      {{"--flag", "nope"}, {}, 0},
      {{"--series", "Tides", "--limit", "1"}, {"Bell of the Sea"}, 2},
      {{"--sort", "added"}, {"Quiet Hills", "Bell of the Sea", "Stone Roads", "Deep Water"}, 4},
      {{"--sort", "long"}, {"Stone Roads", "Bell of the Sea", "Deep Water", "Quiet Hills"}, 4},  // no count last
      {{"--sort", "short"}, {"Deep Water", "Bell of the Sea", "Stone Roads", "Quiet Hills"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Json r = list(c.args);
    EXPECT_EQ(titles(r), c.titles);
    EXPECT_EQ(r["matched"], c.matched);
    EXPECT_EQ(r["total"], 4);
  }

  // The counts beside the page: chips count the books that pass the other filters.
  Json r = list({"--top-tag", "fiction", "--search", "sea"});
  EXPECT_EQ(r["tag_counts"]["sea"]["as_tag"], 1);     // with the top tag kept
  EXPECT_EQ(r["tag_counts"]["fiction"]["as_top"], 1);  // the top tag itself left out
  EXPECT_EQ(r["tag_counts"]["history"]["as_top"], 0);
  EXPECT_EQ(r["flag_counts"]["read"], 2);
  EXPECT_EQ(r["max_pages"], 900);
  EXPECT_EQ(r["books"][0]["series_count"], 2);
  EXPECT_EQ(r["shelf"]["flat"], true);
  EXPECT_EQ(r["shelf"]["others"], Json::array({"fiction", "history", "sea"}));

  EXPECT_THROW(engine::calibre_list_command({"--library", lib.string(), "--limit", "-1"}), std::runtime_error);
  EXPECT_THROW(engine::calibre_list_command({"--library", lib.string(), "--offset", "2x"}), std::runtime_error);
}

// Two tags that never meet and each cover much of the library make the shelf's top row.
TEST(CalibreList, ShelfOfExclusiveTopTags) {
  test::FakeHome home;
  fs::path lib = home.dir.path() / "Library";
  {
    test::CalibreDb db(lib);
    for (int i = 0; i < 8; ++i)
      db.add({.title = "F" + std::to_string(i), .author = "X", .path = "x", .tags = {"fiction", i % 2 ? "a" : "b"}});
    for (int i = 0; i < 4; ++i)
      db.add({.title = "N" + std::to_string(i), .author = "Y", .path = "x", .tags = {"nonfiction", i % 2 ? "c" : "d"}});
  }
  Json r = engine::calibre_list_command({"--library", lib.string(), "--limit", "0"});
  EXPECT_EQ(r["books"].size(), 0u);
  EXPECT_EQ(r["matched"], 12);
  EXPECT_EQ(r["shelf"]["flat"], false);
  EXPECT_EQ(r["shelf"]["top"], Json::array({"fiction", "nonfiction"}));
  EXPECT_EQ(r["shelf"]["others"], Json::array({"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace orvik
