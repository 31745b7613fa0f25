// The shell's start and its page serving.
//   - `orvik --headless`: time from exec to the answer of its first command, median of 20 starts
//     (target: under 150 ms);
//   - serving the page and its script from the embedded table (target: the page under 10 ms; the
//     script, to a browser that takes Brotli as every browser does, under 1 ms);
//   - the idle application: resident memory and threads a few seconds after start (targets:
//     15 MiB, 27 threads).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/headless_app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

using namespace std::chrono;

namespace {

const orvik::shell::AppContext& context() {
  static const orvik::shell::AppContext ctx = orvik::shell::build_app_context(orvik::shell::embedded_assets());
  return ctx;
}

void BM_ServePage(benchmark::State& state) {
  const auto& ctx = context();
  for (auto _ : state) {
    auto r = orvik::shell::serve_asset(ctx.assets, ctx.config.csp, "/");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_ServePage)->Unit(benchmark::kMillisecond);

std::string script_key() {
  std::string key;
  for (const auto& e : context().assets.entries)
    if (e.key.ends_with(".js")) key = std::string(e.key);
  return key;
}

// What the browser asks for: Chromium sends this header to the loopback server.
constexpr const char* kBrowserAcceptEncoding = "gzip, deflate, br, zstd";

void BM_ServeScript(benchmark::State& state) {
  const auto& ctx = context();
  const std::string key = script_key();
  for (auto _ : state) {
    auto r = orvik::shell::serve_asset(ctx.assets, ctx.config.csp, key, kBrowserAcceptEncoding);
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_ServeScript)->Unit(benchmark::kMillisecond);

// The same for a client that cannot take Brotli (the window's own scheme decompresses).
void BM_ServeScriptDecompressed(benchmark::State& state) {
  const auto& ctx = context();
  const std::string key = script_key();
  for (auto _ : state) {
    auto r = orvik::shell::serve_asset(ctx.assets, ctx.config.csp, key);
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_ServeScriptDecompressed)->Unit(benchmark::kMillisecond);

long proc_status(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + std::char_traits<char>::length(field));
  return -1;
}

double first_command_ms() {
  auto t0 = steady_clock::now();
  orvik::test::HeadlessApp app(orvik::test::HeadlessApp::without_test_hooks());
  auto r = app.invoke("plugin:app|version");
  auto t1 = steady_clock::now();
  if (!r.ok) std::fprintf(stderr, "first command failed: %s\n", r.error.c_str());
  return duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> runs;
  for (int i = 0; i < 20; ++i) runs.push_back(first_command_ms());
  std::sort(runs.begin(), runs.end());
  double median = (runs[9] + runs[10]) / 2;
  std::printf("orvik --headless, exec to first answer: median %.1f ms over 20 (min %.1f, max %.1f); target < 150 ms: %s\n",
              median, runs.front(), runs.back(), median < 150 ? "met" : "MISSED");
  std::printf("  (exec to first answer, stricter target <= 30 ms: %s)\n", median <= 30 ? "met" : "MISSED");

  {
    orvik::test::HeadlessApp app(orvik::test::HeadlessApp::without_test_hooks());
    (void)app.invoke("plugin:app|version");
    std::this_thread::sleep_for(seconds(3));
    const double rss = static_cast<double>(proc_status(app.pid(), "VmRSS:")) / 1024.0;
    const long threads = proc_status(app.pid(), "Threads:");
    std::printf("idle orvik --headless after 3 s: RSS %.1f MiB (target <= 15 MiB) %s, %ld threads (target <= 27) %s\n", rss,
                rss <= 15 ? "met" : "MISSED", threads, threads <= 27 ? "met" : "MISSED");
  }

  {
    const auto& ctx = context();
    const std::string key = script_key();
    constexpr int n = 200;
    auto a = steady_clock::now();
    for (int i = 0; i < n; ++i)
      benchmark::DoNotOptimize(orvik::shell::serve_asset(ctx.assets, ctx.config.csp, key, kBrowserAcceptEncoding).body.size());
    double per = duration<double, std::milli>(steady_clock::now() - a).count() / n;
    std::printf("serving the script to a browser: %.3f ms per request (target <= 1 ms) %s\n", per, per <= 1 ? "met" : "MISSED");
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& ctx = context();
  auto t0 = steady_clock::now();
  constexpr int n = 50;
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(orvik::shell::serve_asset(ctx.assets, ctx.config.csp, "/").body.size());
  double per = duration<double, std::milli>(steady_clock::now() - t0).count() / n;
  std::printf("serving the page: %.3f ms per request; target < 10 ms: %s\n", per, per < 10 ? "met" : "MISSED");
  return 0;
}
