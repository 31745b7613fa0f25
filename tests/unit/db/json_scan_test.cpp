/*
 * Puts a table of sound, broken and oddly encoded JSON texts through both parse_lenient and
 * scan_top_level and demands the same verdict and the same member values from the two. The full
 * parser is the reference, so no expected result stands beside a text.
 */
#include <gtest/gtest.h>

#include "db/json_scan.hpp"

using namespace orvik;
using namespace orvik::db;

// The fast member read must agree with the full parser on what is valid JSON and on the values.
TEST(JsonScan, AgreesWithTheFullParser) {
  const char* texts[] = {
      R"({"title":"Roman","x":[1,{"a":[]}],"n":-0.5e+3})",
      R"(  {"title" : "A \"quoted\" \u00e9 \ud83d\ude00 \/ \n"}  )",
      R"({"title":"first","title":"second"})",
      R"({"chapters_done":2,"phase_label_key":"k"})",
      R"({"chapters_done":2.0})",
      R"({"chapters_done":9223372036854775808})",
      R"({"title":{"nested":"x"}})",
      R"({"title":["x"]})",
      R"({"title":null,"t":true,"f":false})",
      R"({})",
      R"([])",
      R"("title")",
      "42",
      "",
      "   ",
      R"({"title":"x"} extra)",
      R"({"title":"x",})",
      R"({"title" "x"})",
      R"({"title":"x")",
      R"({"title":01})",
      R"({"title":1.})",
      R"({"title":.5})",
      R"({"title":-})",
      R"({"title":1e})",
      R"({"title":tru})",
      R"({"title":"\x"})",
      R"({"title":"\ud800"})",
      R"({"title":"\udc00"})",
      R"({"title":"\u12G4"})",
      "{\"title\":\"tab\there\"}",
      "{\"title\":\"\xC3\xA9\"}",
      "{\"title\":\"\xC3\"}",
      "{\"title\":\"\xED\xA0\x80\"}",
      "{\"title\":\"\xF4\x90\x80\x80\"}",
      "{\"title\":\"\xC0\xAF\"}",
      "{\"title\":\"\xFF\"}",
      "\xEF\xBB\xBF{\"title\":\"bom\"}",
      R"({"a":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]],"title":"deep"})",
      R"({"a":[1,2,],"title":"x"})",
      R"({"a":{"b":1,},"title":"x"})",
      R"({"a":{"b"},"title":"x"})",
      R"({"a":[1 2],"title":"x"})",
  };
  for (const char* t : texts) {
    auto full = parse_lenient(t);
    auto scan = scan_top_level(t, {"title", "chapters_done", "phase_label_key"});
    // A sound text whose root is not an object, such as [] or 42, must make the scan return
    // nothing, just as a broken one does.
    bool full_object = full && full->is_object();
    ASSERT_EQ(scan.has_value(), full_object) << t;
    if (!scan) continue;
    int i = 0;
    for (const char* key : {"title", "chapters_done", "phase_label_key"}) {
      auto it = full->find(key);
      // The scan answers in the order the keys were asked for, so i is only right while both key
      // lists stay in the same order.
      const auto& got = (*scan)[static_cast<std::size_t>(i++)];
      if (it == full->end()) {
        EXPECT_FALSE(got) << t << " " << key;
      } else {
        ASSERT_TRUE(got) << t << " " << key;
        // For a repeated title the scan has to settle on the same one of the two values as the
        // full parser.
        EXPECT_EQ(*got, *it) << t << " " << key;
        // Json numbers compare equal across types, so 2 and 2.0 would pass the line above; only
        // the type tells them apart.
        EXPECT_EQ(got->type(), it->type()) << t << " " << key;
      }
    }
  }
}
