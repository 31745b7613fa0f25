// The engine on large books with the mock model, one fresh engine per run:
//  - 300 and 3,000 chapters of 40 paragraphs, the mock answering at once: engine time (the run's
//    start to its end as the engine records them), the engine's CPU time, the bytes it wrote to
//    files, the output book's size and the engine's peak memory. Held to: 300 chapters in 0.8 s,
//    3,000 chapters within 11 times the time and CPU of 300, bytes written to files within 3 times
//    the output book, peak memory at 3,000 chapters under 80 MiB.
//    "Written to files" is the engine's `write_bytes` in /proc/<pid>/io: the file data it sent to
//    storage (pages it dirtied in the page cache, database and journals included; the run's folder
//    lies in the temporary directory, which must be a disk file system, not tmpfs). It leaves out
//    what goes to sockets and pipes: the requests to the model are the work itself, not the
//    engine's bookkeeping. For information the bench also prints every byte handed to write() and
//    its kin (`wchar`) and the bytes of the request bodies the mock received. The library's
//    database is made before the engine starts, as the application makes it at its first start.
//    Beside the ratio it prints the files the run must leave behind (the output book, the copy of
//    the source book in the library, the translated chapters and the model log) and what was
//    written beyond them.
//  - 300 chapters, 8 at once, the mock answering in 200 ms: the requests open at the mock on
//    average while requests are still being handed out. Held to: at least 7.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine_support.hpp"
#include "state_db.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

struct Figures {
  double engine_seconds = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;
  long long written = 0;   // bytes the engine wrote to files (write_bytes)
  long long all_writes = 0;  // every byte handed to write() and its kin, sockets and pipes too (wchar)
  long long sent_to_model = 0;  // the chat requests' bodies, as the mock received them
  long long out_bytes = 0; // the translated book
  // What the run leaves in the book's folder and must keep: the copy of the source book, the
  // translated chapters and the model log. With the output book they are the floor of the writes.
  long long source_copy = 0, chapters_kept = 0, model_log = 0;
  long peak_kib = 0;
  double in_flight = 0;
  int in_flight_max = 0;
  bool ok = false;
};

long peak_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One field of /proc/<pid>/io ("wchar", "write_bytes", ...); -1 when it cannot be read.
long long io_field(pid_t pid, const std::string& name) {
  std::ifstream in(fmt::format("/proc/{}/io", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

// A GET on the mock's control address; its JSON body.
Json mock_get(int port, const std::string& path) {
  std::string body;
  CURL* h = curl_easy_init();
  if (!h) return Json();
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t n, std::size_t m, void* to) {
    static_cast<std::string*>(to)->append(p, n * m);
    return n * m;
  });
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return Json();
  return parse_lenient(body).value_or(Json());
}

Figures run_book(int chapters, int paragraphs, int latency_ms, int concurrency) {
  Figures f;
  TempDir dir;
  std::vector<std::string> flags;
  if (latency_ms > 0) flags = {"--latency-ms", std::to_string(latency_ms)};
  MockModel mock(flags);
  EpubBuilder b;
  b.chapters = chapters;
  b.paragraphs = paragraphs;
  fs::path src = dir / "book.epub", out = dir / "out.epub";
  b.write(src);
  // The endpoint takes as many requests at once as the run has chapters at once.
  EngineEnv env{dir.path(), mock.base(), {{"ORVIK_CUSTOM_PARALLEL", std::to_string(concurrency)}}};
  // The library's database is there before any run, as the application makes it at its first
  // start: creating its tables once per library is not the run's cost.
  fs::path db = dir / "state.db";
  if (auto made = engine::StateDb::open(db); !made) std::fprintf(stderr, "state.db: %s\n", made.error().c_str());
  auto engine = env.start();
  std::string job = new_job_id();
  auto t0 = std::chrono::steady_clock::now();
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}","chapter_concurrency":{}}})",
      job, src.string(), out.string(), concurrency));
  Json row;
  eventually([&] {
    row = job_row(db, job);
    return row.is_object() && (row["status"] == "complete" || row["status"] == "failed");
  }, std::chrono::milliseconds(600000));
  f.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = row.is_object() && row["status"] == "complete";
  if (f.ok) f.engine_seconds = row["finished_at"].get<double>() - row["submitted_at"].get<double>();
  f.peak_kib = peak_kib(engine->pid());
  f.cpu_seconds = cpu_seconds(engine->pid());
  f.written = io_field(engine->pid(), "write_bytes");
  f.all_writes = io_field(engine->pid(), "wchar");
  std::error_code ec;
  f.out_bytes = static_cast<long long>(fs::file_size(out, ec));
  if (ec) f.out_bytes = 0;
  auto size_of = [](const fs::path& p) {
    std::error_code e;
    auto n = fs::file_size(p, e);
    return e ? 0LL : static_cast<long long>(n);
  };
  if (row.is_object() && row["epub_id"].is_string()) {
    fs::path book = dir / row["epub_id"].get<std::string>();
    f.source_copy = size_of(book / "source.epub");
    f.chapters_kept = size_of(book / "chapters" / "translated.gz");
    f.model_log = size_of(book / "exchange_log.jsonl");
  }
  Json stats = mock_get(mock.port(), "/control/stats");
  if (stats.is_object()) f.sent_to_model = stats.value("chat_body_bytes", 0LL);
  Json flight = mock_get(mock.port(), "/control/in_flight");
  if (flight.is_object()) {
    f.in_flight = flight.value("average", 0.0);
    f.in_flight_max = flight.value("max", 0);
  }
  engine->send(R"({"cmd":"shutdown"})");
  engine->wait();
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-28s engine %.3f s, wall %.3f s, CPU %.3f s, written to files %.2f MB for a %.2f MB book, peak %.1f MiB%s\n"
              "%-28s (all writes %.1f MB, request bodies to the model %.1f MB)\n",
              name, f.engine_seconds, f.wall_seconds, f.cpu_seconds, static_cast<double>(f.written) / 1e6,
              static_cast<double>(f.out_bytes) / 1e6, static_cast<double>(f.peak_kib) / 1024.0, f.ok ? "" : " (FAILED)", "",
              static_cast<double>(f.all_writes) / 1e6, static_cast<double>(f.sent_to_model) / 1e6);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Figures small = run_book(300, 40, 0, 8);
  print("300 chapters, instant:", small);
  Figures big = run_book(3000, 40, 0, 8);
  print("3,000 chapters, instant:", big);
  Figures slow = run_book(300, 12, 200, 8);
  print("300 chapters, 200 ms:", slow);

  bool pass = small.ok && big.ok && slow.ok;
  auto line = [&](bool met, const std::string& text) {
    pass = pass && met;
    std::printf("  %s: %s\n", text.c_str(), verdict(met));
  };
  line(small.engine_seconds <= 0.8, fmt::format("300 chapters in {:.3f} s (target <= 0.8 s)", small.engine_seconds));
  double wall_ratio = small.engine_seconds > 0 ? big.engine_seconds / small.engine_seconds : 0;
  double cpu_ratio = small.cpu_seconds > 0 ? big.cpu_seconds / small.cpu_seconds : 0;
  line(wall_ratio <= 11, fmt::format("engine time 3,000 / 300 = {:.2f} (target <= 11)", wall_ratio));
  line(cpu_ratio <= 11, fmt::format("CPU 3,000 / 300 = {:.2f} (target <= 11)", cpu_ratio));
  for (const auto* f : {&small, &big}) {
    int n = f == &small ? 300 : 3000;
    double ratio = f->out_bytes > 0 ? static_cast<double>(f->written) / static_cast<double>(f->out_bytes) : 0;
    line(f->written >= 0 && ratio <= 3,
         fmt::format("{} chapters: bytes written to files / output book = {:.2f}, {:.1f} KB a chapter (target <= 3)", n, ratio,
                                 static_cast<double>(f->written) / n / 1e3));
    if (f->out_bytes > 0) {
      long long floor = f->out_bytes + f->source_copy + f->chapters_kept + f->model_log;
      std::printf("    of which must stay: output %.2f MB, source copy %.2f MB, translated chapters %.2f MB, model log %.2f MB "
                  "= %.2f x the output; bookkeeping beyond them %.2f MB\n",
                  static_cast<double>(f->out_bytes) / 1e6, static_cast<double>(f->source_copy) / 1e6,
                  static_cast<double>(f->chapters_kept) / 1e6, static_cast<double>(f->model_log) / 1e6,
                  static_cast<double>(floor) / static_cast<double>(f->out_bytes),
                  static_cast<double>(f->written - floor) / 1e6);
    }
  }
  line(big.peak_kib >= 0 && big.peak_kib <= 80 * 1024,
       fmt::format("peak memory at 3,000 chapters {:.1f} MiB (target <= 80 MiB)", static_cast<double>(big.peak_kib) / 1024.0));
  line(slow.in_flight >= 7, fmt::format("requests in flight at 8 chapters at once, 200 ms answers: average {:.2f}, most {} "
                                        "(target average >= 7)",
                                        slow.in_flight, slow.in_flight_max));
  std::printf("targets: %s\n", verdict(pass));
  return pass ? 0 : 1;
}
