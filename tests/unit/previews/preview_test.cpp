/*
 * Checks a chapter preview from its start request to its results on disk, together with the
 * readers of live chapters and the copying of library files. The first tests compare request lines
 * as strings, while the later ones lay out a temporary library and read it through the same
 * functions or the registered commands. Much of the weight is on refusals: which check speaks
 * first, with which message, and that ids, sids and paths cannot lead outside the library. Several
 * tests build up one folder step by step, so the order of their statements matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../library/library_fixture.hpp"
#include "previews/preview_commands.hpp"
#include "previews/preview_files.hpp"
#include "support/command_call.hpp"
#include "support/request_line.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"

namespace orvik::previews {
namespace {

namespace fs = std::filesystem;
using test::write_text;

constexpr const char* kId = "0123456789ab";

// ---- The start request ---------------------------------------------------------------------------

// The line start_preview_chapter would write for these arguments (job id "J"), or "error: …".
std::string request_line(const Json& args) {
  // Built at the first call and shared by the later ones.
  static const test::RequestBuilder start = test::request_builder(start_preview_request);
  return test::request_line(start, "start_preview_chapter", args);
}

// The smallest accepted set of arguments. The three switches are written to the line even when
// false, unlike the optional arguments, which leave no key when absent.
Json base_args() {
  return {{"targetLanguage", "French"}, {"model", "m"}, {"enableGlossary", false}, {"enableVoiceAnalysis", false},
          {"enablePolish", false}};
}

TEST(PreviewStart, ArgumentsReachTheRequestUnchangedAndAbsentEqualsNull) {
  Json nulls = base_args();
  for (const char* k : {"epubPath", "epubId", "glossaryFastModel", "namePolicy", "deepTerms", "polishModel",
                        "translateTemperature", "resplitBoundaries", "collectFields", "geminiThinking"})
    nulls[k] = nullptr;
  const std::string bare =
      R"({"cmd":"start_preview","job_id":"J","target_language":"French","model":"m","enable_glossary":false,)"
      R"("enable_voice_analysis":false,"enable_polish":false})";
  EXPECT_EQ(request_line(base_args()), bare);
  EXPECT_EQ(request_line(nulls), bare);

  // Values that are easily taken for absent, false and "", must still be sent. The whole number 1
  // comes out as 1.0, and the object's members are sorted from b, a to a, b, while the list keeps
  // its order and its mixed kinds.
  Json full = base_args();
  full["epubId"] = kId;
  full["deepTerms"] = false;
  full["translateCustomInstructions"] = "";
  full["translateTemperature"] = 1;
  full["resplitBoundaries"] = Json::parse(R"([{"b":1,"a":"x"},3,"s"])");
  full["collectFields"] = Json::parse(R"(["names","terms"])");
  EXPECT_EQ(request_line(full),
            R"({"cmd":"start_preview","job_id":"J","epub_id":"0123456789ab","target_language":"French","model":"m",)"
            R"("enable_glossary":false,"enable_voice_analysis":false,"enable_polish":false,"deep_terms":false,)"
            R"("translate_custom_instructions":"","translate_temperature":1.0,)"
            R"("resplit_boundaries":[{"a":"x","b":1},3,"s"],"collect_fields":["names","terms"]})");
}

TEST(PreviewStart, RefusedArguments) {
  test::TempDir dir;
  write_text(dir / "book.epub", "x");
  // The ids fail by upper case, by having eleven digits, and by their characters: "../../etc/pa"
  // has the right length of twelve. The paths fail by being relative, missing or a directory. The
  // last three have the wrong kind: a number in a list of texts, an object for a list, and null
  // for a required switch.
  struct Case {
    const char* key;
    Json value;
    const char* starts;
  } cases[] = {
      {"epubId", "ABCDEF012345", "error: invalid epub_id: ABCDEF012345"},
      {"epubId", "0123456789a", "error: invalid epub_id: 0123456789a"},
      {"seriesSeedEpubId", "../../etc/pa", "error: invalid epub_id: ../../etc/pa"},
      {"epubPath", "book.epub", "error: epub_path must be an absolute path to an existing file: book.epub"},
      {"epubPath", (dir / "missing.epub").string(), "error: epub_path must be an absolute path to an existing file"},
      {"epubPath", dir.path().string(), "error: epub_path must be an absolute path to an existing file"},
      {"collectFields", Json::parse("[1]"), "error: invalid args `collectFields`"},
      {"resplitBoundaries", Json::object(), "error: invalid args `resplitBoundaries`"},
      {"enablePolish", nullptr, "error: invalid args `enablePolish`"},
  };
  for (const auto& c : cases) {
    Json args = base_args();
    args[c.key] = c.value;
    EXPECT_TRUE(request_line(args).starts_with(c.starts)) << c.key << ": " << request_line(args);
  }
  // The counterpart to the refused paths: the same key with an absolute path to an existing file
  // passes.
  Json ok = base_args();
  ok["epubPath"] = (dir / "book.epub").string();
  EXPECT_FALSE(request_line(ok).starts_with("error")) << request_line(ok);
}

// ---- Preview results -----------------------------------------------------------------------------

struct PreviewFiles : testing::Test {
  // Must stay above `book`, whose initializer adds the book to this library.
  test::Library lib;
  fs::path book = lib.add_book(kId);
  // Writes the summary anew each time but never deletes a chapter file: with `left` or `right`
  // false, a file from an earlier call stays. A test that needs one missing must clear the folder
  // first. `sid` only names the file and does not change the summary.
  void preview(const std::string& summary, bool left = true, bool right = true, const std::string& sid = "ch_01-b") {
    write_text(book / "preview/production_summary.json", summary);
    if (left) write_text(book / "preview/source_chapter.xhtml", "<p>before</p>");
    if (right) write_text(book / "preview/chapters" / (sid + ".xhtml"), "<p>after</p>");
  }
  // Gives "ok" on success, so that an unexpected success shows up as a plain mismatch of strings.
  std::string error() {
    auto r = read_preview_files(book, PreviewKind::Translation);
    return r ? "ok" : r.error();
  }
};

TEST_F(PreviewFiles, RecordHasEveryKeyInByteOrderWithSummaryValuesAsStored) {
  // "many" stands where a number would be expected and still comes back under `word_count`,
  // because summary values are passed on without a check of their kind. Keys the summary lacks are
  // null in the record rather than left out.
  preview(R"({"preview_chapter_sid":"ch_01-b","preview_word_count":"many","cost_usd":0.5,"preview_toggles":["glossary"],)"
          R"("glossary_mode":{"b":1,"a":2}})");
  auto r = read_preview_files(book, PreviewKind::Translation);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_compact(*r),
            R"({"chapter_name":null,"chapter_sid":"ch_01-b","cost_usd":0.5,"glossary_mode":{"a":2,"b":1},)"
            R"("one_time_cost_usd":null,"original_html":"<p>before</p>","preview_chapter_tokens":null,)"
            R"("preview_toggles":["glossary"],"selection_reason":null,"total_book_tokens":null,"total_book_words":null,)"
            R"("translated_html":"<p>after</p>","translation_cost_usd":null,"word_count":"many"})");
}

TEST_F(PreviewFiles, FailuresComeInFileOrder) {
  EXPECT_EQ(error(), "preview/production_summary.json not found");
  // A sid that is not text, a summary that is not an object and one without the key all end in the
  // same message. Both chapter files are in place, so only the summary can be the cause.
  for (const char* summary : {R"({"preview_chapter_sid":7})", "[]", "{}"}) {
    preview(summary);
    EXPECT_EQ(error(), "preview_chapter_sid missing from summary") << summary;
  }
  // Broken JSON has an error of its own that tells the place, and is not reported as a missing
  // sid.
  preview("{not json");
  EXPECT_NE(error().find("line 1"), std::string::npos) << error();
  // The empty sid is present and is text, so it fails the sid rule and does not count as missing;
  // its message ends right after the colon.
  for (const char* sid : {"../x", "a/b", "a.b", ""}) {
    preview(Json{{"preview_chapter_sid", sid}}.dump());
    EXPECT_EQ(error(), std::string("invalid chapter sid: ") + sid);
  }
  // The calls above left both chapter files behind. Without this removal the next read would
  // succeed instead of failing on the source chapter.
  fs::remove_all(book / "preview");
  preview(R"({"preview_chapter_sid":"ch_01-b"})", false, false);
  EXPECT_EQ(error(), "source_chapter.xhtml: No such file or directory (os error 2)");
  preview(R"({"preview_chapter_sid":"ch_01-b"})", true, false);
  EXPECT_EQ(error(), "chapters/ch_01-b.xhtml: No such file or directory (os error 2)");
  // The file now exists, but neither byte can occur in UTF-8, so the read fails on its content and
  // not on its absence.
  write_text(book / "preview/chapters/ch_01-b.xhtml", "\xff\xfe");
  EXPECT_EQ(error(), "chapters/ch_01-b.xhtml: stream did not contain valid UTF-8");
}

TEST_F(PreviewFiles, PolishSampleReadsItsOwnFolder) {
  // The polished chapter lies right beside the summary here, not in a `chapters` folder as for a
  // translation. The summary's `glossary_mode` is there to show that the polish record leaves it
  // out.
  write_text(book / "polish_preview/production_summary.json", R"({"preview_chapter_sid":"c1","glossary_mode":"x"})");
  write_text(book / "polish_preview/translated_chapter.xhtml", "<p>t</p>");
  auto missing = read_preview_files(book, PreviewKind::Polish);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "c1.xhtml: No such file or directory (os error 2)");
  write_text(book / "polish_preview/c1.xhtml", "<p>p</p>");
  auto r = read_preview_files(book, PreviewKind::Polish);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["polished_html"], "<p>p</p>");
  EXPECT_EQ((*r)["translated_html"], "<p>t</p>");
  EXPECT_FALSE(r->contains("glossary_mode"));
  // The translation record has 14 keys. This one lacks `glossary_mode` and `preview_toggles`, and
  // has `polished_html` in place of `original_html`, which leaves 12.
  EXPECT_EQ(r->size(), 12u);
}

// ---- Live chapter readers ------------------------------------------------------------------------

TEST(LiveChapters, SidRule) {
  for (const std::string& ok : {std::string(300, 'a'), std::string("Ch_1-a")}) EXPECT_TRUE(check_chapter_sid(ok));
  // The last one is an accented letter in two UTF-8 bytes: letters outside ASCII are refused. The
  // message repeats the sid unchanged, even when it is empty.
  for (const std::string& bad : {std::string(301, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                                std::string("a b"), std::string("\xc3\xa9")}) {
    auto st = check_chapter_sid(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "invalid chapter sid: " + bad);
  }
}

TEST(LiveChapters, PairIsWhatIsOnDiskNow) {
  test::Library lib;
  fs::path book = lib.add_book(kId);
  // A chapter with no files is not an error; the pair simply holds nulls.
  EXPECT_EQ(to_compact(live_chapter_pair(book, "c1")),
            R"({"sid":"c1","source_html":null,"translated_html":null,"translated_mtime":null})");
  write_text(book / "chapters/source/c1.xhtml", "<p>s</p>");
  write_text(book / "chapters/c1.xhtml", "\xff");  // not UTF-8: a time but no text
  // The first entry is the access time, left as it is by UTIME_OMIT, and the second the
  // modification time. 250000000 nanoseconds are a quarter of a second, so 1700000000.25 is
  // expected, a value a double holds exactly.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (book / "chapters/c1.xhtml").c_str(), times, 0), 0);
  Json p = live_chapter_pair(book, "c1");
  EXPECT_EQ(p["source_html"], "<p>s</p>");
  EXPECT_TRUE(p["translated_html"].is_null());
  EXPECT_DOUBLE_EQ(p["translated_mtime"].get<double>(), 1700000000.25);
}

// A run keeps no copy of each original: the chapter is read from source.epub at the path the
// run's list names, and a copy an earlier run kept still comes first.
TEST(LiveChapters, SourceComesFromTheBookByTheRunsPathList) {
  test::Library lib;
  fs::path book = lib.add_book(kId);
  // Nothing is written to `chapters/source` yet, so the first text found below can only come out
  // of this archive.
  ASSERT_TRUE(test::write_zip(book / "source.epub", {{"mimetype", "application/epub+zip"},
                                                     {"OEBPS/Text/one.xhtml", "<p>from the book</p>"},
                                                     {"OEBPS/Text/two.xhtml", "\xff"}}));
  write_text(book / "chapters/source_paths.json", R"({"c1":"OEBPS/Text/one.xhtml","c2":"OEBPS/Text/two.xhtml","c3":"nowhere.xhtml","c4":7})");
  EXPECT_EQ(live_chapter_pair(book, "c1")["source_html"], "<p>from the book</p>");
  // Four ways to have no source: c2 is not UTF-8, c3 names a path the archive lacks, c4 has a
  // number for a path, and c5 is not in the list. Each gives null and no error.
  for (const char* sid : {"c2", "c3", "c4", "c5"}) EXPECT_TRUE(live_chapter_pair(book, sid)["source_html"].is_null()) << sid;
  write_text(book / "chapters/source/c1.xhtml", "<p>copy</p>");
  EXPECT_EQ(live_chapter_pair(book, "c1")["source_html"], "<p>copy</p>");
}

TEST(LiveChapters, PolishDiffTakesOnlyWellTypedValues) {
  test::Library lib;
  fs::path dir = lib.add_book(kId) / "polish_chapters";
  // The folder has none of the chapter's files yet, and the answer is still a complete record with
  // empty values.
  EXPECT_EQ(to_compact(load_polish_chapter_diff(dir, "c1")),
            R"({"changes":[],"chapter_name":null,"done":false,"failed":false,"sid":"c1"})");
  // `done` and `failed` follow from two separate files, so both can be true at once. The "x" is no
  // real chapter, yet it counts as done.
  write_text(dir / "c1.xhtml", "x");
  write_text(dir / "c1.failed.json", "{}");
  write_text(dir / "c1.polish_diff.json", R"({"chapter_name":"One","changes":[{"before":"<p>a</p>","after":"<p>b</p>"}]})");
  EXPECT_EQ(to_compact(load_polish_chapter_diff(dir, "c1")),
            R"({"changes":[{"after":"<p>b</p>","before":"<p>a</p>"}],"chapter_name":"One","done":true,"failed":true,"sid":"c1"})");
  // Valid JSON with values of the wrong kind: the name falls back to null and the changes to an
  // empty list, while the call still succeeds.
  write_text(dir / "c1.polish_diff.json", R"({"chapter_name":3,"changes":{"a":1}})");
  Json d = load_polish_chapter_diff(dir, "c1");
  EXPECT_TRUE(d["chapter_name"].is_null());
  EXPECT_EQ(d["changes"], Json::array());
}

// ---- Commands: argument checks before any read ---------------------------------------------------

struct PreviewCommands : testing::Test {
  // The order of the members matters: the library must exist before its database path goes into
  // the environment. They are destroyed in reverse, so the variable is restored before the library
  // goes away.
  test::Library lib;
  test::ScopedEnv db{"ORVIK_STATE_DB", lib.db().string()};
  dispatch::CommandTable table;
  void SetUp() override { register_preview_commands(table); }
  Result<Json> run(const std::string& name, const Json& args) { return test::call_command(table, name, args); }
};

// Both arguments are bad in the first call, so its message tells which check comes first. No book
// was added, so neither refusal needs one on disk.
TEST_F(PreviewCommands, BookIdIsCheckedBeforeTheSid) {
  for (const char* name : {"get_live_chapter_pair", "get_live_polish_diff"}) {
    auto r = run(name, {{"epubId", "ABCDEF012345"}, {"sid", "../x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid epub_id: ABCDEF012345");
    r = run(name, {{"epubId", kId}, {"sid", "../x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid chapter sid: ../x");
  }
}

TEST_F(PreviewCommands, DiscardRemovesOnlyThePreviewFolder) {
  fs::path book = lib.add_book(kId);
  write_text(book / "preview/chapters/c1.xhtml", "x");
  write_text(book / "polish_preview/c1.xhtml", "x");
  // The second round finds no preview folder and must answer the same null: discarding twice is
  // not an error.
  for (int i = 0; i < 2; ++i) {
    auto r = run("discard_preview", {{"epubId", kId}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_FALSE(fs::exists(book / "preview"));
  EXPECT_TRUE(fs::exists(book / "polish_preview/c1.xhtml"));
  EXPECT_TRUE(fs::exists(book / "meta.json"));
  // Upper case, eleven digits and thirteen digits; only exactly twelve pass.
  for (const char* bad : {"ABCDEF012345", "0123456789a", "0123456789abc"}) {
    auto r = run("discard_preview", {{"epubId", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("invalid epub_id: ") + bad);
  }
}

TEST_F(PreviewCommands, CopyOfAFileOutsideTheLibraryIsRefusedBeforeAnyDialog) {
  test::TempDir other;
  write_text(other / "x.epub", "x");
  // The sibling's path begins with the same characters as the root, so a comparison of bare text
  // prefixes would take it for part of the library. It lies outside the folders the test objects
  // manage, which is why it is removed by hand at the end.
  fs::path sibling = lib.root().string() + "-sibling";
  write_text(sibling / "y.epub", "y");
  fs::path book = lib.add_book(kId);
  // Two files outside the library, a directory inside it and a file that does not exist get the
  // same message, so the answer does not tell which of these it was.
  for (const fs::path& src : {other / "x.epub", sibling / "y.epub", book, book / "missing.epub"}) {
    // No shell is given: reaching the dialog would answer another message.
    auto r = run("save_preview_copy", {{"src", src.string()}});
    ASSERT_FALSE(r) << src;
    EXPECT_EQ(r.error(), "that file is not Orvik's to copy") << src;
  }
  fs::remove_all(sibling);
}

// ---- Library files and their copy ----------------------------------------------------------------

TEST(LibraryFiles, OnlyRegularFilesUnderTheRootCount) {
  test::Library lib;
  fs::path book = lib.add_book(kId);
  write_text(book / "preview/p.epub", "bytes");
  EXPECT_TRUE(is_library_file(lib.root(), book / "preview/p.epub"));
  // A path with ".." in it is accepted when it still ends inside the root; the spelling alone does
  // not decide.
  EXPECT_TRUE(is_library_file(lib.root(), book / "preview/../preview/p.epub"));
  EXPECT_FALSE(is_library_file(lib.root(), book));
  EXPECT_FALSE(is_library_file(lib.root(), lib.root() / ".." / "elsewhere.epub"));
  // The link itself lies in the book's folder but points out of the library, so its place is not
  // enough to make it a library file.
  fs::create_symlink("/etc/hostname", book / "link.epub");
  EXPECT_FALSE(is_library_file(lib.root(), book / "link.epub"));
}

TEST(LibraryFiles, CopyReplacesTheDestinationAndRefusesTheSourceItself) {
  test::Library lib;
  test::TempDir out;
  fs::path src = lib.add_book(kId) / "preview/p.epub";
  write_text(src, "new bytes");
  write_text(out / "p.epub", "old");
  // Opened through a path with "..", so the refusals below must recognise the same file under a
  // different spelling.
  auto source = LibraryFileSource::open(lib.root(), src.parent_path() / ".." / "preview/p.epub");
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE(source->copy_to(out / "p.epub"));
  EXPECT_EQ(test::slurp(out / "p.epub"), "new bytes");
  for (const fs::path& self : {src, src.parent_path() / "." / "p.epub"}) {
    auto st = source->copy_to(self);
    ASSERT_FALSE(st) << self;
    EXPECT_EQ(st.error(), "the destination is the file itself");
  }
  // A hard link is the same file under an unrelated name, which no comparison of paths would
  // notice. Writing to it would overwrite the source while it is being read, so the last check
  // makes sure the source still has its bytes.
  fs::create_hard_link(src, out / "hard.epub");
  EXPECT_FALSE(source->copy_to(out / "hard.epub"));
  EXPECT_EQ(test::slurp(src), "new bytes");
}

}  // namespace
}  // namespace orvik::previews
