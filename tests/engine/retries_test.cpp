// Temporary model errors: what is retried, how long the engine waits, and how a run ends when the
// tries run out (failed) or when none are allowed (paused).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "llm.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

std::string start_line(const std::string& job, const fs::path& epub, const fs::path& out) {
  return fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"French","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}","chapter_concurrency":1}})",
      job, epub.string(), out.string());
}

std::string status_of(const fs::path& db, const std::string& job) {
  Json r = job_row(db, job);
  return r.is_object() && r["status"].is_string() ? r["status"].get<std::string>() : "";
}

bool ended(const std::string& s) { return s == "complete" || s == "failed" || s == "cancelled" || s == "interrupted"; }

// The engine with the retry schedule at a tenth of its real time: a 30 s timeout becomes 3 s, the
// waits of 10, 30 and 60 s become 1, 3 and 6 s.
EngineEnv scaled_env(const TempDir& dir, const MockModel& mock, const std::string& retries) {
  return EngineEnv{dir.path(),
                   mock.base(),
                   {{"ORVIK_TEST_TIME_SCALE", "0.1"},
                    {"ORVIK_CUSTOM_TIMEOUT_S", "30"},
                    {"ORVIK_CUSTOM_MIN_WAIT_S", std::nullopt},
                    {"ORVIK_CUSTOM_RETRIES", retries}}};
}

struct Outcome {
  Json row;
  long chat_requests = 0;
  std::string log;  // the book's exchange log
};

Outcome run_book(const TempDir& dir, const MockModel& mock, const EngineEnv& env, const std::string& control) {
  EpubBuilder b;
  b.chapters = 3;
  fs::path epub = dir / "book.epub", out = dir / "out.epub";
  b.write(epub);
  EXPECT_EQ(mock_call(mock, "/control", control)["ok"], true);
  auto engine = env.start();
  std::string job = new_job_id();
  fs::path db = dir / "state.db";
  engine->send(start_line(job, epub, out));
  EXPECT_TRUE(eventually([&] { return ended(status_of(db, job)); }, std::chrono::milliseconds(60000)))
      << job_row(db, job).dump(2) << engine->stderr_text();
  Outcome o;
  o.row = job_row(db, job);
  o.chat_requests = mock_call(mock, "/control/stats")["chat_requests"].get<long>();
  if (o.row["epub_id"].is_string()) o.log = slurp(dir / o.row["epub_id"].get<std::string>() / "exchange_log.jsonl");
  return o;
}

}  // namespace

// A broken exchange costs one extra request and nothing else: the run completes, the failed try
// is in the model log with its reason.
TEST(Retries, EachKindOfBrokenExchangeIsRetriedOnceAndTheRunCompletes) {
  long clean = 0;
  {
    TempDir dir;
    MockModel mock;
    Outcome o = run_book(dir, mock, scaled_env(dir, mock, "3"), R"({"reset":true})");
    ASSERT_EQ(o.row["status"], "complete") << o.row.dump(2);
    clean = o.chat_requests;
  }
  struct Case {
    const char* what;
    const char* control;
    const char* error;  // what the model log says of the failed try
  } cases[] = {
      {"headers, then half the body", R"({"cut":1})", "partial file"},
      {"headers, then silence past the timeout", R"({"stall":1,"stall_ms":8000})", "Timeout was reached"},
      {"connection reset", R"({"reset_connections":1})", "receiving data from the peer"},
      {"connection closed without an answer", R"({"drop":1})", "returned nothing"},
      {"server error", R"({"fail_500":1})", "HTTP 500"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    TempDir dir;
    MockModel mock;
    Outcome o = run_book(dir, mock, scaled_env(dir, mock, "3"), cs.control);
    ASSERT_EQ(o.row["status"], "complete") << o.row.dump(2);
    EXPECT_EQ(o.chat_requests, clean + 1);
    Json rl = extra_of(o.row)["rate_limit"];
    EXPECT_EQ(rl["retries"], 1) << rl.dump(2);
    EXPECT_EQ(rl["calls_failed"], 0);
    EXPECT_NE(o.log.find("\"attempt\":2"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find(cs.error), std::string::npos) << o.log;
  }
}

// Out of tries, the run fails with the reason and how often it tried; with no tries allowed, the
// first temporary error pauses it: the row ends "interrupted" with the reason, so it can be resumed.
TEST(Retries, LastTryFailsTheRunAndNoRetriesPauseItAtTheFirstTemporaryError) {
  {
    SCOPED_TRACE("three retries, every call refused");
    TempDir dir;
    MockModel mock;
    Outcome o = run_book(dir, mock, scaled_env(dir, mock, "3"), R"({"fail_500":100})");
    ASSERT_EQ(o.row["status"], "failed") << o.row.dump(2);
    EXPECT_EQ(o.row["error"], "The model call failed after 4 tries: HTTP 500: internal server error");
    EXPECT_EQ(o.chat_requests, 4);
    EXPECT_EQ(extra_of(o.row)["rate_limit"]["retries"], 3);
  }
  {
    SCOPED_TRACE("no retries, one answer cut off");
    TempDir dir;
    MockModel mock;
    Outcome o = run_book(dir, mock, scaled_env(dir, mock, "0"), R"({"cut":1})");
    ASSERT_EQ(o.row["status"], "interrupted") << o.row.dump(2);
    EXPECT_EQ(o.row["error"], "The model call failed: Transferred a partial file");
    EXPECT_EQ(o.row["current_chapter"], 1);
    EXPECT_EQ(o.chat_requests, 1);
    EXPECT_EQ(extra_of(o.row)["error_key"], "error.network");
  }
  {
    SCOPED_TRACE("no retries, a refused key is no temporary error");
    TempDir dir;
    MockModel mock({"--require-key", "another"});
    Outcome o = run_book(dir, mock, scaled_env(dir, mock, "0"), R"({})");
    ASSERT_EQ(o.row["status"], "failed") << o.row.dump(2);
    EXPECT_EQ(o.chat_requests, 1);
  }
}

// The one policy that runs and one-shot calls share.
TEST(Retries, PolicyWaitsByTheScheduleOrAsTheServiceAsks) {
  engine::Endpoint ep;
  ep.retries = 3;
  ep.min_wait_s = -1;
  auto failure = [](long status, std::optional<double> retry_after = std::nullopt, bool broken = false) {
    engine::ChatResult r;
    r.http_status = status;
    r.retry_after_s = retry_after;
    r.broken_off = broken;
    r.error = "x";
    return r;
  };
  struct Case {
    const char* what;
    engine::ChatResult r;
    int tries, rate_limited, other;
    bool again;
    double wait;
  } cases[] = {
      {"first 500", failure(500), 1, 0, 1, true, 10},
      {"second dropped connection", failure(0), 2, 0, 2, true, 30},
      {"third, cut after its headers", failure(200, std::nullopt, true), 3, 0, 3, true, 60},
      {"fourth failure: out of tries", failure(503), 4, 0, 4, false, 0},
      {"a longer Retry-After wins", failure(503, 90.0), 1, 0, 1, true, 90},
      {"429 waits what the service says", failure(429, 2.0), 1, 1, 0, true, 2},
      {"429s have their own budget", failure(429, 2.0), 8, 8, 0, true, 2},
      {"twelfth 429: given up", failure(429, 2.0), 12, 12, 0, false, 0},
      {"waits are capped at ten minutes", failure(429, 4000.0), 1, 1, 0, true, 600},
      {"400 is not temporary", failure(400), 1, 0, 1, false, 0},
      {"401 is not temporary", failure(401), 1, 0, 1, false, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto step = engine::next_retry(ep, cs.r, cs.tries, cs.rate_limited, cs.other);
    EXPECT_EQ(step.again, cs.again);
    if (cs.again) {
      EXPECT_DOUBLE_EQ(step.wait_s, cs.wait);
    }
  }
  // A least wait replaces the schedule; with no retries nothing is sent again, 429 included.
  ep.min_wait_s = 5;
  EXPECT_DOUBLE_EQ(engine::next_retry(ep, failure(500), 2, 0, 2).wait_s, 10);
  ep.retries = 0;
  EXPECT_FALSE(engine::next_retry(ep, failure(500), 1, 0, 1).again);
  EXPECT_FALSE(engine::next_retry(ep, failure(429, 1.0), 1, 1, 0).again);
}
