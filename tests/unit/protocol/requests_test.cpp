// Designated initializers leave the optional fields out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "protocol/requests.hpp"

namespace orvik::protocol {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. When writing
// fails, the failure is recorded and the caller still gets whatever `out` holds.
std::string line(const SidecarRequest& r) {
  std::string out;
  auto st = serialize_sidecar_request(r, out);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  return out;
}

// Relies on Json keeping members in the order of the text, since the result is compared with the
// declared order. The parsed value needs its name: `items()` only refers to it, and a temporary
// could be gone before the loop runs.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  Json parsed = Json::parse(text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// A value of every field's kind, so that a full request shows every field in its place.
struct FillAll {
  // Picks the value by the exact type of the field, so one type never falls into the branch of
  // another. A type without a branch keeps its default; an optional field of such a type would
  // then be missing from the line, and the field counts below would not match.
  template <class T>
  void operator()(T& v) const {
    // Required texts get "text" and optional ones "t", so the two can be told apart in a line.
    if constexpr (std::is_same_v<T, Text>) v = "text";
    if constexpr (std::is_same_v<T, OptText>) v = "t";
    if constexpr (std::is_same_v<T, Flag>) v = true;
    // False and the empty lists are chosen because they must be written as well: an optional field
    // counts by being set, not by what it holds.
    if constexpr (std::is_same_v<T, OptFlag>) v = false;
    if constexpr (std::is_same_v<T, OptNumber>) v = 0.5;
    if constexpr (std::is_same_v<T, OptCount>) v = 4u;
    if constexpr (std::is_same_v<T, OptTextList>) v = std::vector<std::string>{};
    if constexpr (std::is_same_v<T, OptValueList>) v = Json::array();
    if constexpr (std::is_same_v<T, OptSwitchMap>) v = SwitchMap{{"c1", true}};
  }
};

// Every optional field set; the required ones keep their empty values.
template <class R>
R full() {
  R r;
  // `fields()` gives a tuple of descriptors, each with a name and a pointer to a member. The fold
  // visits them from left to right, so a field added to that tuple is filled here with no change
  // to this function.
  std::apply([&](const auto&... f) { (FillAll{}(r.*(f.member)), ...); }, R::fields());
  return r;
}

// Every field set, the required ones too, with values that tell the fields apart.
template <class R>
R distinct() {
  // Starts from the filled request because `set` has no branch for switches: they keep the true or
  // false that FillAll gave them.
  R r = full<R>();
  int n = 0;
  auto set = [&](const char* name, auto& v) {
    using T = std::decay_t<decltype(v)>;
    // Counts every field, not just the numeric ones, so each number comes from its field's
    // position: a number in third place would be 3.25 and a count there 3. Two swapped fields
    // therefore show up in the line.
    ++n;
    // The field's name makes the text its own, and the quotes, the accented letter and the line
    // break send each text through the escaping.
    if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, OptText>) v = std::string(name) + " \"é\"\n";
    if constexpr (std::is_same_v<T, OptNumber>) v = n + 0.25;
    if constexpr (std::is_same_v<T, OptCount>) v = static_cast<std::uint32_t>(n);
    if constexpr (std::is_same_v<T, OptTextList>) v = std::vector<std::string>{name, "b"};
    // The members stand as b, a on purpose. The writer sorts them, so this value does not come
    // back in the same order.
    if constexpr (std::is_same_v<T, OptValueList>) v = Json::parse(R"([{"b":1,"a":[null,2.5]},"x"])");
    if constexpr (std::is_same_v<T, OptSwitchMap>) v = SwitchMap{{"ch1", true}, {"ch2", false}};
  };
  std::apply([&](const auto&... f) { (set(f.name, r.*(f.member)), ...); }, R::fields());
  return r;
}

// Gives the keys a full line must have, in order. `cmd` is put first by hand because it belongs to
// the kind of request and is not one of its `fields()`.
template <class R>
std::vector<std::string> declared_order() {
  std::vector<std::string> names{"cmd"};
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, R::fields());
  return names;
}

// For lines that must be accepted. A refusal is recorded as a failure with its message, and a
// shutdown request stands in so that the function can return; a caller that then asks for another
// kind with `std::get` gets an exception.
SidecarRequest read(const std::string& text) {
  auto r = read_sidecar_request(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
  return r ? r->request : SidecarRequest(ShutdownRequest{});
}

TEST(RequestLines, MinimalRequestsOfEveryKind) {
  struct Case {
    SidecarRequest req;
    std::string expected;
  };
  // Required texts are written even when empty and unset optional fields leave no key: the start
  // line has "polish_custom_instructions":"" but no output path. The preview's three switches are
  // not set here and still appear as false. RecoverBatchRequest comes twice, without and with its
  // optional model.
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
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.req), c.expected);
    // What is written reads back as the same request.
    EXPECT_EQ(read(c.expected), c.req) << c.expected;
  }
}

TEST(RequestLines, FullRequestsWriteEveryFieldInDeclaredOrder) {
  // `fields` leaves out `cmd`, hence the + 1: a full start line has 37 fields and 38 keys. The
  // counts are written by hand because `declared_order` follows the schema itself, so a field
  // added or dropped there would otherwise change both sides alike and go unnoticed.
  auto check = [](const auto& r, std::size_t fields, const std::vector<std::string>& order) {
    std::string text = line(r);
    auto keys = keys_of(text);
    EXPECT_EQ(keys.size(), fields + 1) << text;
    EXPECT_EQ(keys, order);
  };
  check(full<StartRequest>(), 37, declared_order<StartRequest>());
  // The 31 fields the application writes, and the concurrency only a caller of its own gives.
  check(full<StartBatchRequest>(), 32, declared_order<StartBatchRequest>());
  check(full<StartGlossaryRequest>(), 19, declared_order<StartGlossaryRequest>());
  check(full<StartPolishRequest>(), 20, declared_order<StartPolishRequest>());
  check(full<StartPolishPreviewRequest>(), 11, declared_order<StartPolishPreviewRequest>());
  check(full<StartPolishBatchRequest>(), 19, declared_order<StartPolishBatchRequest>());
  check(full<StartPreviewRequest>(), 28, declared_order<StartPreviewRequest>());
  // The job id, the book id and the optional model.
  check(full<RecoverBatchRequest>(), 3, declared_order<RecoverBatchRequest>());

  // The declared orders themselves, spelled out for the kinds the page sends most.
  EXPECT_EQ(declared_order<StartGlossaryRequest>(),
            (std::vector<std::string>{"cmd", "job_id", "epub_path", "target", "glossary_fast_model",
                                      "glossary_style_model", "name_policy", "deep_analysis", "deep_terms",
                                      "series_seed_epub_id", "auto_glossary", "resplit_boundaries", "collect_fields",
                                      "batch", "chapter_overrides", "glossary_scope", "deepseek_thinking",
                                      "openai_reasoning", "anthropic_thinking", "gemini_thinking"}));
  // Twelve names: the 11 fields counted above and `cmd`. A change in the order of the schema fails
  // here even though the checks above would follow it.
  EXPECT_EQ(declared_order<StartPolishPreviewRequest>(),
            (std::vector<std::string>{"cmd", "job_id", "epub_id", "target_language", "model", "intensity",
                                      "custom_instructions", "polish_temperature", "deepseek_thinking",
                                      "openai_reasoning", "anthropic_thinking", "gemini_thinking"}));
}

TEST(RequestLines, FullStartLineExactly) {
  StartRequest r = full<StartRequest>();
  r.job_id = "j";
  // Empties the required texts that FillAll had set, while the optional fields keep their values.
  // The expected line thus shows both kinds side by side, such as "model":"" and
  // "polish_model":"t".
  r.target = r.model = r.glossary_mode = r.polish_mode = r.polish_intensity = r.polish_custom_instructions =
      r.translate_custom_instructions = "";
  std::string text = line(r);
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

// Every kind, with every field given a value of its own, goes through the writer and the reader
// unchanged.
TEST(RequestLines, EveryKindRoundTripsThroughTheWriterAndTheReader) {
  // All kinds are listed by hand, so a new kind of request needs a line here to be covered.
  const std::vector<SidecarRequest> cases = {
      distinct<StartRequest>(),          distinct<StartBatchRequest>(),        distinct<StartGlossaryRequest>(),
      distinct<StartPolishRequest>(),    distinct<StartPolishPreviewRequest>(), distinct<StartPolishBatchRequest>(),
      distinct<StartPreviewRequest>(),   distinct<RecoverBatchRequest>(),      distinct<CancelRequest>(),
      ShutdownRequest{},
  };
  for (const auto& req : cases) {
    std::string text = line(req);
    // The line break added here must not disturb the reader, which is given the line together with
    // its ending.
    auto back = read_sidecar_request(text + "\n");
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().message;
    // Nothing passed over means the reader knew every member the writer put in the line.
    EXPECT_TRUE(back->passed_over.empty()) << text;
    // Value lists come back as their members were written: in byte order.
    std::string again = line(back->request);
    // Compares the lines and not the requests: the value list went in with its members as b, a and
    // came back as a, b, so the two objects would not be equal.
    EXPECT_EQ(again, text);
    EXPECT_STREQ(request_tag(back->request), request_tag(req));
    EXPECT_EQ(request_job_id(back->request), request_job_id(req));
  }
  // With the value list sorted beforehand, writing changes nothing in it, and here the requests
  // themselves can be compared.
  StartRequest s = distinct<StartRequest>();
  s.resplit_boundaries = Json::parse(R"([{"a":[null,2.5],"b":1},"x"])");  // already sorted
  EXPECT_EQ(std::get<StartRequest>(read(line(s))), s);
}

TEST(RequestLines, PresenceNotEmptinessDecides) {
  // A false, an empty text and an empty list are each set and so must be written, while
  // `deep_terms`, which was never set, has no key. `name_policy` comes before `deep_analysis`
  // although it was set later, because the declared order decides.
  StartGlossaryRequest g{.job_id = "j", .epub_path = "p", .target = "t"};
  g.deep_analysis = false;
  g.name_policy = "";
  g.collect_fields = std::vector<std::string>{};
  EXPECT_EQ(line(g),
            R"({"cmd":"start_glossary","job_id":"j","epub_path":"p","target":"t","name_policy":"",)"
            R"("deep_analysis":false,"collect_fields":[]})");
  EXPECT_EQ(read(line(g)), SidecarRequest(g));
}

TEST(RequestLines, ValuesAreEscapedAndPassedOn) {
  StartGlossaryRequest g{.job_id = "j", .epub_path = "a \"q\" \\ b\nc\td\x01 é", .target = "t"};
  // Members of passed-on objects come out in byte order; numbers in shortest form.
  g.resplit_boundaries = Json::parse(R"([{"title":"Ch 1","block_index":3,"kind":"h1","anchor":null}])");
  std::string text = line(g);
  // A request is one line of text, so a raw line break inside a value would cut it in two. The
  // break in `epub_path` may only appear escaped.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("epub_path":"a \"q\" \\ b\nc\td\u0001 é")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("resplit_boundaries":[{"anchor":null,"block_index":3,"kind":"h1","title":"Ch 1"}])"),
            std::string::npos)
      << text;

  // 0.1 has no exact binary form and must still be written as 0.1, without a tail of digits. The
  // whole 1.0 keeps its decimal point, so it stays recognisable as a fraction type.
  StartRequest s{.job_id = "j"};
  s.translate_temperature = 0.1;
  s.cost_estimate_usd = 1.0;
  std::string t2 = line(s);
  EXPECT_NE(t2.find(R"("translate_temperature":0.1)"), std::string::npos) << t2;
  EXPECT_NE(t2.find(R"("cost_estimate_usd":1.0)"), std::string::npos) << t2;
}

// The writer appends to the text it is given, so a failure halfway must not leave part of a line
// behind. "keep" stands for what was in the buffer before.
TEST(RequestLines, InvalidUtf8FailsAndAppendsNothing) {
  std::string out = "keep";
  auto st = serialize_sidecar_request(CancelRequest{"bad\xff"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().empty());
  EXPECT_EQ(out, "keep");
}

// A line that is not a request, names no kind, or has a field of the wrong kind is refused with a
// message that names what is wrong, and with what the line did tell (its kind and job).
TEST(RequestLines, RefusedLinesSayWhy) {
  // `message` is a fragment to be found anywhere in the answer, while `cmd` and `job_id` must
  // match in full. Both are empty where the line could not tell them.
  struct Case {
    std::string line;
    std::string message;
    std::string cmd, job_id;
    bool unknown_kind = false;
  };
  // Cases run from text that is no JSON to single fields of the wrong kind. A line without a
  // usable `cmd` still yields its job id, but a duplicate key yields neither. 4294967296 is one
  // more than a 32-bit count can hold. One bad member refuses a whole list or map, as with c2. The
  // flag for an unknown kind is set in just one case, so a caller can tell it from a malformed
  // request.
  const std::vector<Case> cases = {
      {"not json", "syntax error at line 1", "", ""},
      {R"([{"cmd":"start"}])", "a request is a JSON object", "", ""},
      {R"({"job_id":"j1"})", "a request has a text `cmd`", "", "j1"},
      {R"({"cmd":7,"job_id":"j1"})", "a request has a text `cmd`", "", "j1"},
      {R"({"cmd":"start","cmd":"cancel"})", "duplicate key", "", ""},
      {R"({"cmd":"start_no_such_kind","job_id":"j1"})", "`start_no_such_kind` is not a request kind",
       "start_no_such_kind", "j1", true},
      {R"({"cmd":"start","job_id":"j1","chapter_concurrency":2.5})",
       "invalid field `chapter_concurrency` of a start request: invalid type: floating point `2.5`, expected a whole "
       "number from 0 to 4294967295",
       "start", "j1"},
      {R"({"cmd":"start","job_id":"j1","chapter_concurrency":-1})",
       "invalid field `chapter_concurrency` of a start request: invalid type: integer `-1`", "start", "j1"},
      {R"({"cmd":"start","job_id":"j1","chapter_concurrency":4294967296})", "`chapter_concurrency`", "start", "j1"},
      {R"({"cmd":"start","job_id":"j1","deep_analysis":"yes"})",
       "invalid field `deep_analysis` of a start request: invalid type: a string, expected a boolean", "start", "j1"},
      {R"({"cmd":"start","job_id":"j1","target":false})",
       "invalid field `target` of a start request: invalid type: boolean `false`, expected a string", "start", "j1"},
      {R"({"cmd":"start","job_id":"j1","chapter_overrides":{"c1":true,"c2":"no"}})",
       "invalid field `chapter_overrides` of a start request: invalid type: a map, expected a map of booleans", "start",
       "j1"},
      {R"({"cmd":"start_batch","job_id":"j1","retranslate_chapter_ids":["a",1]})",
       "invalid field `retranslate_chapter_ids` of a start_batch request", "start_batch", "j1"},
      {R"({"cmd":"start_glossary","job_id":"j1","resplit_boundaries":{"a":1}})",
       "invalid field `resplit_boundaries` of a start_glossary request: invalid type: a map, expected a sequence",
       "start_glossary", "j1"},
      {R"({"cmd":"start_polish","job_id":"j1","polish_temperature":"0.5"})",
       "invalid field `polish_temperature` of a start_polish request", "start_polish", "j1"},
      {R"({"cmd":"start_preview","job_id":"j1","enable_polish":1})",
       "invalid field `enable_polish` of a start_preview request", "start_preview", "j1"},
      {R"({"cmd":"cancel","job_id":42})", "invalid field `job_id` of a cancel request", "cancel", ""},
  };
  for (const auto& c : cases) {
    // Adds the line to each failure message below, since the cases share the same checks.
    SCOPED_TRACE(c.line);
    auto r = read_sidecar_request(c.line);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().cmd, c.cmd);
    EXPECT_EQ(r.error().job_id, c.job_id);
    EXPECT_EQ(r.error().unknown_kind, c.unknown_kind);
  }
  // A text value never appears in a message.
  auto r = read_sidecar_request(R"({"cmd":"start","job_id":"j","bilingual_mode":"secret words"})");
  // The switch holds a text here. Numbers and booleans are quoted in messages, as `2.5` and
  // `false` are above, but a text is only called "a string", so what it says does not reach a log
  // through the error.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
}

// Lines written by hand before the schema, as the engine's own tests and older rows hold them:
// members in any order, required fields left out, nulls, and members the kind does not have.
TEST(RequestLines, HandWrittenAndOlderLinesStillRead) {
  auto start = read_sidecar_request(
      R"({"glossary_mode":"off","cmd":"start","job_id":"j","epub_path":"/b.epub","target":"German","model":"custom/mock",)"
      R"("output_path":"/o.epub","review_model":null,"chapter_concurrency":1,"old_field":{"x":1}})");
  // The line lacks several required texts and has an unknown member, yet it is accepted: only a
  // value of the wrong kind is refused, not a missing one.
  ASSERT_TRUE(start.has_value()) << start.error().message;
  const auto& s = std::get<StartRequest>(start->request);
  EXPECT_EQ(s.job_id, "j");
  EXPECT_EQ(s.epub_path, "/b.epub");
  EXPECT_EQ(s.target, "German");
  EXPECT_EQ(s.glossary_mode, "off");
  EXPECT_EQ(s.polish_mode, "");  // left out: read as its empty value
  EXPECT_EQ(s.output_path, "/o.epub");
  EXPECT_FALSE(s.review_model.has_value());  // null: absent
  // Read from a member placed well out of the declared order, since the reader goes by name.
  EXPECT_EQ(s.chapter_concurrency, 1u);
  EXPECT_FALSE(s.epub_id.has_value());
  // Names only the member this kind does not have. `review_model` is not listed: it is known, and
  // its null just leaves it unset.
  EXPECT_EQ(start->passed_over, std::vector<std::string>{"old_field"});

  // The request a recovery stored before it had its own form: the batch's fields beside its own.
  auto recovery = read_request_object(Json::parse(
      R"({"cmd":"recover_batch","job_id":"r","epub_id":"0123456789ab","target":"Dutch","model":"m","output_path":"/o"})"));
  ASSERT_TRUE(recovery.has_value());
  // The batch's target and output path have no place in this kind and are dropped, while the model
  // does and is kept.
  EXPECT_EQ(std::get<RecoverBatchRequest>(recovery->request),
            (RecoverBatchRequest{.job_id = "r", .epub_id = "0123456789ab", .model = "m"}));
  // The names come in the order of the stored object, not sorted: `target` before `output_path`.
  EXPECT_EQ(recovery->passed_over, (std::vector<std::string>{"target", "output_path"}));

  // Ends in a carriage return and a line break, which the reader must accept as well as a plain
  // line break.
  auto preview = read_sidecar_request(
      R"({"cmd":"start_preview","job_id":"p","epub_id":"0123456789ab","target_language":"French","model":"m"})"
      "\r\n");
  ASSERT_TRUE(preview.has_value());
  // A required switch that is left out reads as false, just as a missing required text reads as
  // empty.
  EXPECT_FALSE(std::get<StartPreviewRequest>(preview->request).enable_glossary);
}

}  // namespace
}  // namespace orvik::protocol
