// Commands hold no thread while they wait: many long waits on child processes, or on a loopback
// server that stalls, are in flight at once through the headless interface, and the page's quick
// reads still answer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.hpp"
#include "support/headless_app.hpp"
#include "support/slow_http.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// 32 calls of `wait` (each waiting 5 s) in flight at once leave the quick reads answering while
// they wait, and the app under 40 threads; all 32 answer when their waits end.
void thirty_two_waits_leave_the_quick_reads_answering(const char* wait, const Json& wait_args,
                                                     test::HeadlessApp::Options opts = {},
                                                     const std::vector<Json>& events = {}) {
  test::TempDir lib;
  fs::path db = lib / "state.db";
  test::make_state_db(db, "INSERT INTO job_state (job_id, status, phase, updated_at) VALUES "
                          "('job-1', 'running', 'translating', 10.0);");
  opts.state_db = db;
  test::HeadlessApp app(opts);
  // Warm up the reads (first opening of the database, first use of each pool).
  for (const char* name : {"list_active_runs", "ui_flag_get"}) (void)app.invoke(name, {{"name", "x"}});
  (void)app.invoke("get_job_status", {{"jobId", "job-1"}});
  for (const auto& e : events) app.event(e);

  constexpr int kWaits = 32;
  auto start = Clock::now();
  std::vector<std::future<test::InvokeResult>> waits;
  for (int i = 0; i < kWaits; ++i)
    waits.push_back(std::async(std::launch::async, [&app, wait, &wait_args] { return app.invoke(wait, wait_args); }));
  std::this_thread::sleep_for(1500ms);  // every wait has begun
  ASSERT_LT(Clock::now() - start, 4s);
  for (auto& w : waits) ASSERT_EQ(w.wait_for(0ms), std::future_status::timeout) << "a wait ended early";

  struct Read {
    const char* name;
    Json args;
  } reads[] = {{"list_active_runs", Json::object()},
               {"get_job_status", {{"jobId", "job-1"}}},
               {"ui_flag_get", {{"name", "x"}}}};
  for (const auto& r : reads) {
    auto t0 = Clock::now();
    auto answer = app.invoke(r.name, r.args);
    auto took = Clock::now() - t0;
    EXPECT_TRUE(answer.ok) << r.name << ": " << answer.error;
    // A read stuck behind the waits would answer only once they ended: every wait is still on.
    int ended = 0;
    for (auto& w : waits) ended += w.wait_for(0ms) == std::future_status::ready;
    EXPECT_EQ(ended, 0) << r.name << " answered after " << ended << " of the waits ended, in "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ(app.invoke("get_job_status", {{"jobId", "job-1"}}).value["status"], "running");
  int threads = thread_count(app.pid());
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 40);

  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(15s), std::future_status::ready);
    auto r = w.get();
    EXPECT_TRUE(r.ok) << r.error;
  }
  // Each waited its own 5 s, all at the same time: two rounds of 16 would take 10 s at least.
  EXPECT_GE(Clock::now() - start, 5s);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Waits, ThirtyTwoChildWaitsLeaveTheQuickReadsAnswering) {
  thirty_two_waits_leave_the_quick_reads_answering("test_wait_child", {{"seconds", 5}});
}

// The key test waits on the provider's server: here one that holds every request for 5 s.
TEST(Waits, ThirtyTwoSlowRequestsLeaveTheQuickReadsAnswering) {
  test::SlowHttp slow(5s);
  test::HeadlessApp::Options opts;
  opts.env = {{"ORVIK_TEST_PROVIDER_BASE_OPENAI", slow.base()}};
  thirty_two_waits_leave_the_quick_reads_answering("test_key", {{"provider", "openai"}, {"key", "sk-slow"}},
                                                   std::move(opts));
  EXPECT_EQ(slow.requests(), 32);
}

Json slow_desktop() { return Json{{"kind", "desktop-delay"}, {"ms", 5000}}; }

// The notification daemon takes 5 s to answer each of 32 finished runs.
TEST(Waits, ThirtyTwoSlowNotificationsLeaveTheQuickReadsAnswering) {
  thirty_two_waits_leave_the_quick_reads_answering("notify_job_done", {{"title", "Done"}, {"body", "Book"}}, {},
                                                   {slow_desktop()});
}

// The same for the file manager; a missing file is answered before the desktop is asked.
TEST(Waits, ThirtyTwoSlowRevealsLeaveTheQuickReadsAnswering) {
  test::TempDir dir;
  fs::path book = dir / "book.epub";
  test::spit(book, "x");
  thirty_two_waits_leave_the_quick_reads_answering("reveal_in_finder", {{"path", book.string()}}, {},
                                                   {slow_desktop()});

  test::HeadlessApp app;
  app.event(slow_desktop());
  auto t0 = Clock::now();
  auto r = app.invoke("reveal_in_finder", {{"path", (dir / "gone.epub").string()}});
  EXPECT_EQ(r.error, "reveal:missing: " + (dir / "gone.epub").string());
  EXPECT_LT(Clock::now() - t0, 5s) << "the desktop, which takes 5 s, was asked";
  EXPECT_TRUE(app.log_of("reveal").empty());
}

// `command` (given `runId` = run_id) waits on the stalling server; the page cancels it by its run
// id once the server has the request, and it stops at once with "`sub` was cancelled".
void stops_when_the_page_cancels_it(test::HeadlessApp& app, const test::SlowHttp& slow, const char* command, Json args,
                                    const std::string& run_id, const std::string& sub) {
  // Nothing runs under another id (a Stop that came too early would start its own run cancelled).
  EXPECT_EQ(app.invoke("cancel_oneshot_run", {{"runId", run_id + "-other"}}).value, false);
  args["runId"] = run_id;
  auto waiting = std::async(std::launch::async, [&app, command, args] { return app.invoke(command, args); });
  for (int i = 0; i < 200 && slow.requests() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(slow.requests(), 1) << "the engine never asked the server";
  auto t0 = Clock::now();
  EXPECT_EQ(app.invoke("cancel_oneshot_run", {{"runId", run_id}}).value, true);
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  auto r = waiting.get();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(sub + " was cancelled"), std::string::npos) << r.error;
  EXPECT_EQ(app.invoke("cancel_oneshot_run", {{"runId", run_id}}).value, false);  // gone with its run
}

// An article fetch held by a stalling site.
TEST(Waits, TheArticleFetchStopsWhenThePageCancelsIt) {
  test::SlowHttp slow(10s);
  test::HeadlessApp app;
  stops_when_the_page_cancels_it(app, slow, "fetch_article", {{"url", slow.base() + "/article"}}, "paste-fetch-1",
                                 "fetch-article");
}

// A paragraph action of Compare & Edit held by a stalling model.
TEST(Waits, TheParagraphActionStopsWhenThePageCancelsIt) {
  test::SlowHttp slow(10s);
  test::TempDir lib;
  const std::string id = "0123456789ab";
  test::make_state_db(lib / "state.db");
  fs::create_directories(lib / id);
  test::spit(lib / id / "source.epub", "x");
  test::HeadlessApp::Options opts;
  opts.state_db = lib / "state.db";
  opts.env = {{"ORVIK_TEST_MODEL_BASE_URL", slow.base() + "/v1"}};
  test::HeadlessApp app(opts);
  Json payload = {{"action", "retranslate"}, {"source_html", "Bonjour."}, {"current_html", "Hello."}, {"model", "gpt-5.4-mini"}};
  stops_when_the_page_cancels_it(app, slow, "paragraph_action", {{"epubId", id}, {"payloadJson", payload.dump()}},
                                 "compare-para-1", "paragraph-action");
}

// Taskbar updates do not wait for the desktop (their answer is null whatever it says), and reach
// it in the order the page sent them, the quick reads answering meanwhile.
TEST(Waits, TaskbarUpdatesAnswerAtOnceAndKeepTheirOrderWhileTheDesktopIsSlow) {
  test::HeadlessApp app;
  app.event(slow_desktop());
  auto t0 = Clock::now();
  for (int i = 0; i < 32; ++i) {
    auto r = app.invoke("set_dock_progress", {{"running", true}, {"percent", i}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_TRUE(app.invoke("set_dock_progress", {{"running", false}}).ok);
  EXPECT_TRUE(app.invoke("ui_flag_get", {{"name", "x"}}).ok);
  // 33 updates that each waited on the desktop would take minutes.
  EXPECT_LT(Clock::now() - t0, 5s);
  std::vector<Json> sent;
  for (const auto& e : app.log_of("progress")) sent.push_back(e["percent"]);
  ASSERT_EQ(sent.size(), 33u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sent[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(sent.back().is_null());
}

// The command is not there without the test hooks.
TEST(Waits, TheWaitCommandNeedsTheTestHooks) {
  test::HeadlessApp app(test::HeadlessApp::without_test_hooks());
  auto r = app.invoke("test_wait_child", {{"seconds", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Command test_wait_child not found");
}

}  // namespace
}  // namespace orvik
