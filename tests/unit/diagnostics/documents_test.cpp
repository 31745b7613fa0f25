/*
 * Pins the text that a finished BugReport is rendered to, in Markdown and in plain text. The tests
 * start from base(), change the optional parts, and render the report through one or both
 * functions. Two comparisons cover a complete document byte for byte, so any change of wording,
 * spacing or section order shows up there; the test with job values looks for fragments that often
 * span two sections, which fixes their order as well. The last test checks the small formatting
 * helpers on their own, mainly at their limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnostics/documents.hpp"

namespace orvik::diagnostics {
namespace {

// The app state is deliberately not in alphabetical order, so the expected documents also show
// that keys come out sorted. Job, batch state, engine output and crash log are left unset.
BugReport base() {
  BugReport r;
  r.version = "0.4.6";
  r.os = "Linux 6.1.0 Debian GNU/Linux 12 (bookworm) (x86_64)";
  r.timestamp = 1700000000;
  r.app_state = Json::parse(R"({"zoom_scale": 1.5, "bilingual_enabled": false, "providers_with_keys": {"openai": true, "anthropic": false}, "list": []})");
  r.log_tail = "l1\nl2";
  return r;
}

TEST(BugReportDocuments, MarkdownWithoutAJob) {
  auto md = render_bug_report_markdown(base());
  // With full equality, parts that are not set must leave no trace: no job heading, no batch state
  // and no empty engine or crash section.
  EXPECT_EQ(md,
            "# Orvik bug report\n\n"
            "- **Orvik version:** `0.4.6`\n"
            "- **OS:** `Linux 6.1.0 Debian GNU/Linux 12 (bookworm) (x86_64)`\n"
            "- **Timestamp (unix):** 1700000000\n\n"
            "## App state\n\n"
            "```json\n"
            "{\n"
            "  \"bilingual_enabled\": false,\n"
            "  \"list\": [],\n"
            "  \"providers_with_keys\": {\n"
            "    \"anthropic\": false,\n"
            "    \"openai\": true\n"
            "  },\n"
            "  \"zoom_scale\": 1.5\n"
            "}\n"
            "```\n\n"
            "## Log tail (most recent 2000 lines / 500 KB, across rotated logs)\n\n"
            "```\nl1\nl2\n```\n");
}

TEST(BugReportDocuments, PlainTextWithABareJobAndAnEmptyLog) {
  BugReport r = base();
  r.app_state = Json::object();
  r.log_tail.clear();
  // Only the id is filled in. Each other field must still be printed, as (none), so that a reader
  // can tell an absent value from a forgotten one.
  r.job = BugReportJob{};
  r.job->job_id = "j-1";
  // Labels are padded to 17 columns: "Job ID:" has 7 characters and gets 10 blanks. "Provider
  // batch id:" has 18, so its value follows with no blank at all. The rule under the log heading
  // is 63 dashes because the heading is 63 characters long.
  auto txt = render_bug_report_plaintext(r);
  EXPECT_EQ(txt,
            "ORVIK BUG REPORT\n================\n\n"
            "Orvik version:    0.4.6\n"
            "OS:               Linux 6.1.0 Debian GNU/Linux 12 (bookworm) (x86_64)\n"
            "Timestamp (unix): 1700000000\n\n"
            "APP STATE\n---------\n{}\n\n"
            "JOB\n---\n"
            "Job ID:          j-1\n"
            "Title:           (none)\n"
            "Author:          (none)\n"
            "Filename:        (none)\n"
            "Target language: (none)\n"
            "Model:           (none)\n"
            "Mode:            (none)\n"
            "Glossary mode:   (none)\n"
            "Provider:        (none)\n"
            "Status:          (none)\n"
            "Phase:           (none)\n"
            "Phase label:     (none)\n"
            "Provider batch id:(none)\n"
            "Submitted at:    (none)\n"
            "Finished at:     (none)\n"
            "Chapters:        (none)\n"
            "Cost (USD):      (none)\n"
            "\n"
            "LOG TAIL (most recent 2000 lines / 500 KB, across rotated logs)\n" +
                std::string(63, '-') + "\n\n");
  auto md = render_bug_report_markdown(r);
  EXPECT_NE(md.find("- **Title:** _(none)_\n"), std::string::npos);
  // Cost is the last field, so the log heading straight after it shows that an absent error and
  // traceback print no headings.
  EXPECT_NE(md.find("- **Cost (USD):** _(none)_\n\n## Log tail"), std::string::npos);
  // An empty log keeps its fences, with one blank line between them.
  EXPECT_TRUE(md.ends_with("```\n\n```\n"));
}

TEST(BugReportDocuments, JobValuesErrorBlocksAndExtraLogs) {
  BugReport r = base();
  r.job = BugReportJob{};
  auto& j = *r.job;
  j.job_id = "j-2";
  j.title = "<REDACTED>";
  // Times are cut toward zero, not rounded: 100.9 prints as 100, and -0.5 below prints as 0,
  // without a minus sign.
  j.submitted_at = 100.9;
  j.finished_at = -0.5;
  // The current chapter stays unset while the total is known, which gives "? / 12".
  j.total_chapters = 12;
  // Cost is rounded to four decimals, so 0.12345678 becomes 0.1235.
  j.cost_usd = 0.12345678;
  j.error = "boom\n```\nstill the error";
  j.traceback = "frame 1";
  r.batch_metadata = Json::parse(R"({"b": 2, "a": "x"})");
  r.engine_output = "engine line";
  r.crash_log = "panic entry";
  auto md = render_bug_report_markdown(r);
  for (const char* want : {"- **Title:** `<REDACTED>`\n", "- **Submitted at (unix):** `100`\n",
                           "- **Finished at (unix):** `0`\n", "- **Chapters (current/total):** `? / 12`\n",
                           "- **Cost (USD):** `0.1235`\n",
                           "\n### Error\n\n```\nboom\n```\nstill the error\n```\n\n### Traceback\n\n```\nframe 1\n```\n\n",
                           "## Batch state (`batch_metadata.json`)\n\n```json\n{\n  \"a\": \"x\",\n  \"b\": 2\n}\n```\n\n## Log tail",
                           "```\nl1\nl2\n```\n\n## Engine output (newest `logs/sidecar-*.log`)\n\n```\nengine line\n```\n"
                           "\n## Crash log (`panic.log`)\n\n```\npanic entry\n```\n"}) {
    // The whole document is printed on failure, since a missing fragment alone would not show what
    // was rendered in its place.
    EXPECT_NE(md.find(want), std::string::npos) << want << "\n---\n" << md;
  }
  auto txt = render_bug_report_plaintext(r);
  for (const char* want : {"Title:           <REDACTED>\n", "Chapters:        ? / 12\n",
                           "\nERROR\n-----\nboom\n```\nstill the error\n\nTRACEBACK\n---------\nframe 1\n\n",
                           "BATCH STATE (batch_metadata.json)\n---------------------------------\n{\n  \"a\": \"x\",",
                           "l1\nl2\n\nENGINE OUTPUT (newest logs/sidecar-*.log)\n", "panic entry\n"}) {
    EXPECT_NE(txt.find(want), std::string::npos) << want << "\n---\n" << txt;
  }
  // The crash log comes last, and the document ends with exactly one line feed after it.
  EXPECT_TRUE(txt.ends_with("CRASH LOG (panic.log)\n---------------------\npanic entry\n"));
}

TEST(BugReportDocuments, ValueFormats) {
  EXPECT_EQ(format_report_chapters(3, 12), std::optional<std::string>("3 / 12"));
  EXPECT_EQ(format_report_chapters(3, std::nullopt), std::optional<std::string>("3 / ?"));
  // With neither number known there is no value at all, so the callers print their (none) text and
  // not "? / ?".
  EXPECT_EQ(format_report_chapters(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(plain_field_line("Target language", "de"), "Target language: de\n");
  EXPECT_EQ(plain_field_line("Provider batch id", std::nullopt), "Provider batch id:(none)\n");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs
  // have to be caught before the cast.
  EXPECT_EQ(saturating_i64(std::nan("")), 0);
  EXPECT_EQ(saturating_i64(1e300), kMax);
  EXPECT_EQ(saturating_i64(-1e300), kMin);
  EXPECT_EQ(saturating_i64(std::numeric_limits<double>::infinity()), kMax);
  // This is 2^63, one more than kMax. A double cannot hold kMax itself and rounds it up to this
  // value, so a check with "greater than" alone would let it through to the cast. The negative
  // counterpart below is exactly kMin and does fit.
  EXPECT_EQ(saturating_i64(9223372036854775808.0), kMax);
  EXPECT_EQ(saturating_i64(-9223372036854775808.0), kMin);
  EXPECT_EQ(saturating_i64(-2.9), -2);
  // Inside the raw string the escapes reach the JSON parser untouched. On output the control
  // character is escaped again, the accented letter stays as UTF-8, and 2.0 keeps its decimal so
  // that it still reads as a float.
  EXPECT_EQ(report_json(Json::parse(R"({"s": "é\u0001\"", "f": 2.0, "n": null})")),
            "{\n  \"f\": 2.0,\n  \"n\": null,\n  \"s\": \"é\\u0001\\\"\"\n}");
}

}  // namespace
}  // namespace orvik::diagnostics
