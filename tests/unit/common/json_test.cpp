#include <gtest/gtest.h>

#include <cmath>

#include "common/json.hpp"

using namespace orvik;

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

TEST(JsonNumbers, IntegersAreIntegersWithinRange) {
  EXPECT_EQ(json_i64(Json::parse("5")), 5);
  EXPECT_EQ(json_i64(Json::parse("-5")), -5);
  EXPECT_FALSE(json_i64(Json::parse("5.0")));
  EXPECT_FALSE(json_i64(Json::parse("18446744073709551615")));
  EXPECT_EQ(json_u64(Json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(json_u64(Json::parse("-1")));
  EXPECT_EQ(json_f64(Json::parse("3")), 3.0);
}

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
