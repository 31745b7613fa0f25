/*
 * Starts a server process that lives as long as its object and learns the port from the first line
 * read from the child's descriptor. The constructor blocks until that line ends, the stream closes
 * or ten seconds pass without a byte; if nothing was read, port() gives 0.
 */
#pragma once
// The mock model server (tools/mock_model.cpp) on a free loopback port, killed at the end.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/headless_app.hpp"

namespace orvik::test {

class MockModel {
 public:
  // `flags` are the server's switches, e.g. {"--require-key", "k"}.
  explicit MockModel(const std::filesystem::path& dir, std::vector<std::string> flags = {}) {
    int fd = -1;
    std::vector<std::string> argv{std::string(ORVIK_BIN_DIR) + "/orvik-mock-model"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    pid_ = spawn_child(argv, ChildEnv(), &fd, dir / "mock.stderr");
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fd);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~MockModel() {
    // The guard matters because kill with a pid of -1 signals every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_child(pid_, std::chrono::seconds(5));
    }
  }
  MockModel(const MockModel&) = delete;
  MockModel& operator=(const MockModel&) = delete;
  std::string base() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orvik::test
