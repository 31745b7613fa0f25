// The engine's Proof & Fix sub-commands on fixture books: corrections by (text, occurrence),
// refusals, revert, chapter cuts and joins that keep the book valid, seam answers, the re-split of
// a one-document book, and the structure pass against the mock model through the real executable.
#include <gtest/gtest.h>

#include <array>

#include "common/atomic_store.hpp"
#include "common/utf8.hpp"
#include "engine.hpp"
#include "engine_support.hpp"
#include "oneshot/assess.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/source_book.hpp"
#include "support/book_fixture.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using test::BookFixture;

// A temporary book folder with the fixture written as source.epub. It is the root for the
// sub-commands, so within one test each call sees what the earlier calls did to the book; a case
// that needs the untouched book makes a new Folder.
struct Folder {
  test::TempDir dir;
  explicit Folder(BookFixture book = {}) { book.write(dir.path() / "source.epub"); }
  std::string root() const { return dir.path().string(); }
  std::string stage(const Json& input) {
    // The same input.json is overwritten at each call, so a returned path stands for its input
    // only until the next stage().
    fs::path file = dir.path() / "input.json";
    EXPECT_TRUE(write_text_atomic(file, input.dump()));
    return file.string();
  }
  // Runs a sub-command inside the test process. The book is named by --root with an empty
  // --epub-id, and the input goes as a file path; at() throws for a sub-command name that does not
  // exist.
  Json run(const char* sub, const Json& input) {
    return engine::sub_commands().at(sub)({"--epub-id", "", "--root", root(), stage(input)});
  }
  // The operations of one call are applied in order, and a later one may name a text or chapter id
  // that an earlier one has just made. The tests below rely on this.
  Json edit(Json ops) { return run("edit-source", Json{{"ops", std::move(ops)}}); }
};

// The blocks of a chapter record, as texts.
std::vector<std::string> block_texts(const Json& chapter) {
  pugi::xml_document doc;
  std::string html = chapter["source_html"].get<std::string>();
  // pugixml drops text nodes of blanks alone by default; parse_ws_pcdata keeps them, so a blank
  // between two inline elements stays part of the paragraph's text.
  EXPECT_TRUE(doc.load_string(html.c_str(), pugi::parse_full | pugi::parse_ws_pcdata));
  std::vector<std::string> out;
  // The texts come from the engine's own block_was, so they can be sent back as the "was" of a
  // correction. Blocks without text are left out, so an index here counts only blocks with text.
  for (auto n : engine::edit_blocks(engine::body_of(doc)))
    if (auto t = engine::block_was(n); !t.empty()) out.push_back(t);
  return out;
}

// Returns a reference into the reply, so the reply must outlive it: after the reply variable is
// assigned again, look the chapter up anew. A temporary reply is fine only within the same full
// expression.
const Json& chapter_named(const Json& reply, const std::string& id) {
  for (const auto& c : reply["chapters"])
    if (c["chapter_id"] == id) return c;
  // ADD_FAILURE records the failure but does not leave the function, so something must still be
  // returned; being static, it outlives the call.
  static Json none;
  ADD_FAILURE() << "no chapter " << id;
  return none;
}

TEST(EditSource, CorrectionsApplyByTextAndOccurrenceAndRevert) {
  Folder f;
  Json first = engine::sub_commands().at("compare-source")({f.root()});
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  const Json& ch = chapter_named(first, "ch001");
  auto blocks = block_texts(ch);
  ASSERT_GE(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], "Chapter 1");
  EXPECT_EQ(ch["source_blocks"], blocks.size());
  EXPECT_TRUE(ch["href"].get<std::string>().ends_with("Text/chapter001.xhtml"));
  std::string p1 = blocks[1];

  // Five operations in one call, of which the last names a text that is not there. The split adds
  // a paragraph, so the mended line stays at index 1 and the two pieces of blocks[2] land at 2 and
  // 3.
  Json reply = f.edit(Json::array({
      {{"op", "set_block"}, {"chapter_id", "ch001"}, {"was", p1}, {"occurrence", 0}, {"html", "A mended <em>line</em>-"}},
      {{"op", "split_block"}, {"chapter_id", "ch001"}, {"was", blocks[2]}, {"occurrence", 0}, {"offset", 5}},
      {{"op", "set_kind"}, {"chapter_id", "ch001"}, {"was", "Chapter 1"}, {"occurrence", 0}, {"kind", "quote"}},
      {{"op", "rename_chapter"}, {"chapter_id", "ch001"}, {"title", "The First"}},
      // A block that is not there is refused; the others still apply.
      {{"op", "delete_block"}, {"chapter_id", "ch001"}, {"was", "no such paragraph"}, {"occurrence", 0}},
  }));
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  // A refusal is counted and detailed per operation; "ok" stays true for the call.
  EXPECT_EQ(reply["edit_failed"], 1);
  EXPECT_EQ(reply["edit_detail"].size(), 1u);
  EXPECT_FALSE(reply["reverted"].get<bool>());
  const Json& after = chapter_named(reply, "ch001");
  EXPECT_EQ(after["name"], "The First");
  auto now = block_texts(after);
  EXPECT_EQ(now[1], "A mended line-");
  EXPECT_EQ(now[2], blocks[2].substr(0, 5));
  // The blank at the cut belongs to neither piece, so the second piece is compared trimmed.
  EXPECT_EQ(now[3], std::string(trim_unicode(blocks[2].substr(5))));
  // Making a heading a quotation wraps it: the h1 stays inside the blockquote, and its text, by
  // which corrections find it, does not change.
  EXPECT_NE(after["source_html"].get<std::string>().find("<blockquote><h1"), std::string::npos);

  // Joining "…line-" with a paragraph that opens lower-case drops the hyphen.
  std::string lower_part = now[3];
  // The join below drops the hyphen only if this piece opens lower-case, so a changed fixture text
  // fails here with a clear cause and not in the join.
  ASSERT_TRUE(std::islower(static_cast<unsigned char>(lower_part[0])) != 0) << lower_part;
  // The five-character piece must go first: merge_block joins a block with the one after it, and
  // only the delete brings the mended line next to lower_part.
  reply = f.edit(Json::array({{{"op", "delete_block"}, {"chapter_id", "ch001"}, {"was", now[2]}, {"occurrence", 0}},
                              {{"op", "merge_block"}, {"chapter_id", "ch001"}, {"was", now[1]}, {"occurrence", 0}}}));
  EXPECT_EQ(reply["edit_failed"], 0) << reply.dump();
  EXPECT_EQ(block_texts(chapter_named(reply, "ch001"))[1], "A mended line" + lower_part);

  // One revert undoes both earlier calls, since the texts and the name are compared with those
  // read before the first correction.
  reply = f.edit(Json::array({{{"op", "revert_all"}}}));
  EXPECT_TRUE(reply["reverted"].get<bool>());
  EXPECT_EQ(block_texts(chapter_named(reply, "ch001")), blocks);
  EXPECT_EQ(chapter_named(reply, "ch001")["name"], "Chapter 1");
}

// A break without an offset (the paragraph bar's) falls at the sentence end nearest the middle,
// else at the blank nearest it; a paragraph of one word cannot be broken.
TEST(EditSource, BreakWithoutOffsetChoosesTheNearestSentenceEndOrBlank) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;  // empty: refused
  };
  // The first text has 50 characters, so its middle is 25. The blank at 24 is nearer than the full
  // stop at 13, yet the cut falls at the full stop: a sentence end comes before a nearer blank.
  // The second has 22 characters and no sentence end, so the blank at 10 is taken, next to the
  // middle at 11.
  const std::vector<Case> cases = {
      {"One two three. Four five six seven eight nine ten.", {"One two three.", "Four five six seven eight nine ten."}},
      {"alpha beta gamma delta", {"alpha beta", "gamma delta"}},
      {"Alone", {}},
  };
  for (const auto& c : cases) {
    Folder f;
    auto blocks = block_texts(chapter_named(engine::sub_commands().at("compare-source")({f.root()}), "ch001"));
    // The split names the text that set_block puts in just before it. When "Alone" is refused, the
    // set_block still holds, which is why the paragraph then reads "Alone".
    Json reply = f.edit(Json::array({
        {{"op", "set_block"}, {"chapter_id", "ch001"}, {"was", blocks[1]}, {"occurrence", 0}, {"html", c.text}},
        {{"op", "split_block"}, {"chapter_id", "ch001"}, {"was", c.text}, {"occurrence", 0}},
    }));
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    auto now = block_texts(chapter_named(reply, "ch001"));
    if (c.parts.empty()) {
      EXPECT_EQ(reply["edit_failed"], 1) << c.text;
      EXPECT_EQ(now[1], c.text);
    } else {
      EXPECT_EQ(reply["edit_failed"], 0) << reply.dump();
      // Index 0 is the chapter heading, so the two pieces are at 1 and 2.
      EXPECT_EQ(std::vector<std::string>(now.begin() + 1, now.begin() + 3), c.parts) << c.text;
    }
  }
}

// Every correction the screen sends with an inverse is taken back exactly by that inverse: the
// chapter's paragraphs, their kinds and its name are as before.
TEST(EditSource, EachCorrectionsInverseTakesItBack) {
  // One folder serves all the cases, so each inverse must restore the chapter before the next case
  // can find its texts from b.
  Folder f;
  Json first = engine::sub_commands().at("compare-source")({f.root()});
  const Json& ch = chapter_named(first, "ch001");
  auto b = block_texts(ch);
  ASSERT_GE(b.size(), 4u);
  // Builds a correction on the first block with the given text; the fields special to the kind are
  // merged in through more.
  auto op = [](const char* kind, const std::string& was, Json more = Json::object()) {
    Json o{{"op", kind}, {"chapter_id", "ch001"}, {"was", was}, {"occurrence", 0}};
    o.update(more);
    return o;
  };
  std::string last = b.back();
  // The text merge_block leaves when no hyphen is dropped. Its inverse splits at b[1].size() + 1,
  // one past the added blank: for a first text of 40 characters the blank is at 40 and the cut at
  // 41.
  std::string joined = b[1] + " " + b[2];
  struct Case {
    const char* name;
    Json forward, inverse;
  };
  // An inverse must name the block as it reads after the forward step: "A new text" without its
  // tags, or the first piece of a split without the blank at its end. A removed paragraph is put
  // back by its neighbour, and as the last one has no next, it goes after the one before.
  const std::vector<Case> cases = {
      {"set_block", op("set_block", b[1], {{"html", "A <em>new</em> text"}}), op("set_block", "A new text", {{"html", b[1]}})},
      // The caret before a word ("On the 1th |evening").
      {"split at an offset", op("split_block", b[1], {{"offset", 11}}),
       op("merge_block", std::string(trim_unicode(b[1].substr(0, 11))))},
      {"join with a blank", op("merge_block", b[1]),
       op("split_block", joined, {{"offset", static_cast<int>(b[1].size()) + 1}})},
      {"remove, put back before the next", op("delete_block", b[2]),
       op("insert_block", b[3], {{"where", "before"}, {"tag", "p"}, {"html", b[2]}})},
      {"remove the last, put back after the one before", op("delete_block", last),
       op("insert_block", b[b.size() - 2], {{"where", "after"}, {"tag", "p"}, {"html", last}})},
      {"quotation and back", op("set_kind", b[2], {{"kind", "quote"}}), op("set_kind", b[2], {{"kind", "para"}})},
      {"verse and back", op("set_kind", b[2], {{"kind", "verse"}}), op("set_kind", b[2], {{"kind", "para"}})},
      {"rename and back", Json{{"op", "rename_chapter"}, {"chapter_id", "ch001"}, {"title", "  The Lamp Room "}},
       Json{{"op", "rename_chapter"}, {"chapter_id", "ch001"}, {"title", "Chapter 1"}}},
  };
  std::string html = ch["source_html"].get<std::string>();
  for (const auto& c : cases) {
    Json there = f.edit(Json::array({c.forward}));
    ASSERT_EQ(there["edit_failed"], 0) << c.name << there.dump();
    // Shows that the forward step did something. A set_kind without effect would otherwise pass,
    // as the text its inverse looks for is the same either way.
    EXPECT_NE(chapter_named(there, "ch001")["source_html"], html) << c.name;
    Json back = f.edit(Json::array({c.inverse}));
    ASSERT_EQ(back["edit_failed"], 0) << c.name << back.dump();
    const Json& now = chapter_named(back, "ch001");
    EXPECT_EQ(block_texts(now), b) << c.name;
    EXPECT_EQ(now["name"], "Chapter 1") << c.name;
    // block_texts does not show a paragraph's kind, so leftover quotation or verse markup is
    // looked for in the HTML itself.
    std::string h = now["source_html"].get<std::string>();
    EXPECT_EQ(h.find("blockquote"), std::string::npos) << c.name;
    EXPECT_EQ(h.find("orvik-verse"), std::string::npos) << c.name;
  }
}

// Joining drops a line-end hyphen only before a lower-case letter, in any script; otherwise the
// two texts are joined with one blank.
TEST(EditSource, JoinDropsTheHyphenBeforeALowerCaseLetterInAnyScript) {
  // Each row holds the upper text, the lower text and the joined result. "мер" and "ξη" open with
  // a letter of more than one byte, so a test of the first byte alone would not see them as
  // lower-case. A capital or a digit keeps the hyphen and gets a blank.
  const std::vector<std::array<std::string, 3>> cases = {
      {"Die Glocken-", "türme standen", "Die Glockentürme standen"},
      {"при-", "мер текста", "пример текста"},
      {"λέ-", "ξη", "λέξη"},
      {"Well-", "Known", "Well- Known"},
      {"A full stop.", "another line", "A full stop. another line"},
      {"Ends with a dash -", "42 apples", "Ends with a dash - 42 apples"},
  };
  for (const auto& [upper, lower, joined] : cases) {
    Folder f;
    auto b = block_texts(chapter_named(engine::sub_commands().at("compare-source")({f.root()}), "ch001"));
    auto set = [](const std::string& was, const std::string& html) {
      return Json{{"op", "set_block"}, {"chapter_id", "ch001"}, {"was", was}, {"occurrence", 0}, {"html", html}};
    };
    // Both paragraphs are set and joined in one call, so the merge finds its block by the new
    // upper text, not by b[1].
    Json reply = f.edit(Json::array({set(b[1], upper), set(b[2], lower),
                                     {{"op", "merge_block"}, {"chapter_id", "ch001"}, {"was", upper}, {"occurrence", 0}}}));
    ASSERT_EQ(reply["edit_failed"], 0) << reply.dump();
    EXPECT_EQ(block_texts(chapter_named(reply, "ch001"))[1], joined);
  }
}

// A chapter a run has reached keeps a copy of its text (chapters/source), which the comparison
// reads before the book: corrections and a revert carry over to the copies there are, and make none.
TEST(EditSource, ChapterCopiesOfARunFollowTheCorrections) {
  Folder f;
  Json first = engine::sub_commands().at("compare-source")({f.root()});
  const Json& ch = chapter_named(first, "ch001");
  auto b = block_texts(ch);
  fs::path copies = f.dir.path() / "chapters" / "source";
  fs::create_directories(copies);
  // Only ch001 gets a copy, while the call below corrects ch001 and ch002, so one call shows both
  // that a copy is updated and that a missing one is not made.
  ASSERT_TRUE(write_text_atomic(copies / "ch001.xhtml", ch["source_html"].get<std::string>()));
  Json reply = f.edit(Json::array({
      {{"op", "set_block"}, {"chapter_id", "ch001"}, {"was", b[1]}, {"occurrence", 0}, {"html", "Mended by hand."}},
      {{"op", "set_block"}, {"chapter_id", "ch002"}, {"was", "Chapter 2"}, {"occurrence", 0}, {"html", "Two"}},
  }));
  ASSERT_EQ(reply["edit_failed"], 0) << reply.dump();
  // The copy must equal the chapter's HTML in the reply byte for byte, not merely contain the new
  // text.
  EXPECT_EQ(read_file(copies / "ch001.xhtml"), chapter_named(reply, "ch001")["source_html"].get<std::string>());
  EXPECT_FALSE(fs::exists(copies / "ch002.xhtml"));
  reply = f.edit(Json::array({{{"op", "revert_all"}}}));
  ASSERT_TRUE(reply["reverted"].get<bool>());
  auto copy = read_file(copies / "ch001.xhtml");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->find("Mended by hand."), std::string::npos);
  // The old text must be back as well: an emptied copy would also lack the mended one.
  EXPECT_NE(copy->find(b[1]), std::string::npos);
}

// A rename is the chapter's name in the book: its records, its title and the contents list (so an
// exported book shows it); a name of blanks is refused.
TEST(EditSource, RenameNamesTheChapterInTheContentsList) {
  Folder f;
  // Blanks around a title are trimmed before it is used. The second title is empty once trimmed
  // and is refused, so ch003 keeps its name while ch002 is renamed in the same call.
  Json reply = f.edit(Json::array({{{"op", "rename_chapter"}, {"chapter_id", "ch002"}, {"title", "  The Lamp Room "}},
                                   {{"op", "rename_chapter"}, {"chapter_id", "ch003"}, {"title", " \t "}}}));
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(reply["edit_failed"], 1);
  EXPECT_EQ(chapter_named(reply, "ch002")["name"], "The Lamp Room");
  EXPECT_EQ(chapter_named(reply, "ch003")["name"], "Chapter 3");
  EXPECT_NE(chapter_named(reply, "ch002")["source_html"].get<std::string>().find("<title>The Lamp Room</title>"),
            std::string::npos);
  fs::path out = f.dir.path() / "out.epub";
  ASSERT_TRUE(engine::sub_commands().at("export-source")({f.root(), out.string()})["ok"].get<bool>());
  auto zip = engine::ZipArchive::open(out);
  ASSERT_TRUE(zip);
  // A missing entry becomes an empty string, which the next line reports as a failure.
  std::string nav = (*zip)->read("OEBPS/nav.xhtml").value_or("");
  ASSERT_FALSE(nav.empty());
  // The brackets on both sides make this match the full label, so an untrimmed title would not
  // pass.
  EXPECT_NE(nav.find(">The Lamp Room</a>"), std::string::npos) << nav;
  EXPECT_NE(nav.find(">Chapter 3</a>"), std::string::npos) << nav;
}

TEST(EditSource, ChapterCutAndJoinKeepAValidBook) {
  Folder f;
  Json first = engine::sub_commands().at("compare-source")({f.root()});
  auto blocks = block_texts(chapter_named(first, "ch002"));
  std::size_t chapters = first["chapters"].size();
  // The cut makes a chapter with the id ch002-2, and the join then adds ch003 to it within the
  // same call. One chapter more and one fewer leave the count as it was.
  Json reply = f.edit(Json::array({
      {{"op", "split_chapter"}, {"chapter_id", "ch002"}, {"was", blocks[2]}, {"occurrence", 0}, {"title", "Second half"}},
      {{"op", "merge_chapter"}, {"chapter_id", "ch003"}, {"previous_id", "ch002-2"}},
  }));
  ASSERT_EQ(reply["edit_failed"], 0) << reply.dump();
  ASSERT_EQ(reply["chapters"].size(), chapters);
  const Json& second = chapter_named(reply, "ch002-2");
  EXPECT_EQ(second["name"], "Second half");
  // The paragraph at the cut opens the new chapter. The given title becomes its name and is not
  // added as a heading block. ch002 keeps the two blocks before the cut.
  EXPECT_EQ(block_texts(second)[0], blocks[2]);
  EXPECT_EQ(block_texts(chapter_named(reply, "ch002")).size(), 2u);
  // A cut at the chapter's own first paragraph is refused.
  reply = f.edit(Json::array(
      {{{"op", "split_chapter"}, {"chapter_id", "ch002"}, {"was", "Chapter 2"}, {"occurrence", 0}, {"title", "x"}}}));
  EXPECT_EQ(reply["edit_failed"], 1);

  fs::path out = f.dir.path() / "out.epub";
  Json exported = engine::sub_commands().at("export-source")({f.root(), out.string()});
  ASSERT_TRUE(exported["ok"].get<bool>()) << exported.dump();
  std::string why;
  auto report = test::run_epubcheck(out, why);
  // The checker may not be available. The test is then skipped with the reason, after the checks
  // above have already run.
  if (!report) GTEST_SKIP() << why;
  EXPECT_TRUE(report->errors.empty()) << report->raw;
}

TEST(ProofFlags, DismissAndRestoreBySeamKey) {
  Folder f;
  std::string upper = std::string(130, 'a') + "  and   so";
  Json reply = f.run("proof-flags", {{"dismiss", {{{"chapter_id", " ch001 "}, {"upper", upper}, {"lower", "on\twe went"}}}}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  // The key is the trimmed chapter id, the end of the upper text and the lower text, parted by
  // \x1f. Runs of blanks are folded first: 130 letters and " and so" make 137 characters, of which
  // the last 120 are kept, so 113 letters remain. In a literal, \x takes in every hex digit that
  // follows; the "o" of "on" ends it here, but a text opening with "a" to "f" or a digit would
  // need a separate literal.
  std::string key = "ch001\x1f" + std::string(113, 'a') + " and so\x1fon we went";
  EXPECT_EQ(reply["dismissed"], Json::array({key}));
  // The dismissal is stored with the book, as a later comparison returns it too.
  EXPECT_EQ(engine::sub_commands().at("compare-source")({f.root()})["dismissed"], Json::array({key}));
  // The id and the lower text are spaced differently from the dismissal, yet give the same key and
  // so remove it.
  reply = f.run("proof-flags", {{"restore", {{{"chapter_id", "ch001"}, {"upper", upper}, {"lower", "on we went"}}}}});
  EXPECT_EQ(reply["dismissed"], Json::array());
}

TEST(Resplit, OneDocumentBookIsCutIntoNamedChapters) {
  BookFixture book;
  book.monolith = true;
  book.front_matter = false;
  book.chapters = 3;
  book.chapter_bytes = 12000;
  Folder f(book);
  Json report = engine::assess_book_file(f.dir.path() / "source.epub", true)["report"];
  ASSERT_TRUE(report["is_monolith"].get<bool>());
  // The boundaries the assessment proposes are sent back as the input of the re-split, with one
  // title changed.
  Json bounds = report["monolith_boundaries"];
  ASSERT_EQ(bounds.size(), 3u);
  bounds[1]["title"] = "Renamed";
  Json reply = engine::sub_commands().at("resplit")({f.root(), f.stage({{"boundaries", bounds}})});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  // Here "chapters" is a number, not the list of records that edit-source returns, so
  // chapter_named cannot be used on this reply.
  EXPECT_EQ(reply["chapters"], 3);
  // The book is assessed again from the same path: the re-split replaces source.epub and keeps the
  // earlier book as proof/original.epub.
  Json again = engine::assess_book_file(f.dir.path() / "source.epub", true)["report"];
  EXPECT_FALSE(again["is_monolith"].get<bool>());
  std::vector<std::string> ids, labels;
  for (const auto& c : again["chapters"])
    if (c["ids"][0].get<std::string>().starts_with("orvikch")) {
      ids.push_back(c["ids"][0]);
      labels.push_back(c["label"]);
    }
  EXPECT_EQ(ids, (std::vector<std::string>{"orvikch000", "orvikch001", "orvikch002"}));
  EXPECT_EQ(labels[0], "Chapter 1");
  EXPECT_TRUE(fs::is_regular_file(f.dir.path() / "proof" / "original.epub"));

  // Starts beyond the text are refused with the reason the page stops on.
  Folder g(book);
  // A second folder is needed, as the book in f is no longer a single document. The refusal comes
  // back as a reply with "ok" false.
  Json bad = engine::sub_commands().at("resplit")({g.root(), g.stage({{"boundaries", {{{"block_index", 100000}}}}})});
  EXPECT_FALSE(bad["ok"].get<bool>());
}

TEST(StructurePass, LabelsFromTheModelJoinAndRetagWithProgress) {
  test::MockModel mock;
  test::TempDir lib;
  Folder f;
  // A page break cut a paragraph in two, and a running head became a paragraph.
  Json first = engine::sub_commands().at("compare-source")({f.root()});
  auto blocks = block_texts(chapter_named(first, "ch001"));
  // Both insertions are placed by the text of their neighbour, so the first does not shift the
  // second. Afterwards the torn-off line is at index 2, directly after blocks[1].
  Json ops = Json::array({{{"op", "insert_block"}, {"chapter_id", "ch001"}, {"was", blocks[1]}, {"occurrence", 0},
                           {"where", "after"}, {"tag", "p"}, {"html", "and then the rain came back"}},
                          {{"op", "insert_block"}, {"chapter_id", "ch001"}, {"was", blocks[2]}, {"occurrence", 0},
                           {"where", "after"}, {"tag", "p"}, {"html", "A Running Head"}}});
  ASSERT_EQ(f.edit(ops)["edit_failed"], 0);
  fs::path req = f.dir.path() / "req.json";
  // The blanks around the model id are deliberate: the pass has to work with them.
  ASSERT_TRUE(write_text_atomic(req, R"({"model":" custom/mock ","chapter_ids":["ch001"]})"));
  test::EngineEnv env{lib.path(), mock.base(), {}};
  test::Child c({test::bin("orvik-sidecar"), "structure-pass", "--epub-id", "", "--root", f.root(), req.string()}, env.env(),
                false);
  // Standard output is read to its end before the wait; a child blocked on a full pipe would
  // otherwise never exit.
  std::string out = c.read_all_stdout();
  c.wait();
  // The strict parse of all the output also shows that nothing but the reply is printed there; the
  // progress lines go to standard error.
  auto reply = parse_strict(trim_unicode(out));
  ASSERT_TRUE(reply) << out;
  ASSERT_TRUE((*reply)["ok"].get<bool>()) << out;
  EXPECT_EQ((*reply)["structure"]["joined"], 1) << out;
  EXPECT_GE((*reply)["structure"]["promoted"].get<int>(), 1) << out;
  std::string err = c.stderr_text();
  EXPECT_NE(err.find("ORVIK-PROGRESS {\"phase\":\"structure\",\"done\":0,\"total\":1}"), std::string::npos) << err;
  EXPECT_NE(err.find("ORVIK-PROGRESS {\"phase\":\"structure\",\"done\":1,\"total\":1}"), std::string::npos) << err;
  auto now = block_texts(chapter_named(*reply, "ch001"));
  EXPECT_EQ(now[1], blocks[1] + " and then the rain came back");
  // The pass is undone as one step.
  Json undone = f.edit(Json::array({{{"op", "undo_structure"}}}));
  EXPECT_EQ(undone["edit_failed"], 0);
  EXPECT_EQ(block_texts(chapter_named(undone, "ch001"))[2], "and then the rain came back");
}

}  // namespace
}  // namespace orvik
