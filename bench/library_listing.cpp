// list_library over 2,000 book folders with a state.db of 5,000 rows, against reading the same files
// with `cat`. Targets: under 100 ms per listing, and within 2x the time `cat` takes to read every
// file the listing opens (both warm, median of the runs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/listing.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

// POSIX leaves this declaration to the program; cat_all hands it to the child so that cat runs in
// this process's environment.
extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kBooks = 2000;

// Creates the parent folders first, so callers can write straight into a new book folder. The
// stream is a temporary, closed at the end of its statement, so the text is out before the next
// step.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds the whole fixture in its constructor. dir, root and db must stay in this order, since
// members are initialised as declared and each is derived from the one before.
struct Library {
  orvik::test::TempDir dir;
  fs::path root = dir.path();
  fs::path db = root / "state.db";
  std::vector<std::string> opened;  // every file the listing reads

  Library() {
    orvik::test::make_state_db(db);
    orvik::test::FixtureDb h(db);
    auto exec = [&](const std::string& sql) { h.exec(sql); };
    // One transaction holds all the inserts, which spares a commit per statement.
    exec("BEGIN");
    std::string ratings = "{";
    // Counts state rows across both tables: 2 for each of 2,000 books make 4,000, the batch rows
    // add 500, and the filling loop adds the last 500 to reach 5,000.
    int rows = 0;
    for (int i = 0; i < kBooks; ++i) {
      // Twelve hex digits: book 10 ends in "00a". The filler rows below start from a different
      // base, so their ids never meet a book's.
      const std::string id = fmt::format("{:012x}", 0xb00000000000ULL + i);
      const fs::path book = root / id;
      // Every fourth book (3, 7, 11 ...) is cancelled: 1,500 complete, 500 cancelled.
      const bool done = i % 4 != 3;
      // Two job rows per book (an older run and the newest) and a batch row for every fourth book.
      exec(fmt::format("INSERT INTO job_state (job_id, status, epub_id, job_kind, target_language, error, output_path, "
                          "updated_at) VALUES ('old-{0}', 'failed', '{1}', 'translate', 'de', 'timeout', NULL, {2}), "
                          "('new-{0}', '{3}', '{1}', 'translate', 'de', NULL, '{4}', {5})",
                          i, id, 1700000000.0 + i, done ? "complete" : "cancelled",
                          (book / "Book (German).epub").string(), 1700100000.0 + i));
      // The new row is dated 100,000 seconds after the old one for every book, so which of the two
      // is newest is never in doubt.
      rows += 2;
      // These 500 books are all complete ones, as i % 4 is 0 and not 3.
      if (i % 4 == 0) {
        exec(fmt::format("INSERT INTO batch_state (epub_id, job_id, status, provider, provider_batch_id, updated_at, "
                            "extra) VALUES ('{}', 'new-{}', 'finalized', 'openai', 'batch_{}', {}, "
                            "'{{\"model\":\"gpt-5\",\"custom_id_map\":{{\"r1\":\"c1\",\"r2\":\"c2\"}},"
                            "\"batch_progress\":{{\"completed\":2}}}}')",
                            id, i, i, 1700100000.0 + i));
        ++rows;
      }
      const std::string meta = fmt::format(
          "{{\"title\":\"Book number {}\",\"author\":\"A. Writer\",\"language\":\"en\",\"target_language\":\"de\","
          "\"uploaded_at\":\"2026-01-01T10:00:00Z\",\"cover\":\"cover.jpg\",\"source_file\":\"upload.epub\",\"epub_id\":\"{}\"}}",
          i, id);
      write(book / "meta.json", meta);
      // opened has to follow what the listing really reads: a file too many or too few here shifts
      // the time of cat and with it the ratio.
      opened.push_back((book / "meta.json").string());
      // Cancelled books get neither the summary nor the translated epub, though their newest row
      // carries an output path all the same.
      if (done) {
        write(book / "production_summary.json",
              fmt::format("{{\"job_id\":\"new-{}\",\"model\":\"gpt-5\",\"model_label\":\"GPT-5\",\"mode\":\"standard\","
                          "\"cost_usd\":1.25,\"glossary_cost_usd\":0.1,\"started_at\":1,\"finished_at\":2,"
                          "\"translatable_chapters\":30,\"total_chapters\":32,\"usage_by_model\":{{\"gpt-5\":"
                          "{{\"prompt_tokens\":120000,\"completion_tokens\":90000,\"cost_usd\":1.25}}}}}}",
                          i));
        opened.push_back((book / "production_summary.json").string());
        write(book / "Book (German).epub", "epub");
      }
      // 400 books, cancelled ones among them (book 15, for example).
      if (i % 5 == 0) {
        write(book / "polish_summary.json", "{\"model\":\"claude-x\",\"model_label\":\"Claude X\",\"cost_usd\":0.5}");
        opened.push_back((book / "polish_summary.json").string());
        write(book / "Book (Polished).epub", "epub");
      }
      write(book / "glossary.json",
            "{\"names\":[{\"source\":\"Mara\",\"target\":\"Mara\"}],\"terms\":[],\"voice_profile\":{\"tone\":\"calm\"},"
            "\"extracted_by\":{\"names\":\"gpt-5\",\"voice_profile\":\"gpt-5\"}}");
      if (!done) opened.push_back((book / "glossary.json").string());  // read for cancelled books only
      // The cover and the chapter are on disk but not in opened, so cat does not read them.
      write(book / "cover.jpg", std::string(2048, 'j'));
      write(book / "chapters" / "c1.xhtml", "<html/>");
      // Rates 200 books. The comma goes before each entry except that of book 0, the first, so the
      // object needs only its closing brace after the loop.
      if (i % 10 == 0) ratings += fmt::format("{}\"{}\":{{\"translate\":{{\"rating\":\"good\",\"rated_at\":1.0}}}}", i ? "," : "", id);
    }
    // Fill the tables to 5,000 rows with runs of books that are no longer in the library.
    for (int k = 0; rows < 5000; ++k, ++rows)
      exec(fmt::format("INSERT INTO job_state (job_id, status, epub_id, updated_at) VALUES ('gone-{}', 'complete', "
                          "'{:012x}', {})",
                          k, 0xc00000000000ULL + k, 1600000000.0 + k));
    exec("COMMIT");
    write(root / "ratings.json", ratings + "}");
    opened.push_back((root / "ratings.json").string());
    // The list now has 4,402 files: 2,000 meta, 1,500 production, 400 polish, 500 glossary, the
    // ratings and the database.
    opened.push_back(db.string());
  }
};

// Sorts its own copy. v must not be empty; for an even count this is the upper of the two middle
// values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each call by itself, so a single slow run moves the median little. runs must be at least
// 1.
template <class F>
double median_ms(int runs, F fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  return median(t);
}

// argv borrows the characters of files, which must stay alive until the spawn returns. The casts
// only satisfy the signature of posix_spawnp.
void cat_all(const std::vector<std::string>& files) {
  std::vector<char*> argv{const_cast<char*>("cat")};
  for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's output is thrown away, so no terminal or pipe slows cat down.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so anything but 0 is a failure.
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cannot run cat");
  posix_spawn_file_actions_destroy(&fa);
  // Waiting for the child makes the measured time cover the whole of cat's run, and reaps it
  // before the next.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  Library lib;
  auto list = [&] {
    auto r = orvik::library::build_library(lib.db);
    // A listing that fails or comes up short ends the benchmark, so no time is given for partial
    // work.
    if (!r || r->size() != kBooks) throw std::runtime_error("list_library did not list every book");
    benchmark::DoNotOptimize(r);
  };
  list();
  cat_all(lib.opened);  // both warm
  const double listing = median_ms(21, list);
  const double cat = median_ms(21, [&] { cat_all(lib.opened); });
  const double ratio = listing / cat;
  // The database's share: the same state.db beside no book folders.
  const fs::path alone = lib.root / "db-alone";
  // Made only after the timings above, so the extra folder under root is not there while the full
  // library is measured.
  fs::create_directories(alone);
  fs::copy_file(lib.db, alone / "state.db");
  const double db_only = median_ms(21, [&] { benchmark::DoNotOptimize(orvik::library::build_library(alone / "state.db")); });
  std::printf("list_library, %d book folders, 5,000 state rows: %.1f ms (target < 100 ms) %s\n", kBooks, listing,
              listing < 100 ? "ok" : "MISSED");
  std::printf("  of which reading state.db: %.1f ms\n", db_only);
  std::printf("cat of the %zu files it opens: %.1f ms; listing / cat = %.2f (target <= 2.00) %s\n", lib.opened.size(), cat,
              ratio, ratio <= 2.0 ? "ok" : "MISSED");
  // A missed target shows as MISSED in the output and leaves the exit code at 0.
  return 0;
}
