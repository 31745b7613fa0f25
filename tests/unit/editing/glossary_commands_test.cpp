// The glossary editor's app commands against a stand-in engine: the checks come before any file,
// the staged text reaches the engine exactly as sent and is gone when the command answers, and the
// engine's arguments are the ones it expects.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dispatch/dispatcher.hpp"
#include "editing/glossary_commands.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using editing::audit_glossary_names_with;
using editing::save_glossary_with;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records its arguments (one a line) and a copy of argument `staged` (1-based), then answers.
struct StandIn {
  test::TempDir dir;
  std::string reply = R"({"ok":false,"error":"refused"})";
  int staged = 2;
  int runs = 0;
  std::function<Result<sidecar::EngineCommand>(const sidecar::OneShot&)> command() {
    return [this](const sidecar::OneShot& run) -> Result<sidecar::EngineCommand> {
      ++runs;
      sidecar::EngineCommand cmd;
      cmd.program = "/bin/sh";
      std::string d = dir.path().string();
      cmd.args = {"-c", "printf '%s\\n' \"$@\" > '" + d + "/args'; cat \"$" + std::to_string(staged) + "\" > '" + d +
                            "/staged'; printf '%s' '" + reply + "'",
                  "sh", run.subcommand};
      for (const auto& a : run.args) cmd.args.push_back(a);
      return cmd;
    };
  }
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir / "args"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST(SaveGlossaryCommand, IdFirstThenStagedAsSentAndRemoved) {
  StandIn engine;
  engine.staged = 3;  // save-glossary <id> <file>
  auto refused = test::wait_task(save_glossary_with("0123456789AB", "{}", engine.command()));
  EXPECT_EQ(refused.error(), "invalid epub_id: 0123456789AB");
  EXPECT_EQ(engine.runs, 0);

  const std::string text = "{ \"names\" : [\"Mara\"],\n  \"terms\":[] }";
  auto r = test::wait_task(save_glossary_with("0123456789ab", text, engine.command()));
  ASSERT_TRUE(r) << r.error();
  // An `ok` false reply is an answer, not a failure.
  EXPECT_EQ((*r)["error"], "refused");
  auto args = engine.args();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "save-glossary");
  EXPECT_EQ(args[1], "0123456789ab");
  EXPECT_TRUE(fs::path(args[2]).filename().string().starts_with("orvik-glossary-")) << args[2];
  EXPECT_EQ(slurp(engine.dir / "staged"), text);
  EXPECT_FALSE(fs::exists(args[2]));
}

TEST(AuditCommand, StagesAnyTextAndPassesModelAndTitleAsOneArgumentEach) {
  StandIn engine;
  engine.staged = 2;
  engine.reply = R"({"ok":true,"drop":[],"reason":"too_few","checked":1,"flagged":0})";
  auto r = test::wait_task(audit_glossary_names_with("not json [", "custom/mock", "", engine.command()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["reason"], "too_few");
  auto args = engine.args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "audit-glossary-names");
  EXPECT_TRUE(fs::path(args[1]).filename().string().starts_with("orvik-audit-"));
  EXPECT_EQ(args[2], "--model=custom/mock");
  EXPECT_EQ(args[3], "--book-title=");
  EXPECT_EQ(slurp(engine.dir / "staged"), "not json [");
  EXPECT_FALSE(fs::exists(args[1]));

  // An engine that never starts still leaves no staged file behind.
  std::string staged_seen;
  auto missing = [&](const sidecar::OneShot& run) -> Result<sidecar::EngineCommand> {
    staged_seen = run.args[0];
    sidecar::EngineCommand cmd;
    cmd.program = engine.dir / "no-such-engine";
    return cmd;
  };
  auto gone = test::wait_task(audit_glossary_names_with("[]", "m", "Title", missing));
  EXPECT_EQ(gone.error(), "audit-glossary-names spawn failed: No such file or directory");
  EXPECT_FALSE(staged_seen.empty());
  EXPECT_FALSE(fs::exists(staged_seen));
  auto unprepared = [](const sidecar::OneShot&) -> Result<sidecar::EngineCommand> { return fail("sidecar config error: x"); };
  EXPECT_EQ(test::wait_task(audit_glossary_names_with("[]", "m", "T", unprepared)).error(), "sidecar config error: x");
}

TEST(GlossaryRuns, OccurrenceCountsCheckTheBookId) {
  for (const char* bad : {"0123456789a", "0123456789abc", "0123456789aB", ""})
    EXPECT_EQ(editing::count_occurrences_run(bad).error(), std::string("invalid epub_id: ") + bad);
  EXPECT_EQ(editing::count_occurrences_run("0123456789ab")->args, std::vector<std::string>{"0123456789ab"});
}

}  // namespace
}  // namespace orvik
