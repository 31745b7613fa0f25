#pragma once
// Shared by the integration tests that drive the real engine: whether the engine and the mock
// model server are built, the skip that follows from it, and polling for a condition.
#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The live engine processes whose parent is `parent`, known by their executable (a name alone could
// be any program's).
inline std::vector<pid_t> engine_children(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename() == "orvik-sidecar") out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace orvik::test

#define NEED_ENGINE() \
  if (!::orvik::test::engine_built()) GTEST_SKIP() << "the engine is not built"
