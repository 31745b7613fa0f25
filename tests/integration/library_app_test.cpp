// The library commands through the headless application: listing, details, cover, ratings and
// deletion against a library folder written by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/atomic_store.hpp"
#include "support/db_fixture.hpp"
#include "support/headless_app.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

// Has the form the id check accepts: 12 lower-case hex digits. The job row in SetUp spells the
// same id out by hand, so the two must be changed together.
constexpr const char* kId = "0123456789ab";

// Makes missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before the next command reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Member order matters: db is built from lib, and app, declared last, is destroyed first, so the
// application is gone before its library folder.
struct LibraryApp : testing::Test {
  test::TempDir lib;
  fs::path db = lib / "state.db";
  std::unique_ptr<test::HeadlessApp> app;

  // Also used for a restart on the same database. Reset app first in that case: the new
  // application is built before the assignment drops the old one, and two would run side by side.
  void start() {
    test::HeadlessApp::Options o;
    o.state_db = db;
    app = std::make_unique<test::HeadlessApp>(o);
  }
  void SetUp() override {
    // Row and files are in place before the application starts. The tests below rely on these
    // values, such as the two costs 0.5 and 0.1.
    test::make_state_db(db, "INSERT INTO job_state(job_id,epub_id,status,target_language,updated_at) "
                            "VALUES('j1','0123456789ab','complete','French',100)");
    write(lib / kId / "meta.json", R"({"title":"<b>Mara</b>","author":"A","cover":"cover.png","target_language":"French"})");
    write(lib / kId / "cover.png", "png!");
    write(lib / kId / "production_summary.json", R"({"model":"custom/mock","cost_usd":0.5,"glossary_cost_usd":0.1})");
    start();
  }
};

TEST_F(LibraryApp, ListsDetailsAndCoverOfABook) {
  auto list = app->invoke("list_library");
  ASSERT_TRUE(list.ok) << list.error;
  ASSERT_EQ(list.value.size(), 1u);
  const Json& e = list.value[0];
  // The title comes back exactly as stored, with its markup neither escaped nor removed.
  EXPECT_EQ(e["title"], "<b>Mara</b>");
  // The database says "complete", the list says "completed": the command translates the status.
  EXPECT_EQ(e["status"], "completed");
  EXPECT_EQ(e["target_language"], "French");
  // The translation cost alone; the glossary's 0.1 is not added in.
  EXPECT_EQ(e["translate_cost_usd"], 0.5);

  auto d = app->invoke("get_book_details", {{"epubId", kId}});
  ASSERT_TRUE(d.ok) << d.error;
  // The file on disk has the model first, the answer has it last. The text comparison pins the
  // answer's own member order.
  EXPECT_EQ(to_compact(d.value["translate"]), R"({"cost_usd":0.5,"glossary_cost_usd":0.1,"model":"custom/mock"})");

  auto c = app->invoke("get_book_cover", {{"epubId", kId}});
  ASSERT_TRUE(c.ok) << c.error;
  // The four bytes "png!" encode to eight characters, the last two being padding.
  EXPECT_EQ(c.value, "data:image/png;base64,cG5nIQ==");
}

TEST_F(LibraryApp, ArgumentsAreCheckedBeforeAnythingIsRead) {
  auto r = app->invoke("get_book_details", {{"epubId", "../../etc"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid epub_id: ../../etc");
  // A number where text is needed is refused while the arguments are read, with a message naming
  // both the argument and the command.
  r = app->invoke("delete_book", {{"epubId", 5}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("invalid args `epubId` for command `delete_book`"), std::string::npos) << r.error;
  // Both phase and rating are wrong here and the error names the rating, so the rating is checked
  // first.
  r = app->invoke("set_book_rating", {{"epubId", kId}, {"phase", "x"}, {"rating", "Good"}});
  EXPECT_EQ(r.error, "invalid rating: Good");
  r = app->invoke("clear_book_rating", {{"epubId", kId}, {"phase", "x"}});
  EXPECT_EQ(r.error, "invalid phase: x");
}

TEST_F(LibraryApp, ARatingSurvivesARestartAndClears) {
  auto r = app->invoke("set_book_rating", {{"epubId", kId}, {"phase", "translate"}, {"rating", "very_good"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  // Ends the first application before the second opens the same files, so the rating read below
  // must have come from disk.
  app.reset();
  start();
  auto list = app->invoke("list_library");
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_EQ(list.value[0]["rating"], "very_good");
  Json stored = Json::parse(*read_file(lib / "ratings.json"));
  // The caller sent neither model nor language. They are stored with the rating and agree with
  // what SetUp wrote for the book.
  EXPECT_EQ(stored[kId]["translate"]["model"], "custom/mock");
  EXPECT_EQ(stored[kId]["translate"]["target_language"], "French");
  ASSERT_TRUE(app->invoke("clear_book_rating", {{"epubId", kId}, {"phase", "translate"}}).ok);
  EXPECT_TRUE(app->invoke("list_library").value[0]["rating"].is_null());
}

TEST_F(LibraryApp, DeleteRefusesDuringARunAndRemovesTheFolderAfterwards) {
  {
    // The status is changed behind the running application's back, so delete_book has to look at
    // the database on each call. The inner block ends the fixture's use of the database before
    // that call.
    test::FixtureDb f(db);
    f.exec("UPDATE job_state SET status='running' WHERE job_id='j1'");
  }
  auto r = app->invoke("delete_book", {{"epubId", kId}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("being worked on"), std::string::npos) << r.error;
  EXPECT_TRUE(fs::exists(lib / kId));
  {
    test::FixtureDb f(db);
    f.exec("UPDATE job_state SET status='cancelled' WHERE job_id='j1'");
  }
  r = app->invoke("delete_book", {{"epubId", kId}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(fs::exists(lib / kId));
  // Only the book's folder goes; the database beside it serves the whole library and must stay.
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(app->invoke("list_library").value.empty());
  // Deleting a book twice is no error.
  EXPECT_TRUE(app->invoke("delete_book", {{"epubId", kId}}).ok);  // gone already
}

TEST(LibraryAppNoRoot, CommandsThatNeedTheRootSayWhy) {
  test::HeadlessApp::Options o;
  // The root directory has no folder above it, so no library folder can be derived from this path.
  // Listing then gives an empty list, while commands on a single book fail with the reason.
  o.state_db = fs::path("/");
  test::HeadlessApp app(o);
  auto list = app.invoke("list_library");
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_TRUE(list.value.empty());
  for (const char* cmd : {"get_book_details", "get_book_cover", "delete_book"})
    EXPECT_EQ(app.invoke(cmd, {{"epubId", kId}}).error, "state_db_path has no parent") << cmd;
  // Phase and rating are valid here, so the error cannot come from the argument checks.
  EXPECT_EQ(app.invoke("set_book_rating", {{"epubId", kId}, {"phase", "polish"}, {"rating", "good"}}).error,
            "state_db_path has no parent");
  EXPECT_EQ(app.invoke("clear_book_rating", {{"epubId", kId}, {"phase", "polish"}}).error, "state_db_path has no parent");
}

}  // namespace

TEST_F(LibraryApp, RunRecordsThroughTheCommands) {
  // The model log comes back with a stored key taken out of every text member.
  const std::string key = "sk-integration-key-0123456789";
  // The key has to be saved before the log is read, since stored keys are what gets replaced.
  auto saved = app->invoke("save_key", {{"provider", "openai"}, {"key", key}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // The key stands in two members, to show that more than the error text is covered. The second
  // line is not JSON and is skipped, which leaves one record.
  write(lib / kId / "exchange_log.jsonl",
        Json{{"ts", 1}, {"outcome", "error"}, {"error", "HTTP 500: echo " + key}, {"message", "m " + key}}.dump() + "\nnot json\n");
  auto log = app->invoke("get_exchange_log", {{"epubId", kId}});
  ASSERT_TRUE(log.ok) << log.error;
  ASSERT_EQ(log.value.size(), 1u);
  EXPECT_EQ(log.value.dump().find(key), std::string::npos) << log.value.dump();
  EXPECT_NE(log.value[0]["error"].get<std::string>().find("<API-KEY>"), std::string::npos);
  auto bad = app->invoke("get_exchange_log", {{"epubId", "../x"}});
  EXPECT_EQ(bad.error, "invalid book id");

  // Prompt and glossary texts: null, a failure naming the book, and the id rule before any path.
  auto prompt = app->invoke("get_translate_prompt", {{"epubId", kId}});
  ASSERT_TRUE(prompt.ok) << prompt.error;
  // A book without a stored prompt answers null, not an error.
  EXPECT_TRUE(prompt.value.is_null());
  auto glossary = app->invoke("get_glossary", {{"epubId", kId}});
  ASSERT_TRUE(glossary.ok) << glossary.error;
  EXPECT_TRUE(glossary.value.is_null());
  // The upper-case hex digits alone make this id invalid.
  for (const char* cmd : {"get_translate_prompt", "get_glossary", "get_series_merge", "get_critic_log"})
    EXPECT_EQ(app->invoke(cmd, {{"epubId", "0123456789AB"}}).error, "invalid epub_id: 0123456789AB") << cmd;

  // The statistics count the book; an empty critic log is an empty list.
  auto stats = app->invoke("get_stats");
  ASSERT_TRUE(stats.ok) << stats.error;
  EXPECT_EQ(stats.value["books_translated"], 1);
  // 0.5 for the translation plus 0.1 for the glossary. The sum is compared with a tolerance
  // because neither 0.1 nor 0.6 is exact in binary.
  EXPECT_DOUBLE_EQ(stats.value["total_cost_usd"].get<double>(), 0.6);
  auto critic = app->invoke("get_critic_log", {{"epubId", kId}});
  ASSERT_TRUE(critic.ok) << critic.error;
  EXPECT_EQ(critic.value, Json::array());
  auto seeds = app->invoke("list_series_seeds");
  ASSERT_TRUE(seeds.ok) << seeds.error;
  EXPECT_EQ(seeds.value, Json::array());
}
