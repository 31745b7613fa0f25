// The engine link end to end: the application (headless) and the real engine, or the engine driven
// in-process through the same code the application uses.
#if __has_include("support/headless_app.hpp")

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "sidecar/link.hpp"
#include "sidecar/engine.hpp"
#include "support/db_fixture.hpp"
#include "support/engine_wait.hpp"
#include "support/headless_app.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::slurp;

using test::engine_children;

std::vector<fs::path> logs_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string all_logs(const fs::path& dir) {
  std::string out;
  for (const auto& p : logs_in(dir)) out += slurp(p);
  return out;
}

constexpr const char* kRunningRow =
    "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
    "('job-running','running','0123456789ab',100,0);";

struct AppWithDb : testing::Test {
  test::TempDir lib;
  fs::path db = lib / "state.db";
  std::unique_ptr<test::HeadlessApp> app;

  void start(std::string_view sql = {}) {
    test::make_state_db(db, sql);
    test::HeadlessApp::Options o;
    o.state_db = db;
    app = std::make_unique<test::HeadlessApp>(o);
  }
  // The engine works on the same file: wait for its locks like any other connection.
  std::optional<std::string> status_of(const std::string& job) {
    test::FixtureDb c(db);
    sqlite3_busy_timeout(c.handle(), 5000);
    return c.text("SELECT status FROM job_state WHERE job_id='" + job + "'");
  }
  void exec(const std::string& sql) {
    test::FixtureDb c(db);
    sqlite3_busy_timeout(c.handle(), 5000);
    c.exec(sql);
  }
};

TEST_F(AppWithDb, CancelWithoutAnEngine) {
  start();
  auto r = app->invoke("cancel_job", {{"jobId", "3f0c1a52-1111-4aaa-8bbb-000000000000"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "sidecar is not running");
  EXPECT_TRUE(engine_children(app->pid()).empty());
}

TEST_F(AppWithDb, KilledEngineLeavesItsLogEndLineAndInterruptsItsRunningRows) {
  NEED_ENGINE();
  start(kRunningRow);
  // Start-up resume found the running row and started the engine bare.
  ASSERT_TRUE(eventually([&] { return app->stderr_text().find("[startup-resume] ") != std::string::npos; }));
  EXPECT_NE(app->stderr_text().find("[startup-resume] spawned sidecar for active interrupted run 0123456789ab\n"),
            std::string::npos)
      << app->stderr_text();
  std::vector<pid_t> engines;
  ASSERT_TRUE(eventually([&] { return (engines = engine_children(app->pid())).size() == 1; }));
  // Once the engine has looked at what it found, new work appears: a free run and a run owned by a
  // live provider batch.
  ASSERT_TRUE(eventually([&] { return status_of("job-running") != "running"; }));
  exec(
      "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
      "('job-free','running','aaaaaaaaaaaa',200,0),('job-batch','running','bbbbbbbbbbbb',201,0);"
      "INSERT INTO batch_state (epub_id, job_id, status, submitted_at) VALUES ('bbbbbbbbbbbb','job-batch','polling',1);");
  ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
  fs::path logs = lib / "logs";
  ASSERT_TRUE(eventually([&] { return all_logs(logs).find("[terminated] ") != std::string::npos; }));
  ASSERT_EQ(logs_in(logs).size(), 1u);
  std::string log = slurp(logs_in(logs)[0]);
  EXPECT_TRUE(log.ends_with("[terminated] code=None signal=Some(9) reconciled=Some(true)\n")) << log;
  EXPECT_EQ(status_of("job-free"), "interrupted");
  EXPECT_EQ(status_of("job-batch"), "running");
  auto r = app->invoke("cancel_job", {{"jobId", "job-free"}});
  EXPECT_EQ(r.error, "sidecar is not running");
}

TEST_F(AppWithDb, QuitPromptKeepsOrQuits) {
  NEED_ENGINE();
  start(kRunningRow);
  ASSERT_TRUE(eventually([&] { return engine_children(app->pid()).size() == 1; }));
  // The engine closes the row it cannot resume; a fresh running row is work in progress again.
  ASSERT_TRUE(eventually([&] { return status_of("job-running") != "running"; }));
  exec(
      "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
      "('job-2','running','aaaaaaaaaaaa',300,0);");

  // Built-in texts before the page sends its own.
  app->queue_dialogs(Json::array({{{"kind", "message"}, {"button", "cancel"}}}));
  app->event({{"kind", "exit-requested"}});
  ASSERT_TRUE(app->wait_log([](const Json& log) {
    for (const auto& e : log)
      if (e.value("kind", "") == "dialog") return true;
    return false;
  }));
  Json d = app->log_of("dialog").back();
  EXPECT_EQ(d["title"], "Work is still in progress");
  EXPECT_EQ(d["message"], sidecar::default_quit_prompt().body);
  EXPECT_EQ(d["buttons"], Json::array({"Quit anyway", "Keep running"}));

  // The page's texts, here with one label for both buttons: each still does what its place says.
  ASSERT_TRUE(app->invoke("set_quit_prompt", {{"strings", {{"title", "Pågår"}, {"body", "Arbete pågår"},
                                                           {"quit", "Stäng"}, {"cancel", "Stäng"}}}})
                  .ok);
  auto dialogs_shown = [&](int want) {
    return app->wait_log([want](const Json& log) {
      int n = 0;
      for (const auto& e : log) n += e.value("kind", "") == "dialog";
      return n == want;
    });
  };
  app->queue_dialogs(Json::array({{{"kind", "message"}, {"button", "cancel"}}}));
  app->event({{"kind", "exit-requested"}});
  ASSERT_TRUE(dialogs_shown(2));
  Json d2 = app->log_of("dialog").back();
  EXPECT_EQ(d2["title"], "Pågår");
  EXPECT_EQ(d2["message"], "Arbete pågår");
  EXPECT_EQ(d2["buttons"], Json::array({"Stäng", "Stäng"}));
  // Neither cancel stopped anything.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(app->wait_exit(10ms).has_value()) << "kept running";
  EXPECT_EQ(engine_children(app->pid()).size(), 1u);
  EXPECT_EQ(status_of("job-2"), "running");
  // The engine is still the held one: a cancel reaches it.
  EXPECT_TRUE(app->invoke("cancel_job", {{"jobId", "no-such-job"}}).ok);

  app->queue_dialogs(Json::array({{{"kind", "message"}, {"button", "ok"}}}));
  pid_t engine = engine_children(app->pid()).at(0);
  auto t0 = std::chrono::steady_clock::now();
  app->event({{"kind", "exit-requested"}});
  auto code = app->wait_exit(8s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_NE(app->stderr_text().find("[startup-resume] "), std::string::npos);
  std::string engine_log = all_logs(lib / "logs");
  EXPECT_NE(engine_log.find("{\"cmd\":\"shutdown\"}"), std::string::npos) << engine_log;
  EXPECT_TRUE(eventually([&] { return ::kill(engine, 0) != 0; }, 3s)) << "the engine outlived the app";
}

TEST_F(AppWithDb, QuitWithoutRunningWorkNeedsNoPrompt) {
  start();
  auto t0 = std::chrono::steady_clock::now();
  app->event({{"kind", "exit-requested"}});
  auto code = app->wait_exit(8s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // no engine: no 5 s wait
}

// A headless application has no window to ask in: a termination signal quits as the tray's Quit
// does, with work running, and leaves the run to be resumed.
TEST_F(AppWithDb, TerminationSignalsEndAHeadlessAppWithRunningWork) {
  NEED_ENGINE();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    test::TempDir fresh;
    db = fresh / "state.db";
    start(kRunningRow);
    ASSERT_TRUE(eventually([&] { return engine_children(app->pid()).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return status_of("job-running") != "running"; }));
    exec(
        "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
        "('job-2','running','aaaaaaaaaaaa',300,0);");
    pid_t engine = engine_children(app->pid()).at(0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app->pid(), sig), 0);
    auto code = app->wait_exit(12s);
    ASSERT_TRUE(code.has_value()) << "still running after the signal";
    EXPECT_EQ(*code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_NE(all_logs(fresh / "logs").find("{\"cmd\":\"shutdown\"}"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return ::kill(engine, 0) != 0; }, 3s)) << "the engine outlived the app";
    // Nothing was cancelled or failed: the run waits to be resumed.
    auto st = status_of("job-2");
    EXPECT_TRUE(st == "running" || st == "interrupted") << st.value_or("(none)");
    app.reset();
  }
}

// The restart, driven in-process with the real engine beside this test executable.
TEST(EngineRestart, RefusesStartsAndHandsTheNewKeysToTheNewEngine) {
  NEED_ENGINE();
  test::FakeHome home;
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  test::ScopedEnv run{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  fs::path lib = home.dir.path() / "lib";
  fs::path db = lib / "state.db";
  fs::create_directories(lib);
  test::make_state_db(db);
  test::ScopedEnv db_env{"ORVIK_STATE_DB", db.string()};
  keychain::forget_master_key_for_tests();
  sidecar::wire_engine_link_to_state_db();

  ASSERT_TRUE(keychain::store_key("openai", "sk-old-0000").has_value());
  auto state = sidecar::new_sidecar_state();
  ASSERT_TRUE(sidecar::start_on_engine(state, protocol::CancelRequest{"no-such-job"}).has_value());
  pid_t old_pid;
  {
    auto g = state->lock();
    old_pid = (*g)->child->pid();
  }
  ASSERT_TRUE(keychain::store_key("openai", "sk-new-1111").has_value());
  auto restart = std::async(std::launch::async, [&] { return sidecar::respawn_sidecar(state); });
  // Attempted while the restart is under way: the refusal, word for word.
  std::optional<std::string> refusal;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!refusal && std::chrono::steady_clock::now() < until &&
         restart.wait_for(0ms) != std::future_status::ready) {
    auto st = sidecar::start_on_engine(state, protocol::CancelRequest{"x"});
    if (!st) refusal = st.error();
  }
  ASSERT_TRUE(restart.get().has_value());
  ASSERT_TRUE(refusal.has_value()) << "no start was attempted during the restart";
  EXPECT_EQ(*refusal, "Sidecar is restarting (likely after a key save) — please retry in a moment.");
  EXPECT_EQ(refusal->size(), 77u);

  pid_t new_pid;
  {
    auto g = state->lock();
    ASSERT_TRUE((*g)->child);
    new_pid = (*g)->child->pid();
  }
  EXPECT_NE(new_pid, old_pid);
  std::string env;
  eventually([&] { return !(env = slurp(fmt::format("/proc/{}/environ", new_pid))).empty(); }, 3s);
  EXPECT_FALSE(env.empty()) << all_logs(lib / "logs");
  EXPECT_NE(env.find(std::string("OPENAI_API_KEY=sk-new-1111") + '\0'), std::string::npos);
  EXPECT_NE(env.find("ORVIK_STATE_DB=" + db.string() + '\0'), std::string::npos);

  std::string logs = all_logs(lib / "logs");
  EXPECT_NE(logs.find("[stderr] {\"cmd\":\"shutdown\"}"), std::string::npos) << logs;
  EXPECT_NE(logs.find("reconciled=None\n"), std::string::npos) << logs;
  // No key text in any log line, nor in the store.
  EXPECT_EQ(logs.find("sk-old-0000"), std::string::npos);
  EXPECT_EQ(logs.find("sk-new-1111"), std::string::npos);
  EXPECT_EQ(slurp(keychain::api_keys_path()).find("sk-new-1111"), std::string::npos);

  std::promise<int> code;
  sidecar::shutdown_sidecar_and_exit(state, [&](int c) { code.set_value(c); });
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(8s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
}

}  // namespace
}  // namespace orvik

#endif
