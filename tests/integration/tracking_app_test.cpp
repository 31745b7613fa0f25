// Run tracking through the headless application: subscribe_progress and its channel.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/ids.hpp"
#include "support/db_fixture.hpp"
#include "support/headless_app.hpp"
#include "tracking/progress_stream.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Opens of one file by any process, counted through inotify.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wd_ = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  bool ok() const { return fd_ >= 0 && wd_ >= 0; }
  // Opens seen over `span`, read every 50 ms (identical unread events are merged by the kernel).
  int count_over(std::chrono::milliseconds span) {
    int n = 0;
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      n += take();
    }
    return n;
  }
  // Opens seen since the last call.
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) break;
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_OPEN) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
  int wd_ = -1;
};

TEST(TrackingApp, NoEngineHeldGivesOneFailedRecordAfterHalfASecond) {
  test::HeadlessApp app;
  auto ch = app.subscribe("progress-1");
  std::string job = uuid_v4().value();
  auto t0 = std::chrono::steady_clock::now();
  auto r = app.invoke("subscribe_progress", {{"jobId", job}, {"channel", "progress-1"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  auto msg = ch->next(10s);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(msg) << app.stderr_text();
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 3000ms);
  EXPECT_EQ((*msg)["job_id"], job);
  EXPECT_EQ((*msg)["status"], "failed");
  EXPECT_EQ((*msg)["phase"], "failed");
  EXPECT_EQ((*msg)["error_key"], "error.engineDidNotStart");
  EXPECT_EQ((*msg)["error"], std::string(tracking::kNotStartedText));
  EXPECT_EQ(msg->size(), 41u);
  EXPECT_FALSE(ch->next(1500ms));  // one record, then the stream is over
}

TEST(TrackingApp, ADroppedChannelStopsThePolling) {
  test::TempDir lib;
  fs::path db = lib / "state.db";
  test::make_state_db(db, "INSERT INTO job_state (job_id, status, phase, updated_at) VALUES "
                          "('job-idle', 'running', 'translating', 10.0);");
  test::HeadlessApp::Options opts;
  opts.state_db = db;
  test::HeadlessApp app(opts);
  OpenWatch watch(db);
  ASSERT_TRUE(watch.ok());

  auto ch = app.subscribe("progress-2");
  auto r = app.invoke("subscribe_progress", {{"jobId", "job-idle"}, {"channel", "progress-2"}});
  ASSERT_TRUE(r.ok) << r.error;
  auto first = ch->next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["status"], "running");
  watch.take();
  EXPECT_GE(watch.count_over(1600ms), 2);  // the stream reads the row every 500 ms

  ch->close();
  std::this_thread::sleep_for(1200ms);  // the next pause notices the channel is gone
  watch.take();
  EXPECT_EQ(watch.count_over(2000ms), 0) << "the stream goes on reading after its channel was dropped";
}

}  // namespace
}  // namespace orvik
