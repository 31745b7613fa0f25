// Cancel, rate limits, crash and restart, shutdown, start-up reconciliation, the one-shot frame.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/job_reads.hpp"
#include "db/writes.hpp"
#include "engine_support.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "common/atomic_store.hpp"
#include "common/chapter_pack.hpp"
#include "runs/context.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

struct Book {
  fs::path epub, out;
};

Book make_book(const TempDir& dir, int chapters) {
  EpubBuilder b;
  b.chapters = chapters;
  Book bk{dir / "book.epub", dir / "out.epub"};
  b.write(bk.epub);
  return bk;
}

std::string start_line(const std::string& job, const Book& b, const std::string& extra = "") {
  return fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"French","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}","chapter_concurrency":1{}}})",
      job, b.epub.string(), b.out.string(), extra);
}

std::size_t done_count(const fs::path& db, const std::string& job) {
  Json e = extra_of(job_row(db, job));
  return e.contains("done_indices") && e["done_indices"].is_array() ? e["done_indices"].size() : 0;
}

std::string status_of(const fs::path& db, const std::string& job) {
  Json r = job_row(db, job);
  return r.is_object() && r["status"].is_string() ? r["status"].get<std::string>() : "";
}

}  // namespace

TEST(RunControl, CancelByRequestAndByFlagEndsTheRunKeepingFinishedChapters) {
  for (bool by_flag : {false, true}) {
    SCOPED_TRACE(by_flag ? "cancelled flag" : "cancel request");
    TempDir dir;
    MockModel mock({"--latency-ms", "300"});
    Book b = make_book(dir, 8);
    // The last chapter is held at the model: the run is still at work when it is stopped.
    ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":"Chapter 8:"})")["ok"] == true);
    EngineEnv env{dir.path(), mock.base(), {}};
    auto engine = env.start();
    std::string job = new_job_id();
    fs::path db = dir / "state.db";
    engine->send(start_line(job, b));
    ASSERT_TRUE(eventually([&] { return done_count(db, job) >= 1; })) << engine->stderr_text();
    auto t0 = std::chrono::steady_clock::now();
    if (by_flag) {
      ASSERT_TRUE(db::mark_job_cancelled(db, job));
    } else {
      engine->send(fmt::format(R"({{"cmd":"cancel","job_id":"{}"}})", job));
    }
    ASSERT_TRUE(eventually([&] { return status_of(db, job) == "cancelled"; }, std::chrono::milliseconds(5000)))
        << job_row(db, job).dump(2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
    Json row = job_row(db, job);
    Json extra = extra_of(row);
    EXPECT_EQ(row["phase"], "cancelled");
    ASSERT_GE(extra["done_indices"].size(), 1u);
    EXPECT_LT(extra["done_indices"].size(), 8u);
    std::string epub_id = row["epub_id"].get<std::string>();
    auto translated = TranslatedChapters::open(dir / epub_id);
    for (const auto& i : extra["done_indices"]) EXPECT_TRUE(translated.read(fmt::format("ch{}", i.get<int>() + 1)));
    EXPECT_FALSE(fs::exists(b.out));
  }
}

// Chapters that finish out of order, several at once, each take their own place in the row's
// lists; a run stopped half way leaves them as they stood (nothing rewrites them at a cancel), and
// the book's records written beside the run are on disk by the time the row says so.
TEST(RunControl, ListsOfFinishedChaptersStayInOrderWhileChaptersFinishAtOnce) {
  TempDir dir;
  MockModel mock({"--latency-ms", "150"});
  Book b = make_book(dir, 24);
  // The last chapter is held at the model: the run is still at work when it is stopped.
  ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":"Chapter 24:"})")["ok"] == true);
  EngineEnv env{dir.path(), mock.base(), {{"ORVIK_CUSTOM_PARALLEL", "6"}}};
  auto engine = env.start();
  std::string job = new_job_id();
  fs::path db = dir / "state.db";
  std::string line = start_line(job, b);
  line.replace(line.find(R"("chapter_concurrency":1)"), std::string(R"("chapter_concurrency":1)").size(), R"("chapter_concurrency":6)");
  engine->send(line);
  ASSERT_TRUE(eventually([&] { return done_count(db, job) >= 7; })) << engine->stderr_text();
  engine->send(fmt::format(R"({{"cmd":"cancel","job_id":"{}"}})", job));
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "cancelled"; })) << job_row(db, job).dump(2);
  Json row = job_row(db, job);
  Json extra = extra_of(row);
  ASSERT_TRUE(extra["done_indices"].is_array());
  std::vector<int> done;
  for (const auto& i : extra["done_indices"]) done.push_back(i.get<int>());
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(std::adjacent_find(done.begin(), done.end()), done.end());
  EXPECT_GE(done.size(), 7u);
  EXPECT_EQ(extra["chapters_done"].get<std::size_t>(), done.size() + extra["skipped_indices"].size());
  EXPECT_TRUE(extra["failed_indices"].empty());
  fs::path book = dir / row["epub_id"].get<std::string>();
  auto translated = TranslatedChapters::open(book);
  for (int i : done) EXPECT_TRUE(translated.read(fmt::format("ch{}", i + 1))) << i;
  for (const char* record : {"meta.json", "chapter_choice.json", "chapters/source_paths.json", "translate_prompt.json"})
    EXPECT_TRUE(fs::exists(book / record)) << record;
}

TEST(RunControl, ASecondRunOnABookBeingWorkedOnIsRefusedBeforeItWrites) {
  TempDir dir;
  MockModel mock({"--latency-ms", "300"});
  Book b = make_book(dir, 6);
  // The first run's last chapter is held at the model until the second run has been refused.
  ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":"Chapter 6:"})")["ok"] == true);
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  fs::path db = dir / "state.db";
  std::string first = new_job_id(), second = new_job_id();
  engine->send(start_line(first, b));
  ASSERT_TRUE(eventually([&] { return done_count(db, first) >= 1; })) << engine->stderr_text();
  // The same file picked again gives the same book folder: the second run is refused.
  engine->send(start_line(second, b));
  ASSERT_TRUE(eventually([&] { return status_of(db, second) == "failed"; })) << job_row(db, second).dump(2);
  EXPECT_NE(job_row(db, second)["error"].get<std::string>().find("already being worked on"), std::string::npos);
  std::string epub_id = job_row(db, first)["epub_id"].get<std::string>();
  EXPECT_FALSE(fs::exists(dir / epub_id / "run_failure.json"));
  ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":""})")["ok"] == true);
  // The first run goes on to the end; once it has ended the book takes a new run again.
  ASSERT_TRUE(eventually([&] { return status_of(db, first) == "complete"; }, std::chrono::milliseconds(30000)))
      << job_row(db, first).dump(2) << engine->stderr_text();
  std::string third = new_job_id();
  engine->send(start_line(third, b));
  ASSERT_TRUE(eventually([&] { return status_of(db, third) == "complete"; }, std::chrono::milliseconds(30000)))
      << job_row(db, third).dump(2);
}

// Two engines on one state database, both handed the same run: the one that holds the run carries
// it out, the other leaves it, its row and its book alone; the model sees every chapter once.
TEST(RunControl, ASecondEngineHandedTheSameRunLeavesItToTheFirst) {
  TempDir dir;
  MockModel mock({"--latency-ms", "300"});
  Book b = make_book(dir, 6);
  EngineEnv env{dir.path(), mock.base(), {}};
  auto first = env.start();
  fs::path db = dir / "state.db";
  std::string job = new_job_id();
  first->send(start_line(job, b));
  ASSERT_TRUE(eventually([&] { return done_count(db, job) >= 1; })) << first->stderr_text();
  // The rest of the run is held at the model until the second engine has been handed it, so the
  // first is still at work then however slow the machine.
  ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":"into French"})")["ok"] == true);
  auto second = env.start();
  second->send(start_line(job, b));
  const std::string refused = fmt::format("[run {}] not started: another engine is carrying out this run", job);
  ASSERT_TRUE(eventually([&] { return slurp(dir / "sidecar.log").find(refused) != std::string::npos; }))
      << slurp(dir / "sidecar.log");
  ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":""})")["ok"] == true);
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << job_row(db, job).dump(2);
  EXPECT_TRUE(fs::exists(b.out));
  auto texts = mock.user_texts();
  std::set<std::string> unique(texts.begin(), texts.end());
  EXPECT_EQ(unique.size(), texts.size()) << "a request was sent twice";
  EXPECT_EQ(db_rows(db, "SELECT job_id FROM job_state").size(), 1u);
  // The run let go of its lock when it ended: another engine may take the job up again.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dir / ".orvik-runs"); }));
}

TEST(RunControl, RateLimitStormIsReportedAndTheRunStillCompletes) {
  TempDir dir;
  MockModel mock({"--fail-429", "6", "--retry-after", "0.2"});
  Book b = make_book(dir, 3);
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  fs::path db = dir / "state.db";
  engine->send(start_line(job, b));
  bool saw_waiting = false;
  Json waiting_record;
  ASSERT_TRUE(eventually([&] {
    Json e = extra_of(job_row(db, job));
    if (e.contains("rate_limit") && e["rate_limit"].value("waiting", false)) {
      saw_waiting = true;
      waiting_record = e["rate_limit"];
    }
    std::string s = status_of(db, job);
    return s == "complete" || s == "failed";
  })) << engine->stderr_text();
  ASSERT_EQ(status_of(db, job), "complete") << job_row(db, job).dump(2);
  Json rl = extra_of(job_row(db, job))["rate_limit"];
  EXPECT_EQ(rl["hits_429"], 6);
  EXPECT_EQ(rl["last_status"], 429);
  EXPECT_EQ(rl["retry_after_s"], 0.2);
  EXPECT_EQ(rl["calls_failed"], 0);
  EXPECT_TRUE(saw_waiting);
  // What the progress screen reads: while waiting, the wait and its cause, the failures so far;
  // after the run, every request answered and the failure count back at zero.
  ASSERT_TRUE(waiting_record.is_object());
  EXPECT_TRUE(waiting_record["waiting_is_rate_limit"].get<bool>());
  EXPECT_TRUE(waiting_record["waiting_seconds"].is_number());
  EXPECT_GE(waiting_record["consecutive_failures"].get<std::int64_t>(), 1);
  EXPECT_EQ(waiting_record["last_error"], "RateLimitError");
  EXPECT_EQ(rl["consecutive_failures"], 0);
  EXPECT_TRUE(rl["waiting_seconds"].is_null());
  EXPECT_EQ(rl["requests_unanswered"], 0);
  EXPECT_EQ(rl["requests_sent"], rl["requests_answered"]);
  EXPECT_GE(rl["requests_sent"].get<std::int64_t>(), 7);
  // The model log records the failed tries too.
  std::string epub_id = job_row(db, job)["epub_id"].get<std::string>();
  std::string log = slurp(dir / epub_id / "exchange_log.jsonl");
  EXPECT_NE(log.find("\"status\":429"), std::string::npos);
  EXPECT_EQ(mock_call(mock, "/control/stats")["rate_limited"], 6);
}

// Chapters run side by side: the answers of the other chapters must not clear the wait of the one
// call that sleeps after a 429, or the progress screen never sees it.
TEST(RunControl, RateLimitWaitStaysShownWhileOtherChaptersAreAnswered) {
  TempDir dir;
  MockModel mock({"--fail-429", "1", "--retry-after", "3"});
  Book b = make_book(dir, 3);
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  fs::path db = dir / "state.db";
  std::string line = start_line(job, b);
  const std::string one = R"("chapter_concurrency":1)";
  line.replace(line.find(one), one.size(), R"("chapter_concurrency":3)");
  engine->send(line);
  ASSERT_TRUE(eventually([&] { return done_count(db, job) == 2 || status_of(db, job) == "complete"; })) << engine->stderr_text();
  Json row = job_row(db, job);
  ASSERT_EQ(row["status"], "running") << row.dump(2);
  Json rl = extra_of(row)["rate_limit"];
  EXPECT_EQ(rl["waiting"], true) << rl.dump(2);
  EXPECT_EQ(rl["waiting_is_rate_limit"], true);
  EXPECT_EQ(rl["waiting_seconds"], 3.0);
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << engine->stderr_text();
  rl = extra_of(job_row(db, job))["rate_limit"];
  EXPECT_EQ(rl["waiting"], false);
  EXPECT_TRUE(rl["waiting_seconds"].is_null());
}

TEST(RunControl, KilledEngineResumesOnRestartWithoutRedoingChapters) {
  TempDir dir;
  MockModel mock({"--latency-ms", "250"});
  Book b = make_book(dir, 8);
  // The last chapter is held at the model until the engine is killed: the run is still at work then.
  ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":"Chapter 8:"})")["ok"] == true);
  EngineEnv env{dir.path(), mock.base(), {}};
  fs::path db = dir / "state.db";
  std::string job = new_job_id();
  std::map<std::string, std::string> before;  // sid -> its translation when the engine was killed
  std::string pack_before;
  std::string epub_id;
  {
    auto engine = env.start();
    engine->send(start_line(job, b));
    ASSERT_TRUE(eventually([&] { return done_count(db, job) >= 3; })) << engine->stderr_text();
    engine->kill(SIGKILL);
    ASSERT_TRUE(engine->wait());
  }
  ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":""})")["ok"] == true);
  ASSERT_EQ(status_of(db, job), "running");
  epub_id = job_row(db, job)["epub_id"].get<std::string>();
  Json done_before = extra_of(job_row(db, job))["done_indices"];
  fs::path pack = dir / epub_id / "chapters" / kTranslatedPackName;
  pack_before = read_file(pack).value_or("");
  {
    auto translated = TranslatedChapters::open(dir / epub_id);
    for (const auto& i : done_before) {
      std::string sid = fmt::format("ch{}", i.get<int>() + 1);
      auto text = translated.read(sid);
      ASSERT_TRUE(text) << sid;
      before[sid] = *text;
    }
  }
  long requests_at_kill = mock_call(mock, "/control/stats")["chat_requests"].get<long>();
  // The row as an engine that kept the chapter lists in the row's extra left it.
  ASSERT_TRUE(db_exec(db, fmt::format(
      "UPDATE job_state SET extra = json_set(extra, '$.chapter_labels', json((SELECT chapter_labels FROM job_chapters "
      "WHERE job_id = '{0}')), '$.chapter_sids', json((SELECT chapter_sids FROM job_chapters WHERE job_id = '{0}'))) "
      "WHERE job_id = '{0}'; DELETE FROM job_chapters;",
      job)));
  ASSERT_EQ(extra_of(job_row(db, job))["chapter_sids"].size(), 8u);

  auto engine = env.start();
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << job_row(db, job).dump(2);
  Json extra = extra_of(job_row(db, job));
  EXPECT_EQ(extra["done_indices"].size(), 8u);
  // The resumed run moved the lists out of the row into their own record.
  EXPECT_FALSE(extra.contains("chapter_sids"));
  EXPECT_FALSE(extra.contains("chapter_labels"));
  auto lists = db_rows(db, fmt::format("SELECT chapter_sids FROM job_chapters WHERE job_id = '{}'", job));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(Json::parse(lists[0]["chapter_sids"].get<std::string>()).size(), 8u);
  // The chapters are kept appended one after another: what the killed engine wrote stays as it
  // was (a chapter it was writing when killed may be cut off), every chapter finished then appears
  // once, and all eight read back.
  std::string pack_after = read_file(pack).value_or("");
  ASSERT_GT(pack_after.size(), 0u);
  auto translated = TranslatedChapters::open(dir / epub_id);
  for (const auto& [sid, text] : before) {
    EXPECT_EQ(translated.read(sid), text) << sid;
    std::string name = sid + ".xhtml";
    name.push_back('\0');
    std::size_t first = pack_after.find(name);
    EXPECT_NE(first, std::string::npos) << sid;
    EXPECT_LT(first, pack_before.size()) << sid << " was written again";
    EXPECT_EQ(pack_after.find(name, first + 1), std::string::npos) << sid << " was written again";
  }
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(translated.read(fmt::format("ch{}", i))) << i;
  // The book is assembled from the chapters of both engines.
  zip_t* z = zip_open(b.out.c_str(), ZIP_RDONLY, nullptr);
  ASSERT_TRUE(z);
  for (int i = 1; i <= 8; ++i) {
    std::string entry = fmt::format("OEBPS/chapter{}.xhtml", i);
    zip_stat_t zs;
    ASSERT_EQ(zip_stat(z, entry.c_str(), 0, &zs), 0) << entry;
    std::string data(zs.size, '\0');
    zip_file_t* f = zip_fopen(z, entry.c_str(), 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(zip_fread(f, data.data(), zs.size), static_cast<zip_int64_t>(zs.size));
    zip_fclose(f);
    EXPECT_NE(data.find(fmt::format("\xC2\xABPARAGRAPH 0 OF CHAPTER {} TELLS HOW", i)), std::string::npos) << entry;
  }
  zip_close(z);
  // One request per chapter and one for the contents list: the finished chapters were not asked
  // again; at most the chapter in flight at the kill is asked twice.
  long total = mock_call(mock, "/control/stats")["chat_requests"].get<long>();
  EXPECT_LE(total, 8 + 1 + 1);
  EXPECT_GE(total, 8 + 1);
  EXPECT_GT(total, requests_at_kill);
  // Every navigation entry took its chapter's translated title, from the chapters the killed
  // engine translated and from those translated after the restart alike: the contents request
  // (the last) asks only for what no chapter gives.
  auto asked = mock.user_texts();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().find("Chapter"), std::string::npos) << asked.back();
  EXPECT_NE(asked.back().find("Contents"), std::string::npos) << asked.back();
  EXPECT_TRUE(fs::exists(b.out));
  // The record of the chapters names all eight, each once, as this run's.
  Json state = engine::runs::read_translation_state(dir / epub_id);
  ASSERT_TRUE(state["chapters"].is_object());
  EXPECT_EQ(state["chapters"].size(), 8u);
}

// Chapters worked on at once each have their request open: for a provider without a limit of its
// own every chapter gets a slot, while the custom endpoint's own `parallel` still holds.
TEST(RunControl, ChaptersAtOnceKeepTheirRequestsOpenWithinTheEndpointsLimit) {
  struct Case {
    const char* model;
    std::optional<std::string> parallel;
    int most;
  } cases[] = {{"gpt-4o-mini", std::nullopt, 8}, {"custom/mock", "2", 2}};
  for (const auto& k : cases) {
    TempDir dir;
    MockModel mock({"--latency-ms", "300"});
    Book b = make_book(dir, 12);
    EngineEnv env{dir.path(), mock.base(), {{"ORVIK_TEST_MODEL_BASE_URL", mock.base()}, {"ORVIK_CUSTOM_PARALLEL", k.parallel}}};
    // Every request is held at the model until as many as the limit are open, so they are all
    // open at once however slow the machine.
    ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":"into French"})")["ok"] == true);
    auto engine = env.start();
    std::string job = new_job_id();
    engine->send(fmt::format(
        R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"French","model":"{}","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}","chapter_concurrency":8}})",
        job, b.epub.string(), k.model, b.out.string()));
    ASSERT_TRUE(eventually([&] { return mock_call(mock, "/control/in_flight")["requests"].get<int>() >= k.most; })) << k.model;
    ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":""})")["ok"] == true);
    fs::path db = dir / "state.db";
    ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << k.model << job_row(db, job).dump(2);
    EXPECT_EQ(mock_call(mock, "/control/in_flight")["max"], k.most) << k.model;
  }
}

// The record of finished chapters is the state file with the lines appended since it was last
// written: a later line wins, and a line cut short by a crash is passed over.
TEST(ChapterRecord, StateFileAndItsAppendedLinesReadAsOne) {
  TempDir dir;
  ASSERT_TRUE(write_text_atomic(dir / "translation_state.json",
                                R"({"target_language":"French","chapters":{"ch1":{"job_id":"a","target_language":"French"},)"
                                R"("ch2":{"job_id":"a","target_language":"French"}}})"));
  ASSERT_TRUE(write_text_atomic(dir / "translation_state.jsonl",
                                "{\"sid\":\"ch2\",\"job_id\":\"b\",\"target_language\":\"German\",\"done_at\":1}\n"
                                "{\"sid\":\"ch3\",\"job_id\":\"b\",\"target_language\":\"German\",\"done_at\":2}\n"
                                "{\"sid\":\"ch4\",\"job_id\":\"b\",\"tar"));
  Json state = engine::runs::read_translation_state(dir.path());
  ASSERT_TRUE(state["chapters"].is_object());
  EXPECT_EQ(state["chapters"].size(), 3u);
  EXPECT_EQ(state["chapters"]["ch1"]["job_id"], "a");
  EXPECT_EQ(state["chapters"]["ch2"]["job_id"], "b");
  EXPECT_EQ(state["chapters"]["ch2"]["target_language"], "German");
  EXPECT_FALSE(state["chapters"]["ch2"].contains("sid"));
  EXPECT_EQ(state["chapters"]["ch3"]["done_at"], 2);
  EXPECT_EQ(state["target_language"], "German");
}

// The end of its input ends the engine at once: it does not wait for the answers on their way.
TEST(RunControl, EndOfInputEndsTheEngineWithoutWaitingForItsAnswersAndTheRunResumesLater) {
  TempDir dir;
  MockModel mock({"--latency-ms", "20000"});
  Book b = make_book(dir, 2);
  EngineEnv env{dir.path(), mock.base(), {}};
  fs::path db = dir / "state.db";
  std::string job = new_job_id();
  {
    auto engine = env.start();
    engine->send(start_line(job, b));
    ASSERT_TRUE(eventually([&] { return job_row(db, job)["phase"] == "translating"; })) << engine->stderr_text();
    auto t0 = std::chrono::steady_clock::now();
    engine->close_stdin();
    auto code = engine->wait(std::chrono::milliseconds(15000));
    ASSERT_TRUE(code) << "the engine waited for its answers";
    EXPECT_EQ(*code, 0);
    // An answer would take 20 s; a busy machine may take seconds to end a process.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10000));
  }
  EXPECT_EQ(status_of(db, job), "running");  // left for the next engine, not marked failed
  mock_call(mock, "/control", R"({"latency_ms":0})");
  auto engine = env.start();
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << job_row(db, job).dump(2);
}

TEST(RunControl, StartUpClosesRowsThatCannotBeResumed) {
  TempDir dir;
  fs::path db = dir / "state.db";
  {
    std::ofstream(db.string());  // an existing empty file gets the tables
  }
  EngineEnv env{dir.path(), "http://127.0.0.1:9/v1", {}};
  {
    auto engine = env.start();
    engine->close_stdin();
    ASSERT_TRUE(engine->wait());
  }
  ASSERT_FALSE(db_rows(db, "SELECT name FROM sqlite_master WHERE name = 'job_state'").empty());
  ASSERT_FALSE(db_rows(db, "SELECT name FROM sqlite_master WHERE name = 'glossary_batch_state'").empty());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h,
                         "INSERT INTO job_state (job_id, status, job_kind, updated_at) VALUES "
                         "('a', 'running', 'polish_preview', 1.0), ('b', 'running', 'translate', 1.0), "
                         "('c', 'complete', 'translate', 1.0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // A stored request this engine cannot read is not resumed either.
  ASSERT_EQ(sqlite3_exec(h,
                         "INSERT INTO job_state (job_id, status, job_kind, updated_at, request) VALUES "
                         "('d', 'running', 'translate', 1.0, '{\"cmd\":\"start\",\"job_id\":\"d\",\"deep_terms\":1}')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  auto engine = env.start();
  ASSERT_TRUE(eventually([&] {
    return status_of(db, "a") == "failed" && status_of(db, "b") == "interrupted" && status_of(db, "d") == "interrupted";
  })) << engine->stderr_text();
  EXPECT_EQ(status_of(db, "c"), "complete");
  // The engine's own log lives in the library root.
  engine->close_stdin();
  ASSERT_TRUE(engine->wait());
  std::string log = slurp(dir / "sidecar.log");
  EXPECT_NE(log.find("marked interrupted"), std::string::npos);
}

TEST(RunControl, UnhandledRequestKindsAndBrokenLinesAreLoggedAndIgnored) {
  TempDir dir;
  EngineEnv env{dir.path(), "http://127.0.0.1:9/v1", {}};
  auto engine = env.start();
  engine->send(R"({"cmd":"start_no_such_kind","job_id":"0b8e7a2c-7f1e-4d0a-9c59-2f4b5a8e9d11","epub_id":"0123456789ab"})");
  engine->send("not json");
  engine->send(R"({"cmd":"shutdown"})");
  auto code = engine->wait(std::chrono::milliseconds(3000));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(db_rows(dir / "state.db", "SELECT job_id FROM job_state").empty());
  std::string log = slurp(dir / "sidecar.log");
  EXPECT_NE(log.find("start_no_such_kind is not handled"), std::string::npos);
}

// A run request with a field of the wrong kind is refused as a whole: its run ends failed with
// the field named, before any book is read or model asked; the request of a run already going
// leaves that run alone; a later well-formed request still runs.
TEST(RunControl, ARequestWithAFieldOfTheWrongKindEndsItsRunFailedWithTheReason) {
  TempDir dir;
  Book b = make_book(dir, 2);
  MockModel mock;
  EngineEnv env{dir.path(), mock.base(), {}};
  fs::path db = dir / "state.db";
  auto engine = env.start();
  const std::string bad = new_job_id(), good = new_job_id();
  engine->send(start_line(bad, b, R"(,"review_translation":"yes")"));
  ASSERT_TRUE(eventually([&] { return status_of(db, bad) == "failed"; })) << engine->stderr_text();
  Json row = job_row(db, bad);
  ASSERT_TRUE(row["error"].is_string()) << row.dump(2);
  EXPECT_NE(row["error"].get<std::string>().find("invalid field `review_translation` of a start request"),
            std::string::npos)
      << row.dump(2);
  EXPECT_EQ(mock_call(mock, "/control/stats")["chat_requests"], 0);

  mock_call(mock, "/control", R"({"latency_ms":300})");
  engine->send(start_line(good, b));
  ASSERT_TRUE(eventually([&] { return status_of(db, good) == "running"; }));
  engine->send(fmt::format(R"({{"cmd":"start","job_id":"{}","chapter_concurrency":-1}})", good));
  ASSERT_TRUE(eventually([&] { return status_of(db, good) == "complete"; }, std::chrono::seconds(60)))
      << job_row(db, good).dump(2);
  engine->send(R"({"cmd":"shutdown"})");
  ASSERT_TRUE(engine->wait());
  std::string log = slurp(dir / "sidecar.log");
  EXPECT_NE(log.find("refused: invalid field `chapter_concurrency` of a start request"), std::string::npos) << log;
}

TEST(RunControl, RefusedKeyFailsTheRunWithItsKeyAndNoKeyIsEverPrinted) {
  TempDir dir;
  Book b = make_book(dir, 1);
  const std::string secret = "sk-test-SECRET-0123456789";
  MockModel mock({"--require-key", "another-key"});
  EngineEnv env{dir.path(), mock.base(), {{"ORVIK_CUSTOM_API_KEY", secret}}};
  auto engine = env.start();
  fs::path db = dir / "state.db";
  std::string job = new_job_id();
  engine->send(start_line(job, b));
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "failed"; })) << engine->stderr_text();
  Json row = job_row(db, job);
  // The run's receipt is in the book's folder by the time its row says it failed.
  EXPECT_TRUE(fs::exists(dir / row["epub_id"].get<std::string>() / "run_failure.json"));
  EXPECT_EQ(extra_of(row)["error_key"], "error.auth.invalidKey");
  EXPECT_NE(row["error"].get<std::string>().find("401"), std::string::npos);
  engine->close_stdin();
  ASSERT_TRUE(engine->wait());
  EXPECT_EQ(engine->stderr_text().find(secret), std::string::npos);
  EXPECT_EQ(slurp(dir / "sidecar.log").find(secret), std::string::npos);
  EXPECT_EQ(row.dump().find(secret), std::string::npos);
  std::string epub_id = row["epub_id"].get<std::string>();
  EXPECT_EQ(slurp(dir / epub_id / "exchange_log.jsonl").find(secret), std::string::npos);
}

TEST(OneShot, UnknownSubCommandAnswersOneJsonDocumentWithoutReadingInput) {
  TempDir dir;
  Child c({bin("orvik-sidecar"), "frobnicate", "x"}, {{"ORVIK_STATE_DB", (dir / "state.db").string()}});
  // Standard input stays open: a one-shot run must not wait for it.
  auto code = c.wait(std::chrono::milliseconds(3000));
  ASSERT_TRUE(code);
  std::string out = c.read_all_stdout();
  auto j = parse_strict(out.substr(0, out.find_last_not_of("\n") + 1));
  ASSERT_TRUE(j) << out;
  EXPECT_EQ(*j, Json::parse(R"({"ok":false,"error":"unknown sub-command frobnicate"})"));
}

TEST(Endpoints, TestOverrideAcceptsLoopbackOnly) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"http://127.0.0.1:8080/v1", true}, {"http://localhost:1/v1", true},    {"http://[::1]:5/v1", true},
               {"http://127.1.2.3/v1", true},      {"https://127.0.0.1/v1", false},    {"http://10.0.0.1/v1", false},
               {"http://example.com/v1", false},   {"http://127.0.0.1.evil.com/", false}, {"http://user@127.0.0.1/", false},
               {"http://localhost.evil/", false},  {"ftp://127.0.0.1/", false},        {"http://128.0.0.1/", false}};
  for (const auto& c : cases) EXPECT_EQ(engine::is_loopback_http_url(c.url), c.ok) << c.url;
  {
    ScopedEnv over("ORVIK_TEST_MODEL_BASE_URL", "http://example.com/v1");
    ScopedEnv key("OPENAI_API_KEY", std::nullopt);
    EXPECT_FALSE(engine::test_base_override());
    EXPECT_FALSE(engine::resolve_endpoint("gpt-4.1")) << "a non-loopback override is ignored";
  }
  {
    ScopedEnv over("ORVIK_TEST_MODEL_BASE_URL", "http://127.0.0.1:4000/v1/");
    ScopedEnv key("OPENAI_API_KEY", std::nullopt);
    auto ep = engine::resolve_endpoint("gpt-4.1");
    ASSERT_TRUE(ep) << ep.error();
    EXPECT_EQ(ep->base_url, "http://127.0.0.1:4000/v1");
  }
}

TEST(Endpoints, CustomEndpointSettingsComeFromTheEnvironment) {
  ScopedEnv a("ORVIK_CUSTOM_BASE_URL", "http://192.168.1.5:8080/v1/chat/completions");
  ScopedEnv b("ORVIK_CUSTOM_MODE", "local");
  ScopedEnv c("ORVIK_CUSTOM_PARALLEL", "3");
  ScopedEnv d("ORVIK_CUSTOM_MAX_BLOCKS", "99");
  ScopedEnv e("ORVIK_CUSTOM_STREAM", "on");
  ScopedEnv f("ORVIK_CUSTOM_REASONING", "max");
  ScopedEnv g("ORVIK_CUSTOM_TIMEOUT_S", std::nullopt);
  auto ep = engine::resolve_endpoint("custom/llama-3");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->base_url, "http://192.168.1.5:8080/v1");
  EXPECT_EQ(ep->model_name, "llama-3");
  EXPECT_TRUE(ep->local);
  EXPECT_EQ(ep->parallel, 3);
  EXPECT_EQ(ep->max_blocks, 32);
  EXPECT_TRUE(ep->stream);
  EXPECT_FALSE(ep->reasoning);
  EXPECT_EQ(ep->timeout_s, 1800);
  EXPECT_EQ(ep->max_tokens, 8000);
}

TEST(EngineLogFile, RotatesIntoThreeNumberedCopies) {
  TempDir dir;
  auto& log = engine::EngineLog::get();
  log.open(dir / "sidecar.log", 200);
  for (int i = 0; i < 40; ++i) log.line(fmt::format("line {} with some padding to fill the file", i));
  EXPECT_TRUE(fs::exists(dir / "sidecar.log"));
  EXPECT_TRUE(fs::exists(dir / "sidecar.log.1"));
  EXPECT_TRUE(fs::exists(dir / "sidecar.log.3"));
  EXPECT_FALSE(fs::exists(dir / "sidecar.log.4"));
  EXPECT_NE(slurp(dir / "sidecar.log").find("line 39"), std::string::npos);
}

TEST(RunControl, CutOffAnswersAndSlowStreamsStillTranslateEveryBlock) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {{{"--truncate", "2"}, {}},
               {{"--stream-delay-ms", "5"}, {{"ORVIK_CUSTOM_STREAM", "on"}}}};
  for (const auto& cs : cases) {
    TempDir dir;
    MockModel mock(cs.flags);
    Book b = make_book(dir, 2);
    EngineEnv env{dir.path(), mock.base(), cs.env};
    auto engine = env.start();
    std::string job = new_job_id();
    fs::path db = dir / "state.db";
    engine->send(start_line(job, b));
    ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << job_row(db, job).dump(2);
    std::string epub_id = job_row(db, job)["epub_id"].get<std::string>();
    std::string ch = read_translated_chapter(dir / epub_id, "ch1").value_or("");
    // Every paragraph came back translated, markup kept.
    for (int p = 0; p < 4; ++p)
      EXPECT_NE(ch.find(fmt::format("\xC2\xABPARAGRAPH {} OF CHAPTER 1 TELLS HOW <em>MARA</em>", p)), std::string::npos) << ch;
    auto fid = parse_lenient(slurp(dir / epub_id / "fidelity.json"));
    ASSERT_TRUE(fid);
    EXPECT_EQ((*fid)["translate"]["blocks_kept_as_source"], 0);
  }
}

TEST(RunControl, RowWrittenFirstByTheApplicationIsTakenOver) {
  TempDir dir;
  MockModel mock;
  Book b = make_book(dir, 1);
  fs::path db = dir / "state.db";
  EngineEnv env{dir.path(), mock.base(), {}};
  {
    auto engine = env.start();  // creates the tables
    engine->close_stdin();
    ASSERT_TRUE(engine->wait());
  }
  std::string job = new_job_id();
  ASSERT_TRUE(db::mark_job_cancelled(db, job));  // the watchdog's write: job_id, cancelled, updated_at
  auto engine = env.start();
  engine->send(start_line(job, b));
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "cancelled"; })) << job_row(db, job).dump(2);
  EXPECT_EQ(db_rows(db, "SELECT job_id FROM job_state").size(), 1u);
  EXPECT_EQ(job_row(db, job)["cancelled"], 1);
}

TEST(MockModelServer, ListsItsModelAndTakesSwitchesAtRunTime) {
  MockModel mock;
  EXPECT_EQ(mock_call(mock, "/v1/models")["data"][0]["id"], "mock-model");
  EXPECT_EQ(mock_call(mock, "/control", R"({"fail_429":1,"retry_after":2})")["ok"], true);
  CURL* h = curl_easy_init();
  std::string body, url = mock.base() + "/chat/completions";
  std::string req = R"({"model":"m","messages":[{"role":"user","content":"<seg id=\"1\">hi <b>you</b></seg>"}]})";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  long code = 0;
  curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  EXPECT_EQ(code, 429);
  body.clear();
  curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  EXPECT_EQ(code, 200);
  auto j = parse_lenient(body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["choices"][0]["message"]["content"], "<seg id=\"1\">\xC2\xABHI <b>YOU</b>\xC2\xBB</seg>\n");
  EXPECT_GT((*j)["usage"]["prompt_tokens"].get<int>(), 0);
}
