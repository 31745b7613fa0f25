/*
 * Checks how the app side treats its engine: the quit prompt texts, the decision whether quitting
 * needs a prompt, and the resume at startup. Commands go through a real command table, while the
 * database checks call the link functions directly on a state.db in a temporary home. The stored
 * prompt texts, the running-work reads and the engine command override live outside the tests, so
 * a test that replaces the reads or the override puts them back before it ends. The last test runs
 * a small shell script in place of the engine and follows it from spawn to exit.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sidecar/commands.hpp"
#include "sidecar/link.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

namespace orvik::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a fresh table for each call and flattens the Result into one object, so a test can
// compare success and failure with the same EXPECT_EQ. The wait on the future keeps the promise,
// captured by reference, alive until the handler has answered, even from another thread.
Json call(const std::string& name, Json args) {
  std::promise<Result<Json>> answer;
  dispatch::CommandTable table;
  register_sidecar_commands(table);
  bool found = dispatch::invoke_handler(table, name, std::move(args), [&](Result<Json> r) { answer.set_value(std::move(r)); },
                                        dispatch::CallContext{});
  EXPECT_TRUE(found) << name;
  auto r = answer.get_future().get();
  return r ? Json{{"ok", true}, {"value", *r}} : Json{{"ok", false}, {"error", r.error()}};
}

TEST(QuitPrompt, TextsFromThePageOrBuiltIn) {
  QuitPromptState state;
  EXPECT_EQ(quit_prompt_texts(state), default_quit_prompt());
  EXPECT_EQ(default_quit_prompt().body,
            "Orvik is still working on at least one book. Quitting now stops that work. Chapters already finished "
            "are kept — you can resume from the Library.");
  // Four empty strings still count as stored texts: the built-in ones apply only while nothing has
  // been stored, not when a text is empty.
  ASSERT_TRUE(store_quit_prompt(state, {"", "", "", ""}).has_value());
  EXPECT_EQ(quit_prompt_texts(state), (QuitPromptStrings{"", "", "", ""}));
}

TEST(QuitPrompt, SetQuitPromptReadsObjectOrArray) {
  // These calls write to the app-wide prompt state, not to a local one, so what they store stays
  // there after the test.
  auto ok = call("set_quit_prompt", Json::parse(R"({"strings":{"title":"T","body":"B","quit":"Q","cancel":"C"}})"));
  EXPECT_EQ(ok, Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(quit_prompt_texts(app_quit_prompt_state()), (QuitPromptStrings{"T", "B", "Q", "C"}));
  // The array form is read by position: title, body, quit, cancel. Lower-case letters differ from
  // the object form's, so this check cannot pass on what the first call stored.
  call("set_quit_prompt", Json::parse(R"({"strings":["t","b","q","c"]})"));
  EXPECT_EQ(quit_prompt_texts(app_quit_prompt_state()), (QuitPromptStrings{"t", "b", "q", "c"}));

  struct Case {
    const char* args;
    const char* error;
  };
  // The messages are compared whole. Wrong lengths have two wordings: two elements are reported as
  // too few for a struct of four, five as more than the array may hold.
  const std::vector<Case> bad = {
      {R"({"strings":{"title":"T","body":"B","quit":"Q"}})",
       "invalid args `strings` for command `set_quit_prompt`: missing field `cancel`"},
      {R"({"strings":"x"})",
       "invalid args `strings` for command `set_quit_prompt`: invalid type: a string, expected struct "
       "QuitPromptStrings"},
      {R"({"strings":["a","b"]})",
       "invalid args `strings` for command `set_quit_prompt`: invalid length 2, expected struct QuitPromptStrings "
       "with 4 elements"},
      {R"({"strings":["a","b","c","d","e"]})",
       "invalid args `strings` for command `set_quit_prompt`: invalid length 5, expected fewer elements in array"},
      {R"({"strings":{"title":1,"body":"B","quit":"Q","cancel":"C"}})",
       "invalid args `strings` for command `set_quit_prompt`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(call("set_quit_prompt", Json::parse(c.args)), (Json{{"ok", false}, {"error", c.error}})) << c.args;
  }
  // Nothing stored by the refused calls.
  EXPECT_EQ(quit_prompt_texts(app_quit_prompt_state()), (QuitPromptStrings{"t", "b", "q", "c"}));
}

TEST(QuitPrompt, AnswerIsTheButtonNeverTheLabel) {
  // Only button index 0 quits. Index 1 and a prompt closed without a button both keep the app
  // running, so the answer does not depend on translated labels.
  EXPECT_EQ(quit_answer_from_button(0), QuitAnswer::Quit);
  EXPECT_EQ(quit_answer_from_button(1), QuitAnswer::Keep);
  EXPECT_EQ(quit_answer_from_button(std::nullopt), QuitAnswer::Keep);
}

// The refusal is about the missing engine, not about the job id, which matches no job here.
TEST(CancelJob, NoEngineHeld) {
  EXPECT_EQ(call("cancel_job", Json::parse(R"({"jobId":"anything"})")),
            Json::parse(R"({"ok":false,"error":"sidecar is not running"})"));
}

// The members depend on their order: db is built from home's path and db_env from db. They are
// destroyed in reverse, so the variable's guard goes before the folder it points into.
struct EngineLinkDb : testing::Test {
  test::FakeHome home;
  fs::path db = home.dir.path() / "lib" / "state.db";
  test::ScopedEnv db_env{"ORVIK_STATE_DB", db.string()};
  // Makes the folder but no database file, so a test can first check the case of no database.
  // Wiring here also gives each test the real reads, whatever ran before it.
  void SetUp() override {
    fs::create_directories(db.parent_path());
    wire_engine_link_to_state_db();
  }
};

TEST_F(EngineLinkDb, ResumableWorkInItsOrder) {
  EXPECT_EQ(find_resumable_work(db), std::nullopt);  // no database at all
  // Both jobs are running, and each later source holds a candidate too, so every check below shows
  // which source wins. The batch comes first although its time, 5, is lower than the chain's 7.
  test::make_state_db(db,
                      "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
                      "('j1','running','aaaaaaaaaaaa',10,0),('j2','running','bbbbbbbbbbbb',20,0);"
                      "INSERT INTO batch_state (epub_id, job_id, status, submitted_at) VALUES "
                      "('bbbbbbbbbbbb','j2','polling',5);"
                      "INSERT INTO glossary_batch_state (epub_id, job_id, status, updated_at) VALUES "
                      "('cccccccccccc','g1','submitted',7);");
  EXPECT_EQ(find_resumable_work(db), (std::pair<std::string, std::string>{"bbbbbbbbbbbb", "batch"}));
  // A finalized batch no longer waits for anything, so the glossary chain is next in line.
  test::FixtureDb(db).exec("UPDATE batch_state SET status='finalized'");
  EXPECT_EQ(find_resumable_work(db), (std::pair<std::string, std::string>{"cccccccccccc", "glossary chain"}));
  test::FixtureDb(db).exec("UPDATE glossary_batch_state SET status='collected'");
  // With batch and chain both settled, only the running rows are left; j2 at time 20 beats j1 at
  // time 10.
  EXPECT_EQ(find_resumable_work(db), (std::pair<std::string, std::string>{"bbbbbbbbbbbb", "interrupted run"}));
}

TEST_F(EngineLinkDb, QuitCheckAsksWhenItCannotTell) {
  EXPECT_FALSE(quit_needs_prompt(db));  // no database: nothing runs
  test::make_state_db(db, "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled, job_kind) VALUES "
                          "('p','running','aaaaaaaaaaaa',10,0,'polish_preview');");
  EXPECT_FALSE(quit_needs_prompt(db));  // a polish sample is not work in progress
  test::FixtureDb(db).exec(
      "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
      "('j','running','bbbbbbbbbbbb',11,0);");
  EXPECT_TRUE(quit_needs_prompt(db));
  // A database error counts as work in progress.
  RunningWorkReads failing = running_work_reads();
  // Only this one read is replaced, in a copy of the current set; the others keep working on the
  // real database.
  failing.latest_running_epub = [](const fs::path&) -> Result<std::optional<std::string>> {
    return fail("database is locked");
  };
  set_running_work_reads(failing);
  // No row is running any more, so the true result on the next line can come only from the failing
  // read.
  test::FixtureDb(db).exec("UPDATE job_state SET status='complete'");
  EXPECT_TRUE(quit_needs_prompt(db));
  // Puts the real reads back, and the same database then gives the opposite answer.
  wire_engine_link_to_state_db();
  EXPECT_FALSE(quit_needs_prompt(db));
}

TEST_F(EngineLinkDb, ExitRequestShowsThePromptOrQuits) {
  sidecar::SidecarState state = sidecar::new_sidecar_state();
  QuitPromptState prompts;
  ASSERT_TRUE(store_quit_prompt(prompts, {"Titel", "Text", "Beenden", "Weiter"}).has_value());
  test::make_state_db(db, "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
                          "('j','running','bbbbbbbbbbbb',11,0);");
  std::optional<QuitPromptStrings> shown;
  // Kept so that the test can play the user and answer after on_exit_requested has returned.
  std::function<void(QuitAnswer)> answer;
  std::promise<int> exited;
  auto show = [&](QuitPromptStrings s, std::function<void(QuitAnswer)> a) {
    shown = s;
    answer = std::move(a);
  };
  on_exit_requested(state, prompts, show, [&](int c) { exited.set_value(c); });
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, (QuitPromptStrings{"Titel", "Text", "Beenden", "Weiter"}));
  answer(QuitAnswer::Keep);
  auto f = exited.get_future();
  // A timeout is the expected result: Keep must not lead to an exit, and the short wait gives a
  // wrong one time to show.
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);
  answer(QuitAnswer::Quit);
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);  // no engine held: no 5 s wait
  EXPECT_EQ(f.get(), 0);

  test::FixtureDb(db).exec("UPDATE job_state SET status='complete'");
  // Cleared so that the texts from the first request cannot be taken for a second prompt.
  shown.reset();
  // A promise can be set only once, so the second exit needs its own.
  std::promise<int> exited2;
  on_exit_requested(state, prompts, show, [&](int c) { exited2.set_value(c); });
  EXPECT_FALSE(shown.has_value());
  EXPECT_EQ(exited2.get_future().get(), 0);
}

TEST_F(EngineLinkDb, StartupResumeStartsTheEngineBare) {
  fs::path script = home.dir.path() / "standin.sh";
  fs::path seen = home.dir.path() / "stdin.txt";
  // The script copies its standard input to a file and ends when that input is closed, which lets
  // the test see what was sent and decide when the engine exits.
  test::spit(script, "#!/bin/sh\ncat > '" + seen.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  sidecar::set_sidecar_command_override([&]() -> Result<sidecar::EngineCommand> {
    sidecar::EngineCommand c;
    c.program = script;
    return c;
  });
  sidecar::SidecarState state = sidecar::new_sidecar_state();
  // The capture spans both calls, so the exact match below also proves that the first one, with
  // nothing to resume, printed nothing.
  testing::internal::CaptureStderr();
  startup_resume(state);  // nothing waiting
  EXPECT_FALSE(sidecar::engine_held(state));
  test::make_state_db(db, "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
                          "('j','running','0123456789ab',11,0);");
  startup_resume(state);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[startup-resume] spawned sidecar for active interrupted run 0123456789ab\n");
  ASSERT_TRUE(sidecar::engine_held(state));
  std::shared_ptr<sidecar::ExitNotifier> n;
  {
    // The notifier is copied out under the lock and waited on after the lock is released. Closing
    // the input ends cat and with it the script.
    auto g = state->lock();
    n = (*g)->exit_notify;
    (*g)->child->close_stdin();
  }
  ASSERT_TRUE(n->wait_for(5s));
  EXPECT_EQ(test::slurp(seen), "");  // started bare: no request line
  // Its end, with no restart under way, marked the running row interrupted.
  EXPECT_EQ(test::FixtureDb(db).text("SELECT status FROM job_state WHERE job_id='j'"), "interrupted");
  // The override captures a local path by reference, so it must be gone before this test returns.
  sidecar::set_sidecar_command_override(nullptr);
}

}  // namespace
}  // namespace orvik::sidecar
