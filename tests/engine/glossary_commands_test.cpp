// The glossary editor's and the polish panel's sub-commands on a library book in a temporary
// library: saving replaces the glossary whole or not at all, occurrences are counted as words in
// the original, the audit keeps only what every pass agrees on, and the polish checks read the
// translated chapters and the saved hand edits.
#include <gtest/gtest.h>

#include "common/atomic_store.hpp"
#include "engine_support.hpp"
#include "oneshot/glossary_commands.hpp"
#include "oneshot/polish_checks.hpp"
#include "runs/context.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace engine;

// Runs the sub-commands as plain functions: each takes its arguments as a list of strings and most
// answer with a JSON object whose "ok" tells success from refusal. A Library sets up the folder
// they work on, so a test first writes the book's files, then calls a command by book id, then
// reads the reply or the files left behind. Some bad input is answered with a reply and some with
// an exception, and the tests fix which is which. The rules for counting words, judging audit
// passes and choosing what is sent are also tested directly, without files.
constexpr const char* kId = "0123456789ab";

// Member order matters: db and book are built from dir's path, so dir must come first. It is also
// destroyed last, after the environment variable has been restored. The commands get only the id
// and find the book's folder beside the state database that ORVIK_STATE_DB names.
struct Library {
  test::TempDir dir;
  test::ScopedEnv db{"ORVIK_STATE_DB", (dir.path() / "state.db").string()};
  fs::path book = dir.path() / kId;
  Library() {
    fs::create_directories(book);
    test::EpubBuilder{}.write(book / "source.epub");
  }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((book / name).parent_path());
    ASSERT_TRUE(write_text_atomic(book / name, text));
  }
  // Stands for the file a caller hands over, outside the book's folder. There is one such file, so
  // each call overwrites the text of the one before. The check is an EXPECT because ASSERT can't
  // be used in a function that returns a value.
  fs::path staged(const std::string& text) const {
    fs::path p = dir.path() / "staged.json";
    EXPECT_TRUE(write_text_atomic(p, text));
    return p;
  }
};

TEST(CountWordOccurrences, WholeWordsCaseBlind) {
  struct Case {
    const char* text;
    const char* needle;
    std::int64_t n;
  };
  // A match must not run on into a letter, and ï counts as one, so "Anaïs" doesn't hold "Ana". The
  // needle is trimmed, but a double space in the text doesn't match a single one. A blank needle
  // counts 0, and one that ends in a full stop is still found.
  for (const Case& c : std::vector<Case>{
           {"Mara met mara; MARA!", "Mara", 3},
           {"Marathon and Mara", "Mara", 1},
           {"Anaïs and Ana", "Ana", 1},
           {"the old  gate, the old gate", "old gate", 1},
           {"x-ray x-ray", " x-ray ", 2},
           {"anything", "  ", 0},
           {"Dr. Who met Dr. Who", "Dr.", 2},
       })
    EXPECT_EQ(count_word_occurrences(c.text, c.needle), c.n) << c.text << " / " << c.needle;
}

TEST(SaveGlossary, ReplacesTheGlossaryOrRefusesAndLeavesIt) {
  Library lib;
  lib.write("glossary.json", R"({"names":["Old"]})");
  const std::string before = *read_file(lib.book / "glossary.json");

  // Refusals are replies and leave the stored glossary as it was, byte for byte.
  for (const char* bad : {"{not json", R"(["a list"])", R"({"names":"Mara"})", R"({"terms":[{"description":"no term"}]})"}) {
    Json r = save_glossary_command({kId, lib.staged(bad).string()});
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_EQ(*read_file(lib.book / "glossary.json"), before) << bad;
  }
  // An id in capitals is malformed and throws, whereas a well-formed id without a book, as in the
  // next call, gets a reply.
  EXPECT_THROW(save_glossary_command({"0123456789AB", lib.staged("{}").string()}), std::runtime_error);
  Json missing = save_glossary_command({"00000000000f", lib.staged("{}").string()});
  EXPECT_EQ(missing["error"], "This book is not in the library.");

  const std::string doc = R"({"names":["Mara"],"terms":[{"term":"gate","suggested_translation":"porte"}],"name_renderings":{"Mara":"Мара"},"zeta":1,"alpha":2})";
  EXPECT_EQ(save_glossary_command({kId, lib.staged(doc).string()}), (Json{{"ok", true}}));
  Json stored = *parse_lenient(*read_file(lib.book / "glossary.json"));
  EXPECT_EQ(to_compact(stored), doc);  // member order kept
  // The save goes through a temporary file beside the glossary, which must be gone afterwards.
  EXPECT_FALSE(fs::exists(store_temp_path(lib.book / "glossary.json")));
}

TEST(CountOccurrences, CountsTheOriginalAndWritesTheDocument) {
  Library lib;
  // The name with spaces around it is counted trimmed but reported under its stored spelling, and
  // an entry without "term" is skipped.
  lib.write("glossary.json", R"({"names":["Mara","Nobody"," old gate "],"terms":[{"term":"hidden garden"},{"description":"no term"}]})");
  Json r = count_occurrences_command({kId});
  ASSERT_EQ(r["ok"], true) << r.dump();
  Json occ = *parse_lenient(*read_file(lib.book / "glossary_occurrences.json"));
  // Three chapters of four paragraphs name Mara and the old gate once each; each heading names the garden.
  EXPECT_EQ(occ, (Json{{"names", {{"Mara", 12}, {"Nobody", 0}, {" old gate ", 12}}}, {"terms", {{"hidden garden", 3}}}}));

  lib.write("glossary.json", "{broken");
  EXPECT_EQ(count_occurrences_command({kId})["ok"], false);
  fs::remove(lib.book / "glossary.json");
  EXPECT_EQ(count_occurrences_command({kId})["ok"], true);  // no glossary: nothing to count
}

TEST(AuditVerdict, OnlyWhatEveryPassAgreesOn) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("Name" + std::to_string(i));
  names.push_back("Charles Dickens");
  names.push_back("Hamlet");
  // Only Charles Dickens is in all three passes. Case is ignored, and the dropped name has the
  // list's spelling. Hamlet is missing from the third pass, so it is flagged but kept.
  auto v = audit_verdict(names, {{"charles dickens", "Hamlet", "Name1"}, {"Charles Dickens", "Hamlet"}, {"Charles Dickens", "Name2", "Ghost"}});
  EXPECT_EQ(v.drop, (std::vector<std::string>{"Charles Dickens"}));
  EXPECT_EQ(v.flagged, 3);  // Hamlet, Name1, Name2; a name not in the list counts for nothing
  EXPECT_FALSE(v.runaway);

  // All passes agree on A and B, but that would remove two of three names. The verdict is marked
  // runaway and drops nothing.
  auto all = audit_verdict({"A", "B", "C"}, {{"A", "B"}, {"A", "B"}, {"A", "B"}});
  EXPECT_TRUE(all.runaway);
  EXPECT_TRUE(all.drop.empty());
}

TEST(AuditGlossaryNames, AsksThreeTimesThroughTheModel) {
  test::MockModel mock;
  // Points the custom provider at the local mock, so the model named custom/mock is answered
  // there.
  test::ScopedEnv base{"ORVIK_CUSTOM_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", mock.port())};
  test::ScopedEnv mode{"ORVIK_CUSTOM_MODE", "cloud"};
  Library lib;
  Json few = audit_glossary_names_command({lib.staged(R"(["Mara","Ada"])").string(), "--model=custom/mock", "--book-title="});
  EXPECT_EQ(few["reason"], "too_few");
  EXPECT_EQ(few["checked"], 2);
  EXPECT_EQ(audit_glossary_names_command({lib.staged("not json").string(), "--model=custom/mock", "--book-title=x"})["ok"], false);

  Json names = Json::array();
  for (int i = 0; i < 12; ++i) names.push_back("Invented" + std::to_string(i));
  names.push_back("Charles Dickens");
  Json r = audit_glossary_names_command({lib.staged(names.dump()).string(), "--model=custom/mock", "--book-title=The Small Book"});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["drop"], Json::array({"Charles Dickens"}));
  EXPECT_TRUE(r["reason"].is_null());
  EXPECT_EQ(r["checked"], 13);
  // A name that is dropped isn't counted as flagged as well.
  EXPECT_EQ(r["flagged"], 0);
}

TEST(PolishChecks, AssessmentAndEditCounts) {
  Library lib;
  // The chapters folder doesn't exist yet, which is a reply and not an exception.
  EXPECT_EQ(assess_polish_command({(lib.book / "chapters").string()})["ok"], false);
  const std::string long_p(3000, 'x');
  lib.write("chapters/ch1.xhtml", test::EpubBuilder::chapter_xhtml(1, 2));
  lib.write("chapters/ch2.xhtml", "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head><body><p>" +
                                      long_p + "</p><p>é</p></body></html>");
  Json a = assess_polish_command({(lib.book / "chapters").string()});
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_GE(a["required_output_tokens"].get<std::int64_t>(), 1000);
  EXPECT_LT(a["required_output_tokens"].get<std::int64_t>(), 1200);
  // More than 3001 means that the long paragraph, the single é and further text are all counted,
  // with é as one character and not two bytes.
  EXPECT_GT(a["translatable_chars"].get<std::int64_t>(), 3001);

  EXPECT_EQ(count_edits_command({kId}), (Json{{"ok", true}, {"translate", {{"blocks", 0}, {"chapters", 0}}}, {"polish", {{"blocks", 0}, {"chapters", 0}}}}));
  // ch1 has two edits and ch2 one, which makes 3 blocks. ch3 is listed without edits, so only 2
  // chapters count.
  lib.write("edits_translate.json", R"({"ch1":{"0":{"was":"a","html":"b"},"1":{"was":"c","html":"d"}},"ch2":{"0":{"was":"e","html":"f"}},"ch3":{}})");
  Json e = count_edits_command({kId});
  EXPECT_EQ(e["translate"], (Json{{"blocks", 3}, {"chapters", 2}}));
  EXPECT_EQ(e["polish"], (Json{{"blocks", 0}, {"chapters", 0}}));
  lib.write("edits_polish.json", "[");
  // A damaged edits file throws, so it can't pass for a book without edits.
  EXPECT_THROW(count_edits_command({kId}), std::runtime_error);
}

TEST(GlossarySent, CountsAndThresholdDecideWhatATranslationSends) {
  Json g = {{"names", {"Mara", "Once", "Mine", "New"}},
            {"terms", Json::array({Json{{"term", "gate"}}, Json{{"term", "Well"}}, Json{{"term", "rare"}}})},
            {"user_authored", {{"names", {"Mine"}}}}};
  // "New" has no count at all and is sent; "Mine" has 0 but is the user's own, so it is sent too.
  // "Once" and "rare", with 1 each, stay out, while "Well" goes with 2.
  Json occ = {{"names", {{"Mara", 5}, {"Once", 1}, {"Mine", 0}}}, {"terms", {{"gate", 3}, {"well", 2}, {"rare", 1}}}};
  Json sent = runs::glossary_sent(g, occ);
  EXPECT_EQ(sent["names"], (Json{"Mara", "Mine", "New"}));
  EXPECT_EQ(sent["terms"].size(), 2u);  // gate, and Well found case-blind
  // The threshold is inclusive: gate with 3 stays, and Well with 2 now drops out.
  g["min_term_occurrences"] = 3;
  EXPECT_EQ(runs::glossary_sent(g, occ)["terms"], Json::array({Json{{"term", "gate"}}}));
  // Without counts the glossary is passed on unchanged.
  EXPECT_EQ(runs::glossary_sent(g, std::nullopt), g);
}

}  // namespace
}  // namespace orvik
