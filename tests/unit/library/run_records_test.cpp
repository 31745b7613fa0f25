/*
 * Checks the readers that turn a book folder's files into records and listings: text records, the
 * exchange log, critic reports, series seeds and polishable books. The tests lay out folders in a
 * library of their own and read them back. For a single record or log an absent file is a normal
 * answer, null or an empty array, while a text record that exists but cannot be read is an error.
 * The listings instead pass over unsuitable items and sort the rest, so checks by index also pin
 * the order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "library/polishable.hpp"
#include "library/run_records.hpp"
#include "library/series.hpp"
#include "library_fixture.hpp"

using namespace orvik;
using namespace orvik::library;
namespace fs = std::filesystem;

namespace {
constexpr const char* kId = "0123456789ab";
// Stands in for the redactor given to read_exchange_log. It puts brackets around its input, so
// text that went through it can be told from text that did not.
std::string upper(std::string_view s) { return "[" + std::string(s) + "]"; }
}  // namespace

TEST(TextRecords, MissingNullOrFailureAndUnreadable) {
  test::Library lib;
  fs::path folder = lib.add_book(kId);
  EXPECT_TRUE(read_text_record_of(folder, kId, kTranslatePrompt)->is_null());
  EXPECT_TRUE(read_text_record_of(folder, kId, kGlossaryOccurrences)->is_null());
  EXPECT_TRUE(read_text_record_of(folder, kId, kGlossary)->is_null());
  EXPECT_TRUE(read_text_record_of(folder, kId, kPreviewGlossary)->is_null());

  lib.file(kId, "translate_prompt.json", "");
  // An empty file is a record with empty text, kept distinct from the null of an absent file.
  EXPECT_EQ(*read_text_record_of(folder, kId, kTranslatePrompt), "");
  lib.file(kId, "glossary.json", "{not json");  // passed on as text, never parsed
  EXPECT_EQ(*read_text_record_of(folder, kId, kGlossary), "{not json");
  // The byte 0xff cannot occur in UTF-8, so the file opens and reads but fails the encoding check.
  lib.file(kId, "glossary_occurrences.json", "\xff\xfe");
  auto occ = read_text_record_of(folder, kId, kGlossaryOccurrences);
  ASSERT_FALSE(occ);
  EXPECT_EQ(occ.error(), "glossary occurrences unreadable: stream did not contain valid UTF-8");
  // A folder in the file's place makes the read itself fail, which has its own wording. Only the
  // start of the message is compared.
  fs::create_directories(folder / "polish_prompt.json");
  auto dir = read_text_record_of(folder, kId, kPolishPrompt);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().starts_with("could not read polish prompt for 0123456789ab: ")) << dir.error();
  // A glossary that exists but cannot be read fails in its own words, never as "no glossary".
  fs::path other = lib.add_book("00000000000b");
  lib.file("00000000000b", "glossary.json", "\xff");
  auto bad = read_text_record_of(other, "00000000000b", kGlossary);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "glossary unreadable for 00000000000b: stream did not contain valid UTF-8");
}

TEST(ExchangeLog, IdRuleLinesLimitAndRedaction) {
  // The last id is a word with accented letters in UTF-8: letters outside ASCII are refused along
  // with dots, slashes and blanks.
  for (const char* bad : {"", "a.b", "a/b", "a\\b", "a b", "\xc3\xa9t\xc3\xa9"}) EXPECT_FALSE(check_log_book_id(bad)) << bad;
  EXPECT_TRUE(check_log_book_id("Ab-9_z"));

  // The array, the bare number, the object with text after it and the empty line are dropped
  // without ending the read. A carriage return, outer blanks and the lack of a last newline do no
  // harm.
  auto lines = parse_json_lines("{\"a\":1}\r\n[1]\n7\n{\"b\":2} x\n\n  {\"c\":3}  \n{\"d\":4}");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["a"], 1);
  EXPECT_EQ(lines[1]["c"], 3);
  EXPECT_EQ(lines[2]["d"], 4);

  test::Library lib;
  EXPECT_EQ(read_exchange_log(lib.root() / kId / "exchange_log.jsonl", upper)->size(), 0u);
  std::string text;
  // Every 26th line is garbage, so these 260 lines hold 250 objects, and the one added below makes
  // 251.
  for (int i = 1; i <= 260; ++i) text += (i % 26 == 0 ? std::string("garbage") : Json{{"n", i}}.dump()) + "\n";
  text += R"({"n":999,"outcome":"error","error":"bad key","message":"m","status":401,"nested":{"x":"y"}})" "\n";
  lib.file(kId, "exchange_log.jsonl", text);
  Json log = *read_exchange_log(lib.book(kId) / "exchange_log.jsonl", upper);
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.back()["n"], 999);
  EXPECT_EQ(log.back()["error"], "[bad key]");  // every text member, the error included
  EXPECT_EQ(log.back()["message"], "[m]");
  EXPECT_EQ(log.back()["nested"]["x"], "[y]");
  EXPECT_EQ(log.back()["status"], 401);
  EXPECT_EQ(log.front()["n"], 54);  // the last 200 valid objects: 251 minus the first 51
}

TEST(CriticLog, PairsCountsAndNaturalOrder) {
  test::Library lib;
  fs::path folder = lib.add_book(kId);
  EXPECT_EQ(read_critic_report(folder), Json::array());
  auto issue = [](const char* type, const char* sev) {
    return Json{{"issue_type", type}, {"severity", sev}, {"explanation", "e"}, {"span", "s"}};
  };
  Json before = {{"chapter_id", "ch10"}, {"decision", "polish"}, {"decision_reason", "flat_dialogue"}, {"critic_model", "m1"},
                 {"issues", {issue("mistranslation", "critical"), issue("glossary_violation", "minor"), issue("omission", "Critical"),
                             Json{{"severity", "minor"}}, Json{{"issue_type", "addition"}, {"severity", "minor"}}}}};
  lib.file(kId, "polish_chapters/b.critic.json", before.dump());
  // The two reviews are paired by the file stem b, not by chapter id: this file says "zzz", and
  // the id of the first review wins.
  lib.file(kId, "polish_chapters/b.critic.after.json", Json{{"chapter_id", "zzz"}, {"critic_model", "m2"}, {"issues", {issue("omission", "moderate")}}}.dump());
  lib.file(kId, "polish_chapters/a.critic.after.json", Json{{"chapter_id", "ch2"}, {"decision", "skip"}}.dump());
  // An array is valid JSON and still gives a row, whereas the half-written d gives none.
  lib.file(kId, "polish_chapters/c.critic.json", "[]");
  lib.file(kId, "polish_chapters/d.critic.json", "{half");
  lib.file(kId, "polish_chapters/notes.json", "{}");
  for (const char* ch : {"ch1", "ch2", "ch3", "ch10"}) lib.file(kId, std::string("chapters/") + ch + ".xhtml", "<x/>");

  Json r = read_critic_report(folder);
  ASSERT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(r[0]["chapter_id"], "");  // the [] report: empty texts, no issues
  EXPECT_EQ(r[1]["chapter_id"], "ch2");
  EXPECT_EQ(r[2]["chapter_id"], "ch10");
  // The chapter's place among the book's chapters; a chapter the book does not list keeps its place here.
  EXPECT_EQ(r[0]["chapter_number"], 1);
  EXPECT_EQ(r[1]["chapter_number"], 2);
  // In natural order the chapters are ch1, ch2, ch3, ch10, so ch10 is fourth; plain text order
  // would make it second.
  EXPECT_EQ(r[2]["chapter_number"], 4);
  EXPECT_TRUE(r[1]["after_critical"].is_null());  // an after review alone fills the main fields
  EXPECT_EQ(r[1]["decision"], "skip");
  const Json& c = r[2];
  EXPECT_EQ(c["decision_reason"], "flat_dialogue");
  // Severity words are matched exactly, so the omission marked "Critical" is listed but not
  // counted. The one minor issue is the addition, as the other two are dropped before counting.
  EXPECT_EQ(c["critical"], 1);
  EXPECT_EQ(c["minor"], 1);
  EXPECT_EQ(c["issues"].size(), 3u);  // glossary term and the issue without a type dropped; "Critical" listed
  EXPECT_EQ(c["after_moderate"], 1);
  EXPECT_EQ(c["after_critic_model"], "m2");
  EXPECT_EQ(c["after_issues"].size(), 1u);
  EXPECT_TRUE(c["issues"][2]["span"].is_null());
  EXPECT_EQ(c.begin().key(), "chapter_id");

  // Runs of digits compare as numbers, and when the numbers are equal ch2 goes before ch02. Both
  // directions are tested because a sort needs an order that cannot hold both ways.
  for (auto [a, b] : {std::pair{"ch2", "ch10"}, std::pair{"a", "b"}, std::pair{"ch2", "ch02"}, std::pair{"x9", "x10a"}}) {
    EXPECT_TRUE(natural_less(a, b)) << a << " " << b;
    EXPECT_FALSE(natural_less(b, a)) << a << " " << b;
  }
}

TEST(SeriesSeeds, QualifyingBooksAndOrder) {
  test::Library lib;
  // One glossary part with content is enough, so a voice profile alone qualifies this book. Its
  // blank title is reported as null.
  lib.add_book("00000000000a", R"({"title":"  ","uploaded_at":"2026-03-01"})");
  lib.file("00000000000a", "glossary.json", R"({"voice_profile":{"tone":"x"}})");
  lib.add_book("00000000000b", R"({"title":"May","uploaded_at":"2026-05-01","target_language":" Swedish "})");
  lib.file("00000000000b", "glossary.json", R"({"names":["A","B"],"terms":[{}],"character_voices":[]})");
  lib.add_book("00000000000c", R"({"title":"Undated"})");
  lib.file("00000000000c", "glossary.json", R"({"names":["A"]})");
  lib.add_book("00000000000d", R"({"title":"Empty"})");
  // The parts are present but empty, which leaves nothing to seed from.
  lib.file("00000000000d", "glossary.json", R"({"names":[],"voice_profile":{},"style_examples":[]})");
  lib.add_book("logs", R"({"title":"Logs"})");  // not a book id: never offered as a seed
  lib.file("logs", "glossary.json", R"({"names":["A"]})");
  Json seeds = load_series_seeds(lib.root());
  ASSERT_EQ(seeds.size(), 3u) << seeds.dump();
  // The newest upload comes first and the undated book last. The empty object in terms still
  // counts as one, and the blanks around Swedish are trimmed.
  EXPECT_EQ(to_compact(seeds[0]),
            R"({"epub_id":"00000000000b","title":"May","author":null,"target_language":"Swedish","uploaded_at":"2026-05-01",)"
            R"("names":2,"terms":1,"character_voices":0,"voice_style":false})");
  EXPECT_EQ(seeds[1]["epub_id"], "00000000000a");
  EXPECT_TRUE(seeds[1]["title"].is_null());
  EXPECT_EQ(seeds[1]["voice_style"], true);
  EXPECT_EQ(seeds[2]["epub_id"], "00000000000c");

  EXPECT_TRUE(read_series_merge(lib.book("00000000000a"), "00000000000a")->is_null());
  lib.file("00000000000a", "series_merge.json", R"({"b":1,"a":2})");
  // The text comes back as stored, with b still ahead of a.
  EXPECT_EQ(*read_series_merge(lib.book("00000000000a"), "00000000000a"), R"({"b":1,"a":2})");
}

TEST(PolishableBooks, QualifyingFoldersFieldsAndOrder) {
  test::Library lib;
  EXPECT_EQ(*read_book_entries(lib.root() / "nowhere"), Json::array());
  // Lays down the files a listed book needs. An empty meta skips add_book, so the folder arises
  // only from its files. The eight characters of notes.txt must stay out of the chapter total,
  // which is the five of c1.xhtml.
  auto full = [&](const std::string& id, const std::string& meta, const std::string& summary) {
    if (!meta.empty()) lib.add_book(id, meta);
    lib.file(id, "source.epub", "x");
    lib.file(id, "chapters/c1.xhtml", "12345");
    lib.file(id, "chapters/notes.txt", "zzzzzzzz");
    lib.file(id, "production_summary.json", summary);
  };
  full("00000000000a", R"({"title":"Jan","uploaded_at":"2026-01-15","cover":"c.png","target_language":"Swedish"})",
       R"({"translatable_chapters":null,"total_chapters":10,"include_colophon":1,"bilingual":true,"cost_usd":1})");
  full("00000000000b", R"({"title":"Feb","uploaded_at":"2026-02-01"})", R"({"total_chapters":10,"model":"m"})");
  full("00000000000c", "", R"({})");  // no meta.json: sorted by the source's time
  full("00000000000d", "", R"({})");
  // Upper-case hex does not make a book id, so this otherwise complete folder is passed over.
  full("0000000000AB", R"({})", R"({})");
  lib.add_book("00000000000e");
  lib.file("00000000000e", "source.epub", "x");
  // The only chapter sits one level down in chapters/source, which does not qualify the book.
  lib.file("00000000000e", "chapters/source/c1.xhtml", "x");
  lib.file("00000000000e", "production_summary.json", "{}");
  // Undated books compare by time, not by the text of the time.
  struct timespec old_times[2] = {{999999999, 0}, {999999999, 0}};
  // As text 999999999 would sort above 1000000000; as time it is one second older, so d must come
  // before c.
  struct timespec new_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (lib.book("00000000000c") / "source.epub").c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (lib.book("00000000000d") / "source.epub").c_str(), new_times, 0), 0);

  Json books = *read_book_entries(lib.root());
  ASSERT_EQ(books.size(), 4u) << books.dump();
  EXPECT_EQ(books[0]["title"], "Feb");
  EXPECT_EQ(books[0]["chapter_count"], 10);
  EXPECT_EQ(books[1]["title"], "Jan");
  // A null translatable_chapters gives 0 and does not fall back to the total of 10, unlike Feb,
  // which lacks the key.
  EXPECT_EQ(books[1]["chapter_count"], 0);
  // The number 1 is not taken for true.
  EXPECT_TRUE(books[1]["include_colophon"].is_null());
  EXPECT_EQ(books[1]["bilingual"], true);
  EXPECT_EQ(books[1]["cover_path"], (lib.book("00000000000a") / "c.png").string());
  EXPECT_EQ(books[1]["total_chapter_chars"], 5);
  EXPECT_EQ(books[2]["epub_id"], "00000000000d");
  EXPECT_EQ(books[3]["epub_id"], "00000000000c");
  // Without meta.json the folder name serves as title and the author is empty text, while other
  // unknown details keep their keys with null.
  EXPECT_EQ(to_compact(books[3]),
            R"({"epub_id":"00000000000c","title":"00000000000c","author":"","has_cover":false,"cover_path":null,)"
            R"("polish_output_exists":false,"uploaded_at":null,"target_language":null,"chapter_count":0,"total_chapter_chars":5,)"
            R"("kind":null,"model":null,"model_label":null,"mode":null,"mode_label":null,"glossary_mode":null,"glossary_label":null,)"
            R"("started_at":null,"finished_at":null,"cost_usd":null,"translate_temperature":null,"include_colophon":null,"bilingual":null})");
}
