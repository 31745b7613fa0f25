// A start line turns an EPUB into a translated EPUB through the mock model server.
#include <gtest/gtest.h>

#include "blocks.hpp"
#include "db/job_reads.hpp"
#include "db/run_lists.hpp"
#include "engine_support.hpp"
#include "epub.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// What the mock makes of a block: the text upper-cased inside « », the markup untouched.
std::string mock_translation(const std::string& inner) {
  std::string out;
  bool tag = false;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (tag) {
      out.push_back(c);
      tag = c != '>';
      continue;
    }
    if (c == '<') {
      tag = true;
      out.push_back(c);
      continue;
    }
    if (c == '&') {
      auto semi = inner.find(';', i);
      out.append(inner, i, semi - i + 1);
      i = semi;
      continue;
    }
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return "\xC2\xAB" + out + "\xC2\xBB";
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\xc2\xa0") == std::string::npos; }

// Every text block of every chapter that parses is the mock's translation of the source block.
void expect_all_blocks_translated(const fs::path& source, const fs::path& output) {
  auto src = engine::ZipArchive::open(source);
  auto out = engine::ZipArchive::open(output);
  ASSERT_TRUE(src && out);
  auto book = engine::read_epub(**src);
  ASSERT_TRUE(book) << book.error();
  std::size_t checked = 0;
  for (const auto& ch : engine::spine_chapters(*book)) {
    auto a = (*src)->read(ch.path);
    auto b = (*out)->read(ch.path);
    ASSERT_TRUE(a && b) << ch.path;
    auto da = engine::Chapter::parse(*a);
    if (!da) {
      EXPECT_EQ(*a, *b) << "a chapter that does not parse is kept as it is: " << ch.path;
      continue;
    }
    auto db = engine::Chapter::parse(*b);
    ASSERT_TRUE(db) << ch.path;
    ASSERT_EQ(da->block_count(), db->block_count()) << ch.path;
    for (std::size_t i = 0; i < da->block_count(); ++i) {
      if (blank(da->block_text(i))) continue;
      // Compare through the same serializer, so only the translation can differ.
      EXPECT_EQ(db->block_inner(i), mock_translation(da->block_inner(i))) << ch.path << " block " << i;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// The output keeps no epubcheck error that the source did not have.
void expect_epubcheck_clean(const fs::path& source, const fs::path& output) {
  std::string why;
  auto out = run_epubcheck(output, why);
  ASSERT_TRUE(out) << why;
  auto src = run_epubcheck(source, why);
  ASSERT_TRUE(src) << why;
  for (const auto& m : out->messages) EXPECT_TRUE(src->messages.count(m)) << "new epubcheck error: " << m;
  for (const auto& [id, n] : out->errors) {
    // The container is always right, whatever the source had.
    EXPECT_FALSE(id.starts_with("PKG-")) << out->raw.substr(0, 4000);
  }
}

std::string start_line(const std::string& job, const fs::path& epub, const fs::path& out, const std::string& extra = "") {
  return fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}"{}}})",
      job, epub.string(), out.string(), extra);
}

}  // namespace

TEST(TranslationRun, FixtureBookBecomesAValidTranslatedBook) {
  TempDir dir;
  MockModel mock({"--latency-ms", "300"});  // slow enough to see the run while it is running
  EpubBuilder b;
  b.chapters = 4;
  fs::path src = dir / "book.epub";
  b.write(src);
  fs::path out = dir / "book (German).epub";
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  const std::string line = start_line(job, src, out, R"(,"cost_estimate_usd":0.5)");
  engine->send(line);

  fs::path db = dir / "state.db";
  std::vector<std::string> statuses;
  ASSERT_TRUE(eventually([&] {
    auto row = job_row(db, job);
    if (row.is_object() && row["status"].is_string()) {
      std::string s = row["status"].get<std::string>();
      if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
      return s == "complete" || s == "failed";
    }
    return false;
  })) << engine->stderr_text();
  ASSERT_EQ(statuses.back(), "complete") << job_row(db, job).dump(2);
  EXPECT_EQ(statuses.front(), "running");

  Json row = job_row(db, job);
  Json extra = extra_of(row);
  EXPECT_EQ(row["job_kind"], "translate");
  EXPECT_EQ(row["phase"], "complete");
  EXPECT_EQ(row["total_chapters"], 4);
  EXPECT_EQ(row["output_path"], out.string());
  EXPECT_TRUE(row["finished_at"].is_number());
  EXPECT_TRUE(row["cost_usd"].is_number());
  EXPECT_EQ(extra["phase_label_key"], "phase.done");
  EXPECT_EQ(extra["done_indices"].size(), 4u);
  EXPECT_EQ(extra["chapter_sids"].size(), 4u);
  EXPECT_EQ(extra["chapter_labels"][0], "Chapter 1: the hidden garden");
  EXPECT_TRUE(extra["chapter_concurrency"].is_number_integer());
  EXPECT_EQ(extra["cost_reconciliation"]["estimate_usd"], 0.5);
  auto usage = parse_lenient(row["usage_by_model"].get<std::string>());
  ASSERT_TRUE(usage);
  EXPECT_GT((*usage)["custom/mock"]["prompt_tokens"].get<std::int64_t>(), 0);

  // The application's own reads take the row without a type error.
  auto status = db::load_job_status(db, job);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((**status)["status"], "complete");
  auto running = db::list_running_jobs(db, dir.path());
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(running->empty());

  // The book folder holds what the library reads.
  std::string epub_id = row["epub_id"].get<std::string>();
  EXPECT_TRUE(is_epub_id(epub_id));
  fs::path book = dir / epub_id;
  for (const char* f : {"meta.json", "source.epub", "production_summary.json", "translate_prompt.json",
                        "exchange_log.jsonl", "cover.png"})
    EXPECT_TRUE(fs::exists(book / f)) << f;
  auto meta = parse_lenient(slurp(book / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["title"], "The Small Book");
  EXPECT_EQ((*meta)["cover"], "cover.png");
  EXPECT_TRUE(fs::exists(book / "chapters" / "ch1.xhtml"));
  EXPECT_TRUE(fs::exists(book / "chapters" / "source" / "ch1.xhtml"));

  expect_all_blocks_translated(src, out);
  expect_epubcheck_clean(src, out);

  // The engine answers "shutdown" by ending within a second.
  engine->send(R"({"cmd":"shutdown"})");
  auto t0 = std::chrono::steady_clock::now();
  auto code = engine->wait(std::chrono::milliseconds(3000));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  // Each request line is echoed to standard error as it came.
  EXPECT_NE(engine->stderr_text().find(line), std::string::npos);
}

TEST(TranslationRun, PublicDebianEpubKeepsOnlyItsOwnFaults) {
  fs::path src = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  if (!fs::exists(src)) GTEST_SKIP() << "package live-manual-epub is not installed";
  TempDir dir;
  MockModel mock;
  fs::path out = dir / "live-manual (German).epub";
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  engine->send(start_line(job, src, out, R"(,"chapter_concurrency":4)"));
  fs::path db = dir / "state.db";
  ASSERT_TRUE(eventually([&] {
    auto row = job_row(db, job);
    return row.is_object() && (row["status"] == "complete" || row["status"] == "failed");
  }, std::chrono::milliseconds(120000)));
  ASSERT_EQ(job_row(db, job)["status"], "complete") << job_row(db, job).dump(2);
  expect_all_blocks_translated(src, out);
  expect_epubcheck_clean(src, out);
}

TEST(TranslationRun, BilingualOutputKeepsBothTexts) {
  TempDir dir;
  MockModel mock;
  EpubBuilder b;
  b.chapters = 2;
  fs::path src = dir / "book.epub";
  b.write(src);
  for (const char* order : {"original_first", "translation_first"}) {
    fs::path out = dir / fmt::format("bi-{}.epub", order);
    EngineEnv env{dir.path(), mock.base(), {}};
    auto engine = env.start();
    std::string job = new_job_id();
    engine->send(start_line(job, src, out, fmt::format(R"(,"bilingual_mode":true,"bilingual_order":"{}","include_colophon":true)", order)));
    fs::path db = dir / "state.db";
    ASSERT_TRUE(eventually([&] { return job_row(db, job)["status"] == "complete"; })) << job_row(db, job).dump(2);
    auto zip = engine::ZipArchive::open(out);
    ASSERT_TRUE(zip);
    std::string ch = *(*zip)->read("OEBPS/chapter1.xhtml");
    auto orig = ch.find("Paragraph 0 of chapter 1");
    auto tr = ch.find("\xC2\xABPARAGRAPH 0 OF CHAPTER 1");
    ASSERT_NE(orig, std::string::npos);
    ASSERT_NE(tr, std::string::npos);
    EXPECT_EQ(std::string(order) == "original_first", orig < tr) << order;
    // The colophon page is the last spine entry.
    std::string opf = *(*zip)->read("OEBPS/content.opf");
    EXPECT_NE(opf.find("<itemref idref=\"orvik-colophon\"/></spine>"), std::string::npos) << opf;
    EXPECT_TRUE((*zip)->has("OEBPS/orvik-colophon.xhtml"));
    std::string why;
    auto rep = run_epubcheck(out, why);
    ASSERT_TRUE(rep) << why;
    EXPECT_TRUE(rep->errors.empty()) << rep->raw.substr(0, 3000);
  }
}

TEST(TranslationRun, ChapterOverridesSkipAndTheGlossaryIsUsed) {
  TempDir dir;
  MockModel mock;
  EpubBuilder b;
  b.chapters = 3;
  fs::path src = dir / "book.epub";
  b.write(src);
  fs::path out = dir / "out.epub";
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  std::string line = start_line(job, src, out, R"(,"chapter_overrides":{"ch2":false},"deep_analysis":true,"review_translation":true)");
  line.replace(line.find(R"("glossary_mode":"off")"), 21, R"("glossary_mode":"auto")");
  engine->send(line);
  fs::path db = dir / "state.db";
  ASSERT_TRUE(eventually([&] { return job_row(db, job)["status"] == "complete"; })) << job_row(db, job).dump(2);
  Json extra = extra_of(job_row(db, job));
  EXPECT_EQ(extra["skipped_indices"], Json::parse("[1]"));
  EXPECT_EQ(extra["done_indices"], Json::parse("[0,2]"));
  EXPECT_EQ(extra["critic_total"], 2);  // the reviewer looked at both translated chapters
  EXPECT_EQ(extra["critic_done"], 2);
  EXPECT_EQ(extra["omission_indices"], Json::array());
  auto zip = engine::ZipArchive::open(out);
  ASSERT_TRUE(zip);
  EXPECT_EQ(*(*zip)->read("OEBPS/chapter2.xhtml"), EpubBuilder::chapter_xhtml(2, b.paragraphs));
  std::string epub_id = job_row(db, job)["epub_id"].get<std::string>();
  auto g = parse_lenient(slurp(dir / epub_id / "glossary.json"));
  ASSERT_TRUE(g);
  EXPECT_NE((*g)["names"].dump().find("Mara"), std::string::npos);
  EXPECT_EQ((*g)["voice_profile"]["tone"], "mock tone");
  auto prompt = parse_lenient(slurp(dir / epub_id / "translate_prompt.json"));
  ASSERT_TRUE(prompt);
  EXPECT_NE((*prompt)["system_prompt"].get<std::string>().find("Mara"), std::string::npos);
  EXPECT_EQ((*prompt)["voice_profile_included"], true);
}
