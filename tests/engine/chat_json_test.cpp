// The chat exchange's JSON text: what the writer writes is what the JSON library writes for the
// same values, and the quick reader of answers gives what a full read gives, or leaves the answer
// to the full read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chat_json.hpp"

using namespace orvik;
using namespace orvik::engine;

// Both tests run a table of inputs through the hand-written code and through a slower reference,
// and demand the same result. The first compares append_json_string and append_json_number with
// the library's dump. The second gives each body to three readers: the quick one, which may
// decline with an empty optional, the full one, which sets the expected result, and
// read_chat_reply, which must agree with the full one either way. No expected content is written
// out, so a new case needs only a body and whether the quick reader decides it.
TEST(ChatJson, StringsAndNumbersAreWrittenAsTheLibraryWritesThem) {
  // The entry with a nul byte gives its length, 27, because a string built from the bare literal
  // would end at the nul and leave the control characters after it untested. The last three
  // entries are malformed UTF-8.
  const std::string strings[] = {
      "",
      "plain <seg id=\"1\">text</seg>\n",
      "quote \" backslash \\ slash / tab \t return \r form \f back \b",
      std::string("nul \0 one \x01 unit \x1f delete \x7f", 27),
      "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x96",
      "lone continuation \x80 here",
      "cut at the end \xE2\x80",
      "overlong \xC0\xAF and surrogate \xED\xA0\x80",
  };
  for (const std::string& s : strings) {
    std::string ours;
    append_json_string(ours, s);
    EXPECT_EQ(ours, Json(s).dump(-1, ' ', false, Json::error_handler_t::replace)) << s;
  }
  // Whole values such as 12000.0 must keep their ".0", negative zero its sign, and NaN and
  // infinity, which JSON cannot express, become null as the library writes them.
  const double doubles[] = {0.0, -0.0, 0.3, 1.0, 12000.0, 1e300, 1e-7, 123456789.125, 1.7e9 + 0.123456,
                            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (double d : doubles) {
    std::string ours;
    append_json_number(ours, d);
    EXPECT_EQ(ours, Json(d).dump()) << d;
  }
  // The elements are spelled std::int64_t so that the list has a single type. The largest value,
  // 9223372036854775807, would lose digits if it went through a double.
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{-42}, std::numeric_limits<std::int64_t>::max()}) {
    std::string ours;
    append_json_number(ours, i);
    EXPECT_EQ(ours, Json(i).dump());
  }
}

TEST(ChatJson, QuickReadGivesWhatTheFullReadGivesOrLeavesItToIt) {
  struct Case {
    const char* what;
    std::string body;
    // True says only that the quick reader returns a reply, even an empty one as for
    // "choices":[{}]. False covers valid JSON it leaves alone, such as a surrogate pair, as well
    // as broken JSON.
    bool quick;  // the quick reader decides by itself
  };
  // This is a bare member without the object's closing brace, which the first case adds after it.
  const std::string usage =
      R"("usage":{"prompt_tokens":12,"completion_tokens":7,"completion_tokens_details":{"reasoning_tokens":2},)"
      R"("prompt_tokens_details":{"cached_tokens":3},"cost":0.00125})";
  // For repeated members the last one wins, and it replaces the whole earlier value: content "a"
  // followed by content null ends up empty, not "a".
  const Case cases[] = {
      {"a usual answer",
       R"({"id":"x","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
       R"("content":"<seg id=\"1\">\u00abTEXT\u00bb</seg>\n"},"finish_reason":"stop"}],)" + usage + "}",
       true},
      {"white space everywhere", " \r\n{ \"choices\" : [ { \"message\" : { \"content\" : \"a\" } } ] }\t\n", true},
      {"escapes of every kind", R"({"choices":[{"message":{"content":"\" \\ \/ \b \f \n \r \t \u0000 \u20ac"}}]})", true},
      {"raw UTF-8", "{\"choices\":[{\"message\":{\"content\":\"caf\xC3\xA9 \xE2\x80\x94\"}}]}", true},
      {"a later choices replaces the first",
       R"({"choices":[{"message":{"content":"first"},"finish_reason":"length"}],"choices":[{"message":{"content":"second"}}]})",
       true},
      {"a later content that is no string empties it", R"({"choices":[{"message":{"content":"a","content":null}}]})", true},
      {"a later message without content empties it", R"({"choices":[{"message":{"content":"a"},"message":{"role":"x"}}]})", true},
      {"a finish reason that is no string", R"({"choices":[{"message":{"content":"a"},"finish_reason":3}]})", true},
      {"escaped member names", R"({"\u0063hoices":[{"m\u0065ssage":{"content":"named"}}]})", true},
      {"a first choice that is no object", R"({"choices":[5,{"message":{"content":"not this"}}]})", true},
      {"only the first choice counts", R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", true},
      {"usage that is no object", R"({"choices":[{"message":{"content":"a"}}],"usage":"lots"})", true},
      {"a later usage replaces the first", R"({"choices":[{}],"usage":{"prompt_tokens":1},"usage":{"completion_tokens":2}})",
       true},
      {"numbers of every form", R"({"n":[0,-0,1.5e3,-2E-2,123456789012345678],"choices":[{}]})", true},
      {"surrogate pair", R"({"choices":[{"message":{"content":"\ud83d\udcd6"}}]})", false},
      {"lone surrogate", R"({"choices":[{"message":{"content":"\ud83d"}}]})", false},
      {"a very long integer", R"({"n":12345678901234567890123,"choices":[{}]})", false},
      {"a number beyond double", R"({"n":1e999,"choices":[{}]})", false},
      {"faulty UTF-8", "{\"choices\":[{\"message\":{\"content\":\"\xC3\"}}]}", false},
      {"a raw control character", "{\"choices\":[{\"message\":{\"content\":\"a\x01\"}}]}", false},
      {"a byte order mark", "\xEF\xBB\xBF{\"choices\":[{}]}", false},
      {"trailing text", R"({"choices":[{}]} x)", false},
      {"a trailing comma", R"({"choices":[{}],})", false},
      {"a bad escape", R"({"choices":[{"message":{"content":"\x"}}]})", false},
      {"no choices", R"({"error":{"message":"no"}})", false},
      {"empty choices", R"({"choices":[]})", false},
      {"choices that are no array", R"({"choices":{"message":{"content":"a"}}})", false},
      {"not an object", R"([{"choices":[{}]}])", false},
      {"cut short", R"({"choices":[{"message":{"content":"a)", false},
      {"deep nesting", "{\"choices\":[{}],\"d\":" + std::string(300, '[') + std::string(300, ']') + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto quick = read_chat_reply_quickly(c.body);
    EXPECT_EQ(quick.has_value(), c.quick);
    // The full read is the yardstick for the quick and the declined cases alike.
    const auto ours = read_chat_reply(c.body), expected = read_chat_reply_fully(c.body);
    // This must be an ASSERT, since the lines below dereference both optionals.
    ASSERT_EQ(ours.has_value(), expected.has_value());
    if (!ours) continue;
    EXPECT_EQ(ours->content, expected->content);
    EXPECT_EQ(ours->finish_reason, expected->finish_reason);
    EXPECT_EQ(ours->usage, expected->usage);
    if (quick) {
      EXPECT_EQ(quick->content, expected->content);
    }
  }
}
