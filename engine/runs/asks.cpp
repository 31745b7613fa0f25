/*
 * Turns each start request of the protocol into the typed ask of its run kind, mapping absent
 * optional fields to empty text, false or empty collections where a run needs no difference.
 * Translation and polish each have one template for their request types, and `requires` checks
 * inside the templates pick up fields that just some of those types have. Shared helpers build the
 * glossary and model parts; the glossary helper leaves `wanted` false, and the caller sets it
 * afterwards. For a recovery, recovery_settings lays the new job and book over the batch's
 * settings, and recovery_line turns such settings into the line to store.
 */
#include "runs/asks.hpp"

namespace orvik::engine::runs {

namespace {

// The `requires` test is settled per request type at compile time: a type without
// chapter_concurrency still compiles, and its ask keeps the field absent, which means the default.
template <class R>
ModelAsk model_ask(const R& r) {
  ModelAsk m;
  m.openai_reasoning = r.openai_reasoning.value_or("");
  m.gemini_thinking = r.gemini_thinking.value_or("");
  m.deepseek_thinking = r.deepseek_thinking.value_or("");
  m.anthropic_thinking = r.anthropic_thinking.value_or("");
  if constexpr (requires { r.chapter_concurrency; }) m.chapter_concurrency = r.chapter_concurrency;
  return m;
}

// `wanted` is left to the caller, because the kinds decide it from different fields. Voice and
// scope stay false for a request type that lacks their fields.
template <class R>
GlossaryAsk glossary_ask(const R& r) {
  GlossaryAsk g;
  g.fast_model = r.glossary_fast_model;
  g.style_model = r.glossary_style_model;
  g.series_seed = r.series_seed_epub_id.value_or("");
  // An absent list and an empty one both leave the set empty, which stands for all kinds of
  // entries.
  if (r.collect_fields) g.fields.insert(r.collect_fields->begin(), r.collect_fields->end());
  if constexpr (requires { r.deep_analysis; }) g.voice = r.deep_analysis.value_or(false);
  if constexpr (requires { r.glossary_scope; }) g.scoped = r.glossary_scope.value_or(false);
  return g;
}

Json boundaries(const std::optional<Json>& v) { return v ? *v : Json(); }

// A text field that one kind requires and another leaves optional: absent is empty.
const std::string& text_of(const std::string& v) { return v; }
// Returned by value, since value_or makes a temporary that a returned reference would outlive.
std::string text_of(const std::optional<std::string>& v) { return v.value_or(""); }

template <class R>
TranslationAsk translation_ask_of(const R& r) {
  TranslationAsk a;
  a.row.target = r.target;
  a.row.model = r.model;
  a.row.glossary_mode = r.glossary_mode;
  a.row.output_path = r.output_path;
  a.row.cost_estimate_usd = r.cost_estimate_usd;
  a.source = {r.epub_path.value_or(""), r.epub_id.value_or(""), boundaries(r.resplit_boundaries)};
  a.chapters.overrides = r.chapter_overrides.value_or(protocol::SwitchMap{});
  a.chapters.retranslate = r.retranslate_chapter_ids.value_or(std::vector<std::string>{});
  a.glossary = glossary_ask(r);
  // An absent mode counts as not wanted, like any text other than "auto".
  a.glossary.wanted = r.glossary_mode == "auto";
  a.translate = {r.name_policy.value_or(""), text_of(r.translate_custom_instructions), r.translate_temperature};
  a.model = model_ask(r);
  a.output = {r.bilingual_mode.value_or(false), r.bilingual_order == "original_first", r.include_colophon.value_or(false)};
  a.review = r.review_translation.value_or(false);
  a.review_model = r.review_model;
  bool polish = false;
  if constexpr (requires { r.polish_mode; }) polish = r.polish_mode == "auto";
  a.batch = std::is_same_v<R, protocol::StartBatchRequest>;
  // Comes last because it reads the glossary, review and output parts set above. The values are
  // positional and must follow the member order of Journey: an "auto" glossary with a series seed
  // and nothing else gives true, false, true, false, false, false.
  a.row.journey = {a.glossary.wanted, a.glossary.voice, !a.glossary.series_seed.empty(), a.review, a.output.bilingual, polish};
  return a;
}

template <class R>
PolishAsk polish_ask_of(const R& r) {
  PolishAsk a;
  a.row.target = r.target_language;
  a.row.model = r.model;
  a.epub_id = r.epub_id;
  a.prompt = {r.intensity.empty() ? "standard" : r.intensity, r.custom_instructions, r.polish_temperature};
  a.model = model_ask(r);
  // critic_model stands for a whole group of fields: a request type that has it must have the
  // others read here too, and one without it keeps the defaults of PolishAsk.
  if constexpr (requires { r.critic_model; }) {
    a.row.output_path = r.output_path;
    a.row.cost_estimate_usd = r.cost_estimate_usd;
    a.critic_model = r.critic_model;
    a.critic_disable = r.critic_disable.value_or(false);
    a.critic_guidance_only = r.critic_guidance_only.value_or(false);
    a.include_analysis = r.include_analysis.value_or(false);
    a.force_fresh = r.force_fresh.value_or(false);
    a.colophon = r.include_colophon.value_or(false);
  }
  return a;
}

}  // namespace

Json Journey::to_json() const {
  return Json{{"glossary", glossary}, {"voice", voice},         {"series", series},
              {"reviewer", reviewer}, {"bilingual", bilingual}, {"polish", polish}};
}

TranslationAsk translation_ask(const protocol::StartRequest& r) { return translation_ask_of(r); }
TranslationAsk translation_ask(const protocol::StartBatchRequest& r) { return translation_ask_of(r); }

protocol::StartBatchRequest recovery_settings(const protocol::RecoverBatchRequest& recovery,
                                              protocol::StartBatchRequest original) {
  original.job_id = recovery.job_id;
  original.epub_id = recovery.epub_id;
  // With the path gone, the recovery can open its book by library id alone, not from wherever the
  // file once lay.
  original.epub_path.reset();
  if (recovery.model) original.model = *recovery.model;
  return original;
}

std::string recovery_line(const protocol::StartBatchRequest& settings) {
  std::string text;
  // An empty answer means the settings could not be written or read back. The detour through text
  // lets the tag be replaced in the parsed object while the other fields stay as serialized.
  if (!protocol::serialize_sidecar_request(settings, text)) return {};
  auto j = parse_strict(text);
  if (!j) return {};
  (*j)["cmd"] = protocol::RecoverBatchRequest::kTag;
  return j->dump(-1, ' ', false, Json::error_handler_t::replace);
}

GlossaryRunAsk glossary_run_ask(const protocol::StartGlossaryRequest& r) {
  GlossaryRunAsk a;
  a.row.target = r.target;
  // A glossary run names no model of its own: its first stage's.
  a.row.model = r.glossary_fast_model.value_or(r.glossary_style_model.value_or(""));
  a.source = {r.epub_path, "", boundaries(r.resplit_boundaries)};
  a.chapters.overrides = r.chapter_overrides.value_or(protocol::SwitchMap{});
  a.glossary = glossary_ask(r);
  a.glossary.wanted = true;
  a.model = model_ask(r);
  a.batch = r.batch.value_or(false);
  // Just these two journey steps are set for a glossary run; the rest stay false.
  a.row.journey.voice = a.glossary.voice;
  a.row.journey.series = !a.glossary.series_seed.empty();
  return a;
}

PolishAsk polish_ask(const protocol::StartPolishRequest& r) { return polish_ask_of(r); }
PolishAsk polish_ask(const protocol::StartPolishBatchRequest& r) { return polish_ask_of(r); }
PolishAsk polish_ask(const protocol::StartPolishPreviewRequest& r) { return polish_ask_of(r); }

PreviewAsk preview_ask(const protocol::StartPreviewRequest& r) {
  PreviewAsk a;
  a.row.target = r.target_language;
  a.row.model = r.model;
  a.source = {r.epub_path.value_or(""), r.epub_id.value_or(""), boundaries(r.resplit_boundaries)};
  a.glossary = glossary_ask(r);
  a.glossary.wanted = r.enable_glossary;
  // Overrides what glossary_ask derived, since a preview has its own switch for the voice
  // analysis.
  a.glossary.voice = r.enable_voice_analysis;
  a.translate = {r.name_policy.value_or(""), r.translate_custom_instructions.value_or(""), r.translate_temperature};
  a.model = model_ask(r);
  a.polish = r.enable_polish;
  a.polish_model = r.polish_model;
  a.polish_prompt = {r.polish_intensity.value_or("standard"), r.polish_custom_instructions.value_or(""),
                     r.polish_temperature};
  a.row.journey.series = !a.glossary.series_seed.empty();
  a.row.journey.bilingual = r.bilingual_mode.value_or(false);
  return a;
}

}  // namespace orvik::engine::runs
