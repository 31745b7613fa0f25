// Designated initializers leave the optional fields out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "sidecar/requests.hpp"

namespace orvik::sidecar {
namespace {

// A failed serialization is recorded with its error but does not stop the test; the text
// comparison that follows then fails as well.
std::string line(const SidecarRequest& r) {
  std::string out;
  auto st = serialize_sidecar_request(r, out);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  return out;
}

// Returns the top-level keys in the order they stand in the text, which works because the parser
// keeps members as written. The parsed value has a name of its own because items() only refers to
// it and would dangle on a temporary.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  Json parsed = Json::parse(text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// Sets every optional field of a request to a value of its kind, so a full request shows every
// field in its place.
struct FillAll {
  // Matches the exact field type, so plain strings and plain flags match no branch and keep their
  // defaults. Several values are deliberately false or empty: a serializer that dropped such
  // values would lose keys and fail the full-request checks. A new optional kind needs a branch
  // here, or its fields stay unset and go missing from the full line.
  template <class T>
  void operator()(const char*, T& v) {
    if constexpr (std::is_same_v<T, OptText>) v = "t";
    if constexpr (std::is_same_v<T, OptFlag>) v = false;
    if constexpr (std::is_same_v<T, OptNumber>) v = 0.5;
    if constexpr (std::is_same_v<T, OptCount>) v = 4u;
    if constexpr (std::is_same_v<T, OptTextList>) v = std::vector<std::string>{};
    if constexpr (std::is_same_v<T, OptValueList>) v = Json::array();
    if constexpr (std::is_same_v<T, OptSwitchMap>) v = std::map<std::string, bool>{{"c1", true}};
  }
};

// Builds a request with all its optional fields set by walking the same field list that
// declared_order() reads. Required fields keep their defaults, so a test that cares about them
// sets them afterwards.
template <class R>
R full() {
  R r;
  // fields() is const; fill through a mutable copy of each member via its address.
  r.fields([&](const char* name, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    // Casting const away is well defined because r itself is not const; fields() merely hands out
    // const references to its members.
    FillAll{}(name, const_cast<T&>(v));
  });
  return r;
}

// Takes the expected key order from fields() itself, with "cmd" in front because it is not a
// member. Only the names are used, so a default request is enough.
template <class R>
std::vector<std::string> declared_order() {
  std::vector<std::string> names{"cmd"};
  R r;
  r.fields([&](const char* name, const auto&) { names.push_back(name); });
  return names;
}

// Leaves the optional fields unset and expects no trace of them, while required fields appear even
// when empty, such as "polish_custom_instructions":"". The preview's three enable flags are plain
// flags, so they are written as false. The recover request comes twice, without and with its
// optional model.
TEST(RequestLines, MinimalRequestsOfEveryKind) {
  struct Case {
    SidecarRequest req;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {StartRequest{.job_id = "j", .target = "Swedish", .model = "m", .glossary_mode = "auto", .polish_mode = "off",
                    .polish_intensity = "standard", .polish_custom_instructions = "",
                    .translate_custom_instructions = ""},
       R"({"cmd":"start","job_id":"j","target":"Swedish","model":"m","glossary_mode":"auto","polish_mode":"off",)"
       R"("polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":""})"},
      {StartBatchRequest{.job_id = "j", .target = "Swedish", .model = "m", .glossary_mode = "off", .output_path = "/o.epub"},
       R"({"cmd":"start_batch","job_id":"j","target":"Swedish","model":"m","glossary_mode":"off","output_path":"/o.epub"})"},
      {StartGlossaryRequest{.job_id = "j", .epub_path = "/b.epub", .target = "German"},
       R"({"cmd":"start_glossary","job_id":"j","epub_path":"/b.epub","target":"German"})"},
      {StartPolishRequest{.job_id = "j", .epub_id = "0123456789ab", .target_language = "German", .model = "m",
                          .intensity = "light", .custom_instructions = ""},
       R"({"cmd":"start_polish","job_id":"j","epub_id":"0123456789ab","target_language":"German","model":"m",)"
       R"("intensity":"light","custom_instructions":""})"},
      {StartPolishPreviewRequest{.job_id = "j", .epub_id = "e", .target_language = "G", .model = "m",
                                 .intensity = "strong", .custom_instructions = "x"},
       R"({"cmd":"start_polish_preview","job_id":"j","epub_id":"e","target_language":"G","model":"m",)"
       R"("intensity":"strong","custom_instructions":"x"})"},
      {StartPolishBatchRequest{.job_id = "j", .epub_id = "e", .target_language = "G", .model = "m",
                               .intensity = "light", .custom_instructions = "", .output_path = "/o"},
       R"({"cmd":"start_polish_batch","job_id":"j","epub_id":"e","target_language":"G","model":"m",)"
       R"("intensity":"light","custom_instructions":"","output_path":"/o"})"},
      {StartPreviewRequest{.job_id = "j", .target_language = "G", .model = "m"},
       R"({"cmd":"start_preview","job_id":"j","target_language":"G","model":"m","enable_glossary":false,)"
       R"("enable_voice_analysis":false,"enable_polish":false})"},
      {RecoverBatchRequest{.job_id = "j", .epub_id = "e"}, R"({"cmd":"recover_batch","job_id":"j","epub_id":"e"})"},
      {RecoverBatchRequest{.job_id = "j", .epub_id = "e", .model = "m2"},
       R"({"cmd":"recover_batch","job_id":"j","epub_id":"e","model":"m2"})"},
      {CancelRequest{"j"}, R"({"cmd":"cancel","job_id":"j"})"},
      {ShutdownRequest{}, R"({"cmd":"shutdown"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.req), c.expected);
}

// Compares each full line with the declared order and with a literal field count. The count is
// needed because the expected order comes from fields(): a field dropped from that list would
// vanish from both sides and the order check alone would still pass.
TEST(RequestLines, FullRequestsWriteEveryFieldInDeclaredOrder) {
  auto check = [](const auto& r, std::size_t fields, const std::vector<std::string>& order) {
    std::string text = line(r);
    auto keys = keys_of(text);
    // The extra key is "cmd". A full glossary request, for example, has 19 fields and so 20 keys,
    // the same number as in the spelled-out list below.
    EXPECT_EQ(keys.size(), fields + 1) << text;
    EXPECT_EQ(keys, order);
  };
  check(full<StartRequest>(), 37, declared_order<StartRequest>());
  check(full<StartBatchRequest>(), 31, declared_order<StartBatchRequest>());
  check(full<StartGlossaryRequest>(), 19, declared_order<StartGlossaryRequest>());
  check(full<StartPolishRequest>(), 20, declared_order<StartPolishRequest>());
  check(full<StartPolishPreviewRequest>(), 11, declared_order<StartPolishPreviewRequest>());
  check(full<StartPolishBatchRequest>(), 19, declared_order<StartPolishBatchRequest>());
  check(full<StartPreviewRequest>(), 28, declared_order<StartPreviewRequest>());
  check(full<RecoverBatchRequest>(), 3, declared_order<RecoverBatchRequest>());

  // The declared orders themselves, spelled out for the kinds the page sends most.
  EXPECT_EQ(declared_order<StartGlossaryRequest>(),
            (std::vector<std::string>{"cmd", "job_id", "epub_path", "target", "glossary_fast_model",
                                      "glossary_style_model", "name_policy", "deep_analysis", "deep_terms",
                                      "series_seed_epub_id", "auto_glossary", "resplit_boundaries", "collect_fields",
                                      "batch", "chapter_overrides", "glossary_scope", "deepseek_thinking",
                                      "openai_reasoning", "anthropic_thinking", "gemini_thinking"}));
  // Twelve names, "cmd" and the 11 fields counted above. Moving a field in the struct's list
  // breaks this check, although the comparison against declared_order() would follow the move.
  EXPECT_EQ(declared_order<StartPolishPreviewRequest>(),
            (std::vector<std::string>{"cmd", "job_id", "epub_id", "target_language", "model", "intensity",
                                      "custom_instructions", "polish_temperature", "deepseek_thinking",
                                      "openai_reasoning", "anthropic_thinking", "gemini_thinking"}));
}

TEST(RequestLines, FullStartLineExactly) {
  StartRequest r = full<StartRequest>();
  // The job id is a plain string that FillAll leaves empty, so it is set by hand.
  r.job_id = "j";
  std::string text = line(r);
  // The values show which fields are optional: those filled with "t", false, 0.5 or 4 were set by
  // FillAll, while an empty string marks a required field left at its default. The path is
  // optional here, unlike in the glossary request, where it is a plain string.
  EXPECT_EQ(text,
            R"({"cmd":"start","job_id":"j","epub_path":"t","epub_id":"t","target":"","model":"","glossary_mode":"",)"
            R"("polish_mode":"","polish_intensity":"","polish_custom_instructions":"",)"
            R"("translate_custom_instructions":"","output_path":"t","polish_model":"t","glossary_fast_model":"t",)"
            R"("glossary_style_model":"t","name_policy":"t","deep_analysis":false,"deep_terms":false,)"
            R"("series_seed_epub_id":"t","bilingual_mode":false,"bilingual_order":"t","translate_temperature":0.5,)"
            R"("deepseek_thinking":"t","openai_reasoning":"t","anthropic_thinking":"t","gemini_thinking":"t",)"
            R"("chapter_concurrency":4,"polish_temperature":0.5,"skip_boilerplate":false,"include_colophon":false,)"
            R"("review_translation":false,"review_model":"t","chapter_overrides":{"c1":true},)"
            R"("retranslate_chapter_ids":[],"glossary_scope":false,"resplit_boundaries":[],"collect_fields":[],)"
            R"("cost_estimate_usd":0.5})");
}

TEST(RequestLines, PresenceNotEmptinessDecides) {
  StartGlossaryRequest g{.job_id = "j", .epub_path = "p", .target = "t"};
  // An explicit false, an empty string and an empty list are all written, because a set optional
  // counts as present whatever its value. The policy is assigned after the flag yet written before
  // it: the declared order decides, not the order of assignment.
  g.deep_analysis = false;
  g.name_policy = "";
  g.collect_fields = std::vector<std::string>{};
  EXPECT_EQ(line(g),
            R"({"cmd":"start_glossary","job_id":"j","epub_path":"p","target":"t","name_policy":"",)"
            R"("deep_analysis":false,"collect_fields":[]})");
}

TEST(RequestLines, ValuesAreEscapedAndPassedOn) {
  // The space after \x01 ends the hex escape. The path holds a quote, a backslash, a newline, a
  // tab and a control character, which must be escaped, and an é, which stays as plain UTF-8.
  StartGlossaryRequest g{.job_id = "j", .epub_path = "a \"q\" \\ b\nc\td\x01 é", .target = "t"};
  // Members of passed-on objects come out in byte order; numbers in shortest form.
  g.resplit_boundaries = Json::parse(R"([{"title":"Ch 1","block_index":3,"kind":"h1","anchor":null}])");
  std::string text = line(g);
  // A request has to fit on one line, so a newline inside a value may appear only in escaped form.
  // This also shows that the serializer adds no line end of its own.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // In the raw string \n and \t are two characters each, so this looks for the escapes and not for
  // real control characters.
  EXPECT_NE(text.find(R"("epub_path":"a \"q\" \\ b\nc\td\u0001 é")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("resplit_boundaries":[{"anchor":null,"block_index":3,"kind":"h1","title":"Ch 1"}])"),
            std::string::npos)
      << text;

  StartRequest s{.job_id = "j"};
  // 0.1 must not grow into a long run of digits, and 1.0 keeps its fraction, so it stays a
  // floating-point number in the text instead of turning into the integer 1.
  s.translate_temperature = 0.1;
  s.cost_estimate_usd = 1.0;
  std::string t2 = line(s);
  EXPECT_NE(t2.find(R"("translate_temperature":0.1)"), std::string::npos) << t2;
  EXPECT_NE(t2.find(R"("cost_estimate_usd":1.0)"), std::string::npos) << t2;
}

TEST(RequestLines, InvalidUtf8FailsAndAppendsNothing) {
  // The output starts with text in it, so a partly written request would show. On failure the
  // caller's string has to be exactly as it was.
  std::string out = "keep";
  // The byte 0xff cannot occur in valid UTF-8, so it forces the failure without depending on the
  // rest of the string.
  auto st = serialize_sidecar_request(CancelRequest{"bad\xff"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().empty());
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace orvik::sidecar
