// The engine on a 300-chapter book with the mock model answering at once: engine time (from the
// run's start to its end, as the engine records them) and the engine's peak memory. Targets:
// under 5 s and under 200 MiB. A 30-chapter run in the same session is the baseline.
#include <cstdio>
#include <fstream>

#include "engine_support.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

struct Figures {
  double engine_seconds = 0;
  double wall_seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

long peak_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

Figures run_book(int chapters) {
  Figures f;
  TempDir dir;
  MockModel mock;
  EpubBuilder b;
  b.chapters = chapters;
  b.paragraphs = 12;
  fs::path src = dir / "book.epub", out = dir / "out.epub";
  b.write(src);
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  fs::path db = dir / "state.db";
  auto t0 = std::chrono::steady_clock::now();
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}","chapter_concurrency":8}})",
      job, src.string(), out.string()));
  Json row;
  eventually([&] {
    row = job_row(db, job);
    return row.is_object() && (row["status"] == "complete" || row["status"] == "failed");
  }, std::chrono::milliseconds(120000));
  f.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = row.is_object() && row["status"] == "complete";
  if (f.ok) f.engine_seconds = row["finished_at"].get<double>() - row["submitted_at"].get<double>();
  f.peak_kib = peak_kib(engine->pid());
  engine->send(R"({"cmd":"shutdown"})");
  engine->wait();
  return f;
}

}  // namespace

int main() {
  Figures base = run_book(30);
  Figures big = run_book(300);
  std::printf("baseline 30 chapters: engine %.3f s, wall %.3f s, peak %.1f MiB%s\n", base.engine_seconds, base.wall_seconds,
              static_cast<double>(base.peak_kib) / 1024.0, base.ok ? "" : " (FAILED)");
  std::printf("300 chapters:         engine %.3f s, wall %.3f s, peak %.1f MiB%s\n", big.engine_seconds, big.wall_seconds,
              static_cast<double>(big.peak_kib) / 1024.0, big.ok ? "" : " (FAILED)");
  if (base.ok && big.ok && base.engine_seconds > 0)
    std::printf("ratio 300/30 engine time: %.2f (10.0 would be linear)\n", big.engine_seconds / base.engine_seconds);
  bool pass = big.ok && big.engine_seconds < 5.0 && big.peak_kib >= 0 && big.peak_kib < 200 * 1024;
  std::printf("targets: engine time < 5 s, peak memory < 200 MiB: %s\n", pass ? "met" : "NOT met");
  return pass ? 0 : 1;
}
