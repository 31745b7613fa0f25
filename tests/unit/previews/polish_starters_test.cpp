/*
 * Checks how the three polish starters turn page arguments into a request line, and how a polish
 * sample is read back from disk. Each starter is wrapped once in a builder that answers the line
 * or "error: " and a message, so accepted and refused calls are both compared as plain strings.
 * The request tests share a fixture with a temporary home and a base set of arguments, and each
 * case lays its own changes over that base. The content test instead works on one folder step by
 * step, so its steps depend on those before them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "previews/polish_commands.hpp"
#include "previews/polish_content.hpp"
#include "protocol/requests.hpp"
#include "support/request_line.hpp"
#include "support/test_env.hpp"

namespace orvik::previews {
namespace {

namespace fs = std::filesystem;
using dispatch::ArgError;
using dispatch::Args;

// The line a starter would send for these arguments (job id "J"), or "error: " and the answer.
using Builder = test::RequestBuilder;
const Builder kPolish = test::request_builder(start_polish_request);
const Builder kBatch = test::request_builder(start_polish_batch_request);
const Builder kSample = test::request_builder(start_polish_preview_request);

std::string call(const Builder& b, const char* command, const Json& args) { return test::request_line(b, command, args); }

// Lays `more` over a copy of `base`, replacing keys that are there and adding new ones. The copy
// keeps the shared `head` the same for the next case. A null in `more` is stored as a null member
// rather than removing the key, which lets a case tell null from absent.
Json with(Json base, const Json& more) {
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

struct PolishStarters : testing::Test {
  test::FakeHome home;
  // `home` must be declared before this member, because its path is read here. The cases paste the
  // string into the expected JSON as it is, so it may hold no character that JSON would escape.
  std::string out = fs::canonical(home.dir.path()).string() + "/Book (Polished).epub";
  // Five arguments that, with the job id, make the six fields of the shortest line. The empty
  // instructions are sent as "" and not left out.
  const Json head = {{"epubId", "0123456789ab"}, {"targetLanguage", "French"}, {"model", "claude-sonnet-4-6"},
                     {"intensity", "standard"}, {"customInstructions", ""}};
};

TEST_F(PolishStarters, ArgumentsBecomeTheRequestLineInItsOrder) {
  const std::string lead = R"({"cmd":"%s","job_id":"J","epub_id":"0123456789ab","target_language":"French",)"
                           R"("model":"claude-sonnet-4-6","intensity":"standard","custom_instructions":"")";
  // `lead` ends without a comma or a brace, so `rest` must be empty or begin with a comma:
  // line("start_polish", "") is just the six fields, closed.
  auto line = [&](const char* cmd, const std::string& rest) {
    std::string l = lead;
    l.replace(l.find("%s"), 2, cmd);
    return l + rest + "}";
  };
  // The output path is not in this set because the batch writes it before the critic fields; the
  // cases add it themselves.
  const Json every = {{"criticModel", "claude-haiku-4-5-20251001"}, {"criticDisable", false}, {"criticGuidanceOnly", true},
                      {"includeAnalysis", true}, {"forceFresh", true}, {"polishTemperature", 0.5},
                      {"deepseekThinking", "high"}, {"openaiReasoning", "low"}, {"anthropicThinking", "off"},
                      {"geminiThinking", "low"}, {"includeColophon", false}, {"chapterConcurrency", 4},
                      {"costEstimateUsd", 1.25}};
  // Stops before the concurrency and the cost estimate, since the batch line has the second
  // without the first. Each case appends the ending its command writes.
  const std::string every_tail =
      R"(,"critic_model":"claude-haiku-4-5-20251001","critic_disable":false,"critic_guidance_only":true,)"
      R"("include_analysis":true,"force_fresh":true,"polish_temperature":0.5,"deepseek_thinking":"high",)"
      R"("openai_reasoning":"low","anthropic_thinking":"off","gemini_thinking":"low","include_colophon":false)";
  struct Case {
    const char* command;
    const Builder* build;
    Json args;
    std::string line;
  };
  // The last case cuts the 8 characters of "standard" out of the expected line and puts "odd"
  // there: the starter passes an unknown intensity on. The case before it shows that the sample
  // ignores even a relative output path, which it never sends.
  const std::vector<Case> cases = {
      // Nothing optional: only the six fields; null counts as absent.
      {"start_polish", &kPolish, with(head, {{"outputPath", nullptr}, {"criticDisable", nullptr}}), line("start_polish", "")},
      {"start_polish", &kPolish, with(head, every),
       line("start_polish", every_tail + R"(,"chapter_concurrency":4,"cost_estimate_usd":1.25)")},
      {"start_polish", &kPolish, with(head, {{"outputPath", out}}), line("start_polish", R"(,"output_path":")" + out + "\"")},
      // The batch always carries its output and never a chapter concurrency.
      {"start_polish_batch", &kBatch, with(with(head, every), {{"outputPath", out}}),
       line("start_polish_batch", R"(,"output_path":")" + out + "\"" + every_tail + R"(,"cost_estimate_usd":1.25)")},
      // The sample takes the levels and the temperature only; 0 is sent.
      {"start_polish_preview", &kSample, with(head, {{"polishTemperature", 0}, {"criticModel", "x"}, {"outputPath", "rel"}}),
       line("start_polish_preview", R"(,"polish_temperature":0.0)")},
      {"start_polish_preview", &kSample, with(head, {{"intensity", "odd"}}),
       line("start_polish_preview", "").replace(line("start_polish_preview", "").find("standard"), 8, "odd")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(*c.build, c.command, c.args), c.line) << c.command << " " << c.args;
}

TEST_F(PolishStarters, RefusalsComeBeforeAnythingIsSent) {
  // Only the folder is created, not out.epub, so the refusal rests on where the path lies and not
  // on a file being there.
  const std::string in_app_data = (home.app_data() / "out.epub").string();
  fs::create_directories(home.app_data());
  struct Case {
    const char* command;
    const Builder* build;
    Json args;
    std::string prefix;
  };
  // "../../etc/xx" has twelve characters, as a valid id does, so a check of length alone would let
  // it through. The batch is refused for lacking an output path, which `start_polish` may leave
  // out, and a null is no substitute for the required instructions.
  const std::vector<Case> cases = {
      {"start_polish", &kPolish, with(head, {{"epubId", "0123456789AB"}}), "error: invalid epub_id: 0123456789AB"},
      {"start_polish_batch", &kBatch, with(head, {{"epubId", "../../etc/xx"}, {"outputPath", out}}), "error: invalid epub_id: ../../etc/xx"},
      {"start_polish_preview", &kSample, with(head, {{"epubId", ""}}), "error: invalid epub_id: "},
      // An empty output path is a path, and is refused.
      {"start_polish", &kPolish, with(head, {{"outputPath", ""}}), "error: output_path must be absolute: "},
      {"start_polish", &kPolish, with(head, {{"outputPath", in_app_data}}), "error: output_path must not be inside the app data directory"},
      {"start_polish_batch", &kBatch, head, "error: invalid args `outputPath`"},
      {"start_polish", &kPolish, with(head, {{"chapterConcurrency", -1}}), "error: invalid args `chapterConcurrency`"},
      {"start_polish", &kPolish, with(head, {{"chapterConcurrency", 1.5}}), "error: invalid args `chapterConcurrency`"},
      {"start_polish", &kPolish, with(head, {{"customInstructions", nullptr}}), "error: invalid args `customInstructions`"},
  };
  for (const auto& c : cases) {
    std::string got = call(*c.build, c.command, c.args);
    EXPECT_TRUE(got.starts_with(c.prefix)) << c.command << " " << c.args << "\n  got: " << got;
  }
}

// Each expectation meets the first thing still wrong, so the steps follow the reader's own order:
// summary, sid, translated chapter, polished chapter. Moving a step changes which message comes
// back.
TEST(PolishPreviewContent, ReadsTheSampleFolderAndRefusesWhatCouldLeaveIt) {
  test::FakeHome home;
  const fs::path root = home.app_data();
  const fs::path dir = root / "0123456789ab" / "polish_preview";
  EXPECT_EQ(read_polish_preview_content("0123456789ab").error(), "polish_preview/production_summary.json not found");
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before the next read. Opening it empties an earlier file of the same name.
  auto put = [](const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
  // No chapter file exists yet, so this message also shows that the sid is checked before a file
  // is looked for.
  put(dir / "production_summary.json", R"({"preview_chapter_sid":"../x"})");
  EXPECT_EQ(read_polish_preview_content("0123456789ab").error(), "invalid chapter sid: ../x");
  put(dir / "production_summary.json", R"([1])");
  EXPECT_EQ(read_polish_preview_content("0123456789ab").error(), "preview_chapter_sid missing from summary");
  put(dir / "production_summary.json", R"({"preview_chapter_sid":"ch1","cost_usd":0.01,"preview_word_count":"many"})");
  EXPECT_TRUE(read_polish_preview_content("0123456789ab").error().starts_with("translated_chapter.xhtml: "));
  put(dir / "translated_chapter.xhtml", "<p>A</p>");
  EXPECT_TRUE(read_polish_preview_content("0123456789ab").error().starts_with("ch1.xhtml: "));
  put(dir / "ch1.xhtml", "<p>B</p>");
  auto r = read_polish_preview_content("0123456789ab");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"chapter_name":null,"chapter_sid":"ch1","cost_usd":0.01,"one_time_cost_usd":null,"polished_html":"<p>B</p>",)"
            R"("preview_chapter_tokens":null,"selection_reason":null,"total_book_tokens":null,"total_book_words":null,)"
            R"("translated_html":"<p>A</p>","translation_cost_usd":null,"word_count":"many"})");
  // A sid becomes part of a file name, so separators and dots are refused. The longest one
  // accepted has 300 characters.
  for (const char* sid : {"", "a.b", "a/b"}) EXPECT_FALSE(is_chapter_sid(sid)) << sid;
  EXPECT_TRUE(is_chapter_sid(std::string(300, 'a')));
  EXPECT_FALSE(is_chapter_sid(std::string(301, 'a')));
}

}  // namespace
}  // namespace orvik::previews
