/*
 * Exercises the gathering of a bug report from an app-data folder on disk. Four of the tests build
 * an AppData, hand its paths, an optional job id and an app-state object to
 * collect_bug_report_from, and compare the returned fields. Placeholders such as <HOME> stand in
 * the expected values because personal text is already replaced during collection. The last test
 * calls read_log_tail directly, with small files and budgets of its own, to pin where a tail
 * starts when lines or bytes run out.
 */
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/collect.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

namespace orvik::diagnostics {
namespace {
namespace fs = std::filesystem;
using test::spit;

constexpr const char* kBook = "0123456789ab";

// An app-data folder: state.db with two runs, a book folder, the engine's logs and a crash log.
struct AppData {
  // Members are initialised in the order they are declared: root is computed from home and src
  // from root, so the three must stay in this sequence.
  test::FakeHome home;
  fs::path root = home.app_data();
  ReportSources src{root / "state.db", root / "panic.log"};
  AppData() {
    fs::create_directories(root);
    std::string home_dir = home.dir.path().string();
    // The real temporary home path is written into the error text, and a foreign /home path into
    // the traceback, so that both kinds of replacement are exercised. The row 'bare' has a NULL
    // epub_id, which is a job without any book.
    test::make_state_db(src.state_db,
                        "INSERT INTO job_state (job_id, epub_id, status, model, provider, target_language, "
                        "error, extra, submitted_at, finished_at, total_chapters, cost_usd, updated_at) VALUES "
                        "('run-1', '" + std::string(kBook) + "', 'failed', 'gpt-x', 'openai', 'de', "
                        "'cannot open " + home_dir + "/Books/a.epub', "
                        "'{\"error_traceback\": \"at /home/jane/src/x.py line 3\"}', 100, 250.5, 12, 0.5, 1);"
                        "INSERT INTO job_state (job_id, epub_id, status, updated_at) VALUES "
                        "('escape', '../outside', 'failed', 2), ('bare', NULL, 'failed', 3);");
    spit(root / kBook / "meta.json", R"({"title": "Secret Title", "author": null, "language": "en"})");
    spit(root / kBook / "batch_metadata.json",
         R"({"custom_id_map": {"a": 1}, "chapter_targets": [1], "error": 42,
             "output_path": "/home/jane/out.epub", "chapters": [{"note": "see )" + home_dir + R"(/x"}]})");
    spit(root / "outside" / "meta.json", R"({"title": "Other"})");
    spit(root / "outside" / "batch_metadata.json", R"({"x": 1})");
  }
};

TEST(BugReportCollect, WithoutAJobTheApplicationAloneIsReported) {
  AppData d;
  Json state = {{"zoom_scale", 1}, {"note", "/home/jane/notes"}};
  auto r = collect_bug_report_from(d.src, std::nullopt, state);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->job.has_value());
  EXPECT_FALSE(r->batch_metadata.has_value());
  // None of the log files exists in this folder yet, so absent logs must give empty strings and
  // not fail the collection.
  EXPECT_EQ(r->log_tail, "");
  EXPECT_EQ(r->crash_log, "");
  // This literal has to change together with the version the collector reports, or the test fails.
  EXPECT_EQ(r->version, "0.4.6");
  EXPECT_TRUE(r->os.starts_with("Linux ")) << r->os;
  EXPECT_EQ(r->os.find("  "), std::string::npos);
  // 1,600,000,000 seconds lies in September 2020, so a zero or unset timestamp fails here.
  EXPECT_GT(r->timestamp, 1'600'000'000u);
  EXPECT_EQ(r->app_state["note"], "/home/<USER>/notes");
  EXPECT_EQ(r->app_state["zoom_scale"], 1);
}

TEST(BugReportCollect, JobRowBookFolderAndRedaction) {
  AppData d;
  auto r = collect_bug_report_from(d.src, "run-1", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->job.has_value());
  const auto& j = *r->job;
  EXPECT_EQ(j.job_id, "run-1");
  EXPECT_EQ(j.title, std::optional<std::string>("<REDACTED>"));
  EXPECT_FALSE(j.author.has_value());    // null
  EXPECT_FALSE(j.filename.has_value());  // missing
  EXPECT_EQ(j.status, std::optional<std::string>("failed"));
  EXPECT_EQ(j.submitted_at, std::optional<double>(100.0));  // an INTEGER column reads as a float
  EXPECT_EQ(j.total_chapters, std::optional<std::int64_t>(12));
  EXPECT_FALSE(j.current_chapter.has_value());
  // Two replacements meet in one string: the home folder becomes <HOME>, and then the file name
  // a.epub loses its stem but keeps its extension.
  EXPECT_EQ(j.error, std::optional<std::string>("cannot open <HOME>/Books/<REDACTED>.epub"));
  EXPECT_EQ(j.traceback, std::optional<std::string>("at /home/<USER>/src/x.py line 3"));
  ASSERT_TRUE(r->batch_metadata.has_value());
  const Json& b = *r->batch_metadata;
  // These two keys are dropped whole, while every other value keeps its JSON type: error stays the
  // number 42 and does not turn into text.
  EXPECT_FALSE(b.contains("custom_id_map"));
  EXPECT_FALSE(b.contains("chapter_targets"));
  EXPECT_EQ(b["error"], 42);
  EXPECT_EQ(b["output_path"], "/home/<USER>/<REDACTED>.epub");
  EXPECT_EQ(b["chapters"][0]["note"], "see <HOME>/x");  // nested strings are redacted too
}

TEST(BugReportCollect, MissingRowsAndUnusableBookIds) {
  AppData d;
  // An unknown job id is an error of the whole collection, unlike missing or unusable book files,
  // which only leave their own fields empty.
  auto missing = collect_bug_report_from(d.src, "nope", Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "job not found: nope");

  // A book id that is not one never names a folder.
  auto escape = collect_bug_report_from(d.src, "escape", Json::object());
  ASSERT_TRUE(escape.has_value());
  EXPECT_FALSE(escape->job->title.has_value());
  EXPECT_FALSE(escape->batch_metadata.has_value());

  auto bare = collect_bug_report_from(d.src, "bare", Json::object());
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->batch_metadata.has_value());

  // meta.json that is an array: no book fields; batch metadata of another type is kept.
  spit(d.root / kBook / "meta.json", R"(["title"])");
  spit(d.root / kBook / "batch_metadata.json", "[1, \"/home/jane/a\"]");
  auto arr = collect_bug_report_from(d.src, "run-1", Json::object());
  ASSERT_TRUE(arr.has_value());
  EXPECT_FALSE(arr->job->title.has_value());
  EXPECT_EQ(*arr->batch_metadata, Json::parse(R"([1, "/home/<USER>/a"])"));

  // A broken database is the collection's error.
  spit(d.src.state_db, "not a database at all, just text that is long enough");
  auto broken = collect_bug_report_from(d.src, "run-1", Json::object());
  EXPECT_FALSE(broken.has_value());
}

// Both ends are included and each line ends in a line feed, so lines(1, 10, p) gives ten lines;
// from greater than to gives an empty string.
std::string lines(int from, int to, const std::string& prefix) {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(BugReportCollect, LogTailsAcrossRotatedFiles) {
  AppData d;
  spit(d.root / "sidecar.log", lines(1, 10, "new "));
  spit(d.root / "sidecar.log.1", lines(1, 3000, "old "));
  spit(d.root / "logs" / "sidecar-99.log", "older start\n");
  // A plain sort by name would put sidecar-99.log after sidecar-100.log, because '9' sorts after
  // '1'. Expecting the text of number 100 rules out that way of picking the newest file.
  spit(d.root / "logs" / "sidecar-100.log", "engine said " + d.home.dir.path().string() + "/x\n");
  spit(d.src.panic_log, "panic at run 1\nsk-" + std::string(20, 'q') + "\n");
  auto r = collect_bug_report_from(d.src, std::nullopt, Json::object());
  ASSERT_TRUE(r.has_value());
  // The ten lines of sidecar.log use up 10 of the 2000 lines, which leaves 1990 for the rotated
  // file: 3000 - 1990 + 1 = 1011 is the first one kept. The tail comes back without its last line
  // feed, hence the pop_back.
  std::string expected = lines(1011, 3000, "old ") + lines(1, 10, "new ");
  expected.pop_back();
  EXPECT_EQ(r->log_tail, expected);  // 1990 + 10 lines, oldest first
  EXPECT_EQ(r->engine_output, "engine said <HOME>/x");
  EXPECT_EQ(r->crash_log, "panic at run 1\n<API-KEY>");
}

TEST(BugReportCollect, TailReaderBudgetsAndDecoding) {
  test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    spit(dir / name, text);
    return dir / name;
  };
  // 600,000 bytes of 100-byte lines: the read starts at a line start and its first line is dropped
  // all the same; the line budget then runs out and the older file adds nothing.
  std::string big;
  for (int i = 0; i < 6000; ++i) {
    std::string l = "line " + std::to_string(i);
    big += l + std::string(99 - l.size(), '.') + "\n";
  }
  auto tail = read_log_tail({file("big", big), file("older", "never\n")}, kEngineLogBudget);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 1999);
  EXPECT_TRUE(tail.starts_with("line 4000.")) << tail.substr(0, 20);
  EXPECT_EQ(tail.find("never"), std::string::npos);

  struct Case {
    const char* what;
    std::vector<std::string> files;  // newest first
    TailBudget budget;
    std::string out;
  };
  // The budget is lines first, then bytes. "abc\ndefgh\n" is 10 bytes and fits whole; with the X
  // it is 11, so reading starts at "bc", and that cut line is dropped up to its line feed. In the
  // third case the last 10 of 16 bytes hold no line feed; nothing is taken or charged, so the
  // older file still fits. In the last case the newest file uses 2 of 4 lines, leaving o2 and o3,
  // which are printed first.
  std::vector<Case> cases = {
      {"exactly the bytes left: read whole", {"abc\ndefgh\n"}, {100, 10}, "abc\ndefgh"},
      {"one more byte: first line dropped", {"abc\ndefgh\nX"}, {100, 10}, "defgh\nX"},
      {"no line feed in range: nothing, budgets kept", {"0123456789abcdef", "old\n"}, {100, 10}, "old"},
      {"CRLF and invalid UTF-8", {"a\r\nb\xff\r\n"}, {100, 100}, "a\nb\xEF\xBF\xBD"},
      {"missing newest file", {"", "only\n"}, {100, 100}, "only"},
      {"line budget splits a file", {"n1\nn2\n", "o1\no2\no3\n"}, {4, 100}, "o2\no3\nn1\nn2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<fs::path> paths;
    for (const auto& text : c.files) {
      // The counter runs on across cases, so a path that is meant to be missing can never meet a
      // file left by an earlier case.
      auto p = dir / ("f" + std::to_string(n++));
      // An empty text means the file is not created, yet its path is still passed to the reader.
      if (!text.empty()) spit(p, text);
      paths.push_back(p);
    }
    EXPECT_EQ(read_log_tail(paths, c.budget), c.out) << c.what;
  }
}

}  // namespace
}  // namespace orvik::diagnostics
