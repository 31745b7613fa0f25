// The bug report end to end: a run with a key set fails against the mock model, the application
// has a crash entry in panic.log, and the saved report holds the run, the log tails and the crash
// entry but no key, no home folder and no login name.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "common/panic.hpp"
#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "support/db_fixture.hpp"
#include "support/engine_wait.hpp"
#include "support/epub_fixture.hpp"
#include "support/headless_app.hpp"
#include "support/mock_model.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::slurp;

// Set as both USER and LOGNAME, then planted in the panic message and in the book's file name, so
// the later check that the login is gone has something to catch.
constexpr const char* kLogin = "quillwright";
const std::string kKey = "ck-" + std::string("Zr8vQ2mLx9TnB4wY");  // no known key form: only the store can catch it

// Members are destroyed in reverse order of declaration: the application goes first, then the mock
// model it talks to, and the temporary folder last. Keep that order when adding members.
struct BugReport : testing::Test {
  test::TempDir work;
  std::unique_ptr<test::MockModel> mock;
  std::unique_ptr<test::HeadlessApp> app;
  fs::path lib;

  void SetUp() override {
    // The mock demands "another-key" while the first test stores kKey, so the run gets as far as
    // the model and is turned down there.
    mock = std::make_unique<test::MockModel>(work.path(), std::vector<std::string>{"--require-key", "another-key"});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a base
    // address without a port.
    ASSERT_GT(mock->port(), 0);
    test::HeadlessApp::Options o;
    // Zero retries and zero waiting let a refused call end the run at once, well within the time
    // the polling allows.
    o.env = {{"ORVIK_CUSTOM_BASE_URL", mock->base()}, {"ORVIK_CUSTOM_MODE", "cloud"},
             {"ORVIK_CUSTOM_MIN_WAIT_S", "0"},        {"ORVIK_CUSTOM_RETRIES", "0"},
             {"ORVIK_TEST_MODEL_BASE_URL", std::nullopt}, {"USER", kLogin}, {"LOGNAME", kLogin}};
    app = std::make_unique<test::HeadlessApp>(o);
    // Must name the same place as XDG_DATA_HOME in as_app plus the application's folder, or the
    // tests would plant books and logs where the report does not look.
    lib = app->home() / ".local/share/Orvik";
  }

  // Runs `fn` as if it were the application's process: its home, its data folder, no keyring.
  template <class F>
  void as_app(F fn) {
    // The key store and the panic log run inside the test process here, so they find their folders
    // through its environment. The three variables must be set before `fn` and last until it
    // returns.
    test::ScopedEnv home{"HOME", app->home().string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (app->home() / ".local/share").string()};
    test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
    // The master key is held in memory per process. Dropping it first keeps a key made for another
    // home from encrypting this one's store; dropping it again afterwards keeps this home's key
    // out of later tests.
    keychain::forget_master_key_for_tests();
    fn();
    keychain::forget_master_key_for_tests();
  }
};

// Plants the key, the home path and the login in several sources at once (panic log, book path,
// app state), lets a run fail, and then follows the report from preview to saved file. The
// positive checks on the placeholders matter as much as the final search: a report that left out
// the crash log would also hold no secret.
TEST_F(BugReport, SavedReportHoldsTheFailedRunLogsAndCrashButNoSecret) {
  NEED_ENGINE();
  const std::string home = app->home().string();
  as_app([&] {
    // The key has to be in the store before the run starts. A failed ASSERT inside a lambda leaves
    // only the lambda, so as_app still drops the master key and the test goes on.
    ASSERT_TRUE(keychain::store_key("custom", kKey).has_value());
    // One entry carries all three kinds of secret. Its location comes back as
    // `<HOME>/src/worker.cpp:42:7` and its message as `<USER> lost key <API-KEY>`, which the
    // checks on the preview look for.
    write_panic_log(PanicInfo{home + "/src/worker.cpp", 42, 7, fmt::format("{} lost key {}", kLogin, kKey)});
  });
  fs::path book = app->home() / "books" / (std::string(kLogin) + "-notes.epub");
  fs::create_directories(book.parent_path());
  test::write_small_epub(book);

  // An accepted start only yields a job id. The refusal by the model comes later and shows up in
  // the job's status, hence the polling below.
  auto started = app->invoke("start_translation", {{"epubPath", book.string()},
                                                   {"target", "German"},
                                                   {"model", "custom/mock"},
                                                   {"glossaryMode", "off"},
                                                   {"polishMode", "off"},
                                                   {"polishIntensity", "standard"},
                                                   {"polishCustomInstructions", ""},
                                                   {"translateCustomInstructions", ""},
                                                   {"outputPath", home + "/out.epub"}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string job = started.value.get<std::string>();
  std::string status;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = app->invoke("get_job_status", {{"jobId", job}});
        // A failed or empty answer counts as an empty status and is simply asked again; the last
        // value seen is printed if the time runs out.
        status = r.ok && r.value.is_object() ? r.value.value("status", std::string()) : std::string();
        return status == "failed";
      },
      90s))
      << status;

  // The note puts the home path into the app state too, so the page's own data has to be masked
  // like the logs.
  Json app_state = {{"zoom_scale", 1}, {"target_language", "German"}, {"note", home + "/books"}};
  auto report = app->invoke("get_bug_report", {{"jobId", job}, {"appState", app_state}, {"format", "markdown"}});
  ASSERT_TRUE(report.ok) << report.error;
  const std::string preview = report.value.get<std::string>();
  // The version is spelled out, so this line has to change with each release.
  EXPECT_TRUE(preview.starts_with("# Orvik bug report\n\n- **Orvik version:** `0.4.6`\n")) << preview;
  EXPECT_NE(preview.find(fmt::format("- **Job ID:** `{}`", job)), std::string::npos);
  EXPECT_NE(preview.find("- **Status:** `failed`"), std::string::npos);
  EXPECT_NE(preview.find("### Error"), std::string::npos) << preview;
  EXPECT_NE(preview.find("## Engine output (newest `logs/sidecar-*.log`)"), std::string::npos) << preview;
  EXPECT_NE(preview.find("## Crash log (`panic.log`)"), std::string::npos);
  EXPECT_NE(preview.find("<HOME>/src/worker.cpp:42:7"), std::string::npos) << preview;
  EXPECT_NE(preview.find("<USER> lost key <API-KEY>"), std::string::npos) << preview;

  fs::path saved = app->home() / "reports" / "report.md";
  // The answer is queued before the command runs, because the save asks for its destination while
  // the invoke is still waiting.
  app->queue_dialogs(Json::array({{{"kind", "save"}, {"path", saved.string()}}}));
  auto s = app->invoke("save_bug_report", {{"contents", preview}, {"format", "markdown"}});
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.value, true);
  const std::string file = slurp(saved);
  // The save writes the given text byte for byte, so what the user saw in the preview is exactly
  // what leaves the machine.
  EXPECT_EQ(file, preview);
  // A temporary folder can be reached through a symbolic link, so the home may appear in logs
  // under either spelling; both are searched for.
  std::string canonical_home = fs::canonical(app->home()).string();
  for (const std::string& secret : {kKey, home, canonical_home, std::string(kLogin)}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << "found " << secret << " in\n" << file;
  }

  // The plain-text save offers a text file; a cancelled dialog writes nothing and answers false.
  app->queue_dialogs(Json::array({{{"kind", "save"}, {"path", (app->home() / "reports" / "r.txt").string()}}}));
  // The contents come from the caller and are not built again, so a user's edits to the preview
  // survive the save.
  auto txt = app->invoke("save_bug_report", {{"contents", "edited"}, {"format", "plaintext"}});
  ASSERT_TRUE(txt.ok) << txt.error;
  EXPECT_EQ(slurp(app->home() / "reports" / "r.txt"), "edited");
  auto shown = app->log_of("dialog");
  // Stops here if the saves left no dialog entries, since back() on an empty list would be
  // invalid.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.back()["filters"], Json::parse(R"([{"name": "Text", "extensions": ["txt"]}])"));
  EXPECT_EQ(shown.back()["defaultPath"], "orvik-bug-report.txt");
  // No answer is queued this time, which stands for a cancel: the command succeeds with false. The
  // capital P also shows that format names match exactly, as "Plaintext" gets the .md default
  // name.
  auto cancelled = app->invoke("save_bug_report", {{"contents", "x"}, {"format", "Plaintext"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_EQ(cancelled.value, false);
  EXPECT_EQ(app->log_of("dialog").back()["defaultPath"], "orvik-bug-report.md");
}

// Book names are private too: a run that failed on "Secret Novel.epub" keeps its error in the
// report with the file name taken out, and the titles and file names of the library's books are
// taken out of the logs as well.
TEST_F(BugReport, SavedReportHoldsNoBookFileNameOrTitle) {
  NEED_ENGINE();
  const std::string home = app->home().string();
  // Moved away before the run opened it: the run fails, and its error names the file.
  fs::path book = app->home() / "Documents" / "Secret Novel.epub";
  fs::create_directories(book.parent_path());
  // The output folder exists, so the absent book is left as the reason for the failure.
  fs::create_directories(app->home() / "Out");
  auto started = app->invoke("start_translation", {{"epubPath", book.string()},
                                                   {"target", "German"},
                                                   {"model", "custom/mock"},
                                                   {"glossaryMode", "off"},
                                                   {"polishMode", "off"},
                                                   {"polishIntensity", "standard"},
                                                   {"polishCustomInstructions", ""},
                                                   {"translateCustomInstructions", ""},
                                                   {"outputPath", home + "/Out/Secret Novel (German).epub"}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string job = started.value.get<std::string>();
  std::string error;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = app->invoke("get_job_status", {{"jobId", job}});
        if (!r.ok || !r.value.is_object() || r.value.value("status", std::string()) != "failed") return false;
        // Status and error are taken from the same reply, so the text belongs to the failed state.
        error = r.value.value("error", std::string());
        return true;
      },
      60s));
  // Without this the test could pass for nothing: if the error never held the name, its absence
  // from the report would prove no masking.
  ASSERT_NE(error.find("Secret Novel.epub"), std::string::npos) << "the run's own error names the file: " << error;

  // A book of the library, and engine log lines that name it the way runs do.
  fs::path folder = lib / "0a1b2c3d4e5f";
  fs::create_directories(folder);
  // Title and file name differ on purpose, so masking one does not hide the other. The unnamed
  // stream closes at the end of the statement, which puts the text on disk before the report is
  // asked for.
  std::ofstream(folder / "meta.json") << R"({"title": "The Lantern Keeper", "source_file": "Lantern Keeper Draft.epub"})";
  // Appends, to keep what the engine already logged. The second line names an output file that
  // meta.json does not list, so the name must be caught by its stem, "Lantern Keeper Draft".
  std::ofstream(lib / "sidecar.log", std::ios::app)
      << "[run] opened Lantern Keeper Draft.epub as \"The Lantern Keeper\"\n"
      << "[run] wrote " << home << "/Out/Lantern Keeper Draft (German).epub\n";

  Json app_state = {{"last_book", "The Lantern Keeper"}};
  auto report = app->invoke("get_bug_report", {{"jobId", job}, {"appState", app_state}, {"format", "markdown"}});
  ASSERT_TRUE(report.ok) << report.error;
  const std::string preview = report.value.get<std::string>();
  EXPECT_NE(preview.find("### Error"), std::string::npos) << preview;
  // Only the stem is replaced in the run's error: `Documents/Secret Novel.epub` becomes
  // `Documents/<REDACTED>.epub`, so a reader still sees what kind of file was involved.
  EXPECT_NE(preview.find("<HOME>/Documents/<REDACTED>.epub"), std::string::npos) << preview;
  EXPECT_NE(preview.find("[run] opened <REDACTED> as \"<REDACTED>\""), std::string::npos) << preview;
  fs::path saved = app->home() / "reports" / "report.md";
  app->queue_dialogs(Json::array({{{"kind", "save"}, {"path", saved.string()}}}));
  ASSERT_TRUE(app->invoke("save_bug_report", {{"contents", preview}, {"format", "markdown"}}).ok);
  const std::string file = slurp(saved);
  // These fragments are shared by the titles, source names and output names, so a half-masked name
  // is found as well.
  for (const char* name : {"Secret Novel", "Lantern Keeper"}) {
    EXPECT_EQ(file.find(name), std::string::npos) << "found " << name << " in\n" << file;
  }
}

TEST_F(BugReport, ArgumentAndLookupFailures) {
  fs::create_directories(lib);
  // An empty but valid database makes the lookup itself fail, so the error is about the job and
  // not about a missing store.
  test::make_state_db(lib / "state.db");
  auto gone = app->invoke("get_bug_report", {{"jobId", "no-such-run"}, {"appState", nullptr}, {"format", "markdown"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "job not found: no-such-run");
  auto bad = app->invoke("get_bug_report", {{"jobId", 3}, {"appState", nullptr}, {"format", "markdown"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("invalid args `jobId` for command `get_bug_report`"), std::string::npos) << bad.error;
  auto no_format = app->invoke("get_bug_report", {{"appState", nullptr}});
  EXPECT_FALSE(no_format.ok);
  // A null job id is allowed and gives a report without a run. The state goes in as b, a and must
  // come out sorted with two-space indents, straight before the log tail.
  auto plain = app->invoke("get_bug_report", {{"jobId", nullptr}, {"appState", {{"b", 1}, {"a", 2}}}, {"format", "plaintext"}});
  ASSERT_TRUE(plain.ok) << plain.error;
  const std::string text = plain.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("ORVIK BUG REPORT\n================\n\n")) << text;
  EXPECT_NE(text.find("APP STATE\n---------\n{\n  \"a\": 2,\n  \"b\": 1\n}\n\nLOG TAIL"), std::string::npos) << text;
  // The comma operator runs its left side first, so the answer is queued before the save asks for
  // it.
  auto relative = (app->queue_dialogs(Json::array({{{"kind", "save"}, {"path", "relative.md"}}})),
                   app->invoke("save_bug_report", {{"contents", "x"}, {"format", "markdown"}}));
  EXPECT_FALSE(relative.ok);
  EXPECT_TRUE(relative.error.starts_with("that destination cannot be written to: ")) << relative.error;
}

}  // namespace
}  // namespace orvik
