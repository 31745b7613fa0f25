// The progress stream with scripted reads (short pauses) and against a real state.db.
#include "tracking/progress_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "db/job_reads.hpp"
#include "state_fixture.hpp"
#include "support/test_env.hpp"

namespace orvik::tracking {
namespace {

using namespace std::chrono_literals;

// A channel as the page holds it: it records what arrives, can be dropped, or can refuse.
struct FakeChannel {
  // m guards got. The two flags are atomic because a test flips them while a stream may be calling
  // the sink.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> got;
  std::atomic<bool> dropped{false};
  std::atomic<bool> refuse{false};

  // The sink has two ways to say stop: a send that returns false, and a separate query that
  // reports dropped but not refuse. A refusing channel is therefore noticed at a send, while a
  // dropped one can be noticed with nothing to send. Both callbacks capture this, so the channel
  // has to outlive its stream.
  StreamSink sink() {
    return StreamSink{[this](const Json& j) {
                        if (dropped || refuse) return false;
                        std::lock_guard l(m);
                        got.push_back(j);
                        cv.notify_all();
                        return true;
                      },
                      [this] { return dropped.load(); }};
  }
  // True once at least n records are in, including those that came before the call; false when the
  // time runs out. Because more than n also passes, tests that need an exact number check the size
  // after the stream has ended.
  bool wait_for(std::size_t n, std::chrono::milliseconds t = 5s) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, [&] { return got.size() >= n; });
  }
  // Hands out a copy made under the lock, so a test can look through it while a stream may still
  // be adding records.
  std::vector<Json> records() {
    std::lock_guard l(m);
    return got;
  }
};

// Scripted reads: each read takes the next entry (the last one repeats).
struct Script {
  // m guards reads alone; the counters and the engine flag are atomic. mark_result is plain, so it
  // is set before a stream starts.
  std::mutex m;
  std::deque<RowRead> reads;
  std::atomic<int> count{0};
  std::atomic<int> marks{0};
  CancelMark mark_result = CancelMark::Marked;
  std::atomic<bool> engine{true};

  void push(RowRead r, int times = 1) {
    std::lock_guard l(m);
    for (int i = 0; i < times; ++i) reads.push_back(r);
  }
  // Needs at least one entry, since front() on an empty deque is undefined. The last entry stays
  // in place: after push(kMissing, 4), push(row) and push(kMissing), reads 1 to 4 are missing,
  // read 5 is the row and reads from 6 on are missing.
  RowRead next() {
    ++count;
    std::lock_guard l(m);
    RowRead r = reads.front();
    if (reads.size() > 1) reads.pop_front();
    return r;
  }
  // The callbacks point back at this script, so it must outlive the stream. With reads 2 ms apart,
  // the default limit of 1200 stands for about 2.4 s of empty reads, far more than the tests that
  // leave it alone use up; tests about the count pass a small one.
  StreamDeps deps(std::uint32_t limit = 1200) {
    StreamDeps d;
    d.read = [this] { return next(); };
    d.mark_cancelled = [this]() -> Result<CancelMark> {
      ++marks;
      return mark_result;
    };
    d.engine_held = [this] { return engine.load(); };
    d.interval = 2ms;
    d.never_reported_after = limit;
    return d;
  }
};

// A readable row for job "j". Changing the status, chapter or extra is what makes two scripted
// rows differ; without an extra argument that field stays unset.
RowRead row(const std::string& status, std::optional<std::int64_t> chapter = 1, const char* extra = nullptr) {
  JobRow r;
  r.job_id = "j";
  r.status = status;
  r.current_chapter = chapter;
  if (extra) r.extra = extra;
  return RowRead{RowRead::Row, r};
}
// The two ways of having no row are kept apart: a missing row can lead to the engine verdict, a
// failed read cannot.
const RowRead kMissing{RowRead::Missing, std::nullopt};
const RowRead kFailed{RowRead::Failed, std::nullopt};

// Gives up silently when the time runs out, so what was waited for still has to be checked by the
// caller afterwards.
void wait_until(const std::function<bool()>& done, std::chrono::milliseconds t = 5s) {
  auto until = std::chrono::steady_clock::now() + t;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

// Waits until every stream has ended (the live count is process-wide).
void wait_all_ended() { wait_until([] { return live_progress_streams() == 0; }); }

TEST(ProgressStream, SendsChangesInOrderAndEndsOnAnEndingStatus) {
  Script s;
  s.push(row("running", 1), 3);  // unchanged reads send nothing
  s.push(row("running", 1, R"({"done_indices":[2]})"), 2);  // a chapter finished out of order
  s.push(row("running", 2), 2);
  s.push(row("complete", 2));
  FakeChannel ch;
  // The script holds eight reads (3 + 2 + 2 + 1) but four distinct rows, so four records are due.
  start_progress_stream("j", ch.sink(), s.deps());
  ASSERT_TRUE(ch.wait_for(4));
  // Waiting for the end before copying makes the size check exact: wait_for(4) alone would also
  // pass with a fifth record still on its way.
  wait_all_ended();
  auto got = ch.records();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["current_chapter"], 1);
  EXPECT_EQ(got[1]["done_indices"], Json::array({2}));
  EXPECT_EQ(got[2]["current_chapter"], 2);
  EXPECT_EQ(got[3]["status"], "complete");
  EXPECT_EQ(got[3]["job_id"], "j");
  int reads = s.count;
  // Fifteen polling intervals of 2 ms, long enough for a stream that still polls to raise the
  // count.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.count, reads);  // ended: no more reads
  EXPECT_EQ(s.marks, 0);
}

// The match is on the exact word, so "completed" and "Complete" do not count, and neither does an
// empty or absent status.
TEST(ProgressStream, OnlyTheFourWordsEndIt) {
  for (const char* word : {"complete", "failed", "cancelled", "interrupted"}) {
    EXPECT_TRUE(ends_stream(std::string(word))) << word;
  }
  for (const char* word : {"running", "dismissed", "completed", "Complete", ""}) {
    EXPECT_FALSE(ends_stream(std::string(word))) << word;
  }
  EXPECT_FALSE(ends_stream(std::nullopt));

  // The same rule seen through a stream: "dismissed" and "completed" go out as ordinary changes
  // and polling goes on. Had either ended the stream, the third record would not arrive and
  // wait_for(3) would time out.
  Script s;
  s.push(row("dismissed"));
  s.push(row("completed"));
  s.push(row("cancelled"));
  FakeChannel ch;
  start_progress_stream("j", ch.sink(), s.deps());
  ASSERT_TRUE(ch.wait_for(3));
  wait_all_ended();
  EXPECT_EQ(ch.records().back()["status"], "cancelled");
}

TEST(ProgressStream, NoEngineHeldGivesNotStartedOnTheFirstEmptyRead) {
  Script s;
  s.engine = false;
  s.push(kMissing);
  FakeChannel ch;
  start_progress_stream("j", ch.sink(), s.deps());
  ASSERT_TRUE(ch.wait_for(1));
  wait_all_ended();
  auto got = ch.records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "failed");
  EXPECT_EQ(got[0]["phase"], "failed");
  EXPECT_EQ(got[0]["error"], std::string(kNotStartedText));
  EXPECT_EQ(got[0]["error_key"], "error.engineDidNotStart");
  // One read and one mark: with no engine held the verdict does not wait for the limit, which is
  // still 1200 here.
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.marks, 1);
}

TEST(ProgressStream, EngineHeldNeverReportingAndTheCountMustBeConsecutive) {
  Script s;
  s.push(kMissing, 4);
  s.push(row("running"));  // a row at the 5th read restarts the count
  s.push(kMissing);
  FakeChannel ch;
  // With a limit of 5, reads 1 to 4 are empty, read 5 finds the row, and reads 6 to 10 are the
  // five empty ones in a row that bring the verdict. If the row did not reset the count, read 6
  // would already be the fifth empty one and the total would be 6 instead of 10.
  start_progress_stream("j", ch.sink(), s.deps(5));
  ASSERT_TRUE(ch.wait_for(2));
  wait_all_ended();
  auto got = ch.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["status"], "running");
  EXPECT_EQ(got[1]["error"], std::string(kNeverReportedText));
  // The key is the same as for an engine that is not held; the error text is what tells the two
  // verdicts apart.
  EXPECT_EQ(got[1]["error_key"], "error.engineDidNotStart");
  EXPECT_EQ(s.count, 4 + 1 + 5);
}

TEST(ProgressStream, TheEngineGoingAwayGivesNotStartedWhateverTheCount) {
  Script s;
  s.push(kMissing);
  FakeChannel ch;
  start_progress_stream("j", ch.sink(), s.deps());
  // Three empty reads with the engine held pass without a verdict. Clearing the flag then has to
  // produce one, although the count is far below 1200.
  wait_until([&] { return s.count >= 3; });
  s.engine = false;
  ASSERT_TRUE(ch.wait_for(1));
  wait_all_ended();
  EXPECT_EQ(ch.records()[0]["error"], std::string(kNotStartedText));
}

TEST(ProgressStream, AFailedReadIsNotAMissingRow) {
  Script s;
  s.engine = false;
  s.push(kFailed, 5);  // a busy database: no verdict, however long
  s.push(row("complete"));
  FakeChannel ch;
  // No engine and a limit of 1 would each give a verdict on the first read if a failed read were
  // taken for a missing row. The stream has to get past five failures and report the row that
  // follows.
  start_progress_stream("j", ch.sink(), s.deps(1));
  ASSERT_TRUE(ch.wait_for(1));
  wait_all_ended();
  EXPECT_EQ(ch.records()[0]["status"], "complete");
  EXPECT_EQ(s.marks, 0);
}

TEST(ProgressStream, ARowFoundRunningAtTheMarkWithdrawsTheVerdict) {
  Script s;
  s.engine = false;
  // The mark finds that a running row has appeared since the empty read. The failure is then not
  // sent and polling goes on, so the next read delivers "complete" as the sole record, after one
  // mark.
  s.mark_result = CancelMark::RowRunning;
  s.push(kMissing);
  s.push(row("complete"));
  FakeChannel ch;
  start_progress_stream("j", ch.sink(), s.deps());
  ASSERT_TRUE(ch.wait_for(1));
  wait_all_ended();
  ASSERT_EQ(ch.records().size(), 1u);
  EXPECT_EQ(ch.records()[0]["status"], "complete");
  EXPECT_EQ(s.marks, 1);
}

TEST(ProgressStream, ADroppedChannelStopsThePolling) {
  Script s;
  s.push(row("running"));  // never changes, never ends
  FakeChannel ch;
  start_progress_stream("j", ch.sink(), s.deps());
  ASSERT_TRUE(ch.wait_for(1));
  // The row does not change, so after the first record there is nothing to send. Further reads
  // show the stream still polling, and the drop has to be noticed through the sink's query, not
  // through a failed send.
  wait_until([&] { return s.count >= 5; });
  ch.dropped = true;
  wait_all_ended();
  EXPECT_EQ(live_progress_streams(), 0u);
  int reads = s.count;
  std::this_thread::sleep_for(30ms);
  // One extra read is tolerated, for a read already under way when the count was taken.
  EXPECT_LE(s.count, reads + 1);
}

TEST(ProgressStream, ARefusedSendEndsTheStream) {
  Script s;
  s.push(row("running", 1));
  s.push(row("running", 2));
  FakeChannel ch;
  ch.refuse = true;
  start_progress_stream("j", ch.sink(), s.deps());
  wait_all_ended();
  // The first send is refused and ends the stream, so the second row is not read. The sink's
  // dropped query stays false throughout; the send's return value is what counts.
  EXPECT_EQ(s.count, 1);
  EXPECT_TRUE(ch.records().empty());
}

TEST(ProgressStream, APanickingReadEndsTheStreamSilently) {
  test::FakeHome home;  // panic.log goes to the fake app data folder
  Script s;
  FakeChannel ch;
  auto deps = s.deps();
  // Takes the place of the scripted read, which has no entries here and must not be called. The
  // exception has to stay inside the stream and still bring the live count down, which the wait
  // below relies on.
  deps.read = []() -> RowRead { throw std::runtime_error("read blew up"); };
  start_progress_stream("j", ch.sink(), deps);
  wait_all_ended();
  EXPECT_TRUE(ch.records().empty());
}

TEST(ProgressStream, TwoSubscriptionsBothReceive) {
  Script s;
  s.push(row("running"), 3);
  s.push(row("complete"));
  FakeChannel a, b;
  // Both streams draw on the same script. Its last entry repeats, so "complete" ends both of them,
  // whichever reads it first.
  start_progress_stream("j", a.sink(), s.deps());
  start_progress_stream("j", b.sink(), s.deps());
  ASSERT_TRUE(a.wait_for(2));
  ASSERT_TRUE(b.wait_for(2));
  wait_all_ended();
  EXPECT_EQ(a.records().back()["status"], "complete");
  EXPECT_EQ(b.records().back()["status"], "complete");
}

// ---- against a real state.db -----------------------------------------------------------------

TEST(ProgressStreamStateDb, ReadsClassifyMissingAgainstFailed) {
  // The steps reuse one path and build on each other: no file, no table, no row, a row, then a row
  // that cannot be read. The first three are Missing, since a job that has not reported yet looks
  // like that.
  test::TempDir dir;
  auto path = dir / "state.db";
  EXPECT_EQ(read_job_row(path, "j").kind, RowRead::Missing);  // no file yet
  test::StateDb empty(path, false);
  EXPECT_EQ(read_job_row(path, "j").kind, RowRead::Missing);  // no table yet
  std::filesystem::remove(path);
  test::StateDb db(path);
  EXPECT_EQ(read_job_row(path, "j").kind, RowRead::Missing);
  db.job("j", "running");
  auto r = read_job_row(path, "j");
  ASSERT_EQ(r.kind, RowRead::Row);
  EXPECT_EQ(r.row->status, "running");
  db.exec("UPDATE job_state SET updated_at = NULL");  // a column of the wrong kind: not a missing row
  EXPECT_EQ(read_job_row(path, "j").kind, RowRead::Failed);
}

// The chapter lists live in job_chapters; a row written before that kept them in its extra, and a
// database the engine has not opened since has no such table. All three read as the same run,
// both as the stream's snapshot and as the row the page's watchdog gets.
TEST(ProgressStreamStateDb, ChapterListsReadTheSameFromTheirRecordOrFromAnOldRowsExtra) {
  // The inside of a JSON object without its braces, so that each way of storing can append the
  // lists or leave them out. quoted() below adds single quotes without escaping, so these texts
  // must not contain any.
  const std::string progress = R"("phase_label_key":"phase.translating","done_indices":[0],"current_chapter_sid":"c2")";
  const std::string labels = R"(["One","Two \"2\"","Three"])", sids = R"(["c1","c2","c3"])";
  auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  struct Stored {
    const char* name;
    std::function<void(const test::StateDb&)> fill;
  };
  const Stored ways[] = {
      {"own record",
       [&](const test::StateDb& db) {
         db.job("j", "running", "current_chapter = 2, extra = " + quoted("{" + progress + "}"));
         db.exec("INSERT INTO job_chapters (job_id, chapter_labels, chapter_sids) VALUES ('j', " + quoted(labels) +
                 ", " + quoted(sids) + ")");
         // A second job's lists, which must not turn up in the answer for "j".
         db.exec("INSERT INTO job_chapters (job_id, chapter_labels, chapter_sids) VALUES ('other', '[\"X\"]', '[\"x\"]')");
       }},
      {"old row",
       [&](const test::StateDb& db) {
         db.job("j", "running",
                "current_chapter = 2, extra = " +
                    quoted("{" + progress + R"(,"chapter_labels":)" + labels + R"(,"chapter_sids":)" + sids + "}"));
       }},
      {"old database",
       [&](const test::StateDb& db) {
         // Without the table the lists can come from extra alone. They are also written in the
         // opposite order to the old row's, which must not change the result.
         db.exec("DROP TABLE job_chapters");
         db.job("j", "running",
                "current_chapter = 2, extra = " +
                    quoted("{" + progress + R"(,"chapter_sids":)" + sids + R"(,"chapter_labels":)" + labels + "}"));
       }},
  };
  std::optional<Json> first_snapshot;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    test::TempDir dir;
    test::StateDb db(dir / "state.db");
    way.fill(db);
    auto r = read_job_row(db.path(), "j");
    ASSERT_EQ(r.kind, RowRead::Row);
    Json snapshot = to_json(run_status_from_row("j", *r.row));
    EXPECT_EQ(snapshot["chapter_labels"], Json::parse(labels));
    EXPECT_EQ(snapshot["chapter_sids"], Json::parse(sids));
    // The second label, which both current_chapter = 2 and the sid "c2" point to. Its inner quotes
    // show that the stored JSON text is decoded once and not damaged on the way.
    EXPECT_EQ(snapshot["current_chapter_label"], "Two \"2\"");
    auto page = db::load_job_status(db.path(), "j");
    // Two levels to check: the outer result fails when the read does, the inner optional is empty
    // when there is no row.
    ASSERT_TRUE(page && *page) << (page ? "no row" : page.error());
    // The page's row carries the lists inside its extra text, not as keys of its own, even when
    // they were stored in job_chapters.
    EXPECT_FALSE((**page).contains("chapter_labels"));
    Json extra = Json::parse((**page)["extra"].get<std::string>());
    EXPECT_EQ(extra["chapter_labels"], Json::parse(labels));
    EXPECT_EQ(extra["chapter_sids"], Json::parse(sids));
    EXPECT_EQ(extra["done_indices"], Json::parse("[0]"));
    if (!first_snapshot) first_snapshot = snapshot;
    // Comparing whole snapshots also catches differences in fields that are not checked one by one
    // above.
    EXPECT_EQ(snapshot, *first_snapshot);
  }
}

TEST(ProgressStreamStateDb, WatchdogMarkNeverTouchesARunningRow) {
  test::TempDir dir;
  auto path = dir / "state.db";
  test::StateDb db(path);
  EXPECT_EQ(mark_job_cancelled_unless_running(path, "ghost"), CancelMark::Marked);
  // The mark inserts a row for a job that has none, with no status. IFNULL is needed because
  // joining NULL with || would make the whole text NULL.
  EXPECT_EQ(db.scalar("SELECT cancelled || '|' || (updated_at > 0) || '|' || IFNULL(status, 'none') FROM job_state "
                      "WHERE job_id = 'ghost'"),
            "1|1|none");
  db.job("live", "running");
  EXPECT_EQ(mark_job_cancelled_unless_running(path, "live"), CancelMark::RowRunning);
  // The running row keeps both its cancelled flag and its updated_at, so the refused mark wrote
  // nothing to either.
  EXPECT_EQ(db.scalar("SELECT cancelled || '|' || updated_at FROM job_state WHERE job_id = 'live'"), "0|100.0");
  db.job("over", "complete");
  EXPECT_EQ(mark_job_cancelled_unless_running(path, "over"), CancelMark::Marked);
  // An ended row takes the flag but keeps its status, hence 1 followed by "complete".
  EXPECT_EQ(db.scalar("SELECT cancelled || status FROM job_state WHERE job_id = 'over'"), "1complete");

  test::StateDb bare(dir / "bare.db", false);
  EXPECT_EQ(mark_job_cancelled_unless_running(dir / "bare.db", "x"), CancelMark::NoTable);
}

TEST(ProgressStreamStateDb, NoRowNoEngineMarksTheJobAndFails) {
  test::TempDir dir;
  auto path = dir / "state.db";
  test::StateDb db(path);
  FakeChannel ch;
  // Reads and mark go to the real database; the engine answer is supplied and the interval
  // shortened. Job "j9" has no row, so the row checked at the end is one the mark inserted.
  auto deps = state_db_deps(path, "j9", [] { return false; });
  deps.interval = 5ms;
  start_progress_stream("j9", ch.sink(), deps);
  ASSERT_TRUE(ch.wait_for(1));
  wait_all_ended();
  EXPECT_EQ(ch.records()[0]["error_key"], "error.engineDidNotStart");
  EXPECT_EQ(db.scalar("SELECT cancelled FROM job_state WHERE job_id = 'j9'"), "1");
}

}  // namespace
}  // namespace orvik::tracking
