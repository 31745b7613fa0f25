// Idle cost of the progress streams: three subscribed runs whose rows do not change are polled
// every 500 ms for a while; the process's CPU time over that time must stay under 1% of one core.
// The same span without streams is measured first as the baseline.
//
//   bench_tracking_idle [seconds]     (default 10 per phase)
#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/runtime.hpp"
#include "tracking/progress_stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik;

// The process clock adds up the CPU time of every thread, so work done on background threads
// counts even while the main thread sleeps.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A file that cannot be opened reads as an empty string; in make_db the inserts then find no
// job_state table and the program exits with 2.
std::string read_text(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void make_db(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string sql = read_text(ORVIK_SOURCE_DIR "/src/db/schema.sql");
  for (int i = 0; i < 3; ++i) {
    // The ids run-0 to run-2 must match those main subscribes to. Nothing writes to these rows
    // afterwards, which is what makes the streams idle.
    sql += "INSERT INTO job_state (job_id, status, phase, current_chapter, total_chapters, updated_at, extra) VALUES ('run-" +
           std::to_string(i) +
           "', 'running', 'translating', 3, 12, 100.0, "
           "'{\"chapter_labels\":[\"One\",\"Two\",\"Three\"],\"done_indices\":[0,1],\"rate_limit\":{\"rpm\":60}}');";
  }
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "fixture failed: %s\n", err ? err : "?");
    std::exit(2);
  }
  sqlite3_close(db);
}

// Divides by the time that really passed, since a sleep may overrun: 0.05 s of CPU over 10 s of
// wall time gives 0.5.
double measure(double seconds) {
  double c0 = cpu_seconds();
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return (cpu_seconds() - c0) / wall * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  fs::path dir = fs::temp_directory_path() / ("orvik-bench-tracking-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path db = dir / "state.db";
  make_db(db);

  Runtime::get();  // threads up before the baseline
  double baseline = measure(seconds);

  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) {
    std::string id = "run-" + std::to_string(i);
    // Both callbacks hold references to main's locals, so the streams have to end before main
    // returns.
    tracking::StreamSink sink{[&](const Json&) {
                                ++sent;
                                return true;
                              },
                              [&] { return stop.load(); }};
    tracking::start_progress_stream(id, sink, tracking::state_db_deps(db, id, [] { return true; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the first record of each
  double streams = measure(seconds);
  stop = true;
  // Longer than one 500 ms poll, so each stream has time to see the stop flag before the live
  // count is read and the database is deleted.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  std::printf("idle CPU, %.0f s each: baseline %.3f%% of one core, three subscribed runs %.3f%% (records sent: %d, "
              "streams left: %zu)\n",
              seconds, baseline, streams, sent.load(), tracking::live_progress_streams());
  // Judged on the whole figure, without subtracting the baseline: 0.4 before and 1.1 with streams
  // is a miss.
  std::printf("target: three subscribed runs under 1%% of one core -> %s\n", streams < 1.0 ? "met" : "NOT MET");
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Low CPU use alone does not pass: exactly three records, one for each run, show that the
  // streams did start and that unchanged rows were not sent again.
  return streams < 1.0 && sent.load() == 3 ? 0 : 1;
}
