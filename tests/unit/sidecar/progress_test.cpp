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

}  // namespace
}  // namespace orvik::sidecar
