/*
 * Checks how a stored job row becomes a run status, how that status is written as JSON, and when
 * two statuses count as different. A row goes through run_status_from_row, which combines its
 * plain columns with fields read from the JSON text in extra, and then through to_json. Most tests
 * look only at the final JSON, so a wrong value there may come from either step. The case tables
 * hold one input per row, and SCOPED_TRACE names the row that failed.
 */
#include "tracking/run_status.hpp"

#include <gtest/gtest.h>

namespace orvik::tracking {
namespace {

// Besides extra, ten columns are set and none is null. The null count in the first test relies on
// that, so filling or clearing a column here shifts it. The stored id differs from the ids the
// tests pass in, so a mix-up of the two shows.
JobRow row_with_extra(std::optional<std::string> extra) {
  JobRow r;
  r.job_id = "stored-id";
  r.status = "running";
  r.phase = "translating";
  r.phase_label = "Translating";
  r.current_chapter = 2;
  r.total_chapters = 5;
  r.error = "e";
  r.output_path = "/out.epub";
  r.epub_id = "0123456789ab";
  r.cost_usd = 0.25;
  r.extra = std::move(extra);
  return r;
}

// The current argument replaces the row's chapter position, and nullopt clears it, so the label
// test can move the position without building its own row.
Json snapshot(const std::string& extra, std::optional<std::int64_t> current = 2) {
  auto r = row_with_extra(extra);
  r.current_chapter = current;
  return to_json(run_status_from_row("job", r));
}

// An absent extra, broken JSON, an array and a bare number are treated alike: the columns survive
// and no error is raised.
TEST(RunStatus, ColumnsAreCopiedAndExtraThatIsNoObjectGivesNoExtraFields) {
  for (std::optional<std::string> extra : {std::optional<std::string>(), std::optional<std::string>("{not json"),
                                           std::optional<std::string>("[]"), std::optional<std::string>("42")}) {
    Json j = to_json(run_status_from_row("job-1", row_with_extra(extra)));
    SCOPED_TRACE(extra.value_or("<null>"));
    // A field without a value is still written, as null, so the key count does not depend on the
    // input.
    ASSERT_EQ(j.size(), 41u);
    EXPECT_EQ(j["job_id"], "job-1");  // the id asked for, not the stored one
    EXPECT_EQ(j["status"], "running");
    EXPECT_EQ(j["phase"], "translating");
    EXPECT_EQ(j["phase_label"], "Translating");
    EXPECT_EQ(j["current_chapter"], 2);
    EXPECT_EQ(j["total_chapters"], 5);
    EXPECT_EQ(j["error"], "e");
    EXPECT_EQ(j["output_path"], "/out.epub");
    EXPECT_EQ(j["epub_id"], "0123456789ab");
    EXPECT_EQ(j["cost_usd"], 0.25);
    int nulls = 0;
    for (auto& [k, v] : j.items()) nulls += v.is_null();
    EXPECT_EQ(nulls, 31);  // 30 extra fields and the derived label
  }
}

// A value of the wrong kind makes its own field null, while a wrong element inside a list is only
// dropped. So done_indices "1" gives null, but [0,1.5,"2",-1,4] gives [0,-1,4], and a list with no
// usable element gives an empty list, not null.
TEST(RunStatus, ConversionRulesPerKind) {
  struct Case {
    const char* extra;
    const char* key;
    Json expected;
  };
  // Integers must be written as integers and fit a signed 64-bit value: 3.0 and 3e2 parse as
  // floating point, and 9223372036854775808 is one past the maximum, so each is refused. A count
  // of -2 passes, but a cost of -1 becomes null. A rate_limit of 0 and a wrong_language_detail of
  // false are real values and must not turn into null.
  const Case cases[] = {
      {R"({"done_indices":"1"})", "done_indices", nullptr},
      {R"({"done_indices":[]})", "done_indices", Json::array()},
      {R"({"done_indices":[0,1.5,"2",-1,4]})", "done_indices", Json::array({0, -1, 4})},
      {R"({"failed_indices":[3e2, 18446744073709551615, 9223372036854775807]})", "failed_indices",
       Json::array({INT64_MAX})},
      {R"({"rescue_chapters_total":3.0})", "rescue_chapters_total", nullptr},
      {R"({"rescue_chapters_total":-2})", "rescue_chapters_total", -2},
      {R"({"critic_done":3e2})", "critic_done", nullptr},
      {R"({"critic_total":9223372036854775808})", "critic_total", nullptr},
      {R"({"phase_label_params":[1]})", "phase_label_params", nullptr},
      {R"({"phase_label_params":{"n":1}})", "phase_label_params", Json::parse(R"({"n":1})")},
      {R"({"error_params":"x"})", "error_params", nullptr},
      {R"({"rate_limit":null})", "rate_limit", nullptr},
      {R"({"rate_limit":0})", "rate_limit", 0},
      {R"({"cost_reconciliation":{"a":[1,2]}})", "cost_reconciliation", Json::parse(R"({"a":[1,2]})")},
      {R"({"wrong_language_detail":false})", "wrong_language_detail", false},
      {R"({"earlier_parts_cost_usd":0.25})", "earlier_parts_cost_usd", 0.25},
      {R"({"earlier_parts_cost_usd":-1})", "earlier_parts_cost_usd", nullptr},
      {R"({"earlier_parts_cost_usd":"0.25"})", "earlier_parts_cost_usd", nullptr},
      {R"({"rescue_active":1})", "rescue_active", nullptr},
      {R"({"voice_degraded":true})", "voice_degraded", true},
      {R"({"recoverable":"true"})", "recoverable", nullptr},
      {R"({"error_key":7})", "error_key", nullptr},
      {R"({"phase_label_key":"phase.x"})", "phase_label_key", "phase.x"},
      {R"({"chapter_sids":["a",1,"b"]})", "chapter_sids", Json::array({"a", "b"})},
      {R"({"skipped_chapter_names":[1,2]})", "skipped_chapter_names", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Json j = snapshot(c.extra);
    // Comparing the dumped text keeps 3 and 3.0 apart, which numeric equality of JSON values would
    // not.
    EXPECT_EQ(j[c.key].dump(), c.expected.dump());
  }
}

TEST(RunStatus, CurrentChapterLabel) {
  struct Case {
    const char* extra;
    std::optional<std::int64_t> current;
    Json label;
  };
  // Positions start at 1, and anything lower is treated as 1, so -4 gives "A". A position past the
  // end of the list falls back to the preview name, with the word count added only if it is a
  // positive integer: 9 with three labels gives "P (1200 words)", while counts of 0, -5 or 12.5
  // leave just "P".
  const Case cases[] = {
      // Positions count after the non-texts are dropped.
      {R"({"chapter_labels":["A",7,"B"]})", 2, "B"},
      {R"({"chapter_labels":["A","B"]})", 0, "A"},
      {R"({"chapter_labels":["A","B"]})", 1, "A"},
      {R"({"chapter_labels":["A","B"]})", -4, "A"},
      {R"({"chapter_labels":["A","B","C"],"preview_chapter_name":"P","preview_word_count":1200})", 9,
       "P (1200 words)"},
      {R"({"chapter_labels":["A"],"preview_chapter_name":"P","preview_word_count":0})", 9, "P"},
      {R"({"preview_chapter_name":"P","preview_word_count":-5})", 1, "P"},
      {R"({"preview_chapter_name":"P","preview_word_count":12.5})", 1, "P"},
      {R"({"preview_word_count":1200})", 1, nullptr},
      {R"({"chapter_labels":["A"]})", std::nullopt, nullptr},
      {R"({"chapter_labels":[]})", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(snapshot(c.extra, c.current)["current_chapter_label"].dump(), c.label.dump());
  }
}

// A new field needs its place in this list and a new total in both size checks.
TEST(RunStatus, JsonFormHasFortyOneKeysInOrder) {
  RunStatus s;
  s.job_id = "j";
  Json j = to_json(s);
  const char* keys[] = {"job_id", "status", "phase", "phase_label", "phase_label_key", "phase_label_params",
                        "current_chapter", "total_chapters", "error", "error_key", "error_params", "output_path",
                        "epub_id", "cost_usd", "current_chapter_label", "chapter_labels", "chapter_sids",
                        "current_chapter_sid", "skipped_indices", "done_indices", "omission_indices",
                        "drift_indices", "failed_indices", "wrong_language_indices", "wrong_language_detail",
                        "rescue_active", "rescue_chapters_total", "rescue_blocks_total", "rescue_blocks_done",
                        "rescue_failed", "chapter_concurrency", "polish_skipped_by_critic",
                        "polish_triggered_by_critic", "critic_done", "critic_total", "skipped_chapter_names",
                        "voice_degraded", "recoverable", "rate_limit", "cost_reconciliation",
                        "earlier_parts_cost_usd"};
  // This has to stop the test on a mismatch, because the loop below indexes keys by position and a
  // 42nd key would read past the array.
  ASSERT_EQ(j.size(), 41u);
  std::size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  EXPECT_EQ(to_compact(j).substr(0, 30), R"({"job_id":"j","status":null,"p)");

  // JSON has no infinity, so a non-finite cost has to come out as null.
  s.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(s)["cost_usd"].is_null());
}

// "z" stays ahead of "a", which shows that keys are not sorted on the way, and the nested null is
// kept.
TEST(RunStatus, ExtraValuesPassThroughInTheirOwnOrder) {
  Json j = snapshot(R"({"rate_limit":{"z":1,"a":[true,null]}})");
  EXPECT_EQ(to_compact(j["rate_limit"]), R"({"z":1,"a":[true,null]})");
}

TEST(RunStatusChange, TestedFieldsAndDecisionLists) {
  auto base = run_status_from_row("j", row_with_extra(R"({"done_indices":[0],"skipped_indices":[],"chapter_sids":["a"],"rate_limit":{"n":1}})"));
  EXPECT_TRUE(run_status_differs(std::nullopt, base));
  EXPECT_FALSE(run_status_differs(base, base));

  struct Case {
    const char* what;
    void (*change)(RunStatus&);
    bool differs;
  };
  // Rows ending in false name fields the comparison ignores, so a change in them alone goes
  // unnoticed. An empty list and a null one do differ, and so do rate limits of 1 and 1.0.
  const Case cases[] = {
      {"status", [](RunStatus& s) { s.status = "complete"; }, true},
      {"cost 0.10 -> 0.11", [](RunStatus& s) { s.cost_usd = 0.11; }, true},
      {"cost absent", [](RunStatus& s) { s.cost_usd.reset(); }, true},
      {"current chapter", [](RunStatus& s) { s.current_chapter = 3; }, true},
      {"label", [](RunStatus& s) { s.current_chapter_label = "x"; }, true},
      {"failed indices", [](RunStatus& s) { s.failed_indices = std::vector<std::int64_t>{}; }, true},
      {"done indices (out-of-order finish)", [](RunStatus& s) { s.done_indices = std::vector<std::int64_t>{0, 3}; },
       true},
      {"skipped indices", [](RunStatus& s) { s.skipped_indices = std::vector<std::int64_t>{2}; }, true},
      {"empty list vs null", [](RunStatus& s) { s.skipped_indices.reset(); }, true},
      {"rate limit integer vs float", [](RunStatus& s) { s.rate_limit = Json::parse(R"({"n":1.0})"); }, true},
      {"rate limit same value", [](RunStatus& s) { s.rate_limit = Json::parse(R"({"n":1})"); }, false},
      {"cost reconciliation", [](RunStatus& s) { s.cost_reconciliation = Json(0); }, true},
      {"chapter sids only", [](RunStatus& s) { s.chapter_sids = std::vector<std::string>{"b"}; }, false},
      {"error params only", [](RunStatus& s) { s.error_params = Json::object(); }, false},
      {"epub id only", [](RunStatus& s) { s.epub_id = "other"; }, false},
      {"wrong language detail only", [](RunStatus& s) { s.wrong_language_detail = Json(1); }, false},
      {"job id only", [](RunStatus& s) { s.job_id = "k"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting each row from a fresh copy of base keeps one change from leaking into the next.
    RunStatus next = base;
    c.change(next);
    EXPECT_EQ(run_status_differs(base, next), c.differs);
  }
}

// The kind of number counts at depth too, so [1] and [1.0] inside an object differ. Array order
// matters, object key order does not.
TEST(JsonEqual, IntegerNeverEqualsFloat) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"1.5", "1.5", true},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":[1]})", R"({"a":[1.0]})", false},
      {"null", "false", false},
      {"\"x\"", "\"x\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.equal);
  }
}

// Five fields have a value: the job id and the four checked here. That leaves 41 - 5 = 36 nulls.
TEST(RunStatus, EngineDidNotStartRecord) {
  Json j = to_json(engine_did_not_start_status("j", "text"));
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["phase"], "failed");
  EXPECT_EQ(j["error"], "text");
  EXPECT_EQ(j["error_key"], "error.engineDidNotStart");
  int nulls = 0;
  for (auto& [k, v] : j.items()) nulls += v.is_null();
  EXPECT_EQ(nulls, 36);
}

}  // namespace
}  // namespace orvik::tracking
