// Opening a book through the headless app and the real engine: the in-process readers and the
// assessment, by path and by library id, with their argument rules.
#if __has_include("support/headless_app.hpp")

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/book_fixture.hpp"
#include "support/headless_app.hpp"
#include "support/zip_builder.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

TEST(BookOpeningApp, ReadersAndAssessmentThroughTheApp) {
  test::HeadlessApp app;
  fs::path lib = app.app_data();
  fs::path book_dir = lib / "0123456789ab";
  fs::create_directories(book_dir);
  test::BookFixture book;
  book.chapters = 5;
  book.images = 2;
  book.language = "pt-BR";
  fs::path epub = app.home() / "Livro.epub";
  book.write(epub);
  fs::copy_file(epub, book_dir / "source.epub");

  auto lang = app.invoke("read_epub_language", {{"epubPath", epub.string()}});
  ASSERT_TRUE(lang.ok) << lang.error;
  EXPECT_EQ(lang.value, "Portuguese");
  auto stats = app.invoke("read_epub_stats", {{"epubPath", epub.string()}});
  ASSERT_TRUE(stats.ok) << stats.error;
  // Cover page, copyright page, five chapters and the navigation document.
  EXPECT_EQ(stats.value["chapter_count"], 8);
  EXPECT_EQ(stats.value.begin().key(), "chapter_count");

  auto by_path = app.invoke("assess_epub", {{"epubPath", epub.string()}, {"skipBoilerplate", nullptr}});
  ASSERT_TRUE(by_path.ok) << by_path.error;
  EXPECT_EQ(by_path.value["ok"], true);
  EXPECT_EQ(by_path.value["report"]["n_translatable"], 5);
  auto by_id = app.invoke("assess_book", {{"epubId", "0123456789ab"}, {"skipBoilerplate", false}});
  ASSERT_TRUE(by_id.ok) << by_id.error;
  EXPECT_EQ(by_id.value["report"]["n_translatable"], 7);
  auto refused = app.invoke("assess_book", {{"epubId", "0123456789AB"}});
  EXPECT_EQ(refused.error, "invalid epub_id: 0123456789AB");
  auto missing = app.invoke("assess_book", {{"epubId", "ba9876543210"}});
  EXPECT_EQ(missing.error, "source.epub not found for ba9876543210");
  auto relative = app.invoke("assess_epub", {{"epubPath", "Livro.epub"}});
  EXPECT_EQ(relative.error, "not an absolute path: Livro.epub");
  auto wrong_type = app.invoke("read_epub_stats", {{"epubPath", 3}});
  EXPECT_FALSE(wrong_type.ok);

  // A damaged book: the engine's reply says so, as a successful command result.
  fs::path fake = app.home() / "fake.epub";
  test::write_bytes(fake, "no zip here");
  auto damaged = app.invoke("assess_epub", {{"epubPath", fake.string()}, {"skipBoilerplate", nullptr}});
  ASSERT_TRUE(damaged.ok) << damaged.error;
  EXPECT_EQ(damaged.value["ok"], false);
  EXPECT_TRUE(damaged.value["error"].get<std::string>().starts_with("not a valid ZIP/EPUB: "));
  auto lang_damaged = app.invoke("read_epub_language", {{"epubPath", fake.string()}});
  EXPECT_TRUE(lang_damaged.error.starts_with("not a valid ZIP/EPUB: ")) << lang_damaged.error;

  auto images = app.invoke("read_chapter_images", {{"root", ""}, {"epubId", "0123456789ab"},
                                                   {"hrefs", Json::array({"OEBPS/Images/pic0.png", "../x.png"})}});
  ASSERT_TRUE(images.ok) << images.error;
  EXPECT_TRUE(images.value["images"]["OEBPS/Images/pic0.png"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(images.value["skipped"], 1);

  fs::path pic = app.home() / "cover.png";
  test::write_bytes(pic, test::BookFixture::png(7));
  auto picture = app.invoke("read_picture_data_url", {{"path", pic.string()}});
  ASSERT_TRUE(picture.ok) << picture.error;
  EXPECT_EQ(picture.value["name"], "cover.png");
}

bool maps_library(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// libzip (and libcrypto and libbz2 under it) is opened by the first book, not at start.
TEST(BookOpeningApp, TheZipLibraryComesWithTheFirstBook) {
  test::HeadlessApp app(test::HeadlessApp::without_test_hooks());
  ASSERT_TRUE(app.invoke("plugin:app|version").ok);
  for (const char* lib : {"/libzip.so", "/libcrypto.so", "/libbz2.so"}) EXPECT_FALSE(maps_library(app.pid(), lib)) << lib;

  test::BookFixture book;
  fs::path epub = app.home() / "Book.epub";
  book.write(epub);
  auto lang = app.invoke("read_epub_language", {{"epubPath", epub.string()}});
  ASSERT_TRUE(lang.ok) << lang.error;
  EXPECT_TRUE(maps_library(app.pid(), "/libzip.so"));
}

}  // namespace
}  // namespace orvik

#endif
