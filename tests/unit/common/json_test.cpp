/*
 * Checks the JSON readers, the number accessors and the writers against small literal documents.
 * The strict reader names the line and column of a fault and refuses duplicate keys; the lenient
 * ones share its depth limit. Objects keep the order in which their keys came, and the tests use
 * the compact writer to show it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/json.hpp"

using namespace orvik;

// Positions count from 1, and a duplicate is reported at the opening quote of the second key: in
// {"a":1,"a":2} that is column 8. Text that ends too early is reported one past its last
// character, so the five characters of {"a": give column 6.
TEST(StrictJson, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;
  } cases[] = {
      {R"({"a":1,"b":[true,null]})", true, ""},
      {"  {}\n", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate key at line 1 column 8"},
      {"{\n  \"k\": 1,\n  \"k\": 2\n}", false, "duplicate key at line 3 column 3"},
      {R"({"a":1} x)", false, "syntax error at line 1 column 9"},
      {"{\"a\":", false, "syntax error at line 1 column 6"},
      {"", false, "syntax error at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// The fault, oops, comes right after the secret, where a message quoting the text around it would
// give the secret away.
TEST(StrictJson, ErrorNeverQuotesTheText) {
  auto r = parse_strict(R"({"openai":"sk-secret-123" oops})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("sk-secret"), std::string::npos);
}

TEST(StrictJson, NestedKeepsOrder) {
  auto r = parse_strict(R"({"z":{"y":1,"x":2},"a":[1,{"q":3}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_compact(*r), R"({"z":{"y":1,"x":2},"a":[1,{"q":3}]})");
}

namespace {
// nested(2) gives [[1]]. The innermost 1 keeps the document valid, so depth is the only reason
// left to refuse it.
std::string nested(std::size_t depth, const char* open = "[", const char* close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}
}  // namespace

// Every reader of outside text refuses a document nested deeper than the limit, whatever its size,
// before anything deep is built; brackets inside strings are text.
TEST(JsonDepth, EveryReaderRefusesTooDeep) {
  // An enclosing object or array counts as one level, so the limit less one inside it is accepted
  // and the full limit is not. The last case has an escaped quote: a scan that ended the string
  // there would count three brackets too many.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {R"({"a":)" + nested(kMaxJsonDepth - 1) + "}", true},
      {R"({"a":)" + nested(kMaxJsonDepth) + "}", false},
      {nested(100000), false},
      {"[" + nested(300000, "{\"k\":", "}") + "]", false},
      {R"(")" + std::string(100000, '[') + R"(")", true},
      {R"(["\"[[[", )" + nested(kMaxJsonDepth - 1) + "]", true},
  };
  for (const auto& c : cases) {
    // The texts run to more than a million bytes, so a failure shows only the start and the size.
    auto label = c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + " bytes)";
    auto strict = parse_strict(c.text);
    EXPECT_EQ(strict.has_value(), c.ok) << label;
    if (!c.ok && !strict) {
      EXPECT_EQ(strict.error(), "invalid JSON: nested too deeply") << label;
    }
    auto lenient = parse_lenient_checked(c.text);
    EXPECT_EQ(lenient.has_value(), c.ok) << label;
    if (!c.ok && !lenient) {
      EXPECT_EQ(lenient.error(), "invalid JSON: nested too deeply") << label;
    }
    EXPECT_EQ(parse_lenient(c.text).has_value(), c.ok) << label;
    // What was accepted can be copied and written out.
    if (strict) {
      EXPECT_FALSE(to_compact(Json(*strict)).empty());
    }
  }
}

// The form decides, not the value: 5.0 is no integer. 18446744073709551615 is the largest unsigned
// 64-bit number, so only json_u64 takes it.
TEST(JsonNumbers, IntegersAreIntegersWithinRange) {
  EXPECT_EQ(json_i64(Json::parse("5")), 5);
  EXPECT_EQ(json_i64(Json::parse("-5")), -5);
  EXPECT_FALSE(json_i64(Json::parse("5.0")));
  EXPECT_FALSE(json_i64(Json::parse("18446744073709551615")));
  EXPECT_EQ(json_u64(Json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(json_u64(Json::parse("-1")));
  EXPECT_EQ(json_f64(Json::parse("3")), 3.0);
}

// JSON has no form for NaN or infinity, so both become null. 260.0 keeps its fraction and reads
// back as a float, not an integer.
TEST(JsonWriters, RecordsAndNonFinite) {
  Json rec;
  rec["b"] = 1;
  rec["a"] = opt_json<int>(std::nullopt);
  rec["nan"] = std::nan("");
  rec["inf"] = INFINITY;
  rec["f"] = 260.0;
  EXPECT_EQ(to_compact(rec), R"({"b":1,"a":null,"nan":null,"inf":null,"f":260.0})");
  EXPECT_EQ(to_indented(Json::object()), "{}");
  EXPECT_EQ(to_indented(Json{{"a", true}}), "{\n  \"a\": true\n}");
}
