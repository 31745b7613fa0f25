// The run-tracking commands as the page calls them, against a state.db made by the test.
#include "tracking/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"

namespace orvik::tracking {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own home, database path and command table. The path is put into the
// environment before the constructor registers the commands. Neither the folder nor the database
// is made here; each test creates them in the state it needs.
class TrackingCommands : public ::testing::Test {
 protected:
  TrackingCommands() { register_tracking_commands(table_); }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return test::call_command(table_, name, std::move(args));
  }
  // For calls that must succeed. A refusal is recorded with its message, and the returned marker
  // string equals no expected answer, so the comparison at the call site fails too.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r ? *r : Json("<failed>");
  }
  // The reverse of ok(): an unexpected answer is recorded with its content, and the empty string
  // returned then fails the message check.
  std::string err(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }

  test::FakeHome home;
  std::filesystem::path db_path = home.dir.path() / "lib/state.db";
  test::ScopedEnv db_env{"ORVIK_STATE_DB", db_path.string()};
  dispatch::CommandTable table_;
};

const Json kJob = {{"jobId", "j1"}};
const Json kBook = {{"epubId", "0123456789ab"}};

// The folder exists but the database file does not. Reads must answer "nothing", null for a single
// item and an empty array for a list, without creating the file; this is why its absence is
// checked before the marks run.
TEST_F(TrackingCommands, WithoutStateDbFile) {
  std::filesystem::create_directories(db_path.parent_path());
  // No database yet means no runs: nothing to report, and no error on a first start.
  EXPECT_EQ(ok("get_job_status", kJob), nullptr);
  EXPECT_EQ(ok("get_finalized_batches"), Json::array());
  EXPECT_EQ(ok("get_batch_progress", kJob), nullptr);
  EXPECT_EQ(ok("get_glossary_chain_progress", kJob), nullptr);
  EXPECT_EQ(ok("list_active_runs"), Json::array());
  EXPECT_EQ(ok("get_interrupted_jobs"), Json::array());
  EXPECT_EQ(ok("get_active_batch_job"), nullptr);
  EXPECT_EQ(ok("get_active_glossary_chain"), nullptr);
  EXPECT_EQ(ok("get_recent_job_id"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(db_path));
  // The marks create the file empty, then find no table.
  EXPECT_THAT(err("mark_batch_seen", kBook), HasSubstr("no such table: batch_state"));
  EXPECT_TRUE(std::filesystem::exists(db_path));
  // Removed so that the second mark also starts without a file instead of using the one the first
  // mark left behind.
  std::filesystem::remove(db_path);
  EXPECT_THAT(err("dismiss_interrupted_job", kJob), HasSubstr("no such table: job_state"));
}

TEST_F(TrackingCommands, WithoutTables) {
  std::filesystem::create_directories(db_path.parent_path());
  // The second argument leaves the tables out, so the file is a database with nothing in it.
  test::StateDb db(db_path, false);
  // A missing job_state is an error for this command, for the interrupted list and for the recent
  // job. The batch and glossary reads take their missing tables as "none", and so does the list of
  // active runs.
  EXPECT_THAT(err("get_job_status", kJob), HasSubstr("no such table: job_state"));
  EXPECT_EQ(ok("get_batch_progress", kJob), nullptr);
  EXPECT_EQ(ok("get_glossary_chain_progress", kJob), nullptr);
  EXPECT_EQ(ok("list_active_runs"), Json::array());
  EXPECT_THAT(err("get_interrupted_jobs"), HasSubstr("no such table: job_state"));
  EXPECT_EQ(ok("get_finalized_batches"), Json::array());
  EXPECT_EQ(ok("get_active_batch_job"), nullptr);
  EXPECT_EQ(ok("get_active_glossary_chain"), nullptr);
  EXPECT_THAT(err("get_recent_job_id"), HasSubstr("no such table: job_state"));
  EXPECT_THAT(err("mark_batch_seen", kBook), HasSubstr("no such table: batch_state"));
  EXPECT_THAT(err("dismiss_interrupted_job", kJob), HasSubstr("no such table: job_state"));
}

TEST_F(TrackingCommands, ArgumentsAreReadByTheCommandLayer) {
  // A missing argument, a value of the wrong type and a malformed channel id are refused before
  // the database matters: no folder or file has been made for this test.
  EXPECT_EQ(err("get_job_status"),
            "invalid args `jobId` for command `get_job_status`: command get_job_status missing required key jobId");
  EXPECT_THAT(err("mark_batch_seen", Json{{"epubId", 5}}), HasSubstr("invalid args `epubId`"));
  EXPECT_THAT(err("subscribe_progress", Json{{"jobId", "j"}}), HasSubstr("invalid args `channel`"));
  // The channel is present and a string here, so the refusal is about its form.
  EXPECT_EQ(err("subscribe_progress", Json{{"jobId", "j"}, {"channel", "../x y"}}),
            "invalid args `channel` for command `subscribe_progress`: invalid channel id");
}

TEST_F(TrackingCommands, JobStatusAndRecentJob) {
  std::filesystem::create_directories(db_path.parent_path());
  test::StateDb db(db_path);
  // The last argument is the row's updated_at, which makes j1 newer than j2. The usage is JSON
  // kept as text and must come back as that same string, not as an object; the whole-number cost
  // comes back as 2.0.
  db.job("j1", "running", "job_kind = 'polish_preview', usage_by_model = '{\"m\": 1}', cost_usd = 2", 300);
  db.job("j2", "complete", "", 200);
  Json row = ok("get_job_status", kJob);
  EXPECT_EQ(row["job_id"], "j1");
  EXPECT_EQ(row["usage_by_model"], "{\"m\": 1}");
  EXPECT_EQ(row["cost_usd"], 2.0);
  // Pins the number of fields in the answer, so adding or dropping one has to be done here too.
  EXPECT_EQ(row.size(), 20u);
  // An unknown job is answered with null, not with an error.
  EXPECT_EQ(ok("get_job_status", Json{{"jobId", "nope"}}), nullptr);
  // A polish preview is still the most recent run.
  EXPECT_EQ(ok("get_recent_job_id"), "j1");
  // The status row needs a time and cannot be read without one, while the recent-job query still
  // works and merely sorts this row last.
  db.exec("UPDATE job_state SET updated_at = NULL WHERE job_id = 'j1'");
  // A row the database layer cannot read is told of in a sentence that names the file.
  EXPECT_EQ(err("get_job_status", kJob), "Orvik's state database " + db_path.string() +
                                             " cannot be used (Invalid column type Null at index: 15, name: updated_at).");
  EXPECT_EQ(ok("get_recent_job_id"), "j2");  // NULL times come last
}

TEST_F(TrackingCommands, ActiveRunsWithPercentBatchesAndTitles) {
  std::filesystem::create_directories(db_path.parent_path());
  test::StateDb db(db_path);
  test::spit(db_path.parent_path() / "aaaaaaaaaaaa/meta.json", R"({"title":"Book A"})");
  // A title that is not a string counts as no title, so the run of this book is listed with null.
  test::spit(db_path.parent_path() / "bbbbbbbbbbbb/meta.json", R"({"title":42})");
  // Both chapters_done, 3, and current_chapter, 5, are given. The finished count wins, so the
  // percentage is 3 of 12, or 25.
  db.job("run", "running",
         "epub_id = 'aaaaaaaaaaaa', total_chapters = 12, current_chapter = 5, extra = '{\"chapters_done\": 3, "
         "\"phase_label_key\": \"phase.t\"}', submitted_at = 50, job_kind = 'translate', model = 'm', "
         "target_language = 'de', cost_usd = 0.5",
         300);
  // Here chapters_done is 3.0, which is not taken as a count, so the percentage falls back to
  // current_chapter: 5 of 12, about 41.67.
  db.job("float-done", "running", "total_chapters = 12, current_chapter = 5, extra = '{\"chapters_done\": 3.0}'", 200);
  // The extra text is not JSON, which must not make the listing fail; this run gets its percentage
  // from its batch instead.
  db.job("batched", "running", "epub_id = 'bbbbbbbbbbbb', total_chapters = 10, extra = 'not json'", 100);
  // The newest running row, but a polish preview is left out of the listing, as is the completed
  // job below. With them gone, three runs remain, newest first.
  db.job("preview", "running", "job_kind = 'polish_preview'", 400);
  db.job("done", "complete", "", 500);
  // The live batch reports a total of 0, which cannot be divided by, so its 4 completed chapters
  // are set against the 10 chapters: 40 percent. The second batch is finalized and belongs to a
  // run that must go on following its own numbers.
  db.exec(R"(INSERT INTO batch_state (epub_id, job_id, status, total_chapters, extra) VALUES
      ('bbbbbbbbbbbb', 'batched', 'polling', 10, '{"batch_progress":{"total":0,"completed":4,"succeeded":4,"failed":0}}'),
      ('bbbbbbbbbbbb', 'float-done', 'finalized', 10, NULL);)");
  Json list = ok("list_active_runs");
  ASSERT_EQ(list.size(), 3u);
  // The whole text is compared, so the order of the fields and the written form of the numbers,
  // such as 25.0, are pinned as well. The start time is the submitted_at of 50, not the updated_at
  // of 300.
  EXPECT_EQ(to_compact(list[0]),
            R"({"job_id":"run","epub_id":"aaaaaaaaaaaa","title":"Book A","job_kind":"translate","batch":false,)"
            R"("phase":null,"phase_label":null,"phase_label_key":"phase.t","current_chapter":5,"total_chapters":12,)"
            R"("percent":25.0,"cost_usd":0.5,"started_at":50.0,"target_language":"de","model":"m"})");
  EXPECT_EQ(list[1]["job_id"], "float-done");
  EXPECT_EQ(list[1]["batch"], false);  // a finalized batch does not carry it
  EXPECT_NEAR(list[1]["percent"].get<double>(), 41.6667, 1e-3);
  EXPECT_EQ(list[2]["job_id"], "batched");
  EXPECT_EQ(list[2]["batch"], true);
  EXPECT_EQ(list[2]["percent"], 40.0);
  EXPECT_EQ(list[2]["title"], nullptr);

  // Without the batch tables every run follows the run rule.
  db.exec("DROP TABLE batch_state; DROP TABLE glossary_batch_state;");
  list = ok("list_active_runs");
  EXPECT_EQ(list[2]["batch"], false);
  // Without its batch this run has nothing to count: its extra text is not JSON and the test gave
  // it no current chapter. The percentage is then null, not 0.
  EXPECT_EQ(list[2]["percent"], nullptr);

  // A row that cannot be read fails the whole listing.
  db.exec("UPDATE job_state SET current_chapter = 'x' WHERE job_id = 'batched'");
  // The message comes through bare here, without the sentence naming the database file that the
  // job status command puts around it.
  EXPECT_EQ(err("list_active_runs"), "Invalid column type Text at index: 5, name: current_chapter");
}

TEST_F(TrackingCommands, InterruptedRunsAndDismiss) {
  std::filesystem::create_directories(db_path.parent_path());
  test::StateDb db(db_path);
  test::spit(db_path.parent_path() / "aaaaaaaaaaaa/meta.json", R"({"title":"Book A"})");
  // The rows cover each reason to be listed or left out. A cancelling batch and a chain ready to
  // collect still carry their runs, so these are not offered as interrupted; a finalized batch no
  // longer does.
  db.job("old", "interrupted", "epub_id = 'aaaaaaaaaaaa', error = 'engine died'", 100);
  db.job("new", "interrupted", "", 200);
  db.job("nulltime", "interrupted", "updated_at = NULL");
  db.job("in-batch", "interrupted", "", 300);
  db.job("in-chain", "interrupted", "", 250);
  db.job("finalized-batch", "interrupted", "", 50);
  db.job("preview", "interrupted", "job_kind = 'polish_preview'", 300);
  db.job("running", "running", "", 300);
  db.exec(R"(INSERT INTO batch_state (epub_id, job_id, status) VALUES ('e', 'in-batch', 'cancelling'),
             ('e', 'finalized-batch', 'finalized');
             INSERT INTO glossary_batch_state (epub_id, job_id, status) VALUES ('e', 'in-chain', 'ready_to_collect');)");
  // Runs the command anew on each use, so the same check serves after the dismissals and after the
  // tables are dropped.
  auto ids = [&] {
    std::vector<std::string> out;
    for (auto& j : ok("get_interrupted_jobs")) out.push_back(j["job_id"]);
    return out;
  };
  // Newest first by updated_at, 200, 100, 50, with the row without a time at the end. The preview
  // and the running job are missing although both carry the time 300.
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "old", "finalized-batch", "nulltime"}));
  Json list = ok("get_interrupted_jobs");
  EXPECT_EQ(list[1]["title"], "Book A");
  EXPECT_EQ(list[1]["error"], "engine died");
  EXPECT_EQ(list[3]["updated_at"], nullptr);

  EXPECT_EQ(ok("dismiss_interrupted_job", Json{{"jobId", "new"}}), nullptr);
  // Dismissing changes only interrupted rows. A running or unknown job is still answered with
  // null, so the caller cannot tell from the answer whether a row changed.
  EXPECT_EQ(ok("dismiss_interrupted_job", Json{{"jobId", "running"}}), nullptr);
  EXPECT_EQ(ok("dismiss_interrupted_job", Json{{"jobId", "nobody"}}), nullptr);
  EXPECT_EQ(db.scalar("SELECT status FROM job_state WHERE job_id = 'new'"), "dismissed");
  // The time stays at 200, so dismissing a run does not make it look recently active.
  EXPECT_EQ(db.scalar("SELECT updated_at FROM job_state WHERE job_id = 'new'"), "200.0");
  EXPECT_EQ(db.scalar("SELECT status FROM job_state WHERE job_id = 'running'"), "running");
  EXPECT_EQ(ids(), (std::vector<std::string>{"old", "finalized-batch", "nulltime"}));

  // Without the batch tables nothing is excluded for a batch or chain.
  db.exec("DROP TABLE batch_state; DROP TABLE glossary_batch_state;");
  // The two runs held back until now appear at the top with their times 300 and 250. The dismissed
  // run and the preview stay out, since neither was excluded because of a batch.
  EXPECT_EQ(ids(), (std::vector<std::string>{"in-batch", "in-chain", "old", "finalized-batch", "nulltime"}));
}

TEST_F(TrackingCommands, BatchesFinalizedSeenAndActive) {
  std::filesystem::create_directories(db_path.parent_path());
  test::StateDb db(db_path);
  // Book b1 has two rows for the same job, one live and one finalized, so it can show up both as
  // progress and as a finished batch. The others cover a live batch without a job id and finalized
  // rows with and without a finalized_at.
  db.exec(R"(INSERT INTO batch_state (epub_id, job_id, provider, kind, status, submitted_at, updated_at, finalized_at, extra,
                                      total_chapters, provider_batch_id) VALUES
      ('b1', 'j1', 'openai', 'translate', 'polling', 100, 10, NULL,
       '{"batch_progress":{"total":10,"completed":4,"succeeded":3,"failed":1},"provider_health":{"state":"overloaded","code":503},"model":"gpt"}', 10, 'pb-new'),
      ('b1', 'j1', 'openai', 'translate', 'finalized', 50, 5, 60, NULL, 10, 'pb-old'),
      ('b2', NULL, 'anthropic', 'polish', 'submitted', 200, 1, NULL, '[1]', NULL, NULL),
      ('b3', 'j3', 'openai', NULL, 'finalized', 10, 1, 90, NULL, NULL, NULL),
      ('b4', 'j4', NULL, NULL, 'finalized', 10, 1, NULL, NULL, NULL, NULL);)");
  Json progress = ok("get_batch_progress", kJob);
  // The live row, updated at 10, is chosen over the finalized one at 5. The model, the counts and
  // the provider's health come out of the extra JSON, and parts missing there, such as checked_at
  // and started, are written as null.
  EXPECT_EQ(to_compact(progress),
            R"({"epub_id":"b1","provider":"openai","kind":"translate","model":"gpt","provider_batch_id":"pb-new",)"
            R"("status":"polling","last_provider_status":null,"last_check_error":null,"total_chapters":10,)"
            R"("updated_at":10.0,"next_check_at":null,)"
            R"("counts":{"total":10,"completed":4,"succeeded":3,"failed":1,"checked_at":null,"started":null},)"
            R"("provider_health":{"state":"overloaded","code":503,"checked_at":null}})");
  EXPECT_EQ(ok("get_batch_progress", Json{{"jobId", "none"}}), nullptr);

  // The newest live batch, even without a job id.
  Json active = ok("get_active_batch_job");
  // Batch b2 wins on its submission time, 200 against 100, although its updated_at of 1 is older
  // than b1's 10.
  EXPECT_EQ(to_compact(active),
            R"({"epub_id":"b2","job_id":null,"provider":"anthropic","submitted_at":200.0,"output_path":null,"kind":"polish"})");

  auto finalized_books = [&] {
    std::vector<std::string> out;
    for (auto& b : ok("get_finalized_batches")) out.push_back(b["epub_id"]);
    return out;
  };
  // Sorted by finalized_at, 90 before 60, with the row that has none at the end.
  EXPECT_EQ(finalized_books(), (std::vector<std::string>{"b3", "b1", "b4"}));

  EXPECT_EQ(ok("mark_batch_seen", Json{{"epubId", "b1"}}), nullptr);
  // The mark goes to all rows of the book, the polling one included, and they share a single time,
  // as the distinct count below shows.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM batch_state WHERE epub_id = 'b1' AND seen_at IS NOT NULL"), "2");
  EXPECT_EQ(db.scalar("SELECT COUNT(DISTINCT seen_at) FROM batch_state WHERE epub_id = 'b1'"), "1");
  EXPECT_EQ(finalized_books(), (std::vector<std::string>{"b3", "b4"}));
  // A book without batches is no error. The apostrophe also checks that the id reaches the query
  // as a value and cannot break the SQL text.
  EXPECT_EQ(ok("mark_batch_seen", Json{{"epubId", "nobody's"}}), nullptr);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM batch_state WHERE seen_at IS NOT NULL"), "2");

  // One finalized row without a book id makes the whole listing fail instead of being skipped.
  db.exec("UPDATE batch_state SET epub_id = NULL WHERE epub_id = 'b3'");
  EXPECT_EQ(err("get_finalized_batches"), "Invalid column type Null at index: 0, name: epub_id");
}

TEST_F(TrackingCommands, GlossaryChains) {
  std::filesystem::create_directories(db_path.parent_path());
  test::StateDb db(db_path);
  // Job j1 has two rows, and the one updated last is the failed one, whose extra fields have the
  // wrong types: a plan that is a string and a cost that is text.
  db.exec(R"(INSERT INTO glossary_batch_state (epub_id, job_id, status, stage, stage_index, stage_total, provider, model,
                                               request_count, submitted_at, updated_at, extra) VALUES
      ('g1', 'j1', 'polling', 'terms', 1, 3, 'openai', 'gpt', 7, 300, 100,
       '{"stage_plan":["terms",2,"voice"],"chain_cost_usd":2,"batch_progress":{"total":1,"completed":1,"succeeded":1}}'),
      ('g1', 'j1', 'failed', 'voice', 2, 3, 'openai', 'gpt', 7, 100, 200, '{"stage_plan":"terms","chain_cost_usd":"1"}'),
      ('g2', NULL, 'submitted', 'terms', 1, 1, NULL, NULL, NULL, 10, 900, NULL);)");
  Json chain = ok("get_glossary_chain_progress", kJob);
  EXPECT_EQ(chain["status"], "failed");  // the newest row whatever its status
  // A plan that is not an array and a cost that is not a number are answered as null, while the
  // rest of the row is still given.
  EXPECT_EQ(chain["stage_plan"], nullptr);
  EXPECT_EQ(chain["chain_cost_usd"], nullptr);
  // Drops the failed row's time below the polling row's 100, so the same command now reads the
  // other row.
  db.exec("UPDATE glossary_batch_state SET updated_at = 50 WHERE status = 'failed'");
  chain = ok("get_glossary_chain_progress", kJob);
  // The number 2 in the stored plan is left out and the strings around it keep their order.
  EXPECT_EQ(chain["stage_plan"], Json::array({"terms", "voice"}));
  // The stored whole number 2 is answered as a floating-point value.
  EXPECT_EQ(to_compact(chain["chain_cost_usd"]), "2.0");
  EXPECT_EQ(chain["counts"], nullptr);  // `failed` missing
  EXPECT_EQ(chain["request_count"], 7);
  // The live chain with a job id (the newer one without a job id does not count).
  EXPECT_EQ(to_compact(ok("get_active_glossary_chain")),
            R"({"epub_id":"g1","job_id":"j1","provider":"openai","submitted_at":300.0,"stage":"terms"})");
}

// The two listings look for book titles in folders next to the database, so they need the folder
// the path lies in. The root has none above it: std::filesystem returns "/" again as its parent,
// not an empty path, and the commands must still refuse it. The test stands outside the fixture
// because it needs its own database path.
TEST(TrackingCommandsPath, ListsNeedAParentFolder) {
  test::FakeHome home;
  test::ScopedEnv db_env{"ORVIK_STATE_DB", "/"};
  dispatch::CommandTable table;
  register_tracking_commands(table);
  for (const char* name : {"list_active_runs", "get_interrupted_jobs"}) {
    auto r = test::call_command(table, name, Json::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "state_db_path has no parent directory");
  }
}

}  // namespace
}  // namespace orvik::tracking
