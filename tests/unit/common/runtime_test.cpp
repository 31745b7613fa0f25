#include "common/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using orvik::ThreadPool;

// A pool that starts its workers on demand holds none until work comes, and then one per job
// running at once: jobs that wait for each other all run, up to the pool's size.
TEST(ThreadPool, OnDemandStartsAWorkerPerJobRunningAtOnce) {
  ThreadPool pool("test-pool", 6, /*on_demand=*/true);
  EXPECT_EQ(pool.started(), 0u);

  // One job at a time: a worker is enough, however many jobs follow each other (a job counts as
  // running until its function has returned, so one posted right after may start a second).
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    pool.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(pool.started(), 1u);
  EXPECT_LE(pool.started(), 2u);

  // Four jobs that each wait until all four run: each needs a worker of its own.
  std::latch all_running(4);
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) pool.post([&] {
    all_running.arrive_and_wait();
    ++finished;
  });
  for (int i = 0; i < 500 && finished < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(pool.started(), 4u);

  // Never more than the pool's size: the jobs beyond it wait for a worker.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 9; ++i) pool.post([&, gate] {
    gate.wait();
    ++ran;
  });
  EXPECT_EQ(pool.started(), 6u);
  release.set_value();
  for (int i = 0; i < 500 && ran < 9; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 9);
  pool.stop();
}

TEST(ThreadPool, EagerPoolStartsEveryWorker) {
  ThreadPool pool("test-pool", 3);
  EXPECT_EQ(pool.started(), 3u);
  pool.stop();
  EXPECT_EQ(pool.started(), 0u);
}

TEST(Runtime, UsableCpusFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(orvik::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE && first < 0; ++c)
    if (CPU_ISSET(c, &saved)) first = c;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(orvik::usable_cpus(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
}
