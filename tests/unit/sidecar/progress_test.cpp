#include <gtest/gtest.h>

#include "sidecar/oneshot.hpp"
#include "sidecar/progress.hpp"

namespace orvik::sidecar {
namespace {

using P = PdfConvertProgress;

TEST(ProgressLines, PicksProgressLinesOutOfOtherOutput) {
  struct Case {
    std::string chunk;
    std::vector<P> expected;
  };
  const std::vector<Case> cases = {
      {"ORVIK-PROGRESS {\"phase\":\"pages\",\"done\":1,\"total\":9}\nwarning: slow font\n"
       "ORVIK-PROGRESS {\"phase\":\"pages\",\"done\":2,\"total\":9}",
       {{"pages", 1, 9}, {"pages", 2, 9}}},
      {" \tORVIK-PROGRESS {\"phase\":\"x\",\"done\":0,\"total\":0}\r\n", {{"x", 0, 0}}},
      {"orvik-progress {\"phase\":\"x\",\"done\":0,\"total\":1}\n", {}},
      {"ORVIK-PROGRESS{\"phase\":\"x\",\"done\":0,\"total\":1}\n", {}},
      {"ORVIK-PROGRESS {\"phase\":\"x\",\"done\":0}\n", {}},
      {"ORVIK-PROGRESS {\"phase\":\"x\",\"done\":0.5,\"total\":1}\n", {}},
      {"ORVIK-PROGRESS {\"phase\":\"x\",\"done\":-1,\"total\":1}\n", {{"x", -1, 1}}},  // passed on as it is
      {"ORVIK-PROGRESS {\"total\":120,\"phase\":\"p\",\"done\":3,\"extra\":1}\n", {{"p", 3, 120}}},
      {"ORVIK-PROGRESS [\"p\",3,120]\n", {{"p", 3, 120}}},
      {"ORVIK-PROGRESS [\"p\",3]\n", {}},
      {"ORVIK-PROGRESS {\"phase\":\"p\",\"done\":3.0,\"total\":120}\n", {}},
      {"ORVIK-PROGRESS {\"phase\":\"p\",\"done\":1,\"done\":2,\"total\":3}\n", {}},
      {"ORVIK-PROGRESS {\"phase\":\"p\",\"done\":1,\"total\":9223372036854775808}\n", {}},
      {"ORVIK-PROGRESS {\"phase\":\"x\",\"done\":0,\"total\":1} trailing\n", {}},
      {"ORVIK-PROGRESS {\"phase\":\"x\",\"done\":0,\"to", {}},  // cut by the chunk end: not carried over
      {"ORVIK-PROGRESS ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_progress_lines(c.chunk), c.expected) << c.chunk;
}

TEST(OneShotReply, BlankLinesAroundTheDocumentOnly) {
  auto ok = parse_oneshot_reply("count-edits", "\n\n  {\"edits\": 3}\n\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["edits"], 3);
  auto bad = parse_oneshot_reply("count-edits", "starting\n{\"edits\": 3}\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("count-edits returned invalid JSON: ")) << bad.error();
  EXPECT_EQ(bad.error().find("starting"), std::string::npos);  // never quotes the reply
  EXPECT_FALSE(parse_oneshot_reply("x", "").has_value());
}

// A reply passed on for the page is written out byte for byte as the engine wrote it, inside the
// answer the page reads; one that is not sound JSON is refused as a read reply is.
TEST(OneShotReply, PassedThroughAsWrittenOrRefusedAlike) {
  const std::string text = "{\"ok\":true,\"report\":{\"title\":\"\u00c9t\u00e9\",\"n\":3,\"chapters\":[{\"a\":1.5},[]]}}";
  auto passed = pass_oneshot_reply("assess", "\n " + text + "\n");
  ASSERT_TRUE(passed.has_value()) << passed.error();
  EXPECT_TRUE(is_verbatim_json(*passed));
  EXPECT_EQ(to_compact(*passed), text);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["value"] = std::move(*passed);
  const std::string written = to_compact(answer);
  EXPECT_EQ(written, "{\"ok\":true,\"value\":" + text + "}");
  EXPECT_EQ(parse_strict(written).value()["value"], parse_strict(text).value());
  // Not JSON, two values, text the reader would have to mend, nesting past the limit: each gets
  // the read reply's own refusal, or its mended reading.
  for (std::string bad : {std::string("starting\n{}"), std::string("{} {}"), std::string(300, '[') + std::string(300, ']')}) {
    auto refused = pass_oneshot_reply("assess", bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), parse_oneshot_reply("assess", bad).error());
  }
  auto mended = pass_oneshot_reply("assess", "{\"t\":\"a\xff\"}");
  ASSERT_TRUE(mended.has_value());
  EXPECT_FALSE(is_verbatim_json(*mended));
  EXPECT_EQ((*mended)["t"], "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace orvik::sidecar
