// Failures to write, end to end: the headless application with the real engine and the mock model
// server, its library on a small tmpfs that fills during a run, on a damaged state database, on a
// disk already full and on a read-only folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "support/book_fixture.hpp"
#include "support/db_fixture.hpp"
#include "support/engine_wait.hpp"
#include "support/headless_app.hpp"
#include "support/mock_model.hpp"
#include "support/small_disk.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::slurp;

// Folder name and id of the second book. The read-only test writes the same twelve letters into
// its SQL as `epub_id`, so the two must change together.
constexpr const char* kOtherBook = "aaaaaaaaaaaa";

// Apart from the book and the output path the arguments are fixed, so a start that is refused or
// fails in one test and not in another owes it to the disk or the database, not to the settings.
Json start_args(const fs::path& book, const std::string& out) {
  return {{"epubPath", book.string()},
          {"target", "French"},
          {"model", "custom/mock"},
          {"glossaryMode", "off"},
          {"polishMode", "off"},
          {"polishIntensity", "standard"},
          {"polishCustomInstructions", ""},
          {"translateCustomInstructions", ""},
          {"outputPath", out},
          {"chapterConcurrency", 1}};
}

// Every file under `dir` (but the ones `skip` names) with its content.
std::map<std::string, std::string> files_under(const fs::path& dir, const std::function<bool(const fs::path&)>& skip) {
  std::map<std::string, std::string> out;
  // With the error_code overloads a missing or unreadable folder ends the walk instead of
  // throwing, so the result is then empty or partial.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (skip(it->path())) {
      // `continue` still advances the iterator, which would step into a skipped folder and record
      // its files. This call makes it pass over the whole subtree.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Keys are relative paths and values whole contents, so comparing two snapshots with ==
    // catches an added, removed or altered file alike.
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = slurp(it->path());
  }
  return out;
}

// Files a failed write could have left: temporary files, and empty JSON stores.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code sec;
    // If the file vanishes between the listing and this call, `file_size` sets `sec` and returns
    // the largest value, not 0, so a file just removed isn't reported as an empty store.
    const bool empty_json = name.ends_with(".json") && it->is_regular_file() && fs::file_size(it->path(), sec) == 0;
    if (name.ends_with(".tmp") || empty_json) out.push_back(it->path().string());
  }
  return out;
}

// Gives "ok" for a sound database, otherwise the first problem found or SQLite's error text. The
// text is copied into `out` before the statement is finalized and the connection closed, since
// SQLite owns the memory behind it.
std::string integrity(const fs::path& db) {
  sqlite3* c = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    else
      out = sqlite3_errmsg(c);
    sqlite3_finalize(st);
  }
  // Reached on a failed open too, because `sqlite3_open_v2` normally hands back a handle even
  // then, and it has to be released.
  sqlite3_close(c);
  return out;
}

// Reads the file over a connection of its own, not through the application, so it shows what has
// really been stored. A database that can't be opened, a failed query, no such job and a status
// that isn't text all give nullopt.
std::optional<std::string> row_status(const fs::path& db, const std::string& job) {
  sqlite3* c = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT status FROM job_state WHERE job_id = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, job.c_str(), -1, SQLITE_TRANSIENT);
      // The type check comes before the copy because a NULL column yields a null pointer, from
      // which a string can't be built.
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

// `extra` is JSON text held inside the JSON row, hence the second parse. Text that doesn't parse
// to an object, or an object without the key, gives an empty string, which then fails the caller's
// comparison with the value shown.
std::string error_key_of(const Json& row) {
  if (!row.is_object() || !row["extra"].is_string()) return "";
  auto extra = parse_lenient(row["extra"].get<std::string>());
  return extra && extra->is_object() ? extra->value("error_key", "") : "";
}

// Writes just the two JSON files and no database row, so a test that finds this title in the
// listing knows it came from the folder.
void put_other_book(const fs::path& lib) {
  fs::create_directories(lib / kOtherBook);
  test::spit(lib / kOtherBook / "meta.json", R"({"title":"The Other Book","author":"B. Writer"})");
  test::spit(lib / kOtherBook / "production_summary.json", R"({"cost_usd":0.5,"model":"custom/mock"})");
}

// Members are destroyed in reverse order: the application goes first, then the mock server it
// talks to, then the folder. Keep `app` below `mock` and `work`.
struct WriteFailures : testing::Test {
  test::TempDir work;  // the book, the mock's files, the application's home
  fs::path lib = work / "lib";
  fs::path db = lib / "state.db";
  std::unique_ptr<test::MockModel> mock;
  std::unique_ptr<test::HeadlessApp> app;

  void start_app() {
    // A second call keeps the running mock and replaces just the application, so a restart inside
    // a test finds the model server at the same address.
    if (!mock) {
      mock = std::make_unique<test::MockModel>(work.path(), std::vector<std::string>{"--latency-ms", "400"});
      // An ASSERT here leaves this helper alone; the calling test carries on with `app` still
      // null.
      ASSERT_GT(mock->port(), 0);
    }
    test::HeadlessApp::Options o;
    o.state_db = db;
    o.env = {{"ORVIK_CUSTOM_BASE_URL", mock->base()},
             {"ORVIK_CUSTOM_MODE", "cloud"},
             {"ORVIK_CUSTOM_MIN_WAIT_S", "0"},
             {"ORVIK_TEST_MODEL_BASE_URL", std::nullopt}};
    app = std::make_unique<test::HeadlessApp>(o);
  }
  // The book goes into `work`, outside `lib`, so it can still be written when the small disk
  // mounted on `lib` is full.
  fs::path write_book(int chapters) {
    fs::path book = work / "book.epub";
    test::BookFixture f;
    f.chapters = chapters;
    f.chapter_bytes = 1500;
    f.write(book);
    return book;
  }
  // Needs a started application: it dereferences `app`, and `canonical` throws if the home folder
  // doesn't exist.
  std::string out_path() const { return fs::canonical(app->home()).string() + "/Translated.epub"; }
};

TEST_F(WriteFailures, ADiskThatFillsDuringARunEndsItFailedWithTheReasonAndKeepsEverythingSound) {
  NEED_ENGINE();
  // 24 << 20 is 25,165,824 bytes, or 24 MiB. The disk is set up on `lib` before the database and
  // the other book are written, so that both land on it.
  test::SmallDisk disk(lib, 24u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  test::make_state_db(db);
  put_other_book(lib);
  // Fourteen chapters leave work outstanding after the first done index shows. With one or two,
  // the run could complete before the disk is full.
  const fs::path book = write_book(14);
  const std::string source = slurp(book);
  start_app();
  auto r = app->invoke("start_translation", start_args(book, out_path()));
  ASSERT_TRUE(r.ok) << r.error;
  const std::string job = r.value.get<std::string>();
  // A chapter or two in, the disk fills up.
  ASSERT_TRUE(eventually(
      [&] {
        auto s = app->invoke("get_job_status", {{"jobId", job}});
        if (!s.ok || !s.value.is_object() || !s.value["extra"].is_string()) return false;
        auto e = parse_lenient(s.value["extra"].get<std::string>());
        return e && e->contains("done_indices") && !(*e)["done_indices"].empty();
      },
      60s))
      << app->stderr_text();
  // True for what the run may change: logs, the database with its side files (the prefix also
  // matches `state.db-wal`), the filler, and each folder directly under `lib` except the other
  // book's. So `aaaaaaaaaaaa/meta.json` is compared, while a file in the run's folder isn't.
  auto is_run_folder = [&](const fs::path& p) {
    return p.filename() == "logs" || p.filename() == "sidecar.log" || p.filename().string().starts_with("state.db") ||
           p.filename() == ".filler" || (fs::is_directory(p) && p.parent_path() == lib && p.filename() != kOtherBook);
  };
  // Taken once the run is under way, so files that the start itself wrote beside its folder belong
  // to the baseline and don't count as changes.
  const auto before = files_under(lib, is_run_folder);
  ASSERT_TRUE(disk.fill());
  const auto filled_at = std::chrono::steady_clock::now();

  // Within 30 seconds the run reads failed, and says why.
  Json row;
  ASSERT_TRUE(eventually(
      [&] {
        auto s = app->invoke("get_job_status", {{"jobId", job}});
        // The last row received is kept outside the lambda, for the failure message and for the
        // checks on its error below.
        if (s.ok) row = s.value;
        return s.ok && row.is_object() && row["status"] == "failed";
      },
      30s))
      << row.dump() << "\n" << app->stderr_text();
  EXPECT_LE(std::chrono::steady_clock::now() - filled_at, 30s);
  ASSERT_TRUE(row["error"].is_string()) << row.dump();
  EXPECT_TRUE(row["error"].get<std::string>().starts_with("The disk is full: ")) << row["error"];
  EXPECT_EQ(error_key_of(row), "error.diskFull") << row.dump();
  // It has left the active runs.
  auto active = app->invoke("list_active_runs");
  ASSERT_TRUE(active.ok) << active.error;
  for (const auto& a : active.value) EXPECT_NE(a.value("job_id", ""), job);

  disk.free_space();
  // Once there is room again the end is in the database itself, which is sound.
  EXPECT_TRUE(eventually([&] { return row_status(db, job) == "failed"; }, 20s)) << row_status(db, job).value_or("none");
  EXPECT_EQ(integrity(db), "ok");
  // Nothing half written is left, and nothing but the run's own folder changed.
  EXPECT_EQ(leftovers(lib), std::vector<std::string>{});
  EXPECT_EQ(files_under(lib, is_run_folder), before);
  EXPECT_EQ(slurp(book), source);
  EXPECT_FALSE(fs::exists(out_path()));

  // After a restart the run still reads failed, with its reason.
  app.reset();
  // The new application object has seen nothing of the run, so the status it gives has to come
  // from what was stored.
  start_app();
  auto again = app->invoke("get_job_status", {{"jobId", job}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["status"], "failed");
  EXPECT_TRUE(again.value["error"].get<std::string>().starts_with("The disk is full: ")) << again.value["error"];
  EXPECT_EQ(error_key_of(again.value), "error.diskFull");
}

TEST_F(WriteFailures, ADamagedStateDatabaseRefusesTheStartAndTheLibraryStillListsTheBooks) {
  NEED_ENGINE();
  fs::create_directories(lib);
  std::string garbage;
  // 300 times 33 characters is 9,900 bytes, longer than SQLite's 100-byte header and without its
  // magic string, so SQLite rejects it as "file is not a database" and doesn't treat it as new and
  // empty.
  for (int i = 0; i < 300; ++i) garbage += "this file is no database at all. ";
  test::spit(db, garbage);
  put_other_book(lib);
  const fs::path book = write_book(2);
  start_app();

  auto r = app->invoke("start_translation", start_args(book, out_path()));
  ASSERT_FALSE(r.ok);
  // The whole sentence is compared, including SQLite's own wording in the brackets, so a change to
  // either breaks this test.
  EXPECT_EQ(r.error, fmt::format("Orvik's state database {} is damaged (file is not a database). Quit Orvik, move the "
                                 "file aside (the books in the library stay as they are) and open Orvik again: it "
                                 "starts a new one.",
                                 db.string()));
  // Nothing was handed to an engine.
  EXPECT_TRUE(test::engine_children(app->pid()).empty());

  // The book whose folder is intact is listed; the listing says what is wrong.
  auto list = app->invoke("list_library");
  ASSERT_TRUE(list.ok) << list.error;
  ASSERT_EQ(list.value.size(), 1u) << list.value.dump();
  EXPECT_EQ(list.value[0]["epub_id"], kOtherBook);
  EXPECT_EQ(list.value[0]["title"], "The Other Book");
  // With `columns` the answer is an object with `fields`, `rows` and `problem`; without it, as
  // above, a plain array that has no place for a problem.
  auto columns = app->invoke("list_library", {{"columns", true}});
  ASSERT_TRUE(columns.ok) << columns.error;
  EXPECT_EQ(columns.value["rows"].size(), 1u);
  ASSERT_TRUE(columns.value["problem"].is_string()) << columns.value.dump();
  EXPECT_NE(columns.value["problem"].get<std::string>().find("is damaged (file is not a database)"), std::string::npos);

  // A run's status is a sentence too, not SQLite's bare words.
  auto status = app->invoke("get_job_status", {{"jobId", uuid_v4().value()}});
  ASSERT_FALSE(status.ok);
  EXPECT_TRUE(status.error.starts_with("Orvik's state database ")) << status.error;
  // And the file is as it was.
  EXPECT_EQ(slurp(db), garbage);
}

TEST_F(WriteFailures, ADiskAlreadyFullRefusesTheStart) {
  NEED_ENGINE();
  test::SmallDisk disk(lib, 4u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // The database is made while there is still room, so it is sound and the lack of space is what
  // refuses the start.
  test::make_state_db(db);
  ASSERT_TRUE(disk.fill());
  const fs::path book = write_book(2);
  start_app();
  auto r = app->invoke("start_translation", start_args(book, out_path()));
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("The disk is full: ")) << r.error;
  EXPECT_NE(r.error.find("Free some space"), std::string::npos) << r.error;
  EXPECT_TRUE(test::engine_children(app->pid()).empty());
}

TEST_F(WriteFailures, AReadOnlyDataFolderIsStillListed) {
  // The library with a finished book, written as the engine leaves it (write-ahead log, no
  // connection open), then seen through a read-only mount.
  const fs::path real = work / "real";
  fs::create_directories(real);
  test::make_state_db(real / "state.db",
                      "PRAGMA journal_mode=WAL;"
                      "INSERT INTO job_state (job_id, status, epub_id, target_language, updated_at) "
                      "VALUES ('j1', 'complete', 'aaaaaaaaaaaa', 'French', 10.0);");
  put_other_book(real);
  // Closing the last connection to a write-ahead-log database normally removes its `-shm` file.
  // Were it still there, the test would miss the harder case, where a reader can't create one on a
  // read-only mount.
  ASSERT_FALSE(fs::exists(real / "state.db-shm"));
  test::ReadOnlyView view(real, lib);
  if (!view.ready()) GTEST_SKIP() << view.why();
  start_app();
  auto list = app->invoke("list_library", {{"columns", true}});
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_TRUE(list.value["problem"].is_null()) << list.value["problem"];
  ASSERT_EQ(list.value["rows"].size(), 1u);
  const auto& fields = list.value["fields"];
  // Rows are arrays in the order of `fields`, so the position of a name there is its index in the
  // row. An unknown name gives a null Json, which fails the comparison.
  auto at = [&](const char* name) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == name) return list.value["rows"][0][i];
    return Json();
  };
  // The row was stored as 'complete'; the listing reports it as "completed".
  EXPECT_EQ(at("status"), "completed");
  EXPECT_EQ(at("target_language"), "French");
}

}  // namespace
}  // namespace orvik
