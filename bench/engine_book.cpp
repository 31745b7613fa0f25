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
//  - The floor of the 300-chapter run, measured in the same bench run: what no run of the book
//    can skip, done here as directly as it can be (every entry unpacked, every chapter parsed,
//    its units sent to the mock in the engine's groups, 8 chapters at once on kept connections,
//    one request for the contents, each chapter deflated once). Held to: the engine's time at
//    most 1.1 times the floor (medians of the runs, `ORVIK_BENCH_RUNS`, default 3). The floor is
//    taken in a process that has done the same work before; for information beside it, the
//    engine's second run (one engine translating two books of this size in turn, as one engine
//    serves a session's runs) against the same floor.
//  - 10,000 chapters of 40 paragraphs, instant: the engine's processor time a chapter. Held to:
//    at most 2.5 ms.
//  - The output book of 300 chapters against today's: its bytes (entry times aside) and the
//    translated chapters it keeps must hash as they did when the figures were set.
//  - One answer that takes longer than a minute: the bytes the engine writes to files in the 60 s
//    it waits. Held to: at most 64 KB.
//  `ORVIK_BENCH_ENGINE` runs another build of the engine (to measure the one before a change);
//  `ORVIK_BENCH_DIGESTS=1` only prints the two hashes of the 300-chapter book; `ORVIK_BENCH_FLOOR=1`
//  runs only the 300-chapter runs and their floor; `ORVIK_BENCH_BOOK=<chapters>` one run of a book
//  of that many chapters.
#include <curl/curl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "blocks.hpp"
#include "common/chapter_pack.hpp"
#include "engine_support.hpp"
#include "epub.hpp"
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
  // Hashes of the output book (entry times aside) and of the translated chapters the run keeps.
  std::string book_digest, chapters_digest;
};

// The hash of the output book of 300 chapters of 40 paragraphs and of its translated chapters, as
// the engine wrote them when these figures were set (the mock's answers are the same every run).
constexpr const char* kTodaysBook300 = "991ec7372757b32e735d7697fe01b2ca";
constexpr const char* kTodaysChapters300 = "271bfa27d3894b820d3d889272df55e5";

std::string engine_binary() {
  const char* other = std::getenv("ORVIK_BENCH_ENGINE");
  return other && *other ? other : bin("orvik-sidecar");
}

std::string hex_digest(const std::string& data) {
  unsigned char d[16];
  crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// What hashes a book folder's translated chapters: each id and text, in the order of the ids.
std::string chapters_digest(const fs::path& book) {
  auto pack = TranslatedChapters::open(book);
  std::string all;
  for (const auto& sid : pack.ids()) all += sid + '\0' + pack.read(sid).value_or("(unreadable)") + '\0';
  return hex_digest(all);
}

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

// This process's processor time so far (every thread, user and system).
double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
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

// The run's start command for a book.
std::string start_command(const std::string& job, const fs::path& src, const fs::path& out, int concurrency) {
  return fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}","chapter_concurrency":{}}})",
      job, src.string(), out.string(), concurrency);
}

// `second_run`: the engine first translates another book of the same size, so the measured run is
// its second, as when one engine serves a session's runs (its memory and libraries already in use).
Figures run_book(int chapters, int paragraphs, int latency_ms, int concurrency, bool second_run = false) {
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
  auto engine = std::make_unique<Child>(std::vector<std::string>{engine_binary()}, env.env());
  auto ended = [&](const std::string& job, Json& row) {
    return eventually([&] {
      row = job_row(db, job);
      return row.is_object() && (row["status"] == "complete" || row["status"] == "failed");
    }, std::chrono::milliseconds(600000));
  };
  if (second_run) {
    EpubBuilder first = b;
    first.title = "The First Book";
    first.write(dir / "first.epub");
    const std::string job = new_job_id();
    engine->send(start_command(job, dir / "first.epub", dir / "first-out.epub", concurrency));
    Json row;
    if (!ended(job, row) || row["status"] != "complete") {
      std::fprintf(stderr, "the first run did not complete\n");
      return f;
    }
  }
  // A second run's processor time and writes are its own: the first run's are taken off.
  const double cpu_before = second_run ? cpu_seconds(engine->pid()) : 0;
  const long long written_before = second_run ? io_field(engine->pid(), "write_bytes") : 0;
  const long long all_before = second_run ? io_field(engine->pid(), "wchar") : 0;
  long long sent_before = 0;
  if (second_run)
    if (Json st = mock_get(mock.port(), "/control/stats"); st.is_object()) sent_before = st.value("chat_body_bytes", 0LL);
  std::string job = new_job_id();
  auto t0 = std::chrono::steady_clock::now();
  engine->send(start_command(job, src, out, concurrency));
  Json row;
  ended(job, row);
  f.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = row.is_object() && row["status"] == "complete";
  if (f.ok) f.engine_seconds = row["finished_at"].get<double>() - row["submitted_at"].get<double>();
  f.peak_kib = peak_kib(engine->pid());
  f.cpu_seconds = cpu_seconds(engine->pid()) - cpu_before;
  f.written = io_field(engine->pid(), "write_bytes") - written_before;
  f.all_writes = io_field(engine->pid(), "wchar") - all_before;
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
    if (f.ok) f.chapters_digest = chapters_digest(book);
  }
  if (f.ok)
    if (auto bytes = zip_without_times(slurp(out))) f.book_digest = hex_digest(*bytes);
  Json stats = mock_get(mock.port(), "/control/stats");
  if (stats.is_object()) f.sent_to_model = stats.value("chat_body_bytes", 0LL) - sent_before;
  Json flight = mock_get(mock.port(), "/control/in_flight");
  if (flight.is_object()) {
    f.in_flight = flight.value("average", 0.0);
    f.in_flight_max = flight.value("max", 0);
  }
  engine->send(R"({"cmd":"shutdown"})");
  engine->wait();
  return f;
}

// A POST of a JSON body to the mock on a kept handle; the reply's body.
std::string mock_post(CURL* h, const std::string& url, const std::string& body) {
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t n, std::size_t m, void* to) {
    static_cast<std::string*>(to)->append(p, n * m);
    return n * m;
  });
  if (curl_easy_perform(h) != CURLE_OK) return {};
  return reply;
}

// The units of a document sent as the engine groups them (at most 32 units and about 12,000
// characters a request); how many requests were answered.
std::size_t ask_mock(CURL* h, const std::string& url, const std::vector<std::string>& units) {
  std::size_t answered = 0;
  for (std::size_t k = 0; k < units.size();) {
    std::string segs;
    std::size_t n = 0, chars = 0;
    for (; k < units.size() && n < 32 && (n == 0 || chars + units[k].size() <= 12000); ++k, ++n) {
      segs += fmt::format("<seg id=\"{}\">{}</seg>\n", n, units[k]);
      chars += units[k].size();
    }
    Json body = {{"model", "mock"},
                 {"max_tokens", 12000},
                 {"messages", Json::array({Json{{"role", "system"}, {"content", "Translate into German."}},
                                           Json{{"role", "user"}, {"content", segs}}})}};
    std::string reply = mock_post(h, url, body.dump());
    auto j = parse_lenient(reply);
    if (j && j->is_object() && j->contains("choices") && (*j)["choices"].is_array() && !(*j)["choices"].empty()) ++answered;
  }
  return answered;
}

// The floor of a run of the book: unpacking, parsing, the requests and one deflate a chapter, as
// directly as they can be done, `concurrency` chapters at once. Wall seconds; negative on failure.
double floor_seconds(int chapters, int paragraphs, int concurrency) {
  TempDir dir;
  MockModel mock;
  EpubBuilder b;
  b.chapters = chapters;
  b.paragraphs = paragraphs;
  fs::path src = dir / "book.epub";
  b.write(src);
  const std::string url = mock.base() + "/chat/completions";
  const double cpu0 = own_cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  auto zip = engine::ZipArchive::open(src);
  if (!zip) return -1;
  auto book = engine::read_epub(**zip);
  if (!book) return -1;
  const auto refs = engine::spine_chapters(*book);
  std::set<std::string> chapter_paths;
  for (const auto& r : refs) chapter_paths.insert(r.path);
  for (const auto& name : (*zip)->names())
    if (!chapter_paths.count(name)) (void)(*zip)->read(name);
  std::atomic<std::size_t> next{0}, requests{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    CURL* h = curl_easy_init();
    for (std::size_t k; (k = next.fetch_add(1)) < refs.size();) {
      auto text = (*zip)->read(refs[k].path);
      auto doc = text ? engine::Chapter::read(*text).doc : nullptr;
      if (!doc) {
        failed = true;
        continue;
      }
      std::vector<std::string> units;
      for (std::size_t i = 0; i < doc->block_count(); ++i)
        if (doc->block_text(i).find_first_not_of(" \t\r\n") != std::string::npos) units.push_back(doc->block_inner(i));
      requests += ask_mock(h, url, units);
      (void)deflate_as_book(doc->serialize());
    }
    curl_easy_cleanup(h);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < concurrency; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  // The contents: one request for the navigation's labels.
  CURL* h = curl_easy_init();
  std::vector<std::string> labels;
  for (const auto& r : refs) labels.push_back(fmt::format("Chapter {}", r.sid));
  Json body = {{"model", "mock"}, {"messages", Json::array({Json{{"role", "user"}, {"content", fmt::format("<seg id=\"0\">{}</seg>", labels.front())}}})}};
  requests += !mock_post(h, url, body.dump()).empty();
  curl_easy_cleanup(h);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) return -1;
  std::printf("    floor: %zu requests answered, processor time %.3f s\n", requests.load(), own_cpu_seconds() - cpu0);
  return seconds;
}

// One chapter whose answer takes longer than a minute: the bytes the engine writes to files while
// it waits 60 s on it (from the moment the request is at the mock).
long long bytes_written_while_waiting() {
  TempDir dir;
  MockModel mock({"--latency-ms", "600000"});
  EpubBuilder b;
  b.chapters = 1;
  b.paragraphs = 4;
  fs::path src = dir / "book.epub";
  b.write(src);
  EngineEnv env{dir.path(), mock.base(), {{"ORVIK_CUSTOM_PARALLEL", "1"}}};
  fs::path db = dir / "state.db";
  (void)engine::StateDb::open(db);
  auto engine = std::make_unique<Child>(std::vector<std::string>{engine_binary()}, env.env());
  std::string job = new_job_id();
  engine->send(start_command(job, src, dir / "out.epub", 1));
  bool asked = eventually([&] {
    Json flight = mock_get(mock.port(), "/control/in_flight");
    return flight.is_object() && flight.value("requests", 0) >= 1;
  }, std::chrono::milliseconds(60000));
  long long before = io_field(engine->pid(), "write_bytes");
  std::this_thread::sleep_for(std::chrono::seconds(60));
  long long after = io_field(engine->pid(), "write_bytes");
  engine->send(R"({"cmd":"shutdown"})");
  engine->wait();
  if (!asked || before < 0 || after < 0) return -1;
  return after - before;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
  int runs = 3;
  if (const char* r = std::getenv("ORVIK_BENCH_RUNS"); r && std::atoi(r) > 0) runs = std::atoi(r);
  // `ORVIK_BENCH_DIGESTS=1`: only the hashes of the 300-chapter book (to take them from a build).
  if (const char* d = std::getenv("ORVIK_BENCH_DIGESTS"); d && *d == '1') {
    Figures f = run_book(300, 40, 0, 8);
    std::printf("output book %s, translated chapters %s%s\n", f.book_digest.c_str(), f.chapters_digest.c_str(),
                f.ok ? "" : " (FAILED)");
    return f.ok ? 0 : 1;
  }
  // `ORVIK_BENCH_BOOK=<chapters>`: only one run of a book of that many chapters.
  if (const char* n = std::getenv("ORVIK_BENCH_BOOK"); n && std::atoi(n) > 0) {
    Figures f = run_book(std::atoi(n), 40, 0, 8);
    print(fmt::format("{} chapters, instant:", std::atoi(n)).c_str(), f);
    std::printf("    processor time %.2f ms a chapter\n", f.cpu_seconds / std::atoi(n) * 1e3);
    return f.ok ? 0 : 1;
  }
  // The 300-chapter run and its floor, taken in turn so that both meet the machine's load alike.
  std::vector<Figures> smalls;
  std::vector<double> floors, engine_times, small_cpu, second_times;
  for (int i = 0; i < runs; ++i) {
    floors.push_back(floor_seconds(300, 40, 8));
    smalls.push_back(run_book(300, 40, 0, 8));
    print("300 chapters, instant:", smalls.back());
    std::printf("    floor of the same book: %.3f s\n", floors.back());
    engine_times.push_back(smalls.back().engine_seconds);
    small_cpu.push_back(smalls.back().cpu_seconds);
    Figures second = run_book(300, 40, 0, 8, true);
    print("  the engine's second run:", second);
    second_times.push_back(second.ok ? second.engine_seconds : 0);
  }
  // For information: the floor measures its work in a process that has done it before; an
  // engine's second run is the same for the engine.
  auto print_second = [&] {
    const double s2 = median(second_times), fl = median(floors);
    std::printf("    for information, the engine's second run / the floor = %.3f s / %.3f s = %.2f\n", s2, fl, fl > 0 ? s2 / fl : 0);
  };
  // `ORVIK_BENCH_FLOOR=1`: only the 300-chapter runs against their floor.
  if (const char* d = std::getenv("ORVIK_BENCH_FLOOR"); d && *d == '1') {
    const double e = median(engine_times), fl = median(floors);
    std::printf("300 chapters / their floor = %.3f s / %.3f s = %.2f (median of %d; engine CPU %.3f s)\n", e, fl,
                fl > 0 ? e / fl : 0, runs, median(small_cpu));
    print_second();
    return 0;
  }
  const Figures& small = smalls.front();
  Figures big = run_book(3000, 40, 0, 8);
  print("3,000 chapters, instant:", big);
  Figures huge = run_book(10000, 40, 0, 8);
  print("10,000 chapters, instant:", huge);
  Figures slow = run_book(300, 12, 200, 8);
  print("300 chapters, 200 ms:", slow);
  long long waiting = bytes_written_while_waiting();
  std::printf("waiting 60 s on one answer: %.1f KB written to files\n", static_cast<double>(waiting) / 1e3);

  bool pass = std::all_of(smalls.begin(), smalls.end(), [](const Figures& f) { return f.ok; }) && big.ok && huge.ok && slow.ok;
  auto line = [&](bool met, const std::string& text) {
    pass = pass && met;
    std::printf("  %s: %s\n", text.c_str(), verdict(met));
  };
  const double small_seconds = median(engine_times), floor = median(floors);
  line(small_seconds <= 0.8, fmt::format("300 chapters in {:.3f} s, median of {} (target <= 0.8 s)", small_seconds, runs));
  line(floor > 0 && small_seconds <= 1.1 * floor,
       fmt::format("300 chapters / their floor = {:.3f} s / {:.3f} s = {:.2f} (target <= 1.1)", small_seconds, floor,
                   floor > 0 ? small_seconds / floor : 0));
  print_second();
  double wall_ratio = small_seconds > 0 ? big.engine_seconds / small_seconds : 0;
  double cpu_ratio = median(small_cpu) > 0 ? big.cpu_seconds / median(small_cpu) : 0;
  line(wall_ratio <= 11, fmt::format("engine time 3,000 / 300 = {:.2f} (target <= 11)", wall_ratio));
  line(cpu_ratio <= 11, fmt::format("CPU 3,000 / 300 = {:.2f} (target <= 11)", cpu_ratio));
  line(huge.cpu_seconds / 10000 <= 0.0025,
       fmt::format("10,000 chapters: processor time {:.2f} ms a chapter (target <= 2.5 ms)", huge.cpu_seconds / 10000 * 1e3));
  for (const Figures* f : {&small, static_cast<const Figures*>(&big)}) {
    int n = f == &small ? 300 : 3000;
    double ratio = f->out_bytes > 0 ? static_cast<double>(f->written) / static_cast<double>(f->out_bytes) : 0;
    line(f->written >= 0 && ratio <= 3,
         fmt::format("{} chapters: bytes written to files / output book = {:.2f}, {:.1f} KB a chapter (target <= 3)", n, ratio,
                                 static_cast<double>(f->written) / n / 1e3));
    if (f->out_bytes > 0) {
      long long floor_bytes = f->out_bytes + f->source_copy + f->chapters_kept + f->model_log;
      std::printf("    of which must stay: output %.2f MB, source copy %.2f MB, translated chapters %.2f MB, model log %.2f MB "
                  "= %.2f x the output; bookkeeping beyond them %.2f MB\n",
                  static_cast<double>(f->out_bytes) / 1e6, static_cast<double>(f->source_copy) / 1e6,
                  static_cast<double>(f->chapters_kept) / 1e6, static_cast<double>(f->model_log) / 1e6,
                  static_cast<double>(floor_bytes) / static_cast<double>(f->out_bytes),
                  static_cast<double>(f->written - floor_bytes) / 1e6);
    }
  }
  line(big.peak_kib >= 0 && big.peak_kib <= 80 * 1024,
       fmt::format("peak memory at 3,000 chapters {:.1f} MiB (target <= 80 MiB)", static_cast<double>(big.peak_kib) / 1024.0));
  line(slow.in_flight >= 7, fmt::format("requests in flight at 8 chapters at once, 200 ms answers: average {:.2f}, most {} "
                                        "(target average >= 7)",
                                        slow.in_flight, slow.in_flight_max));
  bool same = std::all_of(smalls.begin(), smalls.end(), [&](const Figures& f) {
    return f.book_digest == kTodaysBook300 && f.chapters_digest == kTodaysChapters300;
  });
  line(same, fmt::format("300 chapters: the output book {} and its translated chapters {} as today's", small.book_digest,
                         small.chapters_digest));
  line(waiting >= 0 && waiting <= 64 * 1000,
       fmt::format("bytes written to files while waiting 60 s on one answer: {:.1f} KB (target <= 64 KB)",
                   static_cast<double>(waiting) / 1e3));
  std::printf("targets: %s\n", verdict(pass));
  return pass ? 0 : 1;
}
