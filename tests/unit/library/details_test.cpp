/*
 * Checks the details record of one book, its cover as a data URL, and the removal of its folder.
 * Each test lays out a book folder under a temporary root and calls the functions on its path;
 * some rewrite a file and call again, and the new content must show. Bad or missing files give
 * null members rather than errors. Whether a book has work under way is read from the state
 * database, apart from the folder.
 */
#include <gtest/gtest.h>

#include "library/details.hpp"
#include "library_fixture.hpp"
#include "support/db_fixture.hpp"

using namespace orvik;
using namespace orvik::library;
namespace fs = std::filesystem;

namespace {
constexpr const char* kId = "0123456789ab";
}

TEST(BookDetails, MissingFolderGivesTheIdAndNulls) {
  test::Library lib;
  Json d = build_book_details(lib.book(kId), kId);
  // Compared as text, so the member order is fixed as well: adding, renaming or moving a member
  // changes this string.
  EXPECT_EQ(to_compact(d), R"({"epub_id":"0123456789ab","title":null,"author":null,"language":null,"translate":null,)"
                           R"("polish":null,"glossary":null,"polish_versions":[],"polish_cap_log":null,"run_failure":null,"fidelity":null})");
}

TEST(BookDetails, SummariesGlossaryVersionsAndCaps) {
  test::Library lib;
  lib.add_book(kId, R"({"title":" T ","author":"A","language":"en"})");
  lib.file(kId, "production_summary.json", R"({"model":"m","cost_usd":1})");
  // One style example is enough for voice_style, though the other two voice members are empty. The
  // empty model under names is passed on as "" and not replaced by the one under terms.
  lib.file(kId, "glossary.json", R"({"voice_profile":{},"character_voices":[],"style_examples":[1],"extracted_by":{"names":"","terms":"t"}})");
  // Written out of order and with one unmarked file: the versions must come back sorted by name,
  // without c.epub.
  for (const char* n : {"b (Polished).epub", "a (Polished).epub", "c.epub"}) lib.file(kId, n, "x");
  // Valid JSON but not an object, so the log is null. The object written further down is passed on
  // with its keys sorted.
  lib.file(kId, "polish_block_caps.json", "[]");
  lib.file(kId, "run_failure.json", R"({"z":1,"a":2})");
  Json d = build_book_details(lib.book(kId), kId);
  EXPECT_EQ(d["title"], " T ");
  EXPECT_EQ(to_compact(d["translate"]), R"({"cost_usd":1,"model":"m"})");
  EXPECT_EQ(to_compact(d["glossary"]), R"({"extract_model":"","voice_style":true,"voice_style_model":null})");
  EXPECT_EQ(d["polish_versions"], Json::parse(R"(["a (Polished).epub","b (Polished).epub"])"));
  EXPECT_TRUE(d["polish_cap_log"].is_null());
  EXPECT_EQ(to_compact(d["run_failure"]), R"({"a":2,"z":1})");
  lib.file(kId, "polish_block_caps.json", R"({"ch3":4,"ch1":{"cap":0}})");
  EXPECT_EQ(to_compact(build_book_details(lib.book(kId), kId)["polish_cap_log"]), R"({"ch1":{"cap":0},"ch3":4})");
}

TEST(BookCover, TypesAndBase64) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The literal ends at its zero byte, so three bytes are encoded and four characters come out.
  // Bytes above 0x7f must be handled as unsigned to give "//79".
  EXPECT_EQ(base64_encode("\xff\xfe\xfd\x00"), "//79");
  // The extension is matched whatever its case; a missing or unlisted one, svg included, falls
  // back to image/jpeg.
  for (auto [name, type] : {std::pair{"c.PNG", "image/png"}, std::pair{"c", "image/jpeg"}, std::pair{"c.svg", "image/jpeg"},
                            std::pair{"c.webp", "image/webp"}, std::pair{"c.avif", "image/avif"}, std::pair{"c.gif", "image/gif"}})
    EXPECT_EQ(cover_mime_type(name), type) << name;
}

TEST(BookCover, ReadOnlyInsideTheBookFolder) {
  test::Library lib;
  test::write_text(lib.root() / "secret.png", "top secret");
  lib.add_book(kId);
  lib.file(kId, "images/c.png", "abc");
  // The link's own path lies inside the book folder and only its target is outside, so a check on
  // the path text alone would not stop it.
  fs::create_symlink(lib.root() / "secret.png", lib.book(kId) / "link.png");
  struct Case {
    const char* cover;
    Json answer;
  };
  // The cover is raw JSON text with its own quotes, so 3 is a number here. A cover that is refused
  // or missing is still a successful answer, holding null.
  const Case cases[] = {
      {R"("images/c.png")", "data:image/png;base64,YWJj"},
      {R"("")", nullptr},
      {"3", nullptr},
      {R"("missing.jpg")", nullptr},
      {R"("../secret.png")", nullptr},
      {R"("images/../../secret.png")", nullptr},
      {"\"/etc/hostname\"", nullptr},
      {R"("link.png")", nullptr},
      {R"(".")", nullptr},
  };
  for (const Case& c : cases) {
    lib.file(kId, "meta.json", std::string(R"({"cover":)") + c.cover + "}");
    auto r = read_book_cover(lib.book(kId));
    ASSERT_TRUE(r) << c.cover;
    EXPECT_EQ(*r, c.answer) << c.cover;
  }
  // Larger than the cap: not read.
  lib.file(kId, "meta.json", R"({"cover":"big.jpg"})");
  {
    std::ofstream big(lib.book(kId) / "big.jpg", std::ios::binary);
    // Seeking to the cap and writing one byte makes the file one byte larger than the cap. The
    // inner block closes the stream, so the byte is on disk before the cover is read.
    big.seekp(static_cast<std::streamoff>(kCoverSizeCap));
    big.put('x');
  }
  EXPECT_EQ(*read_book_cover(lib.book(kId)), Json(nullptr));
}

TEST(DeleteBook, RemovesTheFolderAndRefusesWhileARunIsUnderWay) {
  test::Library lib;
  lib.add_book(kId);
  lib.file(kId, "chapters/a.xhtml", "x");
  // One book has only a job row and the other only a batch row, so both tables must be looked at.
  test::make_state_db(lib.db(), "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','running',1);"
                                "INSERT INTO batch_state(epub_id,status,updated_at) VALUES('ffffffffffff','polling',1)");
  EXPECT_TRUE(book_has_running_work(lib.db(), kId));
  EXPECT_TRUE(book_has_running_work(lib.db(), "ffffffffffff"));
  EXPECT_FALSE(book_has_running_work(lib.db(), "aaaaaaaaaaaa"));
  EXPECT_FALSE(book_has_running_work(lib.root() / "none.db", kId));
  // The job row still says running and the removal succeeds all the same: remove_book_folder does
  // not ask the database, so a caller must call book_has_running_work first.
  ASSERT_TRUE(remove_book_folder(lib.book(kId)));
  EXPECT_FALSE(fs::exists(lib.book(kId)));
  EXPECT_TRUE(fs::exists(lib.db()));
  EXPECT_TRUE(remove_book_folder(lib.book(kId)));  // already gone
}
