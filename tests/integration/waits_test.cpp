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

// 32 calls of `wait` (each waiting 5 s) in flight at once leave the quick reads answering within
// 100 ms and the app under 40 threads; all 32 answer when their waits end.
void thirty_two_waits_leave_the_quick_reads_answering(const char* wait, const Json& wait_args,
                                                     test::HeadlessApp::Options opts = {}) {
  test::TempDir lib;
  fs::path db = lib / "state.db";
  test::make_state_db(db, "INSERT INTO job_state (job_id, status, phase, updated_at) VALUES "
                          "('job-1', 'running', 'translating', 10.0);");
  opts.state_db = db;
  test::HeadlessApp app(opts);
  // Warm up the reads (first opening of the database, first use of each pool).
  for (const char* name : {"list_active_runs", "ui_flag_get"}) (void)app.invoke(name, {{"name", "x"}});
  (void)app.invoke("get_job_status", {{"jobId", "job-1"}});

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
    EXPECT_LT(took, 100ms) << r.name << " took "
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
  // Each waited its own 5 s, all at the same time (not in two rounds of 16).
  EXPECT_GE(Clock::now() - start, 5s);
  EXPECT_LT(Clock::now() - start, 9s);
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

// The command is not there without the test hooks.
TEST(Waits, TheWaitCommandNeedsTheTestHooks) {
  test::HeadlessApp app(test::HeadlessApp::without_test_hooks());
  auto r = app.invoke("test_wait_child", {{"seconds", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Command test_wait_child not found");
}

}  // namespace
}  // namespace orvik
