#include <gtest/gtest.h>

#include "common/debug_fmt.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

using namespace orvik;

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence is one subpart: one replacement.
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
      // A surrogate encoding: each byte is its own subpart.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong form of '/'.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Faults at both ends and between valid runs; a sequence cut off by the end of the text.
      {"\xFF" "caf\xC3\xA9 \xFF\xFE" "ok\xE2\x82", "\xEF\xBF\xBD" "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD" "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode("  x y \t\n"), "x y");
  EXPECT_EQ(trim_unicode("\xE3\x80\x80word\xC2\xA0"), "word");   // ideographic space, no-break space
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bword"), "\xE2\x80\x8Bword");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode(" \xE2\x80\xA8 "), "");
  EXPECT_EQ(trim_unicode(""), "");
}

TEST(Ids, UuidV4Form) {
  for (int i = 0; i < 50; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_uuid_v4(*id)) << *id;
  }
  EXPECT_NE(*uuid_v4(), *uuid_v4());
  EXPECT_FALSE(is_uuid_v4("6F1C2E3A-0000-4000-8000-000000000000"));
}

TEST(Ids, EpubId) {
  EXPECT_TRUE(is_epub_id("0123456789ab"));
  for (const char* bad : {"0123456789AB", "0123456789a", "0123456789abc", "../../etc/pa", "0123456789ag", ""})
    EXPECT_FALSE(is_epub_id(bad)) << bad;
}

TEST(DebugNotation, OptionsAndQuotes) {
  EXPECT_EQ(debug_value(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(debug_value(std::optional<int>()), "None");
  EXPECT_EQ(debug_value(std::optional<std::optional<long>>(std::optional<long>(2))), "Some(Some(2))");
  EXPECT_EQ(debug_value(std::optional<std::optional<long>>(std::optional<long>())), "Some(None)");
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(debug_value(std::optional<std::string>("x")), "Some(\"x\")");
}

TEST(Time, UnixSeconds) {
  double now = unix_seconds_f64();
  EXPECT_GT(now, 1.7e9);
  EXPECT_LE(static_cast<double>(unix_seconds()), now + 1);
}
