#pragma once
// Shared by the integration tests that drive the real engine: whether the engine and the mock
// model server are built, the skip that follows from it, and polling for a condition.
#include <chrono>
#include <filesystem>
#include <thread>

#ifndef ORVIK_BIN_DIR
#error "ORVIK_BIN_DIR must name the folder with the built executables"
#endif

namespace orvik::test {

inline bool engine_built() { return std::filesystem::exists(std::filesystem::path(ORVIK_BIN_DIR) / "orvik-mock-model"); }

// Polls `f` every 20 ms until it holds or `within` has passed; the last answer of `f`.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace orvik::test

#define NEED_ENGINE() \
  if (!::orvik::test::engine_built()) GTEST_SKIP() << "the engine is not built"
