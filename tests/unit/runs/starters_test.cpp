/*
 * Checks how four run-starting commands turn camelCase JSON arguments into the one-line JSON
 * requests an engine process reads. The first group of tests calls the request builders directly,
 * through call, and compares the resulting line or refusal with exact text. The second group
 * registers the real commands in a table and runs them against a small shell script that echoes
 * each request into the log. The engine state and the override hooks belong to the process and not
 * to a fixture, so SetUp installs them and TearDown must clear them again.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "common/ids.hpp"
#include "db/paths.hpp"
#include "keychain/protect.hpp"
#include "sidecar/link.hpp"
#include "runs/commands.hpp"
#include "runs/starters.hpp"
#include "sidecar/engine.hpp"
#include "support/command_call.hpp"
#include "support/request_line.hpp"
#include "support/test_env.hpp"

namespace orvik::runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The line a starter would send for these arguments (job id "J"), or "error: " and the answer.
using Builder = test::RequestBuilder;
// One builder for each starter, kept at namespace scope because the case tables below hold plain
// pointers to them.
const Builder kTranslation = test::request_builder(start_translation_request);
const Builder kBatch = test::request_builder(start_batch_translation_request);
const Builder kGlossary = test::request_builder(start_glossary_request);
const Builder kRecover = test::request_builder(recover_batch_request);

std::string call(const Builder& b, const char* command, const Json& args) { return test::request_line(b, command, args); }

// Gives each test its own temporary home and an output path that is already canonical, so the path
// a builder sends back can be compared byte for byte. Members are initialised in declaration
// order: home must stay first, since out_dir resolves a directory that home creates, and out is
// built from out_dir.
struct RunStarters : testing::Test {
  test::FakeHome home;
  // The output folder as the check hands it back: canonical.
  std::string out_dir = fs::canonical(home.dir.path()).string();
  // The space and the parentheses need no JSON escaping, so this text can be pasted unchanged into
  // the expected lines.
  std::string out = out_dir + "/Book (French).epub";
};

// Compares complete lines, so a renamed, missing, extra or moved field fails the test. Each
// starter is tried with few arguments and, in a later case, with more of the optional ones.
TEST_F(RunStarters, ArgumentsMapToRequestFields) {
  // The bare 7 among the boundaries shows that entries pass through without a check of their
  // shape: the list must be a sequence, but what it holds is forwarded as it came. The keys of the
  // object come out sorted, anchor first and title last.
  const Json boundaries = Json::parse(R"([{"title":"One","block_index":3,"kind":"h1","anchor":null},7])");
  struct Case {
    const char* command;
    // Points at one of the namespace constants and owns nothing.
    const Builder* build;
    Json args;
    std::string line;
  };
  // Field order is the builder's and not the caller's: polishTemperature is given right after
  // translateTemperature, yet is sent after chapter_concurrency. It also differs by command, as
  // output_path follows glossary_mode in a batch but comes after the custom instructions in a
  // plain start. Numbers with a fractional type are written as such, so 1 becomes 1.0 and 12
  // becomes 12.0, while chapterConcurrency 8 stays 8. Values such as false, an empty text, an
  // empty list or an empty object are still sent; leaving them out would lose a choice the caller
  // made.
  const std::vector<Case> cases = {
      {"start_translation", &kTranslation,
       {{"target", "French"}, {"model", "gpt-5.4"}, {"glossaryMode", "off"}, {"polishMode", "off"},
        {"polishIntensity", "standard"}, {"polishCustomInstructions", ""}, {"translateCustomInstructions", ""},
        // null is the same as absent
        {"epubPath", nullptr}, {"bilingualMode", nullptr}, {"outputPath", nullptr}},
       R"({"cmd":"start","job_id":"J","target":"French","model":"gpt-5.4","glossary_mode":"off",)"
       R"("polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"",)"
       R"("translate_custom_instructions":""})"},
      {"start_translation", &kTranslation,
       {{"epubPath", "/books/a b.epub"}, {"epubId", "0123456789ab"}, {"target", "French"},
        {"model", "claude-sonnet-4-6"}, {"glossaryMode", "auto"}, {"polishMode", "auto"},
        {"polishIntensity", "strong"}, {"polishCustomInstructions", "keep \"it\"\nshort"},
        {"translateCustomInstructions", "tú"}, {"outputPath", out}, {"polishModel", "pm"},
        {"glossaryFastModel", "gf"}, {"glossaryStyleModel", "gs"}, {"namePolicy", "preserve"},
        {"deepAnalysis", false}, {"deepTerms", true}, {"seriesSeedEpubId", "abcdef012345"},
        {"bilingualMode", true}, {"bilingualOrder", "original_first"}, {"translateTemperature", 1},
        {"polishTemperature", 0.7}, {"deepseekThinking", "max"}, {"openaiReasoning", "low"},
        {"anthropicThinking", "on"}, {"geminiThinking", "high"}, {"chapterConcurrency", 8},
        {"skipBoilerplate", false}, {"includeColophon", true}, {"reviewTranslation", false},
        {"reviewModel", "rm"}, {"chapterOverrides", {{"c2", false}, {"c1", true}}},
        {"retranslateChapterIds", Json::array({"c3", "c4"})}, {"glossaryScope", true}, {"resplitBoundaries", boundaries},
        {"collectFields", Json::array()}, {"costEstimateUsd", 0.25}},
       R"({"cmd":"start","job_id":"J","epub_path":"/books/a b.epub","epub_id":"0123456789ab","target":"French",)"
       R"("model":"claude-sonnet-4-6","glossary_mode":"auto","polish_mode":"auto","polish_intensity":"strong",)"
       R"("polish_custom_instructions":"keep \"it\"\nshort","translate_custom_instructions":"tú",)"
       R"("output_path":")" + out + R"(","polish_model":"pm","glossary_fast_model":"gf",)"
       R"("glossary_style_model":"gs","name_policy":"preserve","deep_analysis":false,"deep_terms":true,)"
       R"("series_seed_epub_id":"abcdef012345","bilingual_mode":true,"bilingual_order":"original_first",)"
       R"("translate_temperature":1.0,"deepseek_thinking":"max","openai_reasoning":"low",)"
       R"("anthropic_thinking":"on","gemini_thinking":"high","chapter_concurrency":8,"polish_temperature":0.7,)"
       R"("skip_boilerplate":false,"include_colophon":true,"review_translation":false,"review_model":"rm",)"
       R"("chapter_overrides":{"c1":true,"c2":false},"retranslate_chapter_ids":["c3","c4"],)"
       R"("glossary_scope":true,"resplit_boundaries":[{"anchor":null,"block_index":3,"kind":"h1","title":"One"},7],)"
       R"("collect_fields":[],"cost_estimate_usd":0.25})"},
      {"start_batch_translation", &kBatch,
       {{"target", "German"}, {"model", "gpt-5.4"}, {"glossaryMode", "off"}, {"outputPath", out}},
       R"({"cmd":"start_batch","job_id":"J","target":"German","model":"gpt-5.4","glossary_mode":"off",)"
       R"("output_path":")" + out + R"("})"},
      {"start_batch_translation", &kBatch,
       {{"epubPath", "/b.epub"}, {"epubId", "aaaaaaaaaaaa"}, {"target", "German"}, {"model", "m"},
        {"glossaryMode", "auto"}, {"outputPath", out}, {"deepAnalysis", true}, {"seriesSeedEpubId", "bbbbbbbbbbbb"},
        {"glossaryFastModel", "gf"}, {"glossaryStyleModel", "gs"}, {"namePolicy", "domesticate"},
        {"deepTerms", true}, {"bilingualMode", false}, {"bilingualOrder", "translation_first"},
        {"translateTemperature", 0.3}, {"deepseekThinking", "high"}, {"openaiReasoning", "off"},
        {"anthropicThinking", "off"}, {"geminiThinking", "low"}, {"skipBoilerplate", true},
        {"includeColophon", false}, {"translateCustomInstructions", ""}, {"reviewTranslation", true},
        {"reviewModel", "rm"}, {"chapterOverrides", Json::object()}, {"retranslateChapterIds", Json::array()},
        {"glossaryScope", false}, {"resplitBoundaries", Json::array()}, {"collectFields", Json::array({"terms"})},
        {"costEstimateUsd", 12}},
       R"({"cmd":"start_batch","job_id":"J","epub_path":"/b.epub","epub_id":"aaaaaaaaaaaa","target":"German",)"
       R"("model":"m","glossary_mode":"auto","output_path":")" + out + R"(","deep_analysis":true,)"
       R"("series_seed_epub_id":"bbbbbbbbbbbb","glossary_fast_model":"gf","glossary_style_model":"gs",)"
       R"("name_policy":"domesticate","deep_terms":true,"bilingual_mode":false,"bilingual_order":"translation_first",)"
       R"("translate_temperature":0.3,"deepseek_thinking":"high","openai_reasoning":"off","anthropic_thinking":"off",)"
       R"("gemini_thinking":"low","skip_boilerplate":true,"include_colophon":false,"translate_custom_instructions":"",)"
       R"("review_translation":true,"review_model":"rm","chapter_overrides":{},"retranslate_chapter_ids":[],)"
       R"("glossary_scope":false,"resplit_boundaries":[],"collect_fields":["terms"],"cost_estimate_usd":12.0})"},
      {"start_glossary", &kGlossary, {{"epubPath", "/tmp/x/source.epub"}, {"target", "Swedish"}},
       R"({"cmd":"start_glossary","job_id":"J","epub_path":"/tmp/x/source.epub","target":"Swedish"})"},
      {"start_glossary", &kGlossary,
       {{"epubPath", "/b.epub"}, {"target", "Swedish"}, {"glossaryFastModel", "gf"}, {"glossaryStyleModel", "gs"},
        {"namePolicy", "preserve"}, {"deepAnalysis", false}, {"deepTerms", true}, {"deepseekThinking", "low"},
        {"openaiReasoning", "high"}, {"anthropicThinking", "on"}, {"geminiThinking", "medium"},
        {"seriesSeedEpubId", "cccccccccccc"}, {"autoGlossary", true}, {"resplitBoundaries", boundaries},
        {"collectFields", Json::array({"idiomatic_phrases"})}, {"batch", false}, {"chapterOverrides", {{"x", true}}},
        {"glossaryScope", true}},
       R"({"cmd":"start_glossary","job_id":"J","epub_path":"/b.epub","target":"Swedish","glossary_fast_model":"gf",)"
       R"("glossary_style_model":"gs","name_policy":"preserve","deep_analysis":false,"deep_terms":true,)"
       R"("series_seed_epub_id":"cccccccccccc","auto_glossary":true,)"
       R"("resplit_boundaries":[{"anchor":null,"block_index":3,"kind":"h1","title":"One"},7],)"
       R"("collect_fields":["idiomatic_phrases"],"batch":false,"chapter_overrides":{"x":true},"glossary_scope":true,)"
       R"("deepseek_thinking":"low","openai_reasoning":"high","anthropic_thinking":"on","gemini_thinking":"medium"})"},
      {"recover_batch", &kRecover, {{"epubId", "0123456789ab"}},
       R"({"cmd":"recover_batch","job_id":"J","epub_id":"0123456789ab"})"},
      {"recover_batch", &kRecover, {{"epubId", "0123456789ab"}, {"model", "gpt-5.4-mini"}},
       R"({"cmd":"recover_batch","job_id":"J","epub_id":"0123456789ab","model":"gpt-5.4-mini"})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the arguments
  // printed with it tell apart cases that share a command.
  for (const auto& c : cases) EXPECT_EQ(call(*c.build, c.command, c.args), c.line) << c.command << " " << c.args;
}

// A path given through a symbolic link must be sent with the link resolved, in both commands that
// take an output path. The file x.epub is not created here, so resolution has to work when just
// the folder exists.
TEST_F(RunStarters, OutputPathReachesTheEngineInItsCanonicalForm) {
  fs::create_directories(home.dir.path() / "Documents" / "Books");
  fs::create_directory_symlink(home.dir.path() / "Documents" / "Books", home.dir.path() / "shelf");
  const std::string via_link = (home.dir.path() / "shelf" / "x.epub").string();
  // Starts from out_dir and not from home.dir.path(), because the temporary folder may itself lie
  // behind a link, and the expected text has to be canonical along its whole length.
  const std::string expected = out_dir + "/Documents/Books/x.epub";
  EXPECT_EQ(call(kBatch, "start_batch_translation",
                 {{"target", "G"}, {"model", "m"}, {"glossaryMode", "off"}, {"outputPath", via_link}}),
            R"({"cmd":"start_batch","job_id":"J","target":"G","model":"m","glossary_mode":"off","output_path":")" +
                expected + R"("})");
  std::string line = call(kTranslation, "start_translation",
                          {{"target", "G"}, {"model", "m"}, {"glossaryMode", "off"}, {"polishMode", "off"},
                           {"polishIntensity", "light"}, {"polishCustomInstructions", ""},
                           {"translateCustomInstructions", ""}, {"outputPath", via_link}});
  // The key and both quotes are part of the searched text, so a longer or shorter path that merely
  // contains the expected one does not match. The other fields of this command are left to the
  // mapping test.
  const std::string member = R"("output_path":")" + expected + R"(")";
  EXPECT_NE(line.find(member), std::string::npos) << line;
}

// Covers the exact wording of each refusal and which one wins when several arguments are bad. The
// order is argument kinds, then ids, then the book path, then the output path.
TEST_F(RunStarters, RefusalsComeInTheirOrder) {
  // The three base sets are valid for their commands, so in a case that changes one argument that
  // argument alone can cause the refusal. The batch set carries an output path because that
  // command requires the key, while the plain start accepts its absence.
  const Json tr = {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"}, {"polishMode", "off"},
                   {"polishIntensity", "light"}, {"polishCustomInstructions", ""},
                   {"translateCustomInstructions", ""}};
  const Json ba = {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"}, {"outputPath", out}};
  const Json gl = {{"epubPath", "/b.epub"}, {"target", "French"}};
  // Works on a copy of the base, so one case cannot affect the next. A key already in the base is
  // replaced: the batch cases with a bad outputPath override the good one in ba.
  auto with = [](Json base, const Json& more) {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  // Kept as the text that is passed in, since the refusal must quote the caller's own path.
  const std::string in_app_data = (home.app_data() / "out.epub").string();
  fs::create_directories(home.app_data());
  // A name whose temporary names beside it would be longer than the folder allows.
  const std::size_t fits = static_cast<std::size_t>(::pathconf(out_dir.c_str(), _PC_NAME_MAX)) - db::kOutputTempNameExtra;
  // Builds a name exactly one byte over the limit. With a folder limit of 255 and the 15 extra
  // bytes named in the answer, fits is 240; 236 letters and the five bytes of ".epub" make 241,
  // which is the fits + 1 the message reports.
  const std::string too_long = std::string(fits - 4, 'n') + ".epub";
  const std::string too_long_answer = fmt::format(
      "output_path file name is too long: {} bytes, and a name in this folder may have at most {} (the book is first "
      "written under a temporary name 15 bytes longer). Choose a shorter name: {}",
      fits + 1, fits, too_long);
  struct Case {
    const char* command;
    const Builder* build;
    Json args;
    // Either the bare refusal or, for errors about argument kinds, the full text with its "error:
    // " prefix; the loop below accepts both.
    std::string answer;
  };
  // Several bad ids are twelve characters long, like the good ones, so length alone cannot reject
  // them: "../../etc/xx", "..........ab" and "ab/cdef01234" fail on their characters, and
  // 0123456789AB on its capitals. Others have eleven or thirteen. A bad seriesSeedEpubId is
  // reported under the name epub_id as well. For the count, 4294967296 is 2 to the power 32, the
  // first value that no longer fits u32, and -1 is the first below its range.
  const std::vector<Case> cases = {
      // Book ids: every one that is forwarded, in every starter.
      {"start_translation", &kTranslation, with(tr, {{"epubId", "0123456789AB"}}), "invalid epub_id: 0123456789AB"},
      {"start_translation", &kTranslation, with(tr, {{"epubId", "../../etc/xx"}}), "invalid epub_id: ../../etc/xx"},
      {"start_translation", &kTranslation, with(tr, {{"seriesSeedEpubId", "0123456789a"}}),
       "invalid epub_id: 0123456789a"},
      {"start_batch_translation", &kBatch, with(ba, {{"epubId", "0123456789abc"}}), "invalid epub_id: 0123456789abc"},
      {"start_batch_translation", &kBatch, with(ba, {{"seriesSeedEpubId", "..........ab"}}),
       "invalid epub_id: ..........ab"},
      {"start_glossary", &kGlossary, with(gl, {{"seriesSeedEpubId", "ab/cdef01234"}}), "invalid epub_id: ab/cdef01234"},
      {"recover_batch", &kRecover, {{"epubId", "0123456789AB"}}, "invalid epub_id: 0123456789AB"},
      {"recover_batch", &kRecover, {{"epubId", ""}}, "invalid epub_id: "},
      // The book path must be absolute.
      {"start_translation", &kTranslation, with(tr, {{"epubPath", "book.epub"}}), "epub_path must be absolute: book.epub"},
      {"start_batch_translation", &kBatch, with(ba, {{"epubPath", "../b.epub"}}), "epub_path must be absolute: ../b.epub"},
      {"start_glossary", &kGlossary, with(gl, {{"epubPath", ""}}), "epub_path must be absolute: "},
      // The output path.
      {"start_translation", &kTranslation, with(tr, {{"outputPath", "out.epub"}}), "output_path must be absolute: out.epub"},
      {"start_translation", &kTranslation, with(tr, {{"outputPath", in_app_data}}),
       "output_path must not be inside the app data directory (that's internal state, not user output): " +
           in_app_data},
      {"start_batch_translation", &kBatch, with(ba, {{"outputPath", in_app_data}}),
       "output_path must not be inside the app data directory (that's internal state, not user output): " +
           in_app_data},
      {"start_translation", &kTranslation, with(tr, {{"outputPath", out_dir + "/" + too_long}}), too_long_answer},
      {"start_batch_translation", &kBatch, with(ba, {{"outputPath", out_dir + "/" + too_long}}), too_long_answer},
      // The first failing check decides: ids, then the book path, then the output path.
      {"start_translation", &kTranslation,
       with(tr, {{"epubId", "X"}, {"epubPath", "rel"}, {"outputPath", "rel"}}), "invalid epub_id: X"},
      {"start_batch_translation", &kBatch, with(ba, {{"epubPath", "rel"}, {"outputPath", "rel"}}),
       "epub_path must be absolute: rel"},
      // Argument kinds are refused before any check.
      {"start_translation", &kTranslation, with(tr, {{"epubId", "X"}, {"chapterConcurrency", -1}}),
       "error: invalid args `chapterConcurrency` for command `start_translation`: invalid value: integer `-1`, "
       "expected u32"},
      {"start_translation", &kTranslation, with(tr, {{"chapterConcurrency", 4294967296}}),
       "error: invalid args `chapterConcurrency` for command `start_translation`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"start_batch_translation", &kBatch, with(ba, {{"chapterOverrides", {{"c1", true}, {"c2", "no"}}}}),
       "error: invalid args `chapterOverrides` for command `start_batch_translation`: invalid type: a string, "
       "expected a boolean"},
      {"start_glossary", &kGlossary, with(gl, {{"resplitBoundaries", Json::object()}}),
       "error: invalid args `resplitBoundaries` for command `start_glossary`: invalid type: a map, expected "
       "a sequence"},
      {"start_batch_translation", &kBatch, Json{{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"}},
       "error: invalid args `outputPath` for command `start_batch_translation`: command start_batch_translation "
       "missing required key outputPath"},
  };
  for (const auto& c : cases) {
    std::string got = call(*c.build, c.command, c.args);
    // A refusal comes back from call with "error: " in front, so the prefix is added where the
    // table leaves it out.
    std::string want = c.answer.starts_with("error: ") ? c.answer : "error: " + c.answer;
    EXPECT_EQ(got, want) << c.command << " " << c.args;
  }
  // A fraction or a text where a count belongs is a wrong kind too (the wording is the reader's).
  for (Json bad : {Json(2.5), Json("4"), Json(true)}) {
    // Just the prefix is compared, which still pins the argument and the command that get the
    // blame.
    std::string got = call(kTranslation, "start_translation", with(tr, {{"chapterConcurrency", bad}}));
    EXPECT_TRUE(got.starts_with("error: invalid args `chapterConcurrency` for command `start_translation`: "))
        << got;
  }
  // One wrong element, here the number after "a", refuses the whole list and is reported under the
  // name of the argument, not by its position.
  std::string got = call(kTranslation, "start_translation", with(tr, {{"retranslateChapterIds", Json::array({"a", 1})}}));
  EXPECT_TRUE(got.starts_with("error: invalid args `retranslateChapterIds` for command `start_translation`: ")) << got;
}

// ---- The commands with a stand-in engine ---------------------------------------------------------

// Logs every request line on standard error, like the real engine.
constexpr const char* kStandIn = R"(#!/bin/sh
while IFS= read -r line; do
  printf '%s\n' "$line" >&2
  case "$line" in *'"cmd":"shutdown"'*) exit 0 ;; esac
done
)";

// Runs the registered commands from start to finish with a shell script as the engine. Everything
// is placed below the temporary home, and the environment is set before SetUp runs, because
// ScopedEnv objects are members. As lib is used to build db, it must stay declared above it.
struct StarterCommands : RunStarters {
  // Keeps a D-Bus client in the code under test away from the session bus of the machine that runs
  // the tests.
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  fs::path lib = home.dir.path() / "lib";
  test::ScopedEnv db{"ORVIK_STATE_DB", (lib / "state.db").string()};
  fs::path script = home.dir.path() / "standin.sh";
  // Goes up each time the override is asked for an engine command, so it counts attempts to start,
  // including those that fail afterwards.
  int spawns = 0;
  dispatch::CommandTable table;

  // The script has to exist and be executable before a command can start it, and the hooks must be
  // in place before the first call to run.
  void SetUp() override {
    keychain::forget_master_key_for_tests();
    test::spit(script, kStandIn);
    // A freshly written file normally has no execute permission, and without it the script could
    // not be started as a program.
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(lib);
    // The lambda holds a pointer to this fixture, so it must not outlive the test; TearDown
    // removes it.
    sidecar::set_sidecar_command_override([this]() -> Result<sidecar::EngineCommand> {
      ++spawns;
      sidecar::EngineCommand c;
      c.program = script;
      return c;
    });
    // Answers zero without touching a database, so a start does not depend on a state database
    // being there.
    sidecar::set_mark_interrupted([](const fs::path&) -> Result<std::uint64_t> { return 0; });
    register_runs_commands(table);
  }
  // Stops the engine first, while its script and log folder still exist, and then drops the hooks.
  // An engine left in the shared state would be reused by the next test, whose spawn count and
  // engine_held checks would then be wrong.
  void TearDown() override {
    sidecar::kill_held_engine(sidecar::app_sidecar_state());
    sidecar::set_sidecar_command_override(nullptr);
    sidecar::set_mark_interrupted(nullptr);
    keychain::forget_master_key_for_tests();
  }

  // Goes through the table by name, so registration and argument reading are exercised along with
  // the starter.
  Result<Json> run(const std::string& name, const Json& args) {
    return test::call_command(table, name, args);
  }
  // Joins the contents of the files in the log folder. If the folder does not exist yet, the error
  // code overload yields an empty range instead of throwing, and the result is an empty text.
  std::string engine_log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lib / "logs", ec)) all += test::slurp(e.path());
    return all;
  }
  // The script writes from another process, so its output arrives some time after the command has
  // answered. This looks again every 20 ms, returns as soon as the text is there, and gives up
  // after five seconds.
  bool log_has(const std::string& text) const {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (engine_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// The first command starts the engine and the next three must reuse it. Each answer is a version 4
// UUID, and the same id must appear in the request that was written.
TEST_F(StarterCommands, EveryStarterAnswersAFreshJobIdAndWritesOneLineToOneEngine) {
  auto a = run("start_glossary", {{"epubPath", "/b.epub"}, {"target", "French"}});
  auto b = run("recover_batch", {{"epubId", "0123456789ab"}});
  auto c = run("start_batch_translation",
               {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"}, {"outputPath", out}});
  auto d = run("start_translation", {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"},
                                     {"polishMode", "off"}, {"polishIntensity", "light"},
                                     {"polishCustomInstructions", ""}, {"translateCustomInstructions", ""}});
  std::vector<std::string> ids;
  for (const auto* r : {&a, &b, &c, &d}) {
    ASSERT_TRUE(r->has_value()) << r->error();
    ASSERT_TRUE((*r)->is_string());
    EXPECT_TRUE(is_uuid_v4((*r)->get<std::string>()));
    ids.push_back((*r)->get<std::string>());
  }
  // Four successful commands, one start.
  EXPECT_EQ(spawns, 1);
  // std::unique only finds equal neighbours, so the ids have to be sorted before it can show that
  // all four differ.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // Waits for the request sent last. One script reads the requests in order and echoes each before
  // it reads the next, so once this one is logged the three earlier ones are too, and a single
  // read of the log is enough.
  ASSERT_TRUE(log_has("[stderr] {\"cmd\":\"start\",\"job_id\":\"" + d->get<std::string>() + "\""));
  std::string log = engine_log();
  // These texts run from the "[stderr] " mark to the newline, so an extra field at the end of a
  // request or two requests run together would not match.
  const std::string lines[] = {
      "[stderr] {\"cmd\":\"start_glossary\",\"job_id\":\"" + a->get<std::string>() +
          "\",\"epub_path\":\"/b.epub\",\"target\":\"French\"}\n",
      "[stderr] {\"cmd\":\"recover_batch\",\"job_id\":\"" + b->get<std::string>() +
          "\",\"epub_id\":\"0123456789ab\"}\n",
      "[stderr] {\"cmd\":\"start_batch\",\"job_id\":\"" + c->get<std::string>() +
          "\",\"target\":\"French\",\"model\":\"m\",\"glossary_mode\":\"off\",\"output_path\":\"" + out + "\"}\n",
  };
  std::size_t at = 0;
  for (const auto& l : lines) {
    auto pos = log.find(l, at);
    ASSERT_NE(pos, std::string::npos) << l << "\n in:\n" << log;
    // The next search begins at this match, so a request logged out of order is not found.
    at = pos;
  }
}

// A refused argument must be noticed before the engine is touched: no command is asked for, no
// engine is held, and the log folder is not even created.
TEST_F(StarterCommands, RefusalsStartNoEngine) {
  fs::create_directories(home.app_data());
  std::string bad_out = (home.app_data() / "x.epub").string();
  auto r = run("start_translation", {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"},
                                     {"polishMode", "off"}, {"polishIntensity", "light"},
                                     {"polishCustomInstructions", ""}, {"translateCustomInstructions", ""},
                                     {"outputPath", bad_out}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "output_path must not be inside the app data directory (that's internal state, not user output): " +
                bad_out);
  EXPECT_EQ(run("recover_batch", {{"epubId", "0123456789AB"}}).error(), "invalid epub_id: 0123456789AB");
  EXPECT_EQ(run("start_glossary", {{"epubPath", "b.epub"}, {"target", "French"}}).error(),
            "epub_path must be absolute: b.epub");
  EXPECT_EQ(spawns, 0);
  EXPECT_FALSE(sidecar::engine_held(sidecar::app_sidecar_state()));
  EXPECT_FALSE(fs::exists(lib / "logs"));
}

// While the shared state is marked as respawning, a starter must answer with a request to retry
// and neither start a second engine nor queue its line.
TEST_F(StarterCommands, DuringARestartEveryStarterRefusesAndStartsNothing) {
  {
    // The braces end the guard before any command runs; a starter that takes the same lock would
    // otherwise wait for this test.
    auto g = sidecar::app_sidecar_state()->lock();
    ASSERT_TRUE(g.has_value());
    (*g)->respawning = true;
  }
  // The arguments are valid for each command, so the restart is the only reason left to refuse.
  const std::pair<const char*, Json> calls[] = {
      {"start_translation", {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"}, {"polishMode", "off"},
                             {"polishIntensity", "light"}, {"polishCustomInstructions", ""},
                             {"translateCustomInstructions", ""}}},
      {"start_batch_translation", {{"target", "French"}, {"model", "m"}, {"glossaryMode", "off"}, {"outputPath", out}}},
      {"start_glossary", {{"epubPath", "/b.epub"}, {"target", "French"}}},
      {"recover_batch", {{"epubId", "0123456789ab"}}},
  };
  for (const auto& [name, args] : calls) {
    auto r = run(name, args);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Sidecar is restarting (likely after a key save) — please retry in a moment.") << name;
    // Counted in bytes: the text has 75 characters, and the long dash takes three bytes in UTF-8,
    // which gives 77. A plain hyphen or a badly encoded dash would change the size.
    EXPECT_EQ(r.error().size(), 77u);
  }
  {
    // The flag lives in state shared by the whole process, so it is cleared before the next
    // checks.
    auto g = sidecar::app_sidecar_state()->lock();
    (*g)->respawning = false;
  }
  EXPECT_EQ(spawns, 0);
  EXPECT_FALSE(sidecar::engine_held(sidecar::app_sidecar_state()));
  // The checks still come first: a bad id is named even during a restart.
  {
    auto g = sidecar::app_sidecar_state()->lock();
    (*g)->respawning = true;
  }
  // Were the restart looked at first, this call would return the retry message, and the user would
  // learn of the bad id only on the second try.
  EXPECT_EQ(run("recover_batch", {{"epubId", "X"}}).error(), "invalid epub_id: X");
  {
    auto g = sidecar::app_sidecar_state()->lock();
    (*g)->respawning = false;
  }
}

// A start that fails must not leave a half-made engine behind, or the next command would write to
// something that is not running.
TEST_F(StarterCommands, AFailedStartLeavesNoEngineAndTheNextStartTriesAgain) {
  // Replaces the hook from SetUp with one that names a program that does not exist. The counter
  // goes up before the spawn is tried, so this failure counts as one.
  sidecar::set_sidecar_command_override([this]() -> Result<sidecar::EngineCommand> {
    ++spawns;
    sidecar::EngineCommand c;
    c.program = home.dir.path() / "no-such-engine";
    return c;
  });
  auto r = run("recover_batch", {{"epubId", "0123456789ab"}});
  ASSERT_FALSE(r.has_value());
  // Only the start of the message is fixed here; what follows is the detail of the failure.
  EXPECT_TRUE(r.error().starts_with("sidecar spawn failed: ")) << r.error();
  EXPECT_FALSE(sidecar::engine_held(sidecar::app_sidecar_state()));
  sidecar::set_sidecar_command_override([this]() -> Result<sidecar::EngineCommand> {
    ++spawns;
    sidecar::EngineCommand c;
    c.program = script;
    return c;
  });
  EXPECT_TRUE(run("recover_batch", {{"epubId", "0123456789ab"}}).has_value());
  // One failed attempt and one good one. A total of 1 would mean the second command had not tried
  // again.
  EXPECT_EQ(spawns, 2);
  EXPECT_TRUE(sidecar::engine_held(sidecar::app_sidecar_state()));
}

}  // namespace
}  // namespace orvik::runs
