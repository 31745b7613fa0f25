/*
 * Checks the JSON store of book ratings through its load, set, clear and rate calls. A book id
 * maps to a translate slot, a polish slot or both. The tests write the store as text, make a
 * change, then look either at what load_ratings accepts or at the raw JSON on disk, because the
 * two differ for entries the loader skips. A change rewrites the one shared file, so keeping the
 * other entries matters as much as storing the new value.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/atomic_store.hpp"
#include "library/ratings.hpp"
#include "library_fixture.hpp"

using namespace orvik;
using namespace orvik::library;
namespace fs = std::filesystem;

namespace {
constexpr const char* kId = "0123456789ab";
// Reads past load_ratings, so entries it would skip stay visible. The file must exist and hold
// valid JSON.
Json stored(const fs::path& p) { return Json::parse(*read_file(p)); }
}  // namespace

TEST(Ratings, ReadsCurrentAndOlderFormsAndSkipsInvalidEntries) {
  test::Library lib;
  const fs::path store = lib.root() / "ratings.json";
  // Entry 3 has a sound polish slot but a translate slot without rated_at, and entry 4 has a
  // number as its model: one bad slot drops the whole entry. Unknown keys, as in entry 5, do no
  // harm.
  test::write_text(store, R"({
    "aaaaaaaaaaa1": {"translate": {"rating": "good", "rated_at": 5, "model": "m", "target_language": null}},
    "aaaaaaaaaaa2": {"rating": "very_good", "rated_at": 6.5},
    "aaaaaaaaaaa3": {"translate": {"rating": "good"}, "polish": {"rating": "bad", "rated_at": 1}},
    "aaaaaaaaaaa4": {"polish": {"rating": "bad", "rated_at": 1, "model": 3}},
    "aaaaaaaaaaa5": {"polish": {"rating": "bad", "rated_at": 2, "extra": true}, "x": 1}
  })");
  auto m = load_ratings(store);
  // Asserted before the lookups, since operator[] would add an empty entry for an absent id.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["aaaaaaaaaaa1"].translate->rating, "good");
  EXPECT_EQ(m["aaaaaaaaaaa1"].translate->rated_at, 5.0);
  EXPECT_EQ(m["aaaaaaaaaaa1"].translate->model, "m");
  EXPECT_FALSE(m["aaaaaaaaaaa1"].translate->target_language);
  EXPECT_EQ(m["aaaaaaaaaaa2"].translate->rating, "very_good");
  EXPECT_FALSE(m["aaaaaaaaaaa2"].polish);
  EXPECT_EQ(m["aaaaaaaaaaa5"].polish->rating, "bad");

  // Empty text, a top-level array, text after the object and a cut-off object all read as no
  // ratings, not as an error.
  for (const char* text : {"", "[1]", "{} x", "{\"a\":"}) {
    test::write_text(store, text);
    EXPECT_TRUE(load_ratings(store).empty()) << text;
  }
  EXPECT_TRUE(load_ratings(lib.root() / "missing.json").empty());
}

TEST(Ratings, ArgumentWordsAreExact) {
  EXPECT_EQ(check_rating_word("Good").error(), "invalid rating: Good");
  EXPECT_EQ(check_phase("Polish").error(), "invalid phase: Polish");
  for (const char* w : {"bad", "good", "very_good"}) EXPECT_TRUE(check_rating_word(w));
}

TEST(Ratings, SetKeepsTheOtherSlotAndSkippedEntriesAndConvertsOlderForms) {
  test::Library lib;
  const fs::path store = lib.root() / "ratings.json";
  test::write_text(store, R"({"aaaaaaaaaaa2":{"rating":"good","rated_at":3},"aaaaaaaaaaa3":{"translate":{"rating":1}},)"
                          R"("0123456789ab":{"polish":{"rating":"bad","rated_at":1}}})");
  // The blank in "m " must survive, and the nullopt language leaves its key out instead of storing
  // null.
  ASSERT_TRUE(set_book_rating_entry(store, kId, "translate", "very_good", "m ", std::nullopt, 10.25));
  Json j = stored(store);
  EXPECT_EQ(j[kId]["translate"], Json::parse(R"({"rating":"very_good","rated_at":10.25,"model":"m "})"));
  EXPECT_EQ(j[kId]["polish"]["rating"], "bad");
  EXPECT_EQ(j["aaaaaaaaaaa2"], Json::parse(R"({"translate":{"rating":"good","rated_at":3.0}})"));
  EXPECT_EQ(j["aaaaaaaaaaa3"], Json::parse(R"({"translate":{"rating":1}})"));  // left as the user had it
  // Searched in the text because 3 and 3.0 compare equal once parsed.
  EXPECT_NE(read_file(store)->find("\"rated_at\": 3.0"), std::string::npos);
}

TEST(Ratings, ClearRemovesTheSlotThenTheKeyAndNeverCreatesTheStore) {
  test::Library lib;
  const fs::path store = lib.root() / "ratings.json";
  ASSERT_TRUE(clear_book_rating_entry(store, kId, "translate"));
  EXPECT_FALSE(fs::exists(store));
  ASSERT_TRUE(set_book_rating_entry(store, kId, "translate", "good", std::nullopt, std::nullopt, 1));
  ASSERT_TRUE(set_book_rating_entry(store, kId, "polish", "bad", std::nullopt, std::nullopt, 2));
  ASSERT_TRUE(clear_book_rating_entry(store, kId, "translate"));
  EXPECT_EQ(stored(store)[kId], Json::parse(R"({"polish":{"rating":"bad","rated_at":2.0}})"));
  ASSERT_TRUE(clear_book_rating_entry(store, kId, "polish"));
  // The last slot takes the book's key with it, yet the file stays behind as an empty object.
  EXPECT_EQ(stored(store), Json::object());
}

TEST(Ratings, AStoreThatCannotBeParsedIsNeverOverwritten) {
  test::Library lib;
  const fs::path store = lib.root() / "ratings.json";
  const std::string broken = R"({"0123456789ab":{"translate":{"rating":"good","rated_at":1}})";  // cut off
  test::write_text(store, broken);
  // load_ratings reads this text as no ratings at all, so a change built on that reading would
  // save one new slot and wipe the rest.
  auto s = set_book_rating_entry(store, kId, "polish", "good", std::nullopt, std::nullopt, 5);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kUnreadableRatings);
  EXPECT_FALSE(clear_book_rating_entry(store, kId, "translate"));
  EXPECT_EQ(*read_file(store), broken);
}

TEST(Ratings, RateBookTakesModelAndTargetFromTheBookFolder) {
  test::Library lib;
  const fs::path store = lib.root() / "ratings.json";
  lib.add_book(kId, R"({"target_language":"French"})");
  lib.file(kId, "production_summary.json", R"({"model":" custom/mock "})");
  lib.file(kId, "polish_summary.json", R"({"model":"   "})");
  // The phase picks the summary that supplies the model. A model name keeps its outer blanks, but
  // one made of blanks alone is left out.
  ASSERT_TRUE(rate_book(store, lib.book(kId), "translate", kId, "good", 7));
  ASSERT_TRUE(rate_book(store, lib.book(kId), "polish", kId, "bad", 8));
  // This id is given no folder here, and its rating is still stored, just without model or
  // language.
  ASSERT_TRUE(rate_book(store, lib.book("ffffffffffff"), "translate", "ffffffffffff", "bad", 9));
  Json j = stored(store);
  EXPECT_EQ(j[kId]["translate"], Json::parse(R"({"rating":"good","rated_at":7.0,"model":" custom/mock ","target_language":"French"})"));
  EXPECT_EQ(j[kId]["polish"], Json::parse(R"({"rating":"bad","rated_at":8.0,"target_language":"French"})"));
  EXPECT_EQ(j["ffffffffffff"]["translate"], Json::parse(R"({"rating":"bad","rated_at":9.0})"));
}

TEST(Ratings, OverlappingChangesDoNotLoseOneAnother) {
  test::Library lib;
  const fs::path store = lib.root() / "ratings.json";
  std::vector<std::thread> threads;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(std::string("aaaaaaaaaa") + "0123456789abcdef"[i] + "0");
  for (const auto& id : ids)
    threads.emplace_back([&, id] { EXPECT_TRUE(set_book_rating_entry(store, id, "translate", "good", {}, {}, 1)); });
  // Were two changes to start from the same old text, the later write would drop the earlier id
  // and the count would fall below 16.
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_ratings(store).size(), ids.size());
}
