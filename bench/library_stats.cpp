// get_stats over 2,000 book folders: production and polish summaries, polished copies, ratings.
// Target: under 100 ms per summary (warm, median of the runs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/stats.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

// Also the number of translated books that main expects back from build_stats.
constexpr int kBooks = 2000;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Only book folders and ratings.json are written. db is just a path beside them: no database is
// created here, and build_stats is given that path.
struct Library {
  orvik::test::TempDir dir;
  fs::path root = dir.path();
  fs::path db = root / "state.db";

  Library() {
    std::string ratings = "{";
    // Taken in turn by i % 5, so each model has 400 books. The summary's label uses the same
    // remainder, which keeps model and label paired.
    const char* models[] = {"gpt-5", "claude-sonnet-4", "mistral/large", "deepseek/chat", "openrouter/meta-llama/x"};
    for (int i = 0; i < kBooks; ++i) {
      const std::string id = fmt::format("{:012x}", 0xb00000000000ULL + i);
      const fs::path book = root / id;
      const std::string model = models[i % 5];
      write(book / "meta.json",
            fmt::format("{{\"title\":\"Book number {}\",\"author\":\"A. Writer\",\"language\":\"en\",\"target_language\":\"{}\","
                        "\"uploaded_at\":\"2026-01-01T10:00:00Z\",\"cover\":\"cover.jpg\",\"epub_id\":\"{}\"}}",
                        i, i % 3 ? "German" : "French", id));
      // Every book gets a summary; the 500 with i % 4 == 0 are batch runs. Book 5, for example, is
      // a standard run of the first model at a cost of 1.5, started at 1735018000 and finished 905
      // seconds later.
      write(book / "production_summary.json",
            fmt::format("{{\"job_id\":\"job-{}\",\"model\":\"{}\",\"model_label\":\"Label {}\",\"mode\":\"{}\","
                        "\"cost_usd\":{},\"glossary_cost_usd\":0.1,\"cost_estimate_usd\":1.2,\"cache_savings_usd\":0.05,"
                        "\"started_at\":{},\"finished_at\":{},\"translatable_chapters\":30,\"total_chapters\":32,"
                        "\"usage_by_model\":{{\"{}\":{{\"prompt_tokens\":120000,\"completion_tokens\":90000,\"cost_usd\":1.25}}}},"
                        "\"glossary_usage_by_model\":{{\"{}\":{{\"prompt_tokens\":9000,\"completion_tokens\":1000}}}},"
                        "\"chapters_kept_as_source\":[]}}",
                        i, model, i % 5, i % 4 ? "standard" : "batch", 1.0 + (i % 17) / 10.0, 1735000000 + i * 3600,
                        1735000000 + i * 3600 + 900 + i, model, model));
      write(book / "source.epub", std::string(4096, 'e'));
      write(book / "Book (German).epub", "epub");
      write(book / "cover.jpg", std::string(2048, 'j'));
      write(book / "glossary.json", "{\"names\":[\"Mara\"],\"terms\":[]}");
      write(book / "chapters" / "c1.xhtml", "<html/>");
      // The 400 polished books are those of the first model, since i % 5 picks both. Their polish
      // names another model, so these folders hold usage of two.
      if (i % 5 == 0) {
        write(book / "polish_summary.json",
              "{\"mode\":\"polish\",\"model\":\"claude-x\",\"model_label\":\"Claude X\",\"intensity\":\"standard\","
              "\"cost_usd\":0.5,\"cost_estimate_usd\":0.45,\"started_at\":1735000000,\"finished_at\":1735000600,"
              "\"usage_by_model\":{\"claude-x\":{\"prompt_tokens\":50000,\"completion_tokens\":40000}}}");
        write(book / "Book (Polished).epub", "epub");
      }
      // 200 ratings, again all of first-model books. Only book 0 goes without a leading comma,
      // being the first entry.
      if (i % 10 == 0)
        ratings += fmt::format("{}\"{}\":{{\"translate\":{{\"rating\":\"good\",\"rated_at\":1.0,\"model\":\"{}\"}}}}", i ? "," : "",
                               id, model);
    }
    // Closes the object that was opened before the loop.
    write(root / "ratings.json", ratings + "}");
  }
};

// Sorts the times of the single calls and takes the middle one: with 21 runs index 10, ten on
// either side. runs must be at least 1.
double median_ms(int runs, auto fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  Library lib;
  auto run = [&] {
    auto s = orvik::library::build_stats(lib.db);
    // Each folder has a production summary, so a smaller count means that books were skipped and
    // the time would be for less work.
    if (s.books_translated != kBooks) throw std::runtime_error("get_stats did not count every book");
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(s);
  };
  // An untimed first run, so that the timed ones find the files in the page cache.
  run();
  const double ms = median_ms(21, run);
  std::printf("get_stats, %d book folders: %.1f ms (target < 100 ms) %s\n", kBooks, ms, ms < 100 ? "ok" : "MISSED");
  return 0;
}
