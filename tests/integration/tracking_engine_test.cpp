// The progress stream against the real engine and the mock model server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "engine/engine_support.hpp"
#include "tracking/progress_stream.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A channel held by the test: it keeps what arrives, in order.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> got;
  tracking::StreamSink sink() {
    return tracking::StreamSink{[this](const Json& j) {
                                  std::lock_guard l(m);
                                  got.push_back(j);
                                  cv.notify_all();
                                  return true;
                                },
                                nullptr};
  }
  static std::optional<std::string> tracking_status(const Json& j) {
    if (j["status"].is_string()) return j["status"].get<std::string>();
    return std::nullopt;
  }
  // Waits for a record whose status ends the stream.
  bool wait_end(std::chrono::milliseconds t) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, [&] { return !got.empty() && tracking::ends_stream(tracking_status(got.back())); });
  }
};

TEST(TrackingWithEngine, SubscribedRunDeliversOrderedRecordsEndingComplete) {
  test::TempDir dir;
  test::MockModel mock({"--latency-ms", "700"});  // slow enough for several polls per run
  test::EpubBuilder book;
  book.chapters = 4;
  fs::path src = dir / "book.epub";
  book.write(src);
  fs::path out = dir / "book (German).epub";
  test::EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = test::new_job_id();

  // Subscribed before the engine has a row (or even a database): the stream waits for it.
  Recorder rec;
  auto deps = tracking::state_db_deps(dir / "state.db", job, [] { return true; });
  tracking::start_progress_stream(job, rec.sink(), deps);
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}","chapter_concurrency":2}})",
      job, src.string(), out.string()));

  ASSERT_TRUE(rec.wait_end(90s)) << engine->stderr_text();
  test::eventually([] { return tracking::live_progress_streams() == 0; }, 5000ms);
  EXPECT_EQ(tracking::live_progress_streams(), 0u);
  std::vector<Json> got;
  {
    std::lock_guard l(rec.m);
    got = rec.got;
  }
  ASSERT_GE(got.size(), 2u) << got.back().dump() << engine->stderr_text();
  EXPECT_EQ(got.front()["status"], "running");
  const Json& last = got.back();
  EXPECT_EQ(last["status"], "complete") << last.dump(2);
  EXPECT_EQ(last["output_path"], out.string());
  EXPECT_EQ(last["total_chapters"], 4);
  EXPECT_EQ(last["job_id"], job);
  std::set<std::int64_t> done;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].dump());
    EXPECT_EQ(got[i].size(), 41u);
    if (i + 1 < got.size()) {
      EXPECT_FALSE(tracking::ends_stream(Recorder::tracking_status(got[i])));
      EXPECT_NE(to_compact(got[i]), to_compact(got[i + 1]));  // only changes are sent
    }
    // Finished chapters only ever accumulate.
    std::set<std::int64_t> now;
    if (got[i]["done_indices"].is_array())
      for (auto& d : got[i]["done_indices"]) now.insert(d.get<std::int64_t>());
    for (auto d : done) EXPECT_TRUE(now.count(d) || got[i]["done_indices"].is_null());
    if (got[i]["done_indices"].is_array()) done = now;
  }
  engine->send(R"({"cmd":"shutdown"})");
}

}  // namespace
}  // namespace orvik
