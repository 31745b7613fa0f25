// The run starters end to end: the headless application, the real engine and the mock model
// server; and the restart refusal with the application's own command table and the real engine.
#include <gtest/gtest.h>
#include <zip.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/command_registry.hpp"
#include "common/ids.hpp"
#include "keychain/protect.hpp"
#include "sidecar/link.hpp"
#include "sidecar/engine.hpp"
#include "support/command_call.hpp"
#include "support/db_fixture.hpp"
#include "support/engine_wait.hpp"
#include "support/epub_fixture.hpp"
#include "support/headless_app.hpp"
#include "support/mock_model.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::slurp;

using test::engine_children;

std::string all_logs(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& p : files) out += slurp(p);
  return out;
}

// The threads of a live process.
std::size_t thread_count(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

using test::write_small_epub;
using test::MockModel;

// The application with its state database in a library folder of its own home.
struct Starters : testing::Test {
  test::TempDir lib;
  fs::path db = lib / "state.db";
  std::unique_ptr<MockModel> mock;
  std::unique_ptr<test::HeadlessApp> app;

  void start(bool with_mock = false) {
    test::make_state_db(db);
    test::HeadlessApp::Options o;
    o.state_db = db;
    if (with_mock) {
      mock = std::make_unique<MockModel>(lib.path());
      ASSERT_GT(mock->port(), 0);
      o.env = {{"ORVIK_CUSTOM_BASE_URL", mock->base()},
               {"ORVIK_CUSTOM_MODE", "cloud"},
               {"ORVIK_CUSTOM_MIN_WAIT_S", "0"},
               {"ORVIK_TEST_MODEL_BASE_URL", std::nullopt}};
    }
    app = std::make_unique<test::HeadlessApp>(o);
  }
  // One column of a run's row, read the way the application reads while the engine writes: with a
  // busy timeout.
  std::optional<std::string> job_column(const std::string& job, const char* column) {
    return read_text(fmt::format("SELECT {} FROM job_state WHERE job_id=?1", column), job);
  }
  std::optional<std::string> read_text(const std::string& sql, const std::string& param = {}) {
    sqlite3* c = nullptr;
    std::optional<std::string> out;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(c, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        if (!param.empty()) sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
          out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
          ADD_FAILURE() << "read failed: " << sqlite3_errmsg(c);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return out;
  }
  // The canonical home of the application (the checked output path is canonical).
  std::string home() const { return fs::canonical(app->home()).string(); }
  std::string engine_log() const { return all_logs(lib / "logs"); }
  bool engine_log_has(const std::string& text, std::chrono::milliseconds within = 10s) const {
    return eventually([&] { return engine_log().find(text) != std::string::npos; }, within);
  }
};

TEST_F(Starters, StartTranslationAnswersAJobIdAndTheEngineReadsExactlyTheRequest) {
  NEED_ENGINE();
  start(/*with_mock=*/true);
  fs::path book = app->home() / "books" / "small.epub";
  fs::create_directories(book.parent_path());
  write_small_epub(book);
  const std::string out = home() + "/A Small Book (French).epub";
  Json args = {{"epubPath", book.string()},
               {"epubId", nullptr},
               {"target", "French"},
               {"model", "custom/mock"},
               {"glossaryMode", "off"},
               {"polishMode", "off"},
               {"polishIntensity", "standard"},
               {"polishCustomInstructions", ""},
               {"translateCustomInstructions", "Keep \"Mara\"."},
               // sent through a link-free but non-canonical spelling: the engine gets the checked form
               {"outputPath", app->home().string() + "/books/../A Small Book (French).epub"},
               {"polishModel", nullptr},
               {"glossaryFastModel", "custom/mock"},
               {"glossaryStyleModel", "custom/mock"},
               {"namePolicy", nullptr},
               {"deepAnalysis", false},
               {"deepTerms", true},
               {"seriesSeedEpubId", nullptr},
               {"bilingualMode", nullptr},
               {"bilingualOrder", nullptr},
               {"translateTemperature", 0.3},
               {"polishTemperature", nullptr},
               {"deepseekThinking", "high"},
               {"openaiReasoning", "low"},
               {"anthropicThinking", "off"},
               {"geminiThinking", "low"},
               {"chapterConcurrency", 2},
               {"skipBoilerplate", nullptr},
               {"includeColophon", nullptr},
               {"reviewTranslation", false},
               {"reviewModel", nullptr},
               {"chapterOverrides", nullptr},
               {"retranslateChapterIds", nullptr},
               {"glossaryScope", nullptr},
               {"resplitBoundaries", nullptr},
               {"collectFields", nullptr},
               {"costEstimateUsd", 0.02}};
  auto r = app->invoke("start_translation", args);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.value.is_string());
  const std::string job = r.value.get<std::string>();
  EXPECT_TRUE(is_uuid_v4(job)) << job;

  const std::string line = fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"French","model":"custom/mock",)"
      R"("glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"",)"
      R"("translate_custom_instructions":"Keep \"Mara\".","output_path":"{}","glossary_fast_model":"custom/mock",)"
      R"("glossary_style_model":"custom/mock","deep_analysis":false,"deep_terms":true,"translate_temperature":0.3,)"
      R"("deepseek_thinking":"high","openai_reasoning":"low","anthropic_thinking":"off","gemini_thinking":"low",)"
      R"("chapter_concurrency":2,"review_translation":false,"cost_estimate_usd":0.02}})",
      job, book.string(), out);
  ASSERT_TRUE(engine_log_has("[stderr] " + line + "\n")) << engine_log();
  // The run's row appears under the answered id, and the run goes through to the book.
  ASSERT_TRUE(eventually([&] { return job_column(job, "status").has_value(); })) << engine_log();
  EXPECT_EQ(job_column(job, "target_language"), "French");
  ASSERT_TRUE(eventually([&] { return job_column(job, "status") != "running"; }, 60s));
  EXPECT_EQ(job_column(job, "status"), "complete") << job_column(job, "error").value_or("");
  EXPECT_TRUE(fs::is_regular_file(out));
  // One engine served it.
  EXPECT_EQ(engine_children(app->pid()).size(), 1u);
}

TEST_F(Starters, StartGlossaryWritesOnlyPathAndTargetAndLaterStartersShareItsEngine) {
  NEED_ENGINE();
  start();
  const std::string book = app->home().string() + "/books/new.epub";
  auto r = app->invoke("start_glossary", {{"epubPath", book}, {"target", "Swedish"}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string job = r.value.get<std::string>();
  EXPECT_TRUE(is_uuid_v4(job));
  ASSERT_TRUE(engine_log_has(
      fmt::format("[stderr] {{\"cmd\":\"start_glossary\",\"job_id\":\"{}\",\"epub_path\":\"{}\",\"target\":\"Swedish\"}}\n",
                  job, book)))
      << engine_log();
  // The engine records the run under that id (here it cannot read the book).
  EXPECT_TRUE(eventually([&] { return job_column(job, "status").has_value(); })) << engine_log();

  // A second starter reuses the same engine; its line follows the first.
  auto r2 = app->invoke("recover_batch", {{"epubId", "0123456789ab"}});
  ASSERT_TRUE(r2.ok) << r2.error;
  ASSERT_TRUE(engine_log_has(fmt::format(
      "[stderr] {{\"cmd\":\"recover_batch\",\"job_id\":\"{}\",\"epub_id\":\"0123456789ab\"}}\n", r2.value.get<std::string>())));
  // And so does the batch starter, whose output path arrives in its checked form.
  auto r3 = app->invoke("start_batch_translation", {{"epubId", "0123456789ab"},
                                                    {"target", "German"},
                                                    {"model", "gpt-5.4"},
                                                    {"glossaryMode", "off"},
                                                    {"outputPath", app->home().string() + "/./b.epub"},
                                                    {"bilingualMode", nullptr},
                                                    {"includeColophon", true}});
  ASSERT_TRUE(r3.ok) << r3.error;
  EXPECT_TRUE(engine_log_has(fmt::format(
      "[stderr] {{\"cmd\":\"start_batch\",\"job_id\":\"{}\",\"epub_id\":\"0123456789ab\",\"target\":\"German\","
      "\"model\":\"gpt-5.4\",\"glossary_mode\":\"off\",\"output_path\":\"{}/b.epub\",\"include_colophon\":true}}\n",
      r3.value.get<std::string>(), home())))
      << engine_log();
  EXPECT_EQ(engine_children(app->pid()).size(), 1u);
}

TEST_F(Starters, RefusedStartsStartNoEngine) {
  start();
  fs::create_directories(app->app_data());
  const std::string inside = app->app_data().string() + "/out.epub";
  auto r = app->invoke("start_translation", {{"epubPath", "/books/b.epub"},
                                             {"target", "French"},
                                             {"model", "gpt-5.4"},
                                             {"glossaryMode", "off"},
                                             {"polishMode", "off"},
                                             {"polishIntensity", "standard"},
                                             {"polishCustomInstructions", ""},
                                             {"translateCustomInstructions", ""},
                                             {"outputPath", inside}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "output_path must not be inside the app data directory (that's internal state, not user output): " + inside);
  auto b = app->invoke("start_batch_translation",
                       {{"target", "French"}, {"model", "gpt-5.4"}, {"glossaryMode", "off"}, {"outputPath", inside}});
  EXPECT_EQ(b.error,
            "output_path must not be inside the app data directory (that's internal state, not user output): " + inside);

  auto rec = app->invoke("recover_batch", {{"epubId", "0123456789AB"}, {"model", "gpt-5.4"}});
  EXPECT_FALSE(rec.ok);
  EXPECT_EQ(rec.error, "invalid epub_id: 0123456789AB");
  auto seed = app->invoke("start_batch_translation", {{"epubId", "0123456789ab"},
                                                      {"seriesSeedEpubId", "../other/ab"},
                                                      {"target", "French"},
                                                      {"model", "gpt-5.4"},
                                                      {"glossaryMode", "off"},
                                                      {"outputPath", home() + "/o.epub"}});
  EXPECT_EQ(seed.error, "invalid epub_id: ../other/ab");
  auto rel = app->invoke("start_glossary", {{"epubPath", "books/new.epub"}, {"target", "French"}});
  EXPECT_EQ(rel.error, "epub_path must be absolute: books/new.epub");

  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(engine_children(app->pid()).empty());
  EXPECT_FALSE(fs::exists(lib / "logs"));
  EXPECT_EQ(read_text("SELECT COUNT(*) FROM job_state"), "0");
}

// The restart after a key save, driven in-process through the application's command table, with
// the real engine beside this test executable. The old engine is held stopped, so the restart waits
// its full 5 seconds for it and every starter meets it under way.
TEST(StartersDuringARestart, EveryStarterAnswersTheRefusalAndStartsNothing) {
  NEED_ENGINE();
  test::FakeHome home;
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  test::ScopedEnv run{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  fs::path lib = home.dir.path() / "lib";
  fs::create_directories(lib);
  test::make_state_db(lib / "state.db");
  test::ScopedEnv db_env{"ORVIK_STATE_DB", (lib / "state.db").string()};
  keychain::forget_master_key_for_tests();
  sidecar::wire_engine_link_to_state_db();
  const auto& state = sidecar::app_sidecar_state();
  const std::string out = fs::canonical(home.dir.path()).string() + "/o.epub";

  auto invoke = [](const std::string& name, const Json& args) { return test::call_command(app::commands(), name, args); };
  auto first = invoke("recover_batch", {{"epubId", "0123456789ab"}});
  ASSERT_TRUE(first.has_value()) << first.error();
  pid_t old_pid;
  {
    auto g = state->lock();
    old_pid = (*g)->child->pid();
  }
  ASSERT_TRUE(eventually([&] { return all_logs(lib / "logs").find("\"cmd\":\"recover_batch\"") != std::string::npos; }));
  // Stopped once the first recovery and the start-up checks are over, when only the thread that
  // reads requests is left: an engine stopped inside a database write keeps its lock, and the
  // starters' database check would wait on that lock until the restart has given up the engine.
  ASSERT_TRUE(eventually([&] { return thread_count(old_pid) == 1; })) << "the engine's first recovery did not end";
  ASSERT_EQ(::kill(old_pid, SIGSTOP), 0);
  auto restart = std::async(std::launch::async, [&] { return sidecar::respawn_sidecar(state); });
  ASSERT_TRUE(eventually([&] {
    auto g = state->lock();
    return (*g)->respawning;
  }));
  const std::pair<const char*, Json> calls[] = {
      {"start_translation", {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"}, {"polishMode", "off"},
                             {"polishIntensity", "light"}, {"polishCustomInstructions", ""},
                             {"translateCustomInstructions", ""}}},
      {"start_batch_translation", {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"}, {"outputPath", out}}},
      {"start_glossary", {{"epubPath", "/b.epub"}, {"target", "French"}}},
      {"recover_batch", {{"epubId", "0123456789ab"}}},
  };
  for (const auto& [name, args] : calls) {
    auto r = invoke(name, args);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Sidecar is restarting (likely after a key save) — please retry in a moment.") << name;
    EXPECT_EQ(r.error().size(), 77u);
  }
  EXPECT_EQ(restart.wait_for(0ms), std::future_status::timeout) << "the restart ended before the starters ran";
  ASSERT_TRUE(restart.get().has_value());
  // Nothing of the refused starts reached either engine: the first recovery is the only request
  // line besides the restart's shutdown (which the stopped engine never got to read).
  std::string logs = all_logs(lib / "logs");
  EXPECT_EQ(logs.find("\"cmd\":\"start"), std::string::npos) << logs;
  auto first_line = logs.find("\"cmd\":\"recover_batch\"");
  EXPECT_NE(first_line, std::string::npos) << logs;
  EXPECT_EQ(logs.find("\"cmd\":\"recover_batch\"", first_line + 1), std::string::npos) << logs;
  // After the restart the next start is served by the new engine.
  auto after = invoke("recover_batch", {{"epubId", "0123456789ab"}});
  EXPECT_TRUE(after.has_value()) << after.error();
  sidecar::kill_held_engine(state);
}

// The whole road as the page takes it: start a run, subscribe to its progress, follow the records
// until the run is complete.
TEST_F(Starters, StartedRunIsFollowedThroughItsProgressChannelToComplete) {
  NEED_ENGINE();
  start(/*with_mock=*/true);
  fs::path book = app->home() / "books" / "small.epub";
  fs::create_directories(book.parent_path());
  write_small_epub(book);
  auto r = app->invoke("start_translation", {{"epubPath", book.string()},
                                             {"target", "German"},
                                             {"model", "custom/mock"},
                                             {"glossaryMode", "off"},
                                             {"polishMode", "off"},
                                             {"polishIntensity", "standard"},
                                             {"polishCustomInstructions", ""},
                                             {"translateCustomInstructions", ""},
                                             {"outputPath", home() + "/small (German).epub"}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string job = r.value.get<std::string>();
  auto ch = app->subscribe("run-progress");
  auto sub = app->invoke("subscribe_progress", {{"jobId", job}, {"channel", "run-progress"}});
  ASSERT_TRUE(sub.ok) << sub.error;

  std::vector<Json> records;
  while (auto msg = ch->next(60s)) {
    records.push_back(*msg);
    const std::string status = (*msg)["status"].is_string() ? (*msg)["status"].get<std::string>() : "";
    if (status == "complete" || status == "failed" || status == "cancelled" || status == "interrupted") break;
  }
  ASSERT_FALSE(records.empty()) << engine_log();
  EXPECT_EQ(records.back()["status"], "complete") << records.back().dump();
  std::int64_t last_done = -1;
  for (const auto& rec : records) {
    EXPECT_EQ(rec["job_id"], job);
    EXPECT_EQ(rec.size(), 41u);
    // Records come in order: the chapter counter never goes back.
    if (rec["current_chapter"].is_number_integer()) {
      EXPECT_GE(rec["current_chapter"].get<std::int64_t>(), last_done);
      last_done = rec["current_chapter"].get<std::int64_t>();
    }
  }
  EXPECT_FALSE(ch->next(1500ms)) << "the stream ends with the terminal record";
}

}  // namespace
}  // namespace orvik
