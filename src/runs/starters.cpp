/*
 * Builds the four requests that start or recover a run from the arguments of one call. Each
 * builder reads its arguments first and runs its checks afterwards, so a missing or ill-typed
 * argument is reported ahead of a bad id or path. The two kinds of failure leave by different
 * routes: the getters throw, while the checks return an error that the builder hands on in its
 * Result. Option groups shared by several requests sit in templates that fill whichever request
 * type has the named fields.
 */
#include "runs/starters.hpp"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "db/paths.hpp"
#include "sidecar/link.hpp"
#include "sidecar/engine.hpp"

namespace orvik::runs {

using dispatch::Args;

namespace {

// ---- Argument kinds the dispatcher's getters do not cover ---------------------------------------

// An object whose every member is a boolean.
protocol::OptSwitchMap opt_switch_map(const Args& a, std::string_view key) {
  auto obj = a.opt_object(key);
  // An absent key stays nullopt, which is distinct from an empty object: that gives an empty map.
  if (!obj) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [k, v] : obj->items()) {
    // a.wrong throws, so get<bool> below sees booleans and nothing else. With {"ch1": true, "ch2":
    // 1} the read fails at ch2 and the map built so far is discarded.
    if (!v.is_boolean()) a.wrong(key, json_type_error(v, "a boolean"));
    out.emplace(k, v.get<bool>());
  }
  return out;
}

// An array of any JSON values, passed on as it came.
protocol::OptValueList opt_value_list(const Args& a, std::string_view key) {
  auto v = a.opt_value(key);
  if (!v) return std::nullopt;
  // The outer array is the one thing checked here: [1, "a", null] passes, while {"a": 1} is
  // refused.
  if (!v->is_array()) a.wrong(key, json_type_error(*v, "a sequence"));
  return v;
}

protocol::OptCount opt_count(const Args& a, std::string_view key) {
  // The limit makes the cast below lossless: 4294967295 still fits in 32 bits, whereas 4294967296
  // would wrap to 0 if the getter let it through.
  auto v = a.opt_unsigned_integer(key, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

// ---- Checks --------------------------------------------------------------------------------------

Status check_book_id(const std::optional<std::string>& id) {
  // Absence passes, so a caller that needs an id has to read it with a required getter first.
  if (id && !is_epub_id(*id)) return fail(fmt::format("invalid epub_id: {}", *id));
  return {};
}

// Whether a path is absolute follows the platform's rules: "books/a.epub" is refused everywhere,
// and on Windows so is "/books/a.epub", since it names no drive. An empty string counts as a given
// path and is refused.
Status check_book_path(const std::optional<std::string>& path) {
  if (path && !std::filesystem::path(*path).is_absolute())
    return fail(fmt::format("epub_path must be absolute: {}", *path));
  return {};
}

// ---- Options and checks several starts share ----------------------------------------------------

namespace {

// The per-provider reasoning settings, read in this order.
template <class Request>
void read_thinking_options(const Args& a, Request& r) {
  // The order of reads decides which argument is named when several are wrong, because the first
  // bad one throws.
  r.deepseek_thinking = a.opt_str("deepseekThinking");
  r.openai_reasoning = a.opt_str("openaiReasoning");
  r.anthropic_thinking = a.opt_str("anthropicThinking");
  r.gemini_thinking = a.opt_str("geminiThinking");
}

// The review, chapter-selection and cost options of a translation start, read in this order.
template <class Request>
void read_review_and_scope(const Args& a, Request& r) {
  r.review_translation = a.opt_boolean("reviewTranslation");
  r.review_model = a.opt_str("reviewModel");
  r.chapter_overrides = opt_switch_map(a, "chapterOverrides");
  r.retranslate_chapter_ids = a.opt_str_list("retranslateChapterIds");
  r.glossary_scope = a.opt_boolean("glossaryScope");
  r.resplit_boundaries = opt_value_list(a, "resplitBoundaries");
  r.collect_fields = a.opt_str_list("collectFields");
  r.cost_estimate_usd = a.opt_number("costEstimateUsd");
}

// The book a translation start names, by id and by path, and the series book it seeds from.
template <class Request>
Status check_book_refs(const Request& r) {
  // The first failure is returned and the rest are not looked at: a bad epub_id hides a relative
  // epub_path in the same request.
  if (auto st = check_book_id(r.epub_id); !st) return st;
  if (auto st = check_book_id(r.series_seed_epub_id); !st) return st;
  if (auto st = check_book_path(r.epub_path); !st) return st;
  return {};
}

}  // namespace

// ---- Requests ------------------------------------------------------------------------------------

Result<protocol::StartRequest> start_translation_request(const Args& a) {
  protocol::StartRequest r;
  r.epub_path = a.opt_str("epubPath");
  r.epub_id = a.opt_str("epubId");
  r.target = a.str("target");
  r.model = a.str("model");
  r.glossary_mode = a.str("glossaryMode");
  r.polish_mode = a.str("polishMode");
  r.polish_intensity = a.str("polishIntensity");
  r.polish_custom_instructions = a.str("polishCustomInstructions");
  r.translate_custom_instructions = a.str("translateCustomInstructions");
  // Held in a local so that the unchecked text does not enter the request; r.output_path is set
  // from the validator's result further down.
  std::optional<std::string> output_path = a.opt_str("outputPath");
  r.polish_model = a.opt_str("polishModel");
  r.glossary_fast_model = a.opt_str("glossaryFastModel");
  r.glossary_style_model = a.opt_str("glossaryStyleModel");
  r.name_policy = a.opt_str("namePolicy");
  r.deep_analysis = a.opt_boolean("deepAnalysis");
  r.deep_terms = a.opt_boolean("deepTerms");
  r.series_seed_epub_id = a.opt_str("seriesSeedEpubId");
  r.bilingual_mode = a.opt_boolean("bilingualMode");
  r.bilingual_order = a.opt_str("bilingualOrder");
  r.translate_temperature = a.opt_number("translateTemperature");
  r.polish_temperature = a.opt_number("polishTemperature");
  read_thinking_options(a, r);
  r.chapter_concurrency = opt_count(a, "chapterConcurrency");
  r.skip_boilerplate = a.opt_boolean("skipBoilerplate");
  r.include_colophon = a.opt_boolean("includeColophon");
  read_review_and_scope(a, r);

  if (auto st = check_book_refs(r); !st) return fail(st.error());
  auto checked = db::validate_optional_output_path(output_path);
  if (!checked) return fail(checked.error());
  r.output_path = std::move(*checked);
  return r;
}

// Differs from the plain start in what it demands: outputPath is required and the custom
// translation instructions are optional. No polish options or chapterConcurrency are read.
Result<protocol::StartBatchRequest> start_batch_translation_request(const Args& a) {
  protocol::StartBatchRequest r;
  r.epub_path = a.opt_str("epubPath");
  r.epub_id = a.opt_str("epubId");
  r.target = a.str("target");
  r.model = a.str("model");
  r.glossary_mode = a.str("glossaryMode");
  std::string output_path = a.str("outputPath");
  r.deep_analysis = a.opt_boolean("deepAnalysis");
  r.series_seed_epub_id = a.opt_str("seriesSeedEpubId");
  r.glossary_fast_model = a.opt_str("glossaryFastModel");
  r.glossary_style_model = a.opt_str("glossaryStyleModel");
  r.name_policy = a.opt_str("namePolicy");
  r.deep_terms = a.opt_boolean("deepTerms");
  r.bilingual_mode = a.opt_boolean("bilingualMode");
  r.bilingual_order = a.opt_str("bilingualOrder");
  r.translate_temperature = a.opt_number("translateTemperature");
  read_thinking_options(a, r);
  r.skip_boilerplate = a.opt_boolean("skipBoilerplate");
  r.include_colophon = a.opt_boolean("includeColophon");
  r.translate_custom_instructions = a.opt_str("translateCustomInstructions");
  read_review_and_scope(a, r);

  if (auto st = check_book_refs(r); !st) return fail(st.error());
  auto checked = db::validate_optional_output_path(output_path);
  if (!checked) return fail(checked.error());
  // Two layers come off: the Result, tested just above, and the optional inside it. This relies on
  // the validator returning a path whenever it accepts one.
  r.output_path = std::move(**checked);
  return r;
}

// Needs the book's path and takes no book id or output path, so it runs the two checks that apply
// instead of check_book_refs. It reads its share of the scope options itself, in its own order.
Result<protocol::StartGlossaryRequest> start_glossary_request(const Args& a) {
  protocol::StartGlossaryRequest r;
  r.epub_path = a.str("epubPath");
  r.target = a.str("target");
  r.glossary_fast_model = a.opt_str("glossaryFastModel");
  r.glossary_style_model = a.opt_str("glossaryStyleModel");
  r.name_policy = a.opt_str("namePolicy");
  r.deep_analysis = a.opt_boolean("deepAnalysis");
  r.deep_terms = a.opt_boolean("deepTerms");
  read_thinking_options(a, r);
  r.series_seed_epub_id = a.opt_str("seriesSeedEpubId");
  r.auto_glossary = a.opt_boolean("autoGlossary");
  r.resplit_boundaries = opt_value_list(a, "resplitBoundaries");
  r.collect_fields = a.opt_str_list("collectFields");
  r.batch = a.opt_boolean("batch");
  r.chapter_overrides = opt_switch_map(a, "chapterOverrides");
  r.glossary_scope = a.opt_boolean("glossaryScope");

  if (auto st = check_book_id(r.series_seed_epub_id); !st) return fail(st.error());
  if (auto st = check_book_path(r.epub_path); !st) return fail(st.error());
  return r;
}

// epubId is required, so the id check has a value to test; a missing model is passed on as absent.
Result<protocol::RecoverBatchRequest> recover_batch_request(const Args& a) {
  protocol::RecoverBatchRequest r;
  r.epub_id = a.str("epubId");
  r.model = a.opt_str("model");
  if (auto st = check_book_id(r.epub_id); !st) return fail(st.error());
  return r;
}

}  // namespace orvik::runs
