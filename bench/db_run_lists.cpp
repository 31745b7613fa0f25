// list_running_jobs over 1,000 running rows, each with its book folder and meta.json, and 100 live
// provider batches. Target: under 20 ms per call (the page asks every 5 seconds while runs live).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "db/run_lists.hpp"

namespace fs = std::filesystem;

namespace {

// Runs every statement in `sql`, which lets the whole schema go through one call. The message is
// copied before SQLite's buffer is freed, then thrown.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// The database lies inside `root`, so removing that one folder clears the whole fixture.
struct Library {
  fs::path root;
  fs::path db;
  Library() {
    std::string tmpl = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so `tmpl` holds the real folder name only after this
    // call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;
    db = root / "state.db";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    std::ifstream in(ORVIK_SCHEMA_SQL_PATH);
    exec(h, std::string(std::istreambuf_iterator<char>(in), {}));
    // One transaction for all the rows; otherwise each INSERT would be a commit of its own, with
    // its own wait for the disk.
    exec(h, "BEGIN");
    std::string chapters;
    for (int c = 0; c < 40; ++c) chapters += fmt::format("{}\"Chapter {}\"", c ? "," : "", c + 1);
    for (int i = 0; i < 1000; ++i) {
      // The id is both the row's epub_id and the folder's name, which ties the two together: i =
      // 255 gives a000000000ff.
      std::string id = fmt::format("{:012x}", 0xa00000000000ULL + i);
      std::string extra = fmt::format(
          "{{\"phase_label_key\":\"phase.translate\",\"chapters_done\":{},\"chapter_labels\":[{}],"
          "\"done_indices\":[0,1,2,3,4,5],\"rate_limit\":{{\"rpm\":50}}}}",
          i % 40, chapters);
      // The values are pasted into the SQL text, which works because none of them contains a
      // single quote. Chapters run from 1 to 40: i = 39 gives 39 done and chapter 40 current.
      exec(h, fmt::format("INSERT INTO job_state (job_id, status, epub_id, job_kind, phase, phase_label, "
                          "current_chapter, total_chapters, cost_usd, submitted_at, target_language, model, "
                          "extra, updated_at) VALUES ('job-{}', 'running', '{}', 'translate', 'translate', "
                          "'Translating', {}, 40, 0.25, 1700000000.5, 'de', 'claude-sonnet-5', '{}', {})",
                          i, id, i % 40 + 1, extra, 1700000000.0 + i));
      // i = 0, 10, ... 990 gives the 100 batches, with 0, 10, 20 or 30 chapters completed.
      if (i % 10 == 0)
        exec(h, fmt::format("INSERT INTO batch_state (epub_id, job_id, status, total_chapters, extra) VALUES "
                            "('{}', 'job-{}', 'polling', 40, '{{\"batch_progress\":{{\"total\":40,\"completed\":{},"
                            "\"succeeded\":{},\"failed\":0,\"checked_at\":1700000000.0}},\"model\":\"m\"}}')",
                            id, i, i % 40, i % 40));
      fs::create_directories(root / id);
      std::ofstream(root / id / "meta.json")
          << fmt::format("{{\"title\":\"Book number {}\",\"author\":\"A. Writer\",\"language\":\"en\","
                         "\"chapter_count\":40,\"chapters\":[{}],\"source\":\"upload.epub\"}}",
                         i, chapters);
    }
    // Must come before the close, which would roll an open transaction back and leave the measured
    // call no rows.
    exec(h, "COMMIT");
    sqlite3_close(h);
  }
  ~Library() {
    // With an error code remove_all reports failure without throwing, as a destructor needs.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ListRunningJobs(benchmark::State& state) {
  // Static, because the benchmark library may call this function several times while it settles
  // the iteration count. The fixture is built once, before the timed loop.
  static Library lib;
  for (auto _ : state) {
    auto r = orvik::db::list_running_jobs(lib.db, lib.root);
    // A short list would look fast, so any count but 1,000 voids the measurement.
    if (!r || r->size() != 1000) {
      state.SkipWithError("list_running_jobs failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // The target is only shown as a label; nothing here compares the time with it.
  state.SetLabel("1,000 runs with book folders; target < 20 ms");
}
BENCHMARK(BM_ListRunningJobs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
