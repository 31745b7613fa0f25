// The mock model server's own command line: --help prints its usage and ends, a flag without its
// value is refused, and neither starts a server.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Ran {
  int code = -1;
  std::string out;
};

Ran run(const std::string& args) {
  // `timeout` ends a server that would have started, so a fault fails here instead of hanging.
  std::string cmd = "timeout 10 " + std::string(ORVIK_BIN_DIR) + "/orvik-mock-model " + args + " 2>&1";
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(MockModelCommandLine, HelpPrintsTheUsageAndEnds) {
  for (const char* args : {"--help", "-h", "--latency-ms 5 --help"}) {
    Ran r = run(args);
    EXPECT_EQ(r.code, 0) << args << "\n" << r.out;
    EXPECT_TRUE(r.out.starts_with("usage: orvik-mock-model")) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("--stall-ms"), std::string::npos) << r.out;
  }
}

TEST(MockModelCommandLine, AFlagWithoutItsValueIsRefused) {
  Ran r = run("--latency-ms");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_TRUE(r.out.starts_with("orvik-mock-model: --latency-ms needs a value\n")) << r.out;
}

}  // namespace
