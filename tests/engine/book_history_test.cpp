// A book's history across runs, as the engine keeps it: the latest run's chapter choice and what
// became of each chapter (reported by the assessment when the book comes back to the setup), the
// contents of a book whose chapters were partly left out, and what the book cost across runs that
// were cancelled, resumed after the engine died, or made only its glossary.
#include <gtest/gtest.h>

#include <sstream>

#include "book_history.hpp"
#include "common/atomic_store.hpp"
#include "common/chapter_pack.hpp"
#include "engine_support.hpp"
#include "epub.hpp"
#include "oneshot/assess.hpp"
#include "support/book_fixture.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

std::string start_line(const std::string& job, const std::string& book, const fs::path& out, const std::string& model,
                       const std::string& extra = "") {
  return fmt::format(
      R"({{"cmd":"start","job_id":"{}",{},"target":"German","model":"{}","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}","chapter_concurrency":1{}}})",
      job, book, model, out.string(), extra);
}
std::string by_path(const fs::path& p) { return fmt::format(R"("epub_path":"{}")", p.string()); }
std::string by_id(const std::string& id) { return fmt::format(R"("epub_id":"{}")", id); }

bool ended(const Json& row) {
  return row.is_object() && (row["status"] == "complete" || row["status"] == "failed" || row["status"] == "cancelled");
}

// label → the report's chapter record.
std::map<std::string, Json> chapters_by_label(const Json& report) {
  std::map<std::string, Json> out;
  for (const auto& c : report["chapters"]) out[c["label"].get<std::string>()] = c;
  return out;
}

Json summary_of(const fs::path& book) {
  auto s = parse_lenient(slurp(book / "production_summary.json"));
  return s ? *s : Json();
}

std::string slurp_zip(const fs::path& epub, const std::string& entry) {
  auto z = engine::ZipArchive::open(epub);
  return z ? (*z)->read(entry).value_or("") : "";
}

double row_cost(const fs::path& db, const std::string& job) { return job_row(db, job)["cost_usd"].get<double>(); }

std::int64_t prompt_tokens(const Json& usage, const std::string& model) {
  return usage.contains(model) ? usage[model]["prompt_tokens"].get<std::int64_t>() : 0;
}

}  // namespace

// A run with one chapter left out, assessed again from the library and as the same file picked
// again: the choice comes back, each chapter says what became of it, and the left-out chapter's
// entry in the contents stays as it is without being sent to the model.
TEST(BookHistory, ARunLeavesItsChoiceAndItsChaptersStatesWithTheBook) {
  TempDir dir;
  MockModel mock;
  BookFixture b;
  b.chapters = 4;
  b.chapter_bytes = 800;
  fs::path src = dir / "book.epub";
  b.write(src);
  ScopedEnv db_env("ORVIK_STATE_DB", (dir / "state.db").string());
  // Never run, the file has no history.
  Json fresh = engine::assess_book_file(src, true)["report"];
  EXPECT_EQ(fresh["chapter_overrides"], Json::object());
  for (const auto& c : fresh["chapters"]) EXPECT_FALSE(c.contains("prior_state")) << c.dump();

  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  fs::path db = dir / "state.db";
  const std::string job = new_job_id();
  engine->send(start_line(job, by_path(src), dir / "out.epub", "custom/mock", R"(,"chapter_overrides":{"ch002":false})"));
  ASSERT_TRUE(eventually([&] { return ended(job_row(db, job)); })) << engine->stderr_text();
  ASSERT_EQ(job_row(db, job)["status"], "complete") << job_row(db, job).dump(2);
  const std::string id = job_row(db, job)["epub_id"].get<std::string>();

  // Chapter 2's title never reached the model, in its chapter or in the contents.
  for (const auto& text : mock.user_texts()) EXPECT_EQ(text.find("Chapter 2"), std::string::npos) << text;
  auto zip = engine::ZipArchive::open(dir / "out.epub");
  ASSERT_TRUE(zip);
  std::string nav = *(*zip)->read("OEBPS/nav.xhtml");
  EXPECT_NE(nav.find(">Chapter 2</a>"), std::string::npos) << nav;
  EXPECT_NE(nav.find("\xC2\xAB" "CHAPTER 1\xC2\xBB</a>"), std::string::npos) << nav;

  for (const fs::path& picked : {dir / id / "source.epub", src}) {
    Json report = engine::assess_book_file(picked, true)["report"];
    EXPECT_EQ(report["chapter_overrides"], Json::parse(R"({"ch002":false})")) << picked;
    EXPECT_EQ(report["retranslate_chapter_ids"], Json::array());
    auto ch = chapters_by_label(report);
    // Left out by default: the cover's picture text and the copyright page stay as they are.
    EXPECT_EQ(ch["Cover"]["prior_state"], "unchanged_skipped");
    EXPECT_EQ(ch["Copyright"]["prior_state"], "unchanged_skipped");
    EXPECT_EQ(ch["Chapter 2"]["prior_state"], "unchanged_skipped");
    for (const char* t : {"Chapter 1", "Chapter 3", "Chapter 4"}) {
      EXPECT_EQ(ch[t]["prior_state"], "translated") << t;
      EXPECT_EQ(ch[t]["unchanged_blocks"], 0) << t;
      EXPECT_GT(ch[t]["total_blocks"].get<int>(), 1) << t;
    }
  }
}

// Each state from the book folder's records, on a folder put together by hand.
TEST(BookHistory, EachChaptersStateFromTheRecords) {
  TempDir dir;
  BookFixture b;
  b.chapters = 5;
  b.chapter_bytes = 600;
  fs::path src = dir / "book.epub";
  b.write(src);
  const std::string bytes = slurp(src);
  const std::string id = engine::library_book_id(bytes);
  fs::path book = dir / id;
  fs::create_directories(book);
  fs::copy_file(src, book / "source.epub");
  ASSERT_TRUE(write_text_atomic(book / "meta.json", R"({"title":"x","target_language":"German"})"));
  auto chapter = [&](int n) { return slurp_zip(src, fmt::format("OEBPS/Text/chapter{:03d}.xhtml", n)); };
  auto translated = [&](int n) {
    std::string s = chapter(n), from = "On the ", to = "Am ";
    for (std::size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    return s;
  };
  // 1 translated, 2 came back as the source, 3 translated with gaps, 4 never translated, 5 in French.
  ASSERT_TRUE(write_translated_chapter(book, "ch001", translated(1)));
  ASSERT_TRUE(write_translated_chapter(book, "ch002", chapter(2)));
  ASSERT_TRUE(write_translated_chapter(book, "ch003", translated(3)));
  ASSERT_TRUE(write_translated_chapter(book, "ch005", translated(5)));
  Json state = Json::parse(R"({"target_language":"German","chapters":{
      "ch001":{"job_id":"a","target_language":"German"},
      "ch002":{"job_id":"a","target_language":"German"},
      "ch003":{"job_id":"a","target_language":"German","kept_blocks":2},
      "ch005":{"job_id":"old","target_language":"French"}}})");
  ASSERT_TRUE(write_text_atomic(book / "translation_state.json", state.dump()));

  auto states = [&] {
    Json report = engine::assess_book_file(book / "source.epub", true)["report"];
    std::map<std::string, std::string> out;
    for (const auto& [label, c] : chapters_by_label(report)) out[label] = c.value("prior_state", "");
    return std::pair{out, report};
  };

  // Without a record of the choice: what was left out by default is not guessed at.
  auto [without, r1] = states();
  EXPECT_EQ(without, (std::map<std::string, std::string>{{"Cover", "unchanged_unknown"}, {"Copyright", "unchanged_unknown"},
                                                         {"Chapter 1", "translated"}, {"Chapter 2", "unchanged_selected"},
                                                         {"Chapter 3", "gaps"}, {"Chapter 4", "missing"},
                                                         {"Chapter 5", "missing"}}));
  auto c2 = chapters_by_label(r1)["Chapter 2"];
  EXPECT_EQ(c2["unchanged_blocks"], c2["total_blocks"]);
  EXPECT_EQ(chapters_by_label(r1)["Chapter 3"]["unchanged_blocks"], 1);  // its heading

  // With the latest run's choice: chapter 4 left out, chapter 1 and 3 to be done again, of which
  // only 3 was.
  engine::ChapterChoice choice;
  choice.job_id = "b";
  choice.job_kind = "translate";
  choice.target = "German";
  choice.overrides = Json::parse(R"({"ch004":false})");
  choice.retranslate = {"ch001", "ch003"};
  choice.left_out = {"copyright", "ch004"};
  ASSERT_TRUE(engine::write_chapter_choice(book, choice));
  ASSERT_TRUE(write_text_atomic(book / "translation_state.jsonl",
                                R"({"sid":"ch003","job_id":"b","target_language":"German"})" "\n"));
  auto [with, r2] = states();
  EXPECT_EQ(with["Copyright"], "unchanged_skipped");
  EXPECT_EQ(with["Chapter 4"], "unchanged_skipped");
  EXPECT_EQ(with["Chapter 3"], "translated");  // redone without gaps
  EXPECT_EQ(r2["chapter_overrides"], choice.overrides);
  EXPECT_EQ(r2["retranslate_chapter_ids"], Json::array({"ch001"}));

  // A book run before but never translated (a run cancelled at once): its choice, and no states.
  fs::remove(book / "translation_state.json");
  fs::remove(book / "translation_state.jsonl");
  auto [none, r3] = states();
  EXPECT_EQ(r3["chapter_overrides"], choice.overrides);
  for (const auto& [label, s] : none) EXPECT_EQ(s, "") << label;
}

// What a translation cost, when it took a cancelled run, its resume from the Library, and a
// glossary made afterwards on its own: the summary holds the sum, each run once, and the quote of
// the last run with what the others cost.
TEST(BookSpending, EveryRunOnTheBookIsInItsSummary) {
  TempDir dir;
  MockModel mock({"--latency-ms", "400", "--usage-scale", "200"});
  BookFixture b;
  b.chapters = 4;
  b.chapter_bytes = 800;
  fs::path src = dir / "book.epub";
  b.write(src);
  EngineEnv env{dir.path(), mock.base(), {{"ORVIK_TEST_MODEL_BASE_URL", mock.base()}, {"OPENAI_API_KEY", "sk-test-0123456789"}}};
  auto engine = env.start();
  fs::path db = dir / "state.db";

  const std::string first = new_job_id();
  engine->send(start_line(first, by_path(src), dir / "out.epub", "gpt-4.1", R"(,"cost_estimate_usd":0.5)"));
  ASSERT_TRUE(eventually([&] {
    Json e = extra_of(job_row(db, first));
    return e.is_object() && e["done_indices"].is_array() && e["done_indices"].size() >= 2;
  })) << engine->stderr_text();
  engine->send(fmt::format(R"({{"cmd":"cancel","job_id":"{}"}})", first));
  ASSERT_TRUE(eventually([&] { return ended(job_row(db, first)); }));
  ASSERT_EQ(job_row(db, first)["status"], "cancelled");
  const std::string id = job_row(db, first)["epub_id"].get<std::string>();
  EXPECT_FALSE(fs::exists(dir / id / "production_summary.json"));

  const std::string second = new_job_id();
  engine->send(start_line(second, by_id(id), dir / "out.epub", "gpt-4.1", R"(,"cost_estimate_usd":0.2)"));
  ASSERT_TRUE(eventually([&] { return ended(job_row(db, second)); })) << engine->stderr_text();
  ASSERT_EQ(job_row(db, second)["status"], "complete") << job_row(db, second).dump(2);

  const double a = row_cost(db, first), b2 = row_cost(db, second);
  ASSERT_GT(a, 0);
  ASSERT_GT(b2, 0);
  Json s = summary_of(dir / id);
  EXPECT_NEAR(s["cost_usd"].get<double>(), a + b2, 1e-9);
  EXPECT_NEAR(s["glossary_cost_usd"].get<double>(), 0, 1e-12);
  EXPECT_NEAR(s["cost_estimate_usd"].get<double>(), 0.2 + a, 1e-9);
  auto usage_of = [&](const std::string& job) { return *parse_lenient(job_row(db, job)["usage_by_model"].get<std::string>()); };
  EXPECT_EQ(prompt_tokens(s["usage_by_model"], "gpt-4.1"), prompt_tokens(usage_of(first), "gpt-4.1") + prompt_tokens(usage_of(second), "gpt-4.1"));
  ASSERT_EQ(s["runs"].size(), 2u);
  EXPECT_GE(s["finished_at"].get<double>() - s["started_at"].get<double>(), 0.0);
  // The finished run knows what the part it carried on cost, for its result screen.
  EXPECT_NEAR(extra_of(job_row(db, second))["earlier_parts_cost_usd"].get<double>(), a, 1e-9);

  // A glossary made afterwards joins the glossary's share; a second summary counts nothing twice.
  const std::string gloss = new_job_id();
  engine->send(fmt::format(R"({{"cmd":"start_glossary","job_id":"{}","epub_path":"{}","target":"German","glossary_fast_model":"gpt-4.1"}})",
                           gloss, src.string()));
  ASSERT_TRUE(eventually([&] { return ended(job_row(db, gloss)); })) << engine->stderr_text();
  ASSERT_EQ(job_row(db, gloss)["status"], "complete") << job_row(db, gloss).dump(2);
  const double g = row_cost(db, gloss);
  ASSERT_GT(g, 0);
  s = summary_of(dir / id);
  EXPECT_NEAR(s["cost_usd"].get<double>(), a + b2, 1e-9);
  EXPECT_NEAR(s["glossary_cost_usd"].get<double>(), g, 1e-9);
  EXPECT_NEAR(s["cost_estimate_usd"].get<double>(), 0.2 + a + g, 1e-9);
  EXPECT_EQ(s["mode"], "standard");
  EXPECT_EQ(s["runs"].size(), 3u);

  // A later translation of the finished book carries on nothing: its earlier parts are none.
  const std::string later = new_job_id();
  engine->send(start_line(later, by_id(id), dir / "out.epub", "gpt-4.1"));
  ASSERT_TRUE(eventually([&] { return ended(job_row(db, later)); })) << engine->stderr_text();
  ASSERT_EQ(job_row(db, later)["status"], "complete") << job_row(db, later).dump(2);
  EXPECT_FALSE(extra_of(job_row(db, later)).contains("earlier_parts_cost_usd"));
}

// A run whose engine is killed half-way is resumed by the next engine under the same job: what it
// spent before keeps counting, to the last request.
TEST(BookSpending, AResumedRunKeepsWhatItSpentBeforeTheEngineDied) {
  TempDir dir;
  MockModel mock({"--latency-ms", "300", "--usage-scale", "200", "--charge-usd", "0.001"});
  BookFixture b;
  b.chapters = 4;
  b.chapter_bytes = 800;
  fs::path src = dir / "book.epub";
  b.write(src);
  EngineEnv env{dir.path(), mock.base(), {{"ORVIK_TEST_MODEL_BASE_URL", mock.base()}, {"OPENAI_API_KEY", "sk-test-0123456789"}}};
  fs::path db = dir / "state.db";
  const std::string job = new_job_id();
  {
    auto engine = env.start();
    engine->send(start_line(job, by_path(src), dir / "out.epub", "gpt-4.1"));
    ASSERT_TRUE(eventually([&] {
      Json e = extra_of(job_row(db, job));
      return e.is_object() && e["done_indices"].is_array() && e["done_indices"].size() >= 2;
    })) << engine->stderr_text();
    engine->kill(SIGKILL);
    engine->wait();
  }
  ASSERT_EQ(job_row(db, job)["status"], "running");
  auto engine = env.start();
  ASSERT_TRUE(eventually([&] { return ended(job_row(db, job)); })) << engine->stderr_text();
  ASSERT_EQ(job_row(db, job)["status"], "complete") << job_row(db, job).dump(2);

  // Every request the book's model log holds is in the run's usage and cost.
  const std::string id = job_row(db, job)["epub_id"].get<std::string>();
  std::int64_t logged = 0, calls = 0;
  std::istringstream log(slurp(dir / id / "exchange_log.jsonl"));
  for (std::string line; std::getline(log, line);)
    if (auto j = parse_lenient(line)) logged += (*j)["prompt_tokens"].get<std::int64_t>(), ++calls;
  Json usage = *parse_lenient(job_row(db, job)["usage_by_model"].get<std::string>());
  EXPECT_EQ(prompt_tokens(usage, "gpt-4.1"), logged);
  EXPECT_EQ(usage["gpt-4.1"]["requests"], calls);
  EXPECT_EQ(prompt_tokens(summary_of(dir / id)["usage_by_model"], "gpt-4.1"), logged);
  // The provider's charges were kept across the restart too.
  Json rec = extra_of(job_row(db, job))["cost_reconciliation"];
  EXPECT_NEAR(rec["charged_usd"].get<double>(), 0.001 * static_cast<double>(calls), 1e-9) << rec.dump();
}
