#pragma once
// The engine's request lines, one schema for both programs: one compact JSON object per line on the
// engine's standard input, tagged by `cmd`, then the kind's fields. The application writes them
// (`serialize_sidecar_request`), the engine reads them (`read_sidecar_request`).
//
// Each kind is a struct with its tag and one table of its fields, `fields()`: the name on the wire
// and the member, in the order the fields are written. The writer and the reader both walk that
// table, so a field is added (or a kind, as one more struct and one more alternative of
// `SidecarRequest`) in this file only.
//
// Writing: a required field (a plain member) is always written; an optional one (a std::optional
// member) only when it has a value, never as null. Presence, not emptiness, decides.
//
// Reading is strict about kinds: a field of the wrong JSON kind refuses the whole line, with a
// message naming the field. It is lenient about what was left out, as lines written by hand are:
// a missing field (or null) reads as absent, a missing required field as its empty value (an empty
// text, false). Members a kind does not have are passed over, and named, so that a request written
// by another version of the application still reads.
//
// Only src/common may be included here: both programs link this.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::protocol {

// The value kinds of a field.
using Text = std::string;
using OptText = std::optional<std::string>;
using Flag = bool;
using OptFlag = std::optional<bool>;
using OptNumber = std::optional<double>;        // any JSON number, written in shortest form
using OptCount = std::optional<std::uint32_t>;  // a JSON integer from 0 to 4,294,967,295
using OptTextList = std::optional<std::vector<std::string>>;
// A list of any JSON values, passed on as the page sent them (object members come out sorted).
using OptValueList = std::optional<Json>;
// Chapter id to translate (true) or leave out (false); member order is not significant.
using SwitchMap = std::map<std::string, bool>;
using OptSwitchMap = std::optional<SwitchMap>;

// One row of a kind's field table: the field's name on the wire and its member.
template <class R, class T>
struct Field {
  const char* name;
  T R::*member;
};
template <class R, class T>
constexpr Field<R, T> field(const char* name, T R::*member) {
  return {name, member};
}

// Runs of rows that several kinds write alike, in the same order.
template <class R>
constexpr auto thinking_fields() {
  return std::tuple{field("deepseek_thinking", &R::deepseek_thinking), field("openai_reasoning", &R::openai_reasoning),
                    field("anthropic_thinking", &R::anthropic_thinking), field("gemini_thinking", &R::gemini_thinking)};
}
template <class R>
constexpr auto polish_head_fields() {
  return std::tuple{field("job_id", &R::job_id), field("epub_id", &R::epub_id),
                    field("target_language", &R::target_language), field("model", &R::model),
                    field("intensity", &R::intensity), field("custom_instructions", &R::custom_instructions)};
}
template <class R>
constexpr auto polish_critic_fields() {
  return std::tuple{field("critic_model", &R::critic_model), field("critic_disable", &R::critic_disable),
                    field("critic_guidance_only", &R::critic_guidance_only),
                    field("include_analysis", &R::include_analysis), field("force_fresh", &R::force_fresh)};
}

struct StartRequest {
  static constexpr const char* kTag = "start";
  bool operator==(const StartRequest&) const = default;
  Text job_id;
  OptText epub_path, epub_id;
  Text target, model, glossary_mode, polish_mode, polish_intensity, polish_custom_instructions,
      translate_custom_instructions;
  OptText output_path, polish_model, glossary_fast_model, glossary_style_model, name_policy;
  OptFlag deep_analysis, deep_terms;
  OptText series_seed_epub_id;
  OptFlag bilingual_mode;
  OptText bilingual_order;
  OptNumber translate_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;
  OptCount chapter_concurrency;
  OptNumber polish_temperature;
  OptFlag skip_boilerplate, include_colophon, review_translation;
  OptText review_model;
  OptSwitchMap chapter_overrides;
  OptTextList retranslate_chapter_ids;
  OptFlag glossary_scope;
  OptValueList resplit_boundaries;
  OptTextList collect_fields;
  OptNumber cost_estimate_usd;

  static constexpr auto fields() {
    using R = StartRequest;
    return std::tuple_cat(
        std::tuple{field("job_id", &R::job_id),
                   field("epub_path", &R::epub_path),
                   field("epub_id", &R::epub_id),
                   field("target", &R::target),
                   field("model", &R::model),
                   field("glossary_mode", &R::glossary_mode),
                   field("polish_mode", &R::polish_mode),
                   field("polish_intensity", &R::polish_intensity),
                   field("polish_custom_instructions", &R::polish_custom_instructions),
                   field("translate_custom_instructions", &R::translate_custom_instructions),
                   field("output_path", &R::output_path),
                   field("polish_model", &R::polish_model),
                   field("glossary_fast_model", &R::glossary_fast_model),
                   field("glossary_style_model", &R::glossary_style_model),
                   field("name_policy", &R::name_policy),
                   field("deep_analysis", &R::deep_analysis),
                   field("deep_terms", &R::deep_terms),
                   field("series_seed_epub_id", &R::series_seed_epub_id),
                   field("bilingual_mode", &R::bilingual_mode),
                   field("bilingual_order", &R::bilingual_order),
                   field("translate_temperature", &R::translate_temperature)},
        thinking_fields<R>(),
        std::tuple{field("chapter_concurrency", &R::chapter_concurrency),
                   field("polish_temperature", &R::polish_temperature),
                   field("skip_boilerplate", &R::skip_boilerplate),
                   field("include_colophon", &R::include_colophon),
                   field("review_translation", &R::review_translation),
                   field("review_model", &R::review_model),
                   field("chapter_overrides", &R::chapter_overrides),
                   field("retranslate_chapter_ids", &R::retranslate_chapter_ids),
                   field("glossary_scope", &R::glossary_scope),
                   field("resplit_boundaries", &R::resplit_boundaries),
                   field("collect_fields", &R::collect_fields),
                   field("cost_estimate_usd", &R::cost_estimate_usd)});
  }
};

struct StartBatchRequest {
  static constexpr const char* kTag = "start_batch";
  bool operator==(const StartBatchRequest&) const = default;
  Text job_id;
  OptText epub_path, epub_id;
  Text target, model, glossary_mode, output_path;
  OptFlag deep_analysis;
  OptText series_seed_epub_id, glossary_fast_model, glossary_style_model, name_policy;
  OptFlag deep_terms, bilingual_mode;
  OptText bilingual_order;
  OptNumber translate_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;
  OptFlag skip_boilerplate, include_colophon;
  OptText translate_custom_instructions;
  OptFlag review_translation;
  OptText review_model;
  OptSwitchMap chapter_overrides;
  OptTextList retranslate_chapter_ids;
  OptFlag glossary_scope;
  OptValueList resplit_boundaries;
  OptTextList collect_fields;
  OptNumber cost_estimate_usd;
  // How many of the batch's requests the engine works on at once. The application does not send
  // it (the provider's queue decides); a caller that drives the engine itself may.
  OptCount chapter_concurrency;

  static constexpr auto fields() {
    using R = StartBatchRequest;
    return std::tuple_cat(
        std::tuple{field("job_id", &R::job_id),
                   field("epub_path", &R::epub_path),
                   field("epub_id", &R::epub_id),
                   field("target", &R::target),
                   field("model", &R::model),
                   field("glossary_mode", &R::glossary_mode),
                   field("output_path", &R::output_path),
                   field("deep_analysis", &R::deep_analysis),
                   field("series_seed_epub_id", &R::series_seed_epub_id),
                   field("glossary_fast_model", &R::glossary_fast_model),
                   field("glossary_style_model", &R::glossary_style_model),
                   field("name_policy", &R::name_policy),
                   field("deep_terms", &R::deep_terms),
                   field("bilingual_mode", &R::bilingual_mode),
                   field("bilingual_order", &R::bilingual_order),
                   field("translate_temperature", &R::translate_temperature)},
        thinking_fields<R>(),
        std::tuple{field("skip_boilerplate", &R::skip_boilerplate),
                   field("include_colophon", &R::include_colophon),
                   field("translate_custom_instructions", &R::translate_custom_instructions),
                   field("review_translation", &R::review_translation),
                   field("review_model", &R::review_model),
                   field("chapter_overrides", &R::chapter_overrides),
                   field("retranslate_chapter_ids", &R::retranslate_chapter_ids),
                   field("glossary_scope", &R::glossary_scope),
                   field("resplit_boundaries", &R::resplit_boundaries),
                   field("collect_fields", &R::collect_fields),
                   field("cost_estimate_usd", &R::cost_estimate_usd),
                   field("chapter_concurrency", &R::chapter_concurrency)});
  }
};

struct StartGlossaryRequest {
  static constexpr const char* kTag = "start_glossary";
  bool operator==(const StartGlossaryRequest&) const = default;
  Text job_id, epub_path, target;
  OptText glossary_fast_model, glossary_style_model, name_policy;
  OptFlag deep_analysis, deep_terms;
  OptText series_seed_epub_id;
  OptFlag auto_glossary;
  OptValueList resplit_boundaries;
  OptTextList collect_fields;
  OptFlag batch;
  OptSwitchMap chapter_overrides;
  OptFlag glossary_scope;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;

  static constexpr auto fields() {
    using R = StartGlossaryRequest;
    return std::tuple_cat(
        std::tuple{field("job_id", &R::job_id),
                   field("epub_path", &R::epub_path),
                   field("target", &R::target),
                   field("glossary_fast_model", &R::glossary_fast_model),
                   field("glossary_style_model", &R::glossary_style_model),
                   field("name_policy", &R::name_policy),
                   field("deep_analysis", &R::deep_analysis),
                   field("deep_terms", &R::deep_terms),
                   field("series_seed_epub_id", &R::series_seed_epub_id),
                   field("auto_glossary", &R::auto_glossary),
                   field("resplit_boundaries", &R::resplit_boundaries),
                   field("collect_fields", &R::collect_fields),
                   field("batch", &R::batch),
                   field("chapter_overrides", &R::chapter_overrides),
                   field("glossary_scope", &R::glossary_scope)},
        thinking_fields<R>());
  }
};

struct StartPolishRequest {
  static constexpr const char* kTag = "start_polish";
  bool operator==(const StartPolishRequest&) const = default;
  Text job_id, epub_id, target_language, model, intensity, custom_instructions;
  OptText output_path, critic_model;
  OptFlag critic_disable, critic_guidance_only, include_analysis, force_fresh;
  OptNumber polish_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;
  OptFlag include_colophon;
  OptCount chapter_concurrency;
  OptNumber cost_estimate_usd;

  static constexpr auto fields() {
    using R = StartPolishRequest;
    return std::tuple_cat(polish_head_fields<R>(), std::tuple{field("output_path", &R::output_path)},
                          polish_critic_fields<R>(), std::tuple{field("polish_temperature", &R::polish_temperature)},
                          thinking_fields<R>(),
                          std::tuple{field("include_colophon", &R::include_colophon),
                                     field("chapter_concurrency", &R::chapter_concurrency),
                                     field("cost_estimate_usd", &R::cost_estimate_usd)});
  }
};

struct StartPolishPreviewRequest {
  static constexpr const char* kTag = "start_polish_preview";
  bool operator==(const StartPolishPreviewRequest&) const = default;
  Text job_id, epub_id, target_language, model, intensity, custom_instructions;
  OptNumber polish_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;

  static constexpr auto fields() {
    using R = StartPolishPreviewRequest;
    return std::tuple_cat(polish_head_fields<R>(), std::tuple{field("polish_temperature", &R::polish_temperature)},
                          thinking_fields<R>());
  }
};

struct StartPolishBatchRequest {
  static constexpr const char* kTag = "start_polish_batch";
  bool operator==(const StartPolishBatchRequest&) const = default;
  Text job_id, epub_id, target_language, model, intensity, custom_instructions, output_path;
  OptText critic_model;
  OptFlag critic_disable, critic_guidance_only, include_analysis, force_fresh;
  OptNumber polish_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;
  OptFlag include_colophon;
  OptNumber cost_estimate_usd;

  static constexpr auto fields() {
    using R = StartPolishBatchRequest;
    return std::tuple_cat(polish_head_fields<R>(), std::tuple{field("output_path", &R::output_path)},
                          polish_critic_fields<R>(), std::tuple{field("polish_temperature", &R::polish_temperature)},
                          thinking_fields<R>(),
                          std::tuple{field("include_colophon", &R::include_colophon),
                                     field("cost_estimate_usd", &R::cost_estimate_usd)});
  }
};

struct StartPreviewRequest {
  static constexpr const char* kTag = "start_preview";
  bool operator==(const StartPreviewRequest&) const = default;
  Text job_id;
  OptText epub_path, epub_id;
  Text target_language, model;
  Flag enable_glossary = false, enable_voice_analysis = false, enable_polish = false;
  OptText glossary_fast_model, glossary_style_model, name_policy;
  OptFlag deep_terms;
  OptText series_seed_epub_id, polish_model, polish_intensity, polish_custom_instructions,
      translate_custom_instructions;
  OptFlag polish_critic_disable, bilingual_mode;
  OptText bilingual_order;
  OptNumber translate_temperature, polish_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;
  OptValueList resplit_boundaries;
  OptTextList collect_fields;

  static constexpr auto fields() {
    using R = StartPreviewRequest;
    return std::tuple_cat(
        std::tuple{field("job_id", &R::job_id),
                   field("epub_path", &R::epub_path),
                   field("epub_id", &R::epub_id),
                   field("target_language", &R::target_language),
                   field("model", &R::model),
                   field("enable_glossary", &R::enable_glossary),
                   field("enable_voice_analysis", &R::enable_voice_analysis),
                   field("enable_polish", &R::enable_polish),
                   field("glossary_fast_model", &R::glossary_fast_model),
                   field("glossary_style_model", &R::glossary_style_model),
                   field("name_policy", &R::name_policy),
                   field("deep_terms", &R::deep_terms),
                   field("series_seed_epub_id", &R::series_seed_epub_id),
                   field("polish_model", &R::polish_model),
                   field("polish_intensity", &R::polish_intensity),
                   field("polish_custom_instructions", &R::polish_custom_instructions),
                   field("translate_custom_instructions", &R::translate_custom_instructions),
                   field("polish_critic_disable", &R::polish_critic_disable),
                   field("bilingual_mode", &R::bilingual_mode),
                   field("bilingual_order", &R::bilingual_order),
                   field("translate_temperature", &R::translate_temperature),
                   field("polish_temperature", &R::polish_temperature)},
        thinking_fields<R>(),
        std::tuple{field("resplit_boundaries", &R::resplit_boundaries), field("collect_fields", &R::collect_fields)});
  }
};

struct RecoverBatchRequest {
  static constexpr const char* kTag = "recover_batch";
  bool operator==(const RecoverBatchRequest&) const = default;
  Text job_id, epub_id;
  OptText model;

  static constexpr auto fields() {
    using R = RecoverBatchRequest;
    return std::tuple{field("job_id", &R::job_id), field("epub_id", &R::epub_id), field("model", &R::model)};
  }
};

struct CancelRequest {
  static constexpr const char* kTag = "cancel";
  bool operator==(const CancelRequest&) const = default;
  Text job_id;

  static constexpr auto fields() {
    using R = CancelRequest;
    return std::tuple{field("job_id", &R::job_id)};
  }
};

struct ShutdownRequest {
  static constexpr const char* kTag = "shutdown";
  bool operator==(const ShutdownRequest&) const = default;

  static constexpr auto fields() { return std::tuple{}; }
};

using SidecarRequest =
    std::variant<StartRequest, StartBatchRequest, StartGlossaryRequest, StartPolishRequest,
                 StartPolishPreviewRequest, StartPolishBatchRequest, StartPreviewRequest, RecoverBatchRequest,
                 CancelRequest, ShutdownRequest>;

// Appends the request's JSON object to `out` (no line feed). Fails with the JSON writer's
// description (for instance a text that is not valid UTF-8); `out` is then left as it was.
Status serialize_sidecar_request(const SidecarRequest& request, std::string& out);

// The tag of a request ("start", ..., "shutdown").
const char* request_tag(const SidecarRequest& request);
// The run a request names (empty for "shutdown").
const std::string& request_job_id(const SidecarRequest& request);

// A line the reader refused, with what could be told of it.
struct RefusedRequest {
  std::string message;       // why, naming the field; never a fragment of a text value
  std::string cmd;           // its `cmd`, when it has a text one
  std::string job_id;        // its `job_id`, when it has a text one
  bool unknown_kind = false; // `cmd` names no request kind
};

struct ReadRequest {
  SidecarRequest request;
  std::vector<std::string> passed_over;  // members the kind does not have, in the line's order
};

// Reads one request line (a line feed or carriage return at its end is allowed) ...
std::expected<ReadRequest, RefusedRequest> read_sidecar_request(std::string_view line);
// ... or the object of one already parsed (a request the engine stored for resuming).
std::expected<ReadRequest, RefusedRequest> read_request_object(const Json& object);

// A batch's settings as a recovery carries them on: the fields of a "start_batch" request read from
// any request object, whatever its `cmd` says (missing ones empty, other members passed over).
std::expected<StartBatchRequest, std::string> read_batch_settings(const Json& object);

}  // namespace orvik::protocol
