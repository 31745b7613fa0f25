// Polish runs through the mock model server: a translated library book is polished in realtime
// (with the reviewer before and the analysis after), through the batch life cycle, resumed
// without re-polishing, and sampled one chapter at a time.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_support.hpp"
#include "epub.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// Drives an engine child process against a mock model server and checks what its jobs leave
// behind. The fixture starts the engine on a temporary folder and translates a three-chapter book
// once, so a test begins with a translated book and no polish. A test then sends one JSON command,
// waits by polling the job's row in the state database, and reads rows, JSON records and chapters
// from disk. The commands find the book by the epub_id that SetUp stores, so nothing that uses it
// may run earlier. gtest builds a new fixture per test, so no test sees another's files.
struct PolishRunOn : testing::Test {
  explicit PolishRunOn(std::vector<std::string> mock_flags) : mock(std::move(mock_flags)) {}
  // Declaration order matters from here to engine: env is built from the folder path and the
  // mock's address, and engine is started from env. Destruction runs in reverse, so engine's
  // handle goes first and the folder last.
  TempDir dir;
  MockModel mock;
  EngineEnv env{dir.path(), mock.base(), {}};
  std::unique_ptr<Child> engine = env.start();
  fs::path db = dir / "state.db";
  std::string epub_id;

  // A book translated by a first run, as the library holds it.
  void SetUp() override {
    EpubBuilder b;
    b.chapters = 3;
    b.write(dir / "book.epub");
    std::string job = new_job_id();
    // Polish and glossary are off, so the stored book holds a plain translation. The tests rely on
    // that to tell one pass of the mock from two.
    engine->send(fmt::format(
        R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"French","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}"}})",
        job, (dir / "book.epub").string(), (dir / "book (French).epub").string()));
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an empty
    // epub_id.
    ASSERT_EQ(finish(job), "complete") << engine->stderr_text();
    epub_id = job_row(db, job)["epub_id"].get<std::string>();
  }

  // Polls the job row until it reaches one of the three end states and returns the last status
  // seen. Failed and cancelled also end the wait, so a broken job shows up in the caller's
  // comparison at once.
  std::string finish(const std::string& job) {
    std::string status;
    eventually([&] {
      Json row = job_row(db, job);
      // The row may not exist yet or may lack a string status. Both read as an empty status, which
      // is not an end state, so polling goes on.
      status = row.is_object() && row["status"].is_string() ? row["status"].get<std::string>() : "";
      return status == "complete" || status == "failed" || status == "cancelled";
    });
    return status;
  }

  // Sends the command and returns the job id without waiting; the caller passes the id to finish
  // before it looks at results.
  std::string polish(const std::string& cmd, const std::string& extra) {
    std::string job = new_job_id();
    // The last placeholder sits right before the closing brace, so extra must be empty or start
    // with a comma, as in ,"critic_disable":true.
    engine->send(fmt::format(
        R"({{"cmd":"{}","job_id":"{}","epub_id":"{}","target_language":"French","model":"custom/mock","intensity":"light","custom_instructions":"Keep it plain."{}}})",
        cmd, job, epub_id, extra));
    return job;
  }

  fs::path book() const { return dir / epub_id; }
};

struct PolishRun : PolishRunOn {
  PolishRun() : PolishRunOn({"--latency-ms", "50"}) {}
};

// A model that numbers the segments of every answer its own way (from 0).
struct PolishRenumbered : PolishRunOn {
  PolishRenumbered() : PolishRunOn({"--renumber", "100000"}) {}
};

// Returns an empty string when the archive can't be opened or the entry can't be read, so a search
// for expected text then fails with npos.
std::string chapter_text(const fs::path& epub, const std::string& entry) {
  auto z = engine::ZipArchive::open(epub);
  if (!z) return {};
  return (*z)->read(entry).value_or("");
}

TEST_F(PolishRun, RealtimePolishWithTheReviewerWritesThePolishedBookAndItsRecords) {
  fs::path out = dir / "out" / "Book (Polished).epub";
  fs::create_directories(out.parent_path());
  // Guidance-only is what lets the chapters be polished here: the mock's reviewer finds nothing
  // wrong, and with the flag false all three would be skipped, as the next test shows.
  std::string job = polish("start_polish", fmt::format(R"(,"output_path":"{}","critic_model":"custom/mock","critic_guidance_only":true,"include_analysis":true,"include_colophon":true,"cost_estimate_usd":0.02)", out.string()));
  ASSERT_EQ(finish(job), "complete") << job_row(db, job).dump(2) << engine->stderr_text();

  Json row = job_row(db, job);
  Json extra = extra_of(row);
  EXPECT_EQ(row["job_kind"], "polish");
  EXPECT_EQ(row["epub_id"], epub_id);
  EXPECT_EQ(row["output_path"], out.string());
  // The counts of 3 here and below follow from the three chapters built in SetUp.
  EXPECT_EQ(extra["critic_total"], 3);
  EXPECT_EQ(extra["critic_done"], 3);
  EXPECT_EQ(extra["done_indices"].size(), 3u);

  // The polish rewrote the translation (the mock marks it a second time), kept the markup, and
  // the same book sits in the book folder where the library finds its polished copies.
  const std::string translated = chapter_text(dir / "book (French).epub", "OEBPS/chapter1.xhtml");
  const std::string polished = chapter_text(out, "OEBPS/chapter1.xhtml");
  EXPECT_NE(translated, polished);
  // The bytes C2 AB are the UTF-8 form of «. Translation puts one before a text and polish
  // another, so «« appears only after both passes.
  EXPECT_NE(polished.find("\xC2\xAB\xC2\xAB"), std::string::npos) << polished.substr(0, 600);
  EXPECT_NE(polished.find("<em>"), std::string::npos);
  EXPECT_TRUE(fs::exists(book() / "The Small Book (Polished).epub"));
  EXPECT_NE(chapter_text(out, "OEBPS/orvik-colophon.xhtml").find("polished in French"), std::string::npos);
  std::string why;
  auto check = run_epubcheck(out, why);
  // Without a result there is nothing to dereference, so the test stops here and prints why.
  ASSERT_TRUE(check) << why;
  EXPECT_TRUE(check->errors.empty()) << check->raw.substr(0, 3000);

  for (const char* f : {"ch1.xhtml", "ch1.polish_diff.json", "ch1.critic.json", "ch1.critic.after.json"})
    EXPECT_TRUE(fs::exists(book() / "polish_chapters" / f)) << f;
  auto diff = parse_lenient(slurp(book() / "polish_chapters" / "ch1.polish_diff.json"));
  ASSERT_TRUE(diff);
  // Must be fatal, since the next line indexes the first change.
  ASSERT_FALSE((*diff)["changes"].empty());
  EXPECT_NE((*diff)["changes"][0]["after"].get<std::string>(), (*diff)["changes"][0]["before"].get<std::string>());
  auto summary = parse_lenient(slurp(book() / "polish_summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["model"], "custom/mock");
  EXPECT_EQ((*summary)["mode"], "polish");
  EXPECT_EQ((*summary)["intensity"], "light");
  EXPECT_EQ((*summary)["cost_estimate_usd"], 0.02);
  EXPECT_EQ((*summary)["chapters_polished"], 3);
  auto prompt = parse_lenient(slurp(book() / "polish_prompt.json"));
  ASSERT_TRUE(prompt);
  // The sentence comes from the custom_instructions that polish() sends, so this shows the
  // reader's text reaching the system prompt.
  EXPECT_NE((*prompt)["system_prompt"].get<std::string>().find("Instructions from the reader: Keep it plain."), std::string::npos);

  // A second start into the same language finds every chapter polished and calls no model for
  // them; a fresh start polishes them again.
  auto calls = [&] {
    std::string log = slurp(book() / "exchange_log.jsonl");
    // The log holds one exchange per line, so counting newlines counts model calls. Only
    // differences between two counts are compared, because the translation and first polish may
    // already have added lines.
    return std::count(log.begin(), log.end(), '\n');
  };
  const auto before = calls();
  // The reviewer is off here and in the fresh run, so its calls can't blur the count: a resumed
  // run adds 0 and a fresh one adds 3, one per chapter.
  std::string again = polish("start_polish", R"(,"critic_disable":true)");
  ASSERT_EQ(finish(again), "complete");
  EXPECT_EQ(calls(), before);
  // Chapters taken over from the earlier run still count as polished, although no call was made
  // for them.
  EXPECT_EQ(parse_lenient(slurp(book() / "polish_summary.json")).value()["chapters_polished"], 3);
  std::string fresh = polish("start_polish", R"(,"critic_disable":true,"force_fresh":true)");
  ASSERT_EQ(finish(fresh), "complete");
  EXPECT_EQ(calls(), before + 3);
}

TEST_F(PolishRun, ReviewerDecidesWhichChaptersArePolishedUnlessItOnlyGuides) {
  // The mock's reviewer finds nothing wrong: without guidance-only mode every chapter reads clean
  // and keeps its translation.
  std::string job = polish("start_polish", R"(,"critic_model":"custom/mock","critic_guidance_only":false,"force_fresh":true)");
  ASSERT_EQ(finish(job), "complete") << engine->stderr_text();
  Json extra = extra_of(job_row(db, job));
  EXPECT_EQ(extra["polish_skipped_by_critic"], 3);
  EXPECT_EQ(extra["polish_triggered_by_critic"], 0);
  auto summary = parse_lenient(slurp(book() / "polish_summary.json"));
  // Skipped chapters are not counted as polished, so the two totals split the three chapters as 0
  // and 3.
  EXPECT_EQ((*summary)["chapters_polished"], 0);
  EXPECT_EQ((*summary)["chapters_skipped_by_critic"], 3);
}

TEST_F(PolishRun, BatchPolishWalksTheBatchRowToFinalized) {
  fs::path out = dir / "batch (Polished).epub";
  std::string job = polish("start_polish_batch", fmt::format(R"(,"output_path":"{}","critic_disable":true)", out.string()));
  ASSERT_EQ(finish(job), "complete") << job_row(db, job).dump(2);
  auto rows = db_rows(db, fmt::format("SELECT kind, status, finalized_at FROM batch_state WHERE job_id = '{}'", job));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "polish");
  EXPECT_EQ(rows[0]["status"], "finalized");
  EXPECT_TRUE(rows[0]["finalized_at"].is_number());
  // The job row says batch while the summary below says polish_batch; the two records use
  // different words for the same run.
  EXPECT_EQ(job_row(db, job)["mode"], "batch");
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(parse_lenient(slurp(book() / "polish_summary.json")).value()["mode"], "polish_batch");
}

TEST_F(PolishRun, SampleWritesThePolishPreviewFolderOnly) {
  std::string job = polish("start_polish_preview", R"(,"polish_temperature":0)");
  ASSERT_EQ(finish(job), "complete") << engine->stderr_text();
  EXPECT_EQ(job_row(db, job)["job_kind"], "polish_preview");
  auto summary = parse_lenient(slurp(book() / "polish_preview" / "production_summary.json"));
  ASSERT_TRUE(summary);
  // The engine picks the chapter, so its id is read from the summary and then used to find the
  // polished file.
  std::string sid = (*summary)["preview_chapter_sid"].get<std::string>();
  EXPECT_EQ((*summary)["preview_selection_reason"], "longest_available_no_chapter_met_threshold");
  // The sample covers one of three chapters, so the book's total must be strictly larger.
  EXPECT_GT((*summary)["total_book_tokens"].get<double>(), (*summary)["preview_chapter_tokens"].get<double>());
  EXPECT_NE(slurp(book() / "polish_preview" / (sid + ".xhtml")), slurp(book() / "polish_preview" / "translated_chapter.xhtml"));
  // The book's own polish is not touched.
  EXPECT_FALSE(fs::exists(book() / "polish_chapters"));
  EXPECT_FALSE(fs::exists(book() / "polish_summary.json"));
}

TEST_F(PolishRun, ABookWithoutItsFolderFails) {
  std::string job = new_job_id();
  // Built by hand because polish() always fills in the id of the book from SetUp, and this test
  // needs one that the library does not hold.
  engine->send(fmt::format(
      R"({{"cmd":"start_polish","job_id":"{}","epub_id":"aaaaaaaaaaaa","target_language":"French","model":"custom/mock","intensity":"standard","custom_instructions":""}})",
      job));
  ASSERT_EQ(finish(job), "failed");
  EXPECT_NE(job_row(db, job)["error"].get<std::string>().find("not in the library"), std::string::npos);
}

TEST_F(PolishRenumbered, AnswersNumberedOtherwiseAreTakenInOrderAndCounted) {
  std::string job = polish("start_polish", R"(,"critic_disable":true)");
  ASSERT_EQ(finish(job), "complete") << job_row(db, job).dump(2) << engine->stderr_text();
  auto summary = parse_lenient(slurp(book() / "polish_summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["chapters_polished"], 3);
  const Json& stats = (*summary)["realign_stats"];
  // At least one realigned answer per chapter is expected; a chapter sent in several requests may
  // add more, hence no exact count.
  EXPECT_GE(stats["polish_response_realigned"].get<int>(), 3) << stats.dump();
  EXPECT_EQ(stats["polish_blocks_rescued_after_realign"], 0);
  // Each paragraph got its own answer: the mock upper-cases and marks what it is sent, so the
  // polished paragraph is its translation marked once more, not a neighbour's.
  auto diff = parse_lenient(slurp(book() / "polish_chapters" / "ch1.polish_diff.json"));
  ASSERT_TRUE(diff);
  // With a single paragraph a swap between neighbours could not show, so at least two are
  // required.
  ASSERT_GE((*diff)["changes"].size(), 2u);
  for (const Json& ch : (*diff)["changes"]) {
    std::string before = ch["before"].get<std::string>(), after = ch["after"].get<std::string>();
    // substr(2, 12) skips the two bytes of the leading « and takes the next 12 bytes of the
    // translation, which must reappear in the polished text. Upper-casing does not disturb the
    // match, as the translation was upper-cased already. The text needs at least two bytes, or
    // substr throws.
    EXPECT_TRUE(after.starts_with("\xC2\xAB") && after.find(before.substr(2, 12)) != std::string::npos) << before << " -> " << after;
  }
}

}  // namespace

namespace {

TEST_F(PolishRun, APreviewWithItsPolishPassShowsThePolishedChapter) {
  // Uses EXPECT rather than ASSERT throughout, because ASSERT returns void and this lambda returns
  // a value. A missing summary therefore gives an empty id and a null Json instead of stopping.
  auto preview = [&](bool polish) {
    std::string job = new_job_id();
    // fmt prints the bool as true or false, which is valid JSON without quotes.
    engine->send(fmt::format(
        R"({{"cmd":"start_preview","job_id":"{}","epub_id":"{}","target_language":"French","model":"custom/mock","enable_glossary":false,"enable_voice_analysis":false,"enable_polish":{},"polish_model":"custom/mock","polish_intensity":"light"}})",
        job, epub_id, polish));
    EXPECT_EQ(finish(job), "complete") << job_row(db, job).dump(2) << engine->stderr_text();
    auto summary = parse_lenient(slurp(book() / "preview" / "production_summary.json"));
    EXPECT_TRUE(summary);
    std::string sid = summary ? (*summary)["preview_chapter_sid"].get<std::string>() : "";
    // Both runs use the same preview folder, so summary and chapter are read into memory before
    // the next run starts.
    return std::pair{summary.value_or(Json()), slurp(book() / "preview" / "chapters" / (sid + ".xhtml"))};
  };
  // The mock marks each text it is given once more: a polished translation carries two marks.
  auto [plain_summary, plain] = preview(false);
  EXPECT_EQ(plain.find("\xC2\xAB\xC2\xAB"), std::string::npos) << plain.substr(0, 600);
  EXPECT_EQ(plain_summary["preview_toggles"], Json::array());
  auto [polished_summary, polished] = preview(true);
  EXPECT_NE(polished.find("\xC2\xAB\xC2\xAB"), std::string::npos) << polished.substr(0, 600);
  EXPECT_EQ(polished_summary["preview_toggles"], Json::array({"polish"}));
  // The pass went out as the polish it is.
  std::string log = slurp(book() / "exchange_log.jsonl");
  // Neither SetUp nor the first preview asks for polishing, so such an entry can only come from
  // the second preview.
  EXPECT_NE(log.find(R"("caller":"polish")"), std::string::npos);
}

}  // namespace
