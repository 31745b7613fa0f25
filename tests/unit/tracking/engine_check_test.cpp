/*
 * Checks that one predicate from app_engine_check follows the respawning flag in the shared
 * sidecar state from call to call, with the state's lock released before it is asked.
 */
#include "tracking/engine_check.hpp"

#include <gtest/gtest.h>

#include "sidecar/link.hpp"

namespace orvik::tracking {
namespace {

TEST(EngineCheck, HeldOnlyWhileAnEngineIsHeldOrBeingRestarted) {
  auto check = app_engine_check();
  EXPECT_FALSE(check());
  {
    auto g = sidecar::app_sidecar_state()->lock();
    ASSERT_TRUE(g);
    (*g)->respawning = true;
  }
  EXPECT_TRUE(check());  // a restart under way counts as held
  {
    auto g = sidecar::app_sidecar_state()->lock();
    (*g)->respawning = false;
  }
  EXPECT_FALSE(check());
}

}  // namespace
}  // namespace orvik::tracking
