// A start line turns an EPUB into a translated EPUB through the mock model server.
#include <gtest/gtest.h>

#include "blocks.hpp"
#include "common/chapter_pack.hpp"
#include "db/job_reads.hpp"
#include "db/run_lists.hpp"
#include "engine_support.hpp"
#include "epub.hpp"
#include "text_encoding.hpp"

#include <set>
#include <zip.h>

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// What the mock makes of a block: the text upper-cased inside « », the markup untouched.
std::string mock_translation(const std::string& inner) {
  // Works as a two-state scan: inside a tag bytes are copied, outside it letters are raised. For
  // example, <b>Hi</b> &amp; bye becomes «<b>HI</b> &amp; BYE»: the marks go round the whole
  // block, outside its leading tag.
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
    // A character reference is copied whole, since &AMP; would no longer be the same reference.
    // For &amp; the count semi - i + 1 is 5, and the loop's own ++i then steps past the semicolon.
    // The input must be serialized markup, where each & opens a reference that ends in a
    // semicolon.
    if (c == '&') {
      auto semi = inner.find(';', i);
      out.append(inner, i, semi - i + 1);
      i = semi;
      continue;
    }
    // Only ASCII a to z change. The bytes of a UTF-8 letter such as é pass through as they are,
    // which is why later expectations read CAFé and not CAFÉ.
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return "\xC2\xAB" + out + "\xC2\xBB";
}

// The search goes byte by byte, so listing \xc2 and \xa0 covers the UTF-8 no-break space. An empty
// string counts as blank too, because nothing is found in it.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\xc2\xa0") == std::string::npos; }

// Every text block of every chapter that parses is the mock's translation of the source block.
void expect_all_blocks_translated(const fs::path& source, const fs::path& output) {
  // A failed ASSERT in this void helper leaves the helper alone; the calling test goes on with its
  // next line.
  auto src = engine::ZipArchive::open(source);
  auto out = engine::ZipArchive::open(output);
  ASSERT_TRUE(src && out);
  auto book = engine::read_epub(**src);
  ASSERT_TRUE(book) << book.error();
  std::size_t checked = 0;
  // The chapters come from the source's spine and are looked up under the same path in the output,
  // so a renamed entry fails here. Documents outside the spine, such as a navigation page, need
  // checks of their own.
  for (const auto& ch : engine::spine_chapters(*book)) {
    auto a = (*src)->read(ch.path);
    auto b = (*out)->read(ch.path);
    if (!a) {
      EXPECT_FALSE(b) << "an entry the source lacks is not made up: " << ch.path;
      continue;
    }
    ASSERT_TRUE(b) << ch.path;
    // A chapter the run leaves out (front matter by default) is kept byte for byte.
    if (*a == *b) continue;
    // A chapter that is not well-formed XML is read as HTML, and translated all the same.
    std::string text = engine::decode_document(*a).utf8;
    // The HTML parser is tried for the source alone. The output below must pass the strict parse,
    // so a chapter that came in malformed has to leave well-formed.
    auto da = engine::Chapter::parse(text);
    if (!da) da = engine::Chapter::parse_html(text);
    ASSERT_TRUE(da) << ch.path;
    auto db = engine::Chapter::parse(*b);
    ASSERT_TRUE(db) << ch.path;
    // This has to be fatal: the loop below reads both documents with one index, and a lost or
    // added block would shift every later pair.
    ASSERT_EQ(da->block_count(), db->block_count()) << ch.path;
    for (std::size_t i = 0; i < da->block_count(); ++i) {
      if (blank(da->block_text(i))) continue;
      // Compare through the same serializer, so only the translation can differ.
      EXPECT_EQ(db->block_inner(i), mock_translation(da->block_inner(i))) << ch.path << " block " << i;
      // Counts real comparisons. If the run had copied every chapter unchanged, the byte-for-byte
      // shortcut above would skip them all, and the final check on this counter is what turns that
      // into a failure.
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
  // Messages are matched against the source's as a set difference, so a fault the source already
  // had is tolerated and one that appears in the output alone is reported with its text.
  for (const auto& m : out->messages) EXPECT_TRUE(src->messages.count(m)) << "new epubcheck error: " << m;
  for (const auto& [id, n] : out->errors) {
    // The container is always right, whatever the source had.
    EXPECT_FALSE(id.starts_with("PKG-")) << out->raw.substr(0, 4000);
  }
}

// The doubled braces are fmt's escape for literal ones. The extra text is spliced in just before
// the closing brace, so it must begin with a comma and hold complete JSON members, such as
// ,"chapter_concurrency":4. Job id and paths go in unescaped and so must hold no quote or
// backslash.
std::string start_line(const std::string& job, const fs::path& epub, const fs::path& out, const std::string& extra = "") {
  return fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"","output_path":"{}"{}}})",
      job, epub.string(), out.string(), extra);
}

}  // namespace

TEST(TranslationRun, FixtureBookBecomesAValidTranslatedBook) {
  TempDir dir;
  // Slow enough to see the run while it is running; every answer reports a charge of its own.
  MockModel mock({"--latency-ms", "300", "--charge-usd", "0.02"});
  EpubBuilder b;
  b.chapters = 4;
  fs::path src = dir / "book.epub";
  b.write(src);
  fs::path out = dir / "book (German).epub";
  // The engine gets the temporary directory as its data directory, so state.db, the log and the
  // book folders that the tests read all lie under dir.
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  // Kept in a variable because the last check of this test looks for exactly this text in the
  // engine's standard error.
  const std::string line = start_line(job, src, out, R"(,"cost_estimate_usd":0.5)");
  engine->send(line);

  fs::path db = dir / "state.db";
  std::vector<std::string> statuses;
  std::vector<std::string> read_errors;
  // The predicate also stops on "failed", so a broken run is reported at once by the status check
  // below, with its row, and does not have to sit out the timeout.
  ASSERT_TRUE(eventually([&] {
    auto row = job_row(db, job);
    // Once the row exists, the application's reads take it at every moment of the run.
    if (row.is_object()) {
      if (auto st = db::load_job_status(db, job); !st) read_errors.push_back(st.error());
      if (auto lr = db::list_running_jobs(db, dir.path()); !lr) read_errors.push_back(lr.error());
    }
    if (row.is_object() && row["status"].is_string()) {
      std::string s = row["status"].get<std::string>();
      // Records changes, not polls: running, running, complete is stored as running, complete. The
      // first element is thus the earliest status seen and the last one the end state.
      if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
      return s == "complete" || s == "failed";
    }
    return false;
  })) << engine->stderr_text();
  // The vector has an element here, since the predicate can return true only after it has stored a
  // status. That holds for front() on the next line as well.
  ASSERT_EQ(statuses.back(), "complete") << job_row(db, job).dump(2);
  // This depends on the mock's 300 ms latency: with instant answers the first poll to find the row
  // might already see it complete.
  EXPECT_EQ(statuses.front(), "running");
  // The text after << is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(read_errors.empty()) << read_errors.front();

  Json row = job_row(db, job);
  Json extra = extra_of(row);
  EXPECT_EQ(row["job_kind"], "translate");
  EXPECT_EQ(row["phase"], "complete");
  EXPECT_EQ(row["total_chapters"], 4);
  EXPECT_EQ(row["output_path"], out.string());
  EXPECT_TRUE(row["finished_at"].is_number());
  EXPECT_TRUE(row["cost_usd"].is_number());
  EXPECT_EQ(extra["phase_label_key"], "phase.done");
  // What the start asked for, for a window that shows the run again: here nothing but the chapters.
  EXPECT_EQ(extra["journey"], Json::parse(R"({"glossary":false,"voice":false,"series":false,"reviewer":false,"bilingual":false,"polish":false})"));
  EXPECT_EQ(extra["done_indices"].size(), 4u);
  // The chapter lists are written once, beside the row that every step rewrites.
  EXPECT_FALSE(extra.contains("chapter_sids"));
  EXPECT_FALSE(extra.contains("chapter_labels"));
  // Both columns hold JSON as text, so each is parsed again before its size or its first label can
  // be compared.
  auto lists = db_rows(db, fmt::format("SELECT chapter_labels, chapter_sids FROM job_chapters WHERE job_id = '{}'", job));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(Json::parse(lists[0]["chapter_sids"].get<std::string>()).size(), 4u);
  EXPECT_EQ(Json::parse(lists[0]["chapter_labels"].get<std::string>())[0], "Chapter 1: the hidden garden");
  EXPECT_TRUE(extra["chapter_concurrency"].is_number_integer());
  auto usage = parse_lenient(row["usage_by_model"].get<std::string>());
  ASSERT_TRUE(usage);
  // The mock model costs nothing by the price table, but the provider reported 0.02 a call.
  const auto calls = (*usage)["custom/mock"]["requests"].get<std::int64_t>();
  EXPECT_EQ(extra["cost_reconciliation"]["status"], "mismatch");
  EXPECT_NEAR(extra["cost_reconciliation"]["charged_usd"].get<double>(), 0.02 * static_cast<double>(calls), 1e-9);
  EXPECT_GT((*usage)["custom/mock"]["prompt_tokens"].get<std::int64_t>(), 0);

  // The application's own reads take the row without a type error.
  auto status = db::load_job_status(db, job);
  // Two layers are unwrapped: the outer one says whether the read worked, the inner one whether
  // the job was found. Both must hold before the double dereference below.
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((**status)["status"], "complete");
  // The same lists that are absent from the raw row's extra appear in this one, so load_job_status
  // has to join them in from job_chapters. Whoever reads the row directly does not get them.
  Json page_extra = Json::parse((**status)["extra"].get<std::string>());
  EXPECT_EQ(page_extra["chapter_sids"].size(), 4u);
  EXPECT_EQ(page_extra["chapter_labels"][0], "Chapter 1: the hidden garden");
  auto running = db::list_running_jobs(db, dir.path());
  ASSERT_TRUE(running) << running.error();
  // The same call was made all through the run; now that the job is finished it must no longer be
  // listed.
  EXPECT_TRUE(running->empty());

  // The book folder holds what the library reads.
  std::string epub_id = row["epub_id"].get<std::string>();
  EXPECT_TRUE(is_epub_id(epub_id));
  // The folder is named after the epub_id in the row, which is the link from a job to its files on
  // disk.
  fs::path book = dir / epub_id;
  for (const char* f : {"meta.json", "source.epub", "production_summary.json", "translate_prompt.json",
                        "exchange_log.jsonl", "cover.png"})
    EXPECT_TRUE(fs::exists(book / f)) << f;
  // What went wrong along the way, all of it zero for a clean run into German from English.
  auto summary = parse_lenient(slurp(book / "production_summary.json"));
  ASSERT_TRUE(summary);
  for (const char* k : {"rate_limit_waits", "provider_retry_waits", "blocks_rescued", "split_fallback_events",
                        "wrong_language_chapters", "untranslated_blocks"})
    EXPECT_EQ((*summary)[k], 0) << k;
  EXPECT_EQ((*summary)["source_script_residue"], (Json{{"nodes", 0}, {"chars", 0}}));
  EXPECT_FALSE(summary->contains("comparison"));
  EXPECT_GT(extra_of(job_row(db, job))["source_letters"].get<std::int64_t>(), 0);
  auto meta = parse_lenient(slurp(book / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["title"], "The Small Book");
  EXPECT_EQ((*meta)["cover"], "cover.png");
  EXPECT_TRUE(TranslatedChapters::open(book).has("ch1"));
  // The originals stay in source.epub: the run lists where each chapter lies instead of copying it.
  EXPECT_FALSE(fs::exists(book / "chapters" / "source"));
  auto paths = parse_lenient(slurp(book / "chapters" / "source_paths.json"));
  ASSERT_TRUE(paths && paths->is_object());
  // The value is the entry's path inside the archive, not a path on disk, so a reader needs
  // source.epub along with it.
  EXPECT_EQ((*paths)["ch1"], "OEBPS/chapter1.xhtml");

  expect_all_blocks_translated(src, out);
  expect_epubcheck_clean(src, out);

  // The engine answers "shutdown" by ending, with nothing left to wait for once its run is done
  // (RunControl's end-of-input test holds it to not waiting on answers still to come).
  engine->send(R"({"cmd":"shutdown"})");
  auto code = engine->wait(std::chrono::seconds(30));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Each request line is echoed to standard error as it came.
  EXPECT_NE(engine->stderr_text().find(line), std::string::npos);
}

TEST(TranslationRun, PublicDebianEpubKeepsOnlyItsOwnFaults) {
  fs::path src = "/usr/share/doc/live-manual/epub/live-manual.en.epub";
  // Skipping returns from the test here, before a mock server or an engine is started.
  if (!fs::exists(src)) GTEST_SKIP() << "package live-manual-epub is not installed";
  TempDir dir;
  MockModel mock;
  fs::path out = dir / "live-manual (German).epub";
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  engine->send(start_line(job, src, out, R"(,"chapter_concurrency":4)"));
  fs::path db = dir / "state.db";
  // A real book has far more text than the built fixtures, so the wait is set to 120 seconds here
  // while the other tests keep the default of eventually.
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
  // Both orders share one directory, one source and one state.db. The fresh job id keeps the two
  // rows apart, and the order in the file name keeps the second output from replacing the first.
  for (const char* order : {"original_first", "translation_first"}) {
    fs::path out = dir / fmt::format("bi-{}.epub", order);
    EngineEnv env{dir.path(), mock.base(), {}};
    auto engine = env.start();
    std::string job = new_job_id();
    engine->send(start_line(job, src, out, fmt::format(R"(,"bilingual_mode":true,"bilingual_order":"{}","include_colophon":true)", order)));
    fs::path db = dir / "state.db";
    // Unlike the polls above, this one does not stop on "failed": a failed run shows up only when
    // the wait runs out, and the row is then printed.
    ASSERT_TRUE(eventually([&] { return job_row(db, job)["status"] == "complete"; })) << job_row(db, job).dump(2);
    auto zip = engine::ZipArchive::open(out);
    ASSERT_TRUE(zip);
    std::string ch = *(*zip)->read("OEBPS/chapter1.xhtml");
    // The search is case-sensitive, so the mixed-case source text cannot match the upper-case
    // translation. The second needle also carries the opening mark, which ties it to the start of
    // a translated block.
    auto orig = ch.find("Paragraph 0 of chapter 1");
    auto tr = ch.find("\xC2\xABPARAGRAPH 0 OF CHAPTER 1");
    ASSERT_NE(orig, std::string::npos);
    ASSERT_NE(tr, std::string::npos);
    // One comparison serves both orders: for original_first the source text must come earlier, for
    // translation_first the left side is false and so orig < tr has to be false too.
    EXPECT_EQ(std::string(order) == "original_first", orig < tr) << order;
    // The colophon page is the last spine entry.
    std::string opf = *(*zip)->read("OEBPS/content.opf");
    // The closing spine tag is part of the needle, and that is what proves the colophon comes last
    // and not merely somewhere in the spine.
    EXPECT_NE(opf.find("<itemref idref=\"orvik-colophon\"/></spine>"), std::string::npos) << opf;
    EXPECT_TRUE((*zip)->has("OEBPS/orvik-colophon.xhtml"));
    std::string why;
    auto rep = run_epubcheck(out, why);
    ASSERT_TRUE(rep) << why;
    // Stricter than expect_epubcheck_clean: the output must have no errors at all, with no
    // allowance for what the source had.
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
  // The mode is replaced in place because passing it through the extra text would give the object
  // two glossary_mode members. The 21 is the length of "glossary_mode":"off" with its quotes, so
  // it must change along with that text. If start_line stopped writing it this way, find would
  // return npos and replace would throw.
  line.replace(line.find(R"("glossary_mode":"off")"), 21, R"("glossary_mode":"auto")");
  engine->send(line);
  fs::path db = dir / "state.db";
  ASSERT_TRUE(eventually([&] { return job_row(db, job)["status"] == "complete"; })) << job_row(db, job).dump(2);
  Json extra = extra_of(job_row(db, job));
  // Indices count from zero in reading order, so ch2 is index 1, and the finished chapters are 0
  // and 2 with a gap between them.
  EXPECT_EQ(extra["skipped_indices"], Json::parse("[1]"));
  EXPECT_EQ(extra["done_indices"], Json::parse("[0,2]"));
  EXPECT_EQ(extra["critic_total"], 2);  // the reviewer looked at both translated chapters
  EXPECT_EQ(extra["critic_done"], 2);
  EXPECT_EQ(extra["omission_indices"], Json::array());
  // In the first test these flags are all false; the glossary mode and the two options added to
  // this start line turn on glossary, voice and reviewer.
  EXPECT_EQ(extra["journey"], Json::parse(R"({"glossary":true,"voice":true,"series":false,"reviewer":true,"bilingual":false,"polish":false})"));
  auto zip = engine::ZipArchive::open(out);
  ASSERT_TRUE(zip);
  // The skipped chapter is compared with freshly built text, so it must come through unchanged to
  // the byte. The builder's paragraph count has to be the one the book was written with.
  EXPECT_EQ(*(*zip)->read("OEBPS/chapter2.xhtml"), EpubBuilder::chapter_xhtml(2, b.paragraphs));
  std::string epub_id = job_row(db, job)["epub_id"].get<std::string>();
  auto g = parse_lenient(slurp(dir / epub_id / "glossary.json"));
  ASSERT_TRUE(g);
  EXPECT_NE((*g)["names"].dump().find("Mara"), std::string::npos);
  EXPECT_EQ((*g)["voice_profile"]["tone"], "mock tone");
  auto prompt = parse_lenient(slurp(dir / epub_id / "translate_prompt.json"));
  ASSERT_TRUE(prompt);
  // The name found in glossary.json must also stand in the system prompt, which shows that the
  // glossary reached the translator and was not just saved.
  EXPECT_NE((*prompt)["system_prompt"].get<std::string>().find("Mara"), std::string::npos);
  EXPECT_EQ((*prompt)["voice_profile_included"], true);
  // One reviewer report per reviewed chapter, named by the chapter's id, as the quality report reads it.
  int reports = 0;
  // Every file in this folder is held to the report's naming rule, so any other kind of file
  // written there fails the test. The count of 2 after the loop means the skipped chapter got no
  // report.
  for (const auto& e : fs::directory_iterator(dir / epub_id / "polish_chapters")) {
    auto r = parse_lenient(slurp(e.path()));
    ASSERT_TRUE(r) << e.path();
    EXPECT_EQ(e.path().filename().string(), (*r)["chapter_id"].get<std::string>() + ".critic.json");
    EXPECT_EQ((*r)["decision"], "skip");  // the mock finds nothing missing
    EXPECT_TRUE((*r)["issues"].is_array());
    EXPECT_FALSE((*r)["critic_model"].get<std::string>().empty());
    ++reports;
  }
  EXPECT_EQ(reports, 2);
}

namespace {

void write_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // ZIP_TRUNCATE drops whatever an existing file at this path holds, so the archive contains just
  // the given entries, in the order of the list.
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only when the
    // archive is closed. The entries must therefore stay alive and unchanged until zip_close has
    // returned.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // EPUB wants the mimetype entry stored without compression, so that its text can be read at a
    // fixed place near the start of the file.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), name == "mimetype" ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The archive is written at this point, so errors in reading the buffers or writing the file
  // surface here.
  ASSERT_EQ(zip_close(z), 0);
}

// A book with every shape of reader-visible text: mixed content, nested list labels, caption,
// summary, details, entities of the XHTML 1.1 DTD, a body lang and a third language, code, an empty
// script and anchor, a text-less cover, a chapter that is not well-formed, one declared Latin-1,
// one in UTF-16, one the archive lacks, an NCX and a navigation document outside the spine.
std::vector<std::pair<std::string, std::string>> shapes_book() {
  // The named entities in the first chapter, such as &ugrave;, are declared by this DTD. The plain
  // html doctype below declares none, so &nbsp; in the broken page is undefined to an XML parser.
  const std::string x11 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n";
  const std::string html5 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n";
  const std::string open = "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
                           "xml:lang=\"en\" lang=\"en\">";
  // Each piece here has a counterpart in the list of wanted strings in the test below: the raw >
  // in the style, the code elements, the entities, the French paragraph, and the self-closed
  // anchor and script. Change one and the other must follow.
  std::string ch1 = x11 + "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\"><head><title>Chapter One</title>"
                          "<style type=\"text/css\">p > em { color: red }</style></head><body lang=\"en\">\n"
                          "<h1 id=\"one\">Chapter One</h1>\n"
                          "<div class=\"example\">Prose around a listing <pre>int main() { return 0; }</pre> and prose after it.</div>\n"
                          "<ul><li>Parent entry<ul><li>Child entry</li></ul></li></ul>\n"
                          "<table summary=\"unused\"><caption>Table caption</caption><tbody><tr><th>Header cell</th><td>Data cell</td></tr></tbody></table>\n"
                          "<p>Accents: &ugrave; &Aring; &rarr; &frac12; &oelig; and &amp; stays.</p>\n"
                          "<p>Run <code>make all</code> then press <kbd>Enter</kbd>.</p>\n"
                          "<p><img src=\"pic.png\" alt=\"A small picture\" title=\"Picture title\"/></p>\n"
                          "<p lang=\"fr\" xml:lang=\"fr\">Bonjour tout le monde</p>\n"
                          "<p><a id=\"anchor\"/>Text after an anchor.</p>\n"
                          "<script type=\"text/javascript\"/>\n</body></html>\n";
  // The bare text in the section stands beside block elements without one of its own, so it is
  // found only if loose text is treated as a block as well.
  std::string ch2 = html5 + open + "<head><title>Second chapter</title></head><body>\n<section id=\"s\">"
                    "<h1>Second chapter</h1>\nBare text in a section\n<p>A paragraph.</p>\n"
                    "<details><summary>Summary line</summary><p>Details text</p></details>\n"
                    "<dl><dt>Term word</dt><dd>Definition words</dd></dl>\n"
                    "<figure><img src=\"pic.png\" alt=\"Figure picture\"/><figcaption>Figure caption</figcaption></figure>\n"
                    "<p>Use <samp>output</samp> and <var>count</var> here.</p>\n</section></body></html>\n";
  // Three things break XML here: unclosed tags, an undeclared entity and the byte \xFF, which
  // never occurs in UTF-8. There is exactly one such byte, and the log check below expects the
  // count 1.
  std::string broken = html5 + open + "<head><title>Broken page</title></head><body>\n<p>An unclosed paragraph<br>"
                       "<p>Another one&nbsp;with space and a stray \xFF byte\n</body></html>\n";
  // The literal is split after \xE7 because a hex escape takes in every hex digit that follows,
  // and the a of "aise" is one.
  std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE html>\n" + open +
                       "<head><title>Caf\xE9</title></head><body><p>Caf\xE9 cr\xE8me \xE0 la fran\xE7" "aise</p></body></html>\n";
  std::string utf16_src = html5 + open + "<head><title>Wide page</title></head><body><p>Wide text here</p></body></html>\n";
  // Starts with the little-endian byte-order mark, then the loop adds a zero byte after each
  // character, which gives right UTF-16 only while the text is pure ASCII. The XML declaration
  // inside still says UTF-8, so the mark has to win over it.
  std::string utf16 = "\xFF\xFE";
  for (char ch : utf16_src) {
    utf16.push_back(ch);
    utf16.push_back('\0');
  }
  std::string cover = html5 + open + "<head><title></title></head><body><div><img src=\"pic.png\" alt=\"\"/></div></body></html>\n";
  std::string nav = html5 + open + "<head><title>Contents</title></head><body><nav epub:type=\"toc\" id=\"toc\"><h1>Table of contents</h1><ol>"
                    "<li><a href=\"ch1.xhtml\">Chapter One</a></li>"
                    "<li><a href=\"ch2.xhtml\">Second chapter</a><ol><li><a href=\"ch2.xhtml#s\">Its first section</a></li></ol></li>"
                    "<li><a href=\"latin1.xhtml\">Latin page</a></li></ol></nav></body></html>\n";
  // The dtb:uid here repeats the dc:identifier of the package document, as EPUB asks of an NCX, so
  // the two must be changed together.
  std::string ncx =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">"
      "<head><meta name=\"dtb:uid\" content=\"urn:uuid:5b9c0a4e-0c53-4a8e-9d55-0d9f3c3b2a12\"/></head>"
      "<docTitle><text>Shapes</text></docTitle><navMap>"
      "<navPoint id=\"n1\" playOrder=\"1\"><navLabel><text>Chapter One</text></navLabel><content src=\"ch1.xhtml\"/></navPoint>"
      "<navPoint id=\"n2\" playOrder=\"2\"><navLabel><text>Second chapter</text></navLabel><content src=\"ch2.xhtml\"/>"
      "<navPoint id=\"n3\" playOrder=\"3\"><navLabel><text>Its first section</text></navLabel><content src=\"ch2.xhtml#s\"/></navPoint>"
      "</navPoint></navMap></ncx>\n";
  static const unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                      0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                                      0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                                      0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The item "missing" is in both manifest and spine, but no such entry is in the archive. The
  // navigation page and the NCX are in the manifest and not among the itemrefs, so translating the
  // spine alone would leave them behind.
  std::string opf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<dc:identifier id=\"uid\">urn:uuid:5b9c0a4e-0c53-4a8e-9d55-0d9f3c3b2a12</dc:identifier><dc:title>Shapes</dc:title>"
      "<dc:language>en</dc:language><meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata><manifest>"
      "<item id=\"cover\" href=\"cover.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"ch1\" href=\"ch1.xhtml\" media-type=\"application/xhtml+xml\" properties=\"scripted\"/>"
      "<item id=\"ch2\" href=\"ch2.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"broken\" href=\"broken.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"latin1\" href=\"latin1.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"wide\" href=\"wide.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"missing\" href=\"missing.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
      "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>"
      "<item id=\"pic\" href=\"pic.png\" media-type=\"image/png\"/></manifest><spine toc=\"ncx\">"
      "<itemref idref=\"cover\"/><itemref idref=\"ch1\"/><itemref idref=\"ch2\"/><itemref idref=\"broken\"/>"
      "<itemref idref=\"latin1\"/><itemref idref=\"wide\"/><itemref idref=\"missing\"/></spine></package>\n";
  // The mimetype entry must stay first, since write_zip keeps this order. The picture is built
  // with an explicit length because its bytes include zeros, at which a plain C string would end.
  return {{"mimetype", "application/epub+zip"},
          {"META-INF/container.xml",
           "<?xml version=\"1.0\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
           "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
           "</container>\n"},
          {"OEBPS/content.opf", opf}, {"OEBPS/cover.xhtml", cover}, {"OEBPS/ch1.xhtml", ch1}, {"OEBPS/ch2.xhtml", ch2},
          {"OEBPS/broken.xhtml", broken}, {"OEBPS/latin1.xhtml", latin1}, {"OEBPS/wide.xhtml", utf16},
          {"OEBPS/nav.xhtml", nav}, {"OEBPS/toc.ncx", ncx},
          {"OEBPS/pic.png", std::string(reinterpret_cast<const char*>(png), sizeof png)}};
}

// Letters the mock did not upper-case in the reader-visible text of a document (text outside code
// and raw text, and alt and title attributes).
std::string untranslated_letters(const pugi::xml_node& n) {
  static const std::set<std::string> code = {"pre", "code", "kbd", "samp", "var", "script", "style"};
  std::string out;
  if (n.type() == pugi::node_element) {
    // Returning here drops the whole subtree and the element's own attributes, so anything nested
    // inside a code element is exempt too.
    if (code.count(n.name())) return out;
    // pugixml gives an empty string for an attribute that is not there, so the inner loop simply
    // does not run.
    for (const char* a : {"alt", "title"})
      for (const char* p = n.attribute(a).value(); *p; ++p)
        if (*p >= 'a' && *p <= 'z') out.push_back(*p);
  }
  // pugixml has already decoded &amp; and its like in this value, so their letters are not
  // counted. A name it does not know, such as &ugrave;, stays as text and is reported.
  if (n.type() == pugi::node_pcdata)
    for (const char* p = n.value(); *p; ++p)
      if (*p >= 'a' && *p <= 'z') out.push_back(*p);
  for (auto c : n.children()) out += untranslated_letters(c);
  return out;
}

}  // namespace

TEST(TranslationRun, EveryReaderVisibleTextIsTranslatedAndChaptersReadAlikeEverywhere) {
  TempDir dir;
  MockModel mock;
  fs::path src = dir / "shapes.epub";
  write_zip(src, shapes_book());
  fs::path out = dir / "shapes (German).epub";
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  engine->send(start_line(job, src, out));
  fs::path db = dir / "state.db";
  ASSERT_TRUE(eventually([&] {
    auto row = job_row(db, job);
    return row.is_object() && (row["status"] == "complete" || row["status"] == "failed");
  })) << engine->stderr_text();
  Json row = job_row(db, job);
  ASSERT_EQ(row["status"], "complete") << row.dump(2);

  expect_all_blocks_translated(src, out);
  expect_epubcheck_clean(src, out);
  auto zip = engine::ZipArchive::open(out);
  ASSERT_TRUE(zip);
  // A missing entry turns into an empty string, so the checks below fail with a message and do not
  // dereference nothing.
  auto entry = [&](const std::string& name) { return (*zip)->read("OEBPS/" + name).value_or(""); };
  fs::path pages = dir / "pages";
  fs::create_directories(pages);
  for (const char* name : {"cover.xhtml", "ch1.xhtml", "ch2.xhtml", "broken.xhtml", "latin1.xhtml", "wide.xhtml", "nav.xhtml"}) {
    std::string text = entry(name);
    // The pages are written to disk because the browser check at the end takes file paths.
    spit(pages / name, text);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_string(text.c_str())) << name << " is well-formed XML:\n" << text;
    // The French paragraph is not exempt: its lang attribute must survive, yet its text has to be
    // translated like the rest.
    EXPECT_EQ(untranslated_letters(d), "") << name << ":\n" << text;
    EXPECT_EQ(text.find("&amp;ugrave;"), std::string::npos) << name;
    // The search starts at position 1 to pass over the declaration at the very beginning; a hit
    // after it would be a second one.
    EXPECT_EQ(text.find("<?xml", 1), std::string::npos) << name << "\n" << text.substr(0, 300);
    // This needle also matches inside xml:lang="en", so one search covers both attributes. It
    // holds for the cover as well, which has no text to translate.
    EXPECT_EQ(text.find("lang=\"en\""), std::string::npos) << "no source language is left: " << name << "\n" << text;
    EXPECT_NE(text.find("xml:lang=\"de\""), std::string::npos) << name;
  }
  std::string ch1 = entry("ch1.xhtml");
  // The escaped bytes are ù Å → ½ œ, the characters behind the entities of the first chapter. The
  // anchor and script must come back as open and close pairs, because an HTML parser ignores the
  // slash of a self-closed one and would take what follows as its content.
  for (const char* want : {"<pre>int main() { return 0; }</pre>", "<code>make all</code>", "<kbd>Enter</kbd>",
                           "\xC3\xB9 \xC3\x85 \xE2\x86\x92 \xC2\xBD \xC5\x93", "&amp; STAYS", "<a id=\"anchor\"></a>",
                           "<script type=\"text/javascript\"></script>", "p > em { color: red }", "<body lang=\"de\">",
                           "lang=\"fr\" xml:lang=\"fr\"", "alt=\"\xC2\xab" "A SMALL PICTURE\xC2\xbb\""})
    EXPECT_NE(ch1.find(want), std::string::npos) << want << "\n" << ch1;
  EXPECT_NE(entry("latin1.xhtml").find("CAF\xC3\xA9 CR\xC3\xA8ME \xC3\xA0 LA FRAN\xC3\xA7" "AISE"), std::string::npos)
      << entry("latin1.xhtml");
  EXPECT_NE(entry("latin1.xhtml").find("encoding=\"UTF-8\""), std::string::npos);
  EXPECT_NE(entry("wide.xhtml").find("\xC2\xABWIDE TEXT HERE\xC2\xBB"), std::string::npos) << entry("wide.xhtml");

  // The two contents lists agree with each other and with the chapters' headings.
  std::string nav = entry("nav.xhtml"), ncx = entry("toc.ncx");
  for (const char* label : {"\xC2\xAB" "CHAPTER ONE\xC2\xBB", "\xC2\xAB" "SECOND CHAPTER\xC2\xBB", "\xC2\xAB" "ITS FIRST SECTION\xC2\xBB"}) {
    // With > before the label and the closing tag after it, the label must be the link's entire
    // text, not a part of it.
    EXPECT_NE(nav.find(std::string(">") + label + "</a>"), std::string::npos) << label << "\n" << nav;
    EXPECT_NE(ncx.find(std::string("<text>") + label + "</text>"), std::string::npos) << label << "\n" << ncx;
  }
  EXPECT_NE(ncx.find("xml:lang=\"de\""), std::string::npos);

  // The chapter the archive lacks is the one that stayed in the source language, and both the
  // run and fidelity.json say why.
  std::string epub_id = row["epub_id"].get<std::string>();
  auto fidelity = parse_lenient(slurp(dir / epub_id / "fidelity.json"));
  ASSERT_TRUE(fidelity);
  Json kept = (*fidelity)["translate"]["chapters_kept_as_source"];
  // Exactly one entry also means that the malformed, Latin-1 and UTF-16 pages were not kept as
  // source.
  ASSERT_EQ(kept.size(), 1u) << fidelity->dump(2);
  EXPECT_EQ(kept[0]["sid"], "missing");
  EXPECT_EQ(kept[0]["kind"], "unreadable");
  EXPECT_EQ(kept[0]["reason"], "it cannot be read from the book");
  EXPECT_EQ(extra_of(row)["source_kept_chapters"], kept);
  // Bytes that are not what the page declares are a warning in the log, not silently replaced.
  EXPECT_NE(slurp(dir / "sidecar.log").find("OEBPS/broken.xhtml has 1 bytes that are not UTF-8"), std::string::npos)
      << slurp(dir / "sidecar.log");

  // Chromium reads every output page into the same tree with its HTML parser as with its XML one.
  fs::path script = fs::path(ORVIK_SOURCE_DIR) / "tests" / "engine" / "parse_alike.mjs";
  // Placed after all other checks, so they run on a machine without a browser too. A failure
  // recorded earlier still fails the test despite the skip.
  if (!fs::exists(fs::path(ORVIK_SOURCE_DIR) / "tests" / "e2e" / "node_modules" / "playwright-core") ||
      !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core (the e2e npm packages) or chromium is missing";
  }
  // Single quotes keep a path with spaces as one argument in the shell that popen starts.
  std::string cmd = "node '" + script.string() + "'";
  for (const auto& f : fs::directory_iterator(pages)) cmd += " '" + f.path().string() + "'";
  // Standard error is joined to the output, so when node cannot run the script its complaint ends
  // up in the failure message.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  ASSERT_TRUE(p);
  std::string answer;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) answer.append(buf, n);
  ::pclose(p);
  // Only the first line is read as the verdict; without a line break substr takes the whole
  // answer. Anything printed ahead of the verdict makes the parse fail, and the full answer is
  // then shown.
  auto verdict = parse_lenient(answer.substr(0, answer.find('\n')));
  ASSERT_TRUE(verdict) << answer;
  EXPECT_EQ((*verdict)["ok"], true) << answer;
}
