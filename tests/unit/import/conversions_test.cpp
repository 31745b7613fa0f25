// The import commands' own rules, without the engine: the arguments each run gets, the names of
// Kobo copies, the staged files of the pile, strict Base64, and the streamed run with its
// progress, cancel and time limit (against a small shell script standing in for the engine).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "import/conversions.hpp"
#include "platform/folders.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"

namespace orvik::import {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The mode falls back to book when none is given. A hyphen model is passed on when repair is unset
// or on, but repair set to false adds --no-hyphen-repair and drops the model, as in the second
// row. A model of blanks counts as none, while " gpt-5.4-mini" keeps its leading space.
TEST(ConvertPdfRun, Arguments) {
  struct Case {
    PdfConvertArgs in;
    Args args;
  };
  const std::vector<Case> cases = {
      {{"/b.pdf", std::nullopt, std::nullopt, std::nullopt}, {"/b.pdf", "--mode", "book"}},
      {{"/b.pdf", "magazine", false, "gpt-5.4-mini"}, {"/b.pdf", "--mode", "magazine", "--no-hyphen-repair"}},
      {{"/b.pdf", "article", std::nullopt, "gpt-5.4-mini"}, {"/b.pdf", "--mode", "article", "--hyphen-model", "gpt-5.4-mini"}},
      {{"/b.pdf", "book", true, " gpt-5.4-mini"}, {"/b.pdf", "--mode", "book", "--hyphen-model", " gpt-5.4-mini"}},
      {{"/b.pdf", "book", true, "   "}, {"/b.pdf", "--mode", "book"}},
  };
  for (const auto& c : cases) {
    auto run = convert_pdf_run(c.in);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->subcommand, "convert-pdf");
    EXPECT_EQ(run->args, c.args);
    EXPECT_TRUE(run->with_keys);
  }
  // The match is case-sensitive, and an empty mode is a given mode, not a missing one: "" is
  // refused where nullopt means book.
  for (std::string bad : {"Book", "pdf", ""}) {
    auto run = convert_pdf_run({"/b.pdf", bad, std::nullopt, std::nullopt});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "unknown mode \"" + bad + "\" — expected book, article or magazine");
  }
}

TEST(KepubCopyPath, Names) {
  struct Case {
    std::string in;
    std::string out;  // empty: "book has no filename"
  };
  // The suffix is cut only when it is all lower or all upper case, so "Novel.Epub" keeps it and
  // becomes "Novel.Epub.kepub.epub". A trailing slash is ignored. An empty path, the root and a
  // path ending in ".." have no last name to build on, so they give the error.
  for (const auto& c : std::vector<Case>{{"/l/Novel.epub", "/l/Novel.kepub.epub"},
                                         {"/l/NOVEL.EPUB", "/l/NOVEL.kepub.epub"},
                                         {"/l/Novel.Epub", "/l/Novel.Epub.kepub.epub"},
                                         {"/l/Novel", "/l/Novel.kepub.epub"},
                                         {"/l/Novel.epub/", "/l/Novel.kepub.epub"},
                                         {"", ""},
                                         {"/", ""},
                                         {"/l/..", ""}}) {
    auto p = kepub_copy_path(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error(), "book has no filename");
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->string(), c.out);
    }
  }
  // Already a kepub: returned as it is, without looking at the disk.
  EXPECT_EQ(test::wait_task(kepub_convert("/nowhere/Novel.kepub.epub")).value(), "/nowhere/Novel.kepub.epub");
  // A name made of nothing but the suffix counts as a kepub too.
  EXPECT_EQ(test::wait_task(kepub_convert("/nowhere/.kepub.epub")).value(), "/nowhere/.kepub.epub");
}

TEST(PileRunArgs, ActionsAndFlags) {
  struct Case {
    PileArgs in;
    Args args;  // "<staged>" stands for the staged file's path
  };
  PileArgs compose{.action = "compose", .args = {}, .title = "T", .language = "de", .html = "<p>x</p>", .author = "A",
                   .source_url = "https://e.org", .cover_data_url = std::nullopt, .fetch_pictures = false};
  // Differs from compose in one field: an unset fetch_pictures adds no flag, and only an explicit
  // false gives --no-pictures.
  PileArgs compose_on = compose;
  compose_on.fetch_pictures = std::nullopt;
  // Each action takes only the options it knows: list drops the author, and add ignores
  // fetch_pictures where add-text turns it into a flag. A title of blanks is left out, but " New
  // name " goes through untrimmed.
  const std::vector<Case> cases = {
      {{.action = "list", .title = "  ", .author = "A"}, {"list"}},
      {{.action = "rename", .args = {"abc"}, .title = " New name "}, {"rename", "abc", "--title", " New name "}},
      {compose, {"compose", "<staged>", "--title", "T", "--language", "de", "--author", "A", "--source-url", "https://e.org", "--no-pictures"}},
      {compose_on, {"compose", "<staged>", "--title", "T", "--language", "de", "--author", "A", "--source-url", "https://e.org"}},
      {{.action = "add", .args = {"/x.epub"}, .fetch_pictures = false}, {"add", "/x.epub"}},
      {{.action = "add-text", .args = {"/x.md"}, .fetch_pictures = false}, {"add-text", "/x.md", "--no-pictures"}},
      {{.action = "bind", .args = {"a", "b"}, .title = "Pile", .language = "de"}, {"bind", "a", "b", "--title", "Pile", "--language", "de"}},
  };
  for (const auto& c : cases) {
    auto r = prepare_pile_run(c.in);
    ASSERT_TRUE(r) << r.error();
    Args got = r->run.args;
    // The staged path is not known beforehand, so it is checked on its own at position 1 and then
    // replaced by the placeholder, which lets the whole list be compared at once.
    if (r->staged) {
      // A copy of the path, because the staged object is gone after the reset below and the path
      // is still needed to look for the file.
      const fs::path staged = r->staged->path();
      EXPECT_EQ(got.at(1), staged.string());
      got[1] = "<staged>";
      EXPECT_TRUE(staged.filename().string().starts_with("orvik-paste-"));
      EXPECT_EQ(staged.extension(), ".html");
      EXPECT_EQ(test::slurp(staged), "<p>x</p>");
      // The staged object owns its file: releasing it deletes the file, so a caller has to keep it
      // until the engine has finished reading.
      r->staged.reset();
      EXPECT_FALSE(fs::exists(staged));
    }
    EXPECT_EQ(got, c.args) << c.in.action;
  }
}

TEST(PileRunArgs, RefusalsStageNothing) {
  struct Case {
    PileArgs in;
    std::string error;
  };
  // The action name is matched exactly and quoted with its quotes and backslashes escaped. A
  // no-break space counts as blank for pasted text. A cover is checked in steps: first for the
  // comma, then for data after it, then as Base64, where "abc" fails because three characters are
  // not a multiple of four.
  for (const auto& c : std::vector<Case>{
           {{.action = "List"}, "unknown pile action \"List\""},
           {{.action = "say \"hi\"\\"}, "unknown pile action \"say \\\"hi\\\"\\\\\""},
           {{.action = "render", .html = " \t\n\u00a0"}, "there was nothing to paste"},
           {{.action = "compose"}, "there was nothing to paste"},
           {{.action = "cover", .cover_data_url = "no comma"}, "that picture did not arrive as a data URL"},
           {{.action = "cover", .cover_data_url = "data:image/png;base64,"}, "there was no picture to use"},
           {{.action = "cover", .cover_data_url = "data:image/png;base64,abc"}, "that picture could not be read: Invalid input length"},
       }) {
    auto r = prepare_pile_run(c.in);
    ASSERT_FALSE(r) << c.in.action;
    EXPECT_EQ(r.error(), c.error);
  }
  // A PNG data URL with blanks around its Base64 is staged as .jpg holding the PNG bytes, in the
  // private temporary folder, and removed with the run.
  auto ok = prepare_pile_run({.action = "cover", .cover_data_url = "data:image/png;base64,\n iVBORw0KGgo= \n"});
  ASSERT_TRUE(ok) << ok.error();
  const fs::path staged = ok->staged->path();
  EXPECT_EQ(staged.parent_path(), platform::private_temp_root_path());
  EXPECT_TRUE(staged.filename().string().starts_with("orvik-cover-"));
  EXPECT_EQ(staged.extension(), ".jpg");
  // Twelve Base64 characters with one "=" decode to eight bytes, the length given here.
  EXPECT_EQ(test::slurp(staged), std::string("\x89PNG\r\n\x1a\n", 8));
  ok->staged.reset();
  EXPECT_FALSE(fs::exists(staged));
}

TEST(Base64Strict, CanonicalPaddingOnly) {
  EXPECT_EQ(base64_decode_strict("aGVsbG8=").value(), "hello");
  EXPECT_EQ(base64_decode_strict("").value(), "");
  // In turn: padding left out, leftover bits that are not zero, padding in the middle, too much
  // padding, and a space inside. In "aGVsbG9=" the last character stands for 61, binary 111101,
  // whose two lowest bits belong to no byte and must be zero; the "8" of the valid text is 60,
  // binary 111100.
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGV=bG8=", "a===", "aGVs bG8="}) EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

TEST(FetchArticleRun, AddressRules) {
  EXPECT_EQ(fetch_article_run("   ").error(), "there was no address to open");
  for (const char* bad : {"ftp://example.org/x", "file:///etc/passwd", "javascript:alert(1)", "example.org"})
    EXPECT_EQ(fetch_article_run(bad).error(), "only http and https addresses can be opened") << bad;
  // The scheme is recognised behind the leading blank, although the argument itself is not
  // trimmed.
  auto ok = fetch_article_run(" https://example.org/a ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->args, Args{" https://example.org/a "});  // passed as given
  // Opening an article needs no provider keys, unlike the PDF run above.
  EXPECT_FALSE(ok->with_keys);
}

// A shell script in the engine's place.
sidecar::EngineCommand script(const std::string& body) {
  sidecar::EngineCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", body};
  return c;
}

TEST(StreamedRun, ProgressInOrderAndTheDocumentInPieces) {
  std::vector<Json> seen;
  StreamControl ctl;
  ctl.progress = [&](const Json& j) { seen.push_back(j); };
  sidecar::OneShot run{.subcommand = "convert-pdf", .args = {}, .with_keys = false};
  // The script writes three lines to stderr, a plain log line between two progress lines, and
  // sends its JSON to stdout in two halves 0.1 seconds apart. The run must join the halves before
  // parsing, or the first piece, {"ok":, would fail on its own.
  auto r = test::wait_task(run_streaming_cancellable(
      run,
      script("printf 'ORVIK-PROGRESS {\"phase\":\"reading\",\"done\":3,\"total\":120}\\nlog line\\n"
             "ORVIK-PROGRESS [\"reading\",-1,120]\\n' >&2; printf '{\"ok\":'; sleep 0.1; printf 'true}\\n'; exit 3"),
      ctl));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);  // the exit status is not consulted
  // Two events from three lines: the log line without the prefix is not reported.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(to_compact(seen[0]), R"({"phase":"reading","done":3,"total":120})");
  // The short array form is turned into the same object as the long one, by position: phase, done,
  // total. A done of -1 is passed on unchanged.
  EXPECT_EQ(to_compact(seen[1]), R"({"phase":"reading","done":-1,"total":120})");
  // A script that succeeds but prints nothing still fails, since empty output is not JSON; the
  // message names the subcommand.
  auto empty = test::wait_task(run_streaming_cancellable(run, script("true"), ctl));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("convert-pdf returned invalid JSON: ")) << empty.error();
}

TEST(StreamedRun, CancelAndTimeLimitStopTheEngine) {
  sidecar::OneShot run{.subcommand = "convert-pdf", .args = {}, .with_keys = false};
  // Atomic because the helper thread sets it while the run is reading it.
  std::atomic<bool> cancel{false};
  StreamControl ctl;
  ctl.cancelled = [&] { return cancel.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  // Left alone, the script would print valid JSON after 30 seconds, so an error within 10 can only
  // come from the stop.
  auto r = test::wait_task(run_streaming_cancellable(run, script("sleep 30; echo '{}'"), ctl));
  // Joined before any ASSERT: a failed one returns at once, and destroying a thread that is still
  // joinable ends the whole test program.
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The PDF conversion was stopped.");

  StreamControl limited;
  // The message counts whole minutes, so 300 milliseconds appears in it as 0.
  limited.time_limit = std::chrono::milliseconds(300);
  auto slow = test::wait_task(run_streaming_cancellable(run, script("sleep 30; echo '{}'"), limited));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "The PDF conversion took longer than 0 minutes and was stopped.");
}

}  // namespace
}  // namespace orvik::import
