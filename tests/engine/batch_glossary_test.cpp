// Batch runs walk the batch life cycle; glossary runs write glossary.json, also through a chain.
#include <gtest/gtest.h>

#include "db/batch_reads.hpp"
#include "db/job_reads.hpp"
#include "db/run_lists.hpp"
#include "engine_support.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// An absent row or a null status gives an empty string, so the polling conditions can call this
// before the engine has written the job.
std::string status_of(const fs::path& db, const std::string& job) {
  Json r = job_row(db, job);
  return r.is_object() && r["status"].is_string() ? r["status"].get<std::string>() : "";
}

// `extra` is placed right before the closing brace, so it must be empty or begin with a comma, as
// in `,"chapter_concurrency":1`.
std::string batch_line(const std::string& job, const fs::path& epub, const fs::path& out, const std::string& extra = "") {
  return fmt::format(
      R"({{"cmd":"start_batch","job_id":"{}","epub_path":"{}","target":"Spanish","model":"custom/mock","glossary_mode":"off","output_path":"{}"{}}})",
      job, epub.string(), out.string(), extra);
}

// Every distinct value a column takes while `done` does not hold, in order.
template <class F>
// The column is read once more after `done` holds: it may have changed between the last read and
// the check.
std::vector<std::string> watch_values(const fs::path& db, const std::string& sql, F&& done) {
  std::vector<std::string> seen;
  auto sample = [&] {
    auto rows = db_rows(db, sql);
    // Takes the first column of the first row, so the query should select a single column. A
    // missing row or a null value is passed over, which lets the watch begin before the row
    // exists.
    if (!rows.empty() && rows[0].begin().value().is_string()) {
      std::string v = rows[0].begin().value().get<std::string>();
      // Only repeats in a row are dropped; a value that comes back after another is listed again.
      // A state that begins and ends between two samples is not seen.
      if (seen.empty() || seen.back() != v) seen.push_back(v);
    }
  };
  // The result is ignored: after 60 seconds the values seen so far are returned just as if `done`
  // had held. Callers must check the final state themselves.
  eventually([&] {
    sample();
    return done();
  }, std::chrono::milliseconds(60000));
  sample();
  return seen;
}

}  // namespace

TEST(BatchRun, WalksTheBatchLifeCycleAndFinalizes) {
  TempDir dir;
  // Five chapters asked one at a time, with 150 ms for each answer, keep the batch in flight for
  // about 750 ms, long enough for the sampling to catch its middle states.
  MockModel mock({"--latency-ms", "150"});
  EpubBuilder b;
  b.chapters = 5;
  fs::path src = dir / "book.epub", out = dir / "out.epub";
  b.write(src);
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  fs::path db = dir / "state.db";
  engine->send(batch_line(job, src, out, R"(,"chapter_concurrency":1)"));

  // While the batch is in flight the run is listed with its batch flag and the batch is live.
  bool saw_live_listing = false;
  auto statuses = watch_values(db, fmt::format("SELECT status FROM batch_state WHERE job_id = '{}'", job), [&] {
    // One sighting is enough and is kept, because the job leaves the running list when it ends.
    // The listing is read inside the `done` condition so that it is sampled alongside the status.
    if (!saw_live_listing) {
      auto running = db::list_running_jobs(db, dir.path());
      if (running && running->size() == 1 && (*running)[0]["batch"] == true) saw_live_listing = true;
    }
    std::string s = status_of(db, job);
    return s == "complete" || s == "failed";
  });
  ASSERT_EQ(status_of(db, job), "complete") << job_row(db, job).dump(2) << engine->stderr_text();
  EXPECT_TRUE(saw_live_listing);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "submitted");
  EXPECT_EQ(statuses.back(), "finalized");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "polling"), statuses.end());

  auto progress = db::load_batch_for_job(db, job);
  // There are two layers to unwrap: the Result tells a failed read, and the optional inside it
  // tells that the job has no batch.
  ASSERT_TRUE(progress) << progress.error();
  ASSERT_TRUE(progress->has_value());
  const Json& p = **progress;
  EXPECT_EQ(p["status"], "finalized");
  EXPECT_EQ(p["kind"], "translate");
  EXPECT_EQ(p["model"], "custom/mock");
  EXPECT_EQ(p["counts"]["total"], 5);
  EXPECT_EQ(p["counts"]["succeeded"], 5);
  EXPECT_EQ(p["provider_health"]["state"], "ok");
  auto finalized = db_rows(db, fmt::format("SELECT finalized_at, provider_batch_id FROM batch_state WHERE job_id = '{}'", job));
  EXPECT_TRUE(finalized[0]["finalized_at"].is_number());
  Json row = job_row(db, job);
  EXPECT_EQ(row["mode"], "batch");
  // The job's row and the batch's row must name the same provider batch; the recovery test relies
  // on this id to tell which batch was carried on.
  EXPECT_EQ(row["provider_batch_id"], finalized[0]["provider_batch_id"]);
  EXPECT_TRUE(fs::exists(out));
  std::string epub_id = row["epub_id"].get<std::string>();
  EXPECT_TRUE(fs::exists(dir / epub_id / "batch_metadata.json"));
  EXPECT_TRUE(fs::exists(dir / epub_id / "batch_raw" / "results.json"));
  auto summary = parse_lenient(slurp(dir / epub_id / "production_summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["mode"], "batch");
}

TEST(BatchRun, ChaptersThatDidNotComeBackAreRecovered) {
  TempDir dir;
  MockModel mock({"--fail-500", "1"});
  EpubBuilder b;
  b.chapters = 3;
  fs::path src = dir / "book.epub", out = dir / "out.epub";
  b.write(src);
  // With no retries the single 500 answer stays a lost chapter. A retry could fetch it within the
  // same run, and there would be nothing to recover.
  EngineEnv env{dir.path(), mock.base(), {{"ORVIK_CUSTOM_RETRIES", "0"}}};
  auto engine = env.start();
  std::string job = new_job_id();
  fs::path db = dir / "state.db";
  engine->send(batch_line(job, src, out, R"(,"chapter_concurrency":1)"));
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "failed"; })) << job_row(db, job).dump(2);
  Json row = job_row(db, job);
  Json extra = extra_of(row);
  EXPECT_EQ(extra["recoverable"], true);
  EXPECT_NE(row["error"].get<std::string>().find("batch finalize aborted"), std::string::npos);
  EXPECT_EQ(extra["failed_indices"].size(), 1u);
  // One missing chapter is enough to hold back the whole book: no partial output is written.
  EXPECT_FALSE(fs::exists(out));
  std::string epub_id = row["epub_id"].get<std::string>();
  // What came back, by request, as the Library counts the chapters a recovery reuses.
  auto results = parse_lenient(slurp(dir / epub_id / "batch_raw" / "results.json"));
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)["text_by_custom_id"].size(), 2u) << results->dump();
  EXPECT_EQ((*results)["failed"].size(), 1u);
  auto batch_extra = db_rows(db, fmt::format("SELECT extra, provider_batch_id FROM batch_state WHERE job_id = '{}'", job));
  const Json finalized_id = batch_extra[0]["provider_batch_id"];
  // The map covers all three requests, the failed one included, while the results file above holds
  // only the two texts that came back.
  EXPECT_EQ(parse_lenient(batch_extra[0]["extra"].get<std::string>()).value()["custom_id_map"].size(), 3u);

  // A polish batch of the same book since then, with its own row and settings: the recovery carries
  // on the translation's batch, not that one.
  std::string polish = new_job_id();
  // The polish rows are dated 60 seconds ahead, which makes them the newest for this book. A
  // recovery that simply took the book's latest batch would pick them up and fail the checks
  // below.
  ASSERT_TRUE(db_exec(db, fmt::format(
      "INSERT INTO job_state (job_id, status, epub_id, job_kind, mode, request, updated_at) VALUES ('{0}', 'complete', "
      "'{1}', 'polish', 'batch', '{{\"cmd\":\"start_polish_batch\",\"job_id\":\"{0}\",\"epub_id\":\"{1}\","
      "\"model\":\"custom/other\"}}', strftime('%s','now') + 60); "
      "INSERT INTO batch_state (epub_id, job_id, provider, kind, status, provider_batch_id, updated_at) VALUES ('{1}', "
      "'{0}', 'custom', 'polish', 'finalized', 'orvik-batch-polish', strftime('%s','now') + 60);",
      polish, epub_id)));

  std::string rec = new_job_id();
  // The command names only the book, not the failed job, so the engine itself has to find the
  // batch to carry on.
  engine->send(fmt::format(R"({{"cmd":"recover_batch","job_id":"{}","epub_id":"{}"}})", rec, epub_id));
  ASSERT_TRUE(eventually([&] { return status_of(db, rec) == "complete"; })) << job_row(db, rec).dump(2);
  EXPECT_TRUE(fs::exists(out));
  // The recovery command gives no target language; it has to come from the earlier translation
  // job.
  EXPECT_EQ(job_row(db, rec)["target_language"], job_row(db, job)["target_language"]);
  EXPECT_EQ(job_row(db, rec)["provider_batch_id"], finalized_id);
  auto polish_row = db_rows(db, fmt::format("SELECT job_id, status FROM batch_state WHERE provider_batch_id = 'orvik-batch-polish'"));
  ASSERT_EQ(polish_row.size(), 1u);
  EXPECT_EQ(polish_row[0]["job_id"], polish) << "the polish batch's row stays its own";
  auto progress = db::load_batch_for_job(db, rec);
  ASSERT_TRUE(progress && progress->has_value());
  EXPECT_EQ((**progress)["status"], "finalized");
  EXPECT_EQ(extra_of(job_row(db, rec))["done_indices"].size(), 3u);
  // Two chapters came back the first time; only the lost one was asked again (and the contents
  // list once, when the book was built).
  std::string log = slurp(dir / epub_id / "exchange_log.jsonl");
  // Three requests in the first run, the failed one included, then one for the lost chapter and
  // one for the contents list make 5 lines. Asking all chapters again would make 7.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
}

TEST(GlossaryRun, RealtimeAndChainedRunsWriteTheGlossary) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "chain" : "realtime");
    TempDir dir;
    MockModel mock({"--latency-ms", "100"});
    EpubBuilder b;
    fs::path src = dir / "book.epub";
    b.write(src);
    EngineEnv env{dir.path(), mock.base(), {}};
    // The chain's first request is held at the model until the chain is seen waiting on it.
    if (batch) {
      // The hold has to be in place before the start command is sent, or the first stage could be
      // answered before the watch sees it waiting.
      ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":"tells how"})")["ok"] == true);
    }
    auto engine = env.start();
    std::string job = new_job_id();
    fs::path db = dir / "state.db";
    engine->send(fmt::format(
        R"({{"cmd":"start_glossary","job_id":"{}","epub_path":"{}","target":"Italian","glossary_fast_model":"custom/mock","deep_analysis":true,"batch":{}}})",
        job, src.string(), batch ? "true" : "false"));
    std::vector<std::string> chain_statuses;
    if (batch) {
      const std::string sql = fmt::format("SELECT status FROM glossary_batch_state WHERE job_id = '{}'", job);
      // A failed run counts as ended too, so that an early failure stops the watch at once instead
      // of using up its 60 seconds.
      const auto ended = [&] { return status_of(db, job) == "complete" || status_of(db, job) == "failed"; };
      const auto polling = [&] {
        auto rows = db_rows(db, sql);
        return !rows.empty() && rows[0]["status"] == "polling";
      };
      // The first watch stops as soon as the chain is seen polling. Waiting only for the end would
      // not work here, since the held request keeps the chain from getting there.
      chain_statuses = watch_values(db, sql, [&] { return ended() || polling(); });
      ASSERT_TRUE(mock_call(mock, "/control", R"({"hold_text":""})")["ok"] == true);
      // The second watch usually starts on the value the first one ended with. Joining "polling"
      // with "polling", "collected" therefore drops the repeat and leaves "polling", "collected".
      for (auto& v : watch_values(db, sql, ended))
        if (chain_statuses.empty() || chain_statuses.back() != v) chain_statuses.push_back(std::move(v));
    }
    ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << job_row(db, job).dump(2);
    std::string epub_id = job_row(db, job)["epub_id"].get<std::string>();
    auto g = parse_lenient(slurp(dir / epub_id / "glossary.json"));
    ASSERT_TRUE(g);
    // The names are searched as dumped text, so the check does not depend on how an entry is laid
    // out.
    EXPECT_NE((*g)["names"].dump().find("Mara"), std::string::npos);
    EXPECT_TRUE((*g)["terms"].is_array());
    EXPECT_EQ((*g)["voice_profile"]["tone"], "mock tone");
    EXPECT_EQ((*g)["extracted_by"]["names"], "custom/mock");
    EXPECT_TRUE(fs::exists(dir / epub_id / "meta.json"));
    if (batch) {
      EXPECT_NE(std::find(chain_statuses.begin(), chain_statuses.end(), "polling"), chain_statuses.end());
      EXPECT_EQ(chain_statuses.back(), "collected");
      auto chain = db::load_glossary_chain(db, job);
      ASSERT_TRUE(chain && chain->has_value());
      // JSON arrays compare in order, so this fixes the sequence of the stages as well as their
      // names.
      EXPECT_EQ((**chain)["stage_plan"], Json::parse(R"(["pass1a","terms","pass1b"])"));
      EXPECT_EQ((**chain)["stage_total"], 3);
      EXPECT_TRUE((**chain)["chain_cost_usd"].is_number());
    }
  }
}

TEST(BatchRun, KilledEngineResumesTheLiveBatchAndCancelEndsIt) {
  TempDir dir;
  MockModel mock({"--latency-ms", "200"});
  EpubBuilder b;
  b.chapters = 6;
  fs::path src = dir / "book.epub", out = dir / "out.epub";
  b.write(src);
  EngineEnv env{dir.path(), mock.base(), {}};
  fs::path db = dir / "state.db";
  std::string job = new_job_id();
  // `job` is captured by reference: once it is reassigned further down, the same lambda reports on
  // the second batch. An absent row gives an empty string.
  auto batch_status = [&] {
    auto rows = db_rows(db, fmt::format("SELECT status FROM batch_state WHERE job_id = '{}'", job));
    return rows.empty() || !rows[0]["status"].is_string() ? std::string() : rows[0]["status"].get<std::string>();
  };
  {
    auto engine = env.start();
    engine->send(batch_line(job, src, out, R"(,"chapter_concurrency":1)"));
    // Waiting for two of the six chapters puts the kill in the middle of the batch: some work is
    // there to be kept and some is still to be done.
    ASSERT_TRUE(eventually([&] { return extra_of(job_row(db, job))["done_indices"].size() >= 2; }))
        << engine->stderr_text();
    // SIGKILL leaves the engine no chance to tidy up, so the "polling" read below is what it had
    // already stored while running. Waiting for the process to end keeps two engines from working
    // on the same database.
    engine->kill(SIGKILL);
    ASSERT_TRUE(engine->wait());
  }
  EXPECT_EQ(batch_status(), "polling");
  fs::remove(src);  // the book is read from the library folder now
  {
    // No command is sent to this engine. It has to find the live batch in the database and finish
    // it on its own.
    auto engine = env.start();
    ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << job_row(db, job).dump(2);
    EXPECT_EQ(batch_status(), "finalized");
    EXPECT_TRUE(fs::exists(out));
  }

  // A second batch of the same book, cancelled while it polls.
  std::string job2 = new_job_id();
  // From here batch_status() follows the second job, so a "polling" it returns cannot come from
  // the first batch, which is already finalized.
  job = job2;
  auto engine = env.start();
  // The book is named by its id instead of a path, because the source file has been removed. Both
  // batches belong to this one book, so whichever row the query returns gives the right id.
  engine->send(fmt::format(
      R"({{"cmd":"start_batch","job_id":"{}","epub_id":"{}","target":"Dutch","model":"custom/mock","glossary_mode":"off","output_path":"{}","chapter_concurrency":1}})",
      job2, db_rows(db, "SELECT epub_id FROM batch_state LIMIT 1")[0]["epub_id"].get<std::string>(), (dir / "out2.epub").string()));
  ASSERT_TRUE(eventually([&] { return batch_status() == "polling"; })) << engine->stderr_text();
  engine->send(fmt::format(R"({{"cmd":"cancel","job_id":"{}"}})", job2));
  // If the batch ran to its end instead, the job would become "complete" and this wait would run
  // out.
  ASSERT_TRUE(eventually([&] { return status_of(db, job2) == "cancelled"; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(batch_status(), "cancelled");
  EXPECT_FALSE(fs::exists(dir / "out2.epub"));
}

TEST(GlossaryRun, KilledChainResumesWithoutAskingFinishedStagesAgain) {
  TempDir dir;
  MockModel mock({"--latency-ms", "400"});
  EpubBuilder b;
  fs::path src = dir / "book.epub";
  b.write(src);
  EngineEnv env{dir.path(), mock.base(), {}};
  fs::path db = dir / "state.db";
  std::string job = new_job_id();
  // Gives 0 while the chain has no row or no index yet, so the wait below simply goes on.
  auto stage_index = [&] {
    auto rows = db_rows(db, fmt::format("SELECT stage_index FROM glossary_batch_state WHERE job_id = '{}'", job));
    return rows.empty() || !rows[0]["stage_index"].is_number() ? 0 : rows[0]["stage_index"].get<int>();
  };
  {
    auto engine = env.start();
    engine->send(fmt::format(
        R"({{"cmd":"start_glossary","job_id":"{}","epub_path":"{}","target":"Polish","glossary_fast_model":"custom/mock","deep_analysis":true,"batch":true}})",
        job, src.string()));
    // An index of 2 shows that the chain has moved past its first stage, so there is finished work
    // the resumed run must not ask for again. The 400 ms latency leaves time to kill the engine
    // before the chain ends.
    ASSERT_TRUE(eventually([&] { return stage_index() >= 2; })) << engine->stderr_text();
    engine->kill(SIGKILL);
    ASSERT_TRUE(engine->wait());
  }
  auto engine = env.start();
  ASSERT_TRUE(eventually([&] { return status_of(db, job) == "complete"; })) << job_row(db, job).dump(2);
  auto rows = db_rows(db, fmt::format("SELECT status FROM glossary_batch_state WHERE job_id = '{}'", job));
  // The resumed run carries on the same row; a second one would mean that a new chain had been
  // started for the job.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "collected");
  std::string epub_id = job_row(db, job)["epub_id"].get<std::string>();
  // Three stages, one request each; at most the stage in flight at the kill was asked twice.
  std::string log = slurp(dir / epub_id / "exchange_log.jsonl");
  // The count is 3 if no request was repeated and 4 if the one in flight at the kill was logged
  // and then asked again, hence an upper bound and not an exact number.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 4);
  EXPECT_TRUE(fs::exists(dir / epub_id / "glossary.json"));
}
