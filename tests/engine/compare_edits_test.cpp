// Compare & Edit's sub-commands on a book folder laid out as a translation and a polish leave it:
// the comparison, saved edits placed by machine text and occurrence, the rebuilt EPUB, the review
// file and a paragraph action through the mock model.
#include <gtest/gtest.h>

#include "blocks.hpp"
#include "oneshot/compare_commands.hpp"
#include "engine_support.hpp"
#include "epub.hpp"
#include <fstream>
#include <iterator>

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// All but one of the tests run the sidecar program as a child process on a temporary book folder
// and check the JSON it prints; the word counting test calls the engine directly. Each test builds
// its own Library, so nothing carries over between tests. Within a test the folder is the only
// memory between runs: an edit saved by one process is read back by the next, so the order of
// writes and runs matters. This id is both the folder's name and the argument that selects the
// book.
const std::string kId = "0123456789ab";

// The body goes in unescaped, so it must already be well-formed XHTML.
std::string page(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title>"
         "</head><body>" + body + "</body></html>\n";
}

// An existing file is overwritten, which is how tests change a chapter between two runs.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Chapter 1 has a source, a translation and a polish with four blocks each, a heading and three
// paragraphs, so the versions line up block by block. The polish changes only the two bell
// paragraphs.
struct Library {
  TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  fs::path book = dir / kId;
  // Empty unless a test needs a model; run then passes an empty base address.
  std::optional<MockModel> mock;
  Library() {
    fs::create_directories(book);
    EpubBuilder b;
    // The second chapter gets no files under chapters, so it stands for an untranslated one until
    // a test writes them.
    b.chapters = 2;
    b.with_cover = false;
    b.write(book / "source.epub");
    // Chapter 1: a paragraph that occurs twice; chapter 2 was never translated.
    write(book / "chapters/source/ch1.xhtml",
          page("<h1>One</h1><p>The bell rang.</p><p>Mara <em>waited</em>.</p><p>The bell rang.</p>"));
    write(book / "chapters/ch1.xhtml",
          page("<h1>Eins</h1><p>Die Glocke läutete.</p><p>Mara <em>wartete</em>.</p><p>Die Glocke läutete.</p>"));
    write(book / "polish_chapters/ch1.xhtml",
          page("<h1>Eins</h1><p>Die Glocke schlug.</p><p>Mara <em>wartete</em>.</p><p>Die Glocke schlug.</p>"));
    write(book / "meta.json", R"({"title":"The Small Book","language":"en","target_language":"German"})");
  }
  // Takes the arguments without the program's path, which it puts in front. Output that does not
  // parse is returned as a JSON string holding the raw text.
  Json run(std::vector<std::string> args) {
    args.insert(args.begin(), bin("orvik-sidecar"));
    EngineEnv env{dir.path(), mock ? mock->base() : "", {}};
    Child c(args, env.env(), false);
    // The output is read to its end before waiting, because a child blocked on a full pipe would
    // never exit.
    std::string out = c.read_all_stdout();
    c.wait();
    auto j = parse_lenient(out);
    return j ? *j : Json(out);
  }
  // Request files lie beside the book folder, not in it, so they are no part of the book under
  // test.
  fs::path stage(const std::string& name, const std::string& text) {
    write(dir / name, text);
    return dir / name;
  }
};

// An archive that does not open and an entry that is not there both give an empty string.
std::string chapter_of(const fs::path& epub, const std::string& entry) {
  auto zip = engine::ZipArchive::open(epub);
  if (!zip) return "";
  return (*zip)->read(entry).value_or("");
}

// Occurrences count from zero among blocks with the same machine text, so 1 means the second bell
// paragraph. The other entry matches no block and must be reported, not saved.
const char* kSecondBell = R"({"blocks":[{"was":"Die Glocke läutete.","html":"Die Glocke <b>dröhnte</b>.","occurrence":1},
  {"was":"Nicht im Kapitel.","html":"x","occurrence":0}]})";

}  // namespace

TEST(CompareEdits, ComparisonCarriesEveryChapterWithItsStateAndBothPasses) {
  Library lib;
  Json r = lib.run({"compare", kId});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["translated"], true);
  EXPECT_EQ(r["polished"], true);
  ASSERT_EQ(r["chapters"].size(), 2u);
  const Json& one = r["chapters"][0];
  EXPECT_EQ(one["chapter_id"], "ch1");
  EXPECT_EQ(one["state"], "translated");
  // The heading counts as a block: one h1 and three paragraphs.
  EXPECT_EQ(one["source_blocks"], 4);
  EXPECT_TRUE(one["href"].get<std::string>().ends_with(".xhtml")) << one["href"];
  // Unchanged is measured against the source. The polish does leave two blocks of the translation
  // as they were, "Eins" and the Mara paragraph, and these do not count here.
  EXPECT_EQ(one["unchanged_blocks"], 0);
  EXPECT_TRUE(one["polished_html"].get<std::string>().find("schlug") != std::string::npos);
  // A chapter without a translation is still listed, with null for the text it lacks.
  EXPECT_EQ(r["chapters"][1]["state"], "missing");
  EXPECT_TRUE(r["chapters"][1]["translated_html"].is_null());
  EXPECT_EQ(r["edits"], (Json{{"translate", Json::object()}, {"polish", Json::object()}}));
  EXPECT_EQ(r["target_language"], "German");
}

// The screen opens on the summary (no chapter text, the figures of each chapter) and reads the
// chapters it shows by id.
TEST(CompareEdits, SummaryCarriesFiguresAndChapterIdsLimitTheReply) {
  Library lib;
  // One block for each kind of row: translated and then polished, digits only, left the same as
  // the source, and symbols only.
  write(lib.book / "chapters/source/ch2.xhtml", page("<p>Ahoy there.</p><p>12.</p><p>Same here.</p><p>***</p>"));
  write(lib.book / "chapters/ch2.xhtml", page("<p>Hallo dort.</p><p>12.</p><p>Same here.</p><p>***</p>"));
  write(lib.book / "polish_chapters/ch2.xhtml", page("<p>Hallo, du.</p><p>12.</p><p>Same here.</p><p>***</p>"));
  // The "--" ends the options, so what follows is read as the book id and chapter ids.
  Json r = lib.run({"compare", "--summary", "--", kId});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(r["chapters"].size(), 2u);
  for (const auto& c : r["chapters"]) {
    EXPECT_TRUE(c["source_html"].is_null() && c["translated_html"].is_null() && c["polished_html"].is_null());
    EXPECT_EQ(c["has_translated"], true);
  }
  const Json& f = r["chapters"][1]["figures"];
  EXPECT_EQ(f["rows"], 2);  // digits and asterisks are no letters
  // Ahoy, there, 12, Same and here: the number counts as a word although its block is not a row.
  EXPECT_EQ(f["source_words"], 5);  // "***" is no word
  // The entries are block indexes, not row numbers: "Same here." is the second row but block 2.
  EXPECT_EQ(f["echo_translated"], Json::array({2}));
  EXPECT_EQ(f["echo_polished"], Json::array({2}));
  EXPECT_EQ(f["changed_polished"], Json::array({0}));
  // An empty array means compared and nothing found; null is kept for versions that could not be
  // compared.
  EXPECT_EQ(r["chapters"][0]["figures"]["echo_translated"], Json::array());

  // The texts reply carries each version's block texts and no XHTML.
  Json tx = lib.run({"compare", "--texts", "--", kId});
  const Json& texts = tx["chapters"][1]["texts"];
  EXPECT_TRUE(tx["chapters"][1]["source_html"].is_null());
  EXPECT_EQ(texts["source"], Json::array({"Ahoy there.", "12.", "Same here.", "***"}));
  EXPECT_EQ(texts["polished"][0], "Hallo, du.");
  EXPECT_TRUE(r["chapters"][1]["texts"].is_null());

  // Blocks that do not line up give no rows.
  write(lib.book / "polish_chapters/ch2.xhtml", page("<p>Hallo, du.</p>"));
  // The polish now has one block against four, so no block can be paired with its counterpart.
  EXPECT_TRUE(lib.run({"compare", "--summary", "--", kId})["chapters"][1]["figures"]["echo_polished"].is_null());

  // Ids after the book's id limit the chapters in the reply, while the fields about the whole book
  // stay.
  Json one = lib.run({"compare", "--", kId, "ch2"});
  ASSERT_EQ(one["chapters"].size(), 1u) << one.dump();
  EXPECT_EQ(one["chapters"][0]["chapter_id"], "ch2");
  EXPECT_NE(one["chapters"][0]["source_html"].get<std::string>().find("Ahoy"), std::string::npos);
  EXPECT_TRUE(one["chapters"][0]["figures"].is_null());
  EXPECT_EQ(one["translated"], true);
  EXPECT_TRUE(one["edits"].contains("translate"));
}

TEST(CompareEdits, WordsAreCountedAsTheRewrittenShareCountsThem) {
  // Punctuation stays in a word only between its characters: "3.14" and "1,000" are one word each,
  // but "end." loses its full stop. Japanese text without spaces gives one word per character, and
  // letter case is kept.
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  } cases[] = {
      {"The cat, the hat.", {"The", "cat", "the", "hat"}},
      {"don't stop — 3.14 or 1,000", {"don't", "stop", "3.14", "or", "1,000"}},
      {"end. Next", {"end", "Next"}},
      {"Grüße, Ärger", {"Grüße", "Ärger"}},
      {"猫が好き", {"猫", "が", "好", "き"}},
      {"*** 12 …", {"12"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::word_tokens(c.text), c.words) << c.text;

  // Counts the longest run of words found in both texts in the same order, gaps allowed.
  auto lcs = [](const char* a, const char* b) {
    auto x = engine::word_tokens(a), y = engine::word_tokens(b);
    return engine::common_words(x, y);
  };
  // Order matters: all six words occur in both sentences, but "a" and "the" have changed places,
  // so only four can be kept in sequence.
  EXPECT_EQ(lcs("a cat sat on the mat", "the cat sat on a mat"), 4u);  // cat sat on mat
  EXPECT_EQ(lcs("one two three", "one two three"), 3u);
  EXPECT_EQ(lcs("one two three", "four five"), 0u);
  EXPECT_EQ(lcs("x y z", ""), 0u);
}

TEST(CompareEdits, TheSummaryMeasuresHowMuchThePolishRewrote) {
  Library lib;
  // 200 words, one changed: kept 199 of 200 + 200, a share of 0.5%.
  std::string words, changed;
  for (int i = 0; i < 200; ++i) {
    words += "w" + std::to_string(i) + " ";
    changed += (i == 100 ? std::string("other") : "w" + std::to_string(i)) + " ";
  }
  // A block of 1501 words, which the summary must list as unmeasured instead of comparing word by
  // word.
  std::string huge;
  for (int i = 0; i < 1501; ++i) huge += "long ";
  write(lib.book / "chapters/ch2.xhtml", page("<p>" + words + "</p><p>Same.</p><p>short</p>"));
  write(lib.book / "polish_chapters/ch2.xhtml", page("<p>" + changed + "</p><p>Same.</p><p>" + huge + "</p>"));
  // The source needs three blocks as well, so that all versions line up.
  write(lib.book / "chapters/source/ch2.xhtml", page("<p>a</p><p>b</p><p>c</p>"));
  Json r = lib.run({"compare", "--summary", "--", kId, "ch2"});
  const Json& f = r["chapters"][0]["figures"];
  EXPECT_EQ(f["changed_polished"], Json::array({0, 2})) << f.dump();
  const Json& w = f["rewrite"];
  // With 201 words on each side, the share rewritten is 1 - 2 * 200 / 402, about 0.5%.
  EXPECT_EQ(w["kept"], 200);  // 199 of the first row and "Same"
  EXPECT_EQ(w["measured_base"], 201);
  EXPECT_EQ(w["measured_polished"], 201);
  // Row 2 stays out of the measured totals; its word counts, 1 for "short" and 1501 for the long
  // block, are reported apart.
  EXPECT_EQ(w["unmeasured_rows"], Json::array({2}));
  EXPECT_EQ(w["unmeasured_base"], 1);
  EXPECT_EQ(w["unmeasured_polished"], 1501);

  // Versions that do not line up are not measured.
  write(lib.book / "polish_chapters/ch2.xhtml", page("<p>" + changed + "</p>"));
  EXPECT_TRUE(lib.run({"compare", "--summary", "--", kId, "ch2"})["chapters"][0]["figures"]["rewrite"].is_null());
}

TEST(CompareEdits, AnEditOfTheSecondOccurrenceStaysOnItThroughSaveAndRebuild) {
  Library lib;
  Json saved = lib.run({"save-chapter-edits", kId, "translate", "ch1", lib.stage("e.json", kSecondBell).string()});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  // The numbers are positions in the request, not in the chapter, where the edited paragraph is
  // block 3.
  EXPECT_EQ(saved["accepted"], Json::array({0}));
  // An entry that matches nothing does not fail the save; the other one is still stored.
  EXPECT_EQ(saved["unmatched"].size(), 1u);

  // A new process answers this, so the edit must have come from the book folder.
  Json edits = lib.run({"compare", kId})["edits"]["translate"]["ch1"];
  ASSERT_EQ(edits.size(), 1u) << edits.dump();
  EXPECT_EQ(edits["0"]["occurrence"], 1);

  fs::path out = lib.dir / "out.epub";
  Json built = lib.run({"rebuild-epub", kId, "translate", out.string()});
  ASSERT_EQ(built["ok"], true) << built.dump();
  EXPECT_EQ(built["edits_applied"], 1);
  EXPECT_EQ(built["edits_stale"], 0);
  std::string ch1 = chapter_of(out, "OEBPS/chapter1.xhtml");
  auto first = ch1.find("Die Glocke läutete.");
  auto edited = ch1.find("Die Glocke <b>dröhnte</b>.");
  // This has to stop the test, because first is used below as an offset to search from.
  ASSERT_NE(first, std::string::npos) << ch1;
  ASSERT_NE(edited, std::string::npos) << ch1;
  // The untouched paragraph comes first, so the edit did not land on the first occurrence.
  EXPECT_LT(first, edited);
  EXPECT_EQ(ch1.find("läutete", first + std::string("Die Glocke läutete.").size()), std::string::npos) << "the second occurrence is the edited one";
  EXPECT_TRUE(engine::Chapter::parse(ch1)) << "the rebuilt chapter is well-formed";

  // The polish pass keeps its own edits: none, so its rebuild carries the polished text alone.
  Json polished = lib.run({"rebuild-epub", kId, "polish", out.string(), "--bilingual"});
  EXPECT_EQ(polished["edits_applied"], 0);
  std::string bi = chapter_of(out, "OEBPS/chapter1.xhtml");
  EXPECT_NE(bi.find("The bell rang."), std::string::npos) << "bilingual keeps the original beside";
  EXPECT_NE(bi.find("Die Glocke schlug."), std::string::npos);
}

TEST(CompareEdits, StaleEditsAreCountedNotPlacedElsewhere) {
  Library lib;
  (void)lib.run({"save-chapter-edits", kId, "translate", "ch1", lib.stage("e.json", kSecondBell).string()});
  // The machine text changes under the edit (a new translation of the chapter).
  write(lib.book / "chapters/ch1.xhtml",
        page("<h1>Eins</h1><p>Die Glocke klang.</p><p>Mara <em>wartete</em>.</p><p>Die Glocke klang.</p>"));
  fs::path out = lib.dir / "out.epub";
  Json built = lib.run({"rebuild-epub", kId, "translate", out.string()});
  // The edit is tied to the text "Die Glocke läutete.", which the chapter no longer holds. It must
  // not fall back to its old position, where the second bell paragraph still stands with new
  // wording.
  EXPECT_EQ(built["edits_applied"], 0);
  EXPECT_EQ(built["edits_stale"], 1);
  EXPECT_EQ(chapter_of(out, "OEBPS/chapter1.xhtml").find("dröhnte"), std::string::npos);
}

TEST(CompareEdits, BookSavesReplaceListedChaptersAndClearCountsWhatGoes) {
  Library lib;
  // Both blocks have the same machine text and differ only in occurrence, so they must be kept as
  // two edits.
  const std::string doc =
      R"({"chapters":[{"chapter_id":"ch1","blocks":[{"was":"Die Glocke läutete.","html":"A","occurrence":0},)"
      R"({"was":"Die Glocke läutete.","html":"B","occurrence":1}]}]})";
  Json r = lib.run({"save-book-edits", kId, "translate", lib.stage("b.json", doc).string()});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["blocks"], 2);
  EXPECT_EQ(lib.run({"compare", kId})["edits"]["translate"]["ch1"].size(), 2u);
  Json cleared = lib.run({"clear-book-edits", kId, "translate"});
  // The reply gives the number of edits removed, here the two saved above.
  EXPECT_EQ(cleared["blocks"], 2);
  // Holds whether the pass is an empty object or has no entry at all.
  EXPECT_TRUE(lib.run({"compare", kId})["edits"]["translate"].empty());
}

TEST(CompareEdits, RefusalsNameWhatWasWrong) {
  Library lib;
  // Pass names and book ids are matched with regard to case: "Polish" and an id with capital
  // letters are refused. The message repeats the refused value, so the whole text is compared.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"clear-book-edits", kId, "Polish"}, "invalid pass: Polish"},
      {{"compare", "0123456789AB"}, "invalid epub_id: 0123456789AB"},
      {{"save-chapter-edits", kId, "translate", "nope", lib.stage("e.json", kSecondBell).string()}, "no chapter nope in this book"},
      {{"export-bilingual", kId, (lib.dir / "x.html").string(), "sideways", lib.stage("l.json", "{}").string()},
       "unknown pairing: sideways"},
  };
  for (const auto& c : cases) {
    Json r = lib.run(c.args);
    EXPECT_EQ(r["ok"], false) << c.args[0];
    EXPECT_EQ(r["error"], c.error) << c.args[0];
  }
}

TEST(CompareEdits, ReviewFilePairsAlignedChaptersAndNotesOneSidedOnes) {
  Library lib;
  (void)lib.run({"save-chapter-edits", kId, "translate", "ch1", lib.stage("e.json", kSecondBell).string()});
  fs::path out = lib.dir / "review.html";
  // The caller supplies the wording and the program fills in the names in braces, which lets the
  // test look for an exact footer below.
  const std::string labels =
      R"({"left":"Original · English","right":"Translation · German","strings":{"notice.oneSided":"{chapter} — only one side.","foot.summary":"{chapters} chapters · {rows} paragraphs"}})";
  Json r = lib.run({"export-bilingual", kId, out.string(), "source_translation", lib.stage("l.json", labels).string()});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // All four rows come from chapter 1; chapter 2 has only its source and is counted as one-sided.
  EXPECT_EQ(r["rows"], 4);
  EXPECT_EQ(r["identical_rows"], 0);
  EXPECT_EQ(r["chapters_one_sided"], 1);
  EXPECT_EQ(r["chapters_unpaired"], 0);
  std::ifstream f(out);
  std::string html(std::istreambuf_iterator<char>(f), {});
  EXPECT_NE(html.find("Translation · German"), std::string::npos);
  EXPECT_NE(html.find("dröhnte"), std::string::npos) << "the saved edit is in the right column";
  // The footer counts the one-sided chapter too, hence 2 chapters but 4 paragraphs.
  EXPECT_NE(html.find("2 chapters · 4 paragraphs"), std::string::npos);
}

TEST(CompareEdits, ParagraphActionAsksTheModelAndAnswersItsSuggestion) {
  Library lib;
  // The mock must exist before run is called, since run takes its address when it starts the
  // child.
  lib.mock.emplace();
  // The paragraph's texts travel in the request itself, with no chapter or block named.
  const std::string payload =
      R"({"action":"retranslate","source_html":"The bell <em>rang</em>.","current_html":"Die Glocke läutete.","model":"custom/mock","target_language":"German","source_language":"en"})";
  Json r = lib.run({"paragraph-action", kId, lib.stage("p.json", payload).string()});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(r["suggestions"].size(), 1u);
  // The mock answers in upper case, so RANG inside em shows that the source text was sent, not the
  // current German, and that its inline markup survived the round trip.
  EXPECT_NE(r["suggestions"][0].get<std::string>().find("<em>RANG</em>"), std::string::npos) << r.dump();
  EXPECT_TRUE(r["cost_usd"].is_number());

  // The same command with another action: alternatives gives three suggestions where a
  // retranslation gives one, and this request names no languages.
  Json alts = lib.run({"paragraph-action", kId,
                       lib.stage("a.json", R"({"action":"alternatives","source_html":"Hi","current_html":"Hallo","model":"custom/mock"})").string()});
  EXPECT_EQ(alts["suggestions"].size(), 3u) << alts.dump();
}
