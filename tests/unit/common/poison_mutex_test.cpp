/*
 * Checks when a failure under the lock makes later calls of lock() return an error instead of a
 * guard. What counts is an exception that starts while the guard is held, not one already in
 * flight when it is taken.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/poison_mutex.hpp"

using namespace orvik;

TEST(PoisonMutex, FailureInsidePoisonsForLaterLockers) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(m.poisoned());
  std::thread t([&] {
    try {
      auto g = m.lock();
      **g = 3;
      // The guard is still held, so unwinding releases it and poisons the mutex.
      throw std::runtime_error("boom");
    } catch (...) {
    }
  });
  t.join();
  EXPECT_TRUE(m.poisoned());
  auto g = m.lock();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
}

TEST(PoisonMutex, GuardTakenDuringUnwindingOfAnotherFaultDoesNotPoison) {
  PoisonMutex<int> m(0);
  try {
    struct Cleanup {
      PoisonMutex<int>& m;
      ~Cleanup() {
        // Locked and released while an exception is already in flight: a clean use.
        auto g = m.lock();
      }
    } c{m};
    throw std::runtime_error("outer");
  } catch (...) {
  }
  EXPECT_FALSE(m.poisoned());
}
