// The shell's start and its page serving.
//   - `orvik --headless`: time from exec to the answer of its first command, median of 20 starts
//     (target: under 150 ms);
//   - serving the page and its script from the embedded table (target: the page under 10 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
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

void BM_ServeScript(benchmark::State& state) {
  const auto& ctx = context();
  std::string key;
  for (const auto& e : ctx.assets.entries)
    if (e.key.ends_with(".js")) key = std::string(e.key);
  for (auto _ : state) {
    auto r = orvik::shell::serve_asset(ctx.assets, ctx.config.csp, key);
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_ServeScript)->Unit(benchmark::kMillisecond);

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
