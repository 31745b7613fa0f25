/*
 * Models each engine command as a plain struct that carries its own tag and a fields() visitor,
 * and gathers the kinds into one variant. A caller fills a struct, wraps it in SidecarRequest and
 * passes it to serialize_sidecar_request. fields() hands each wire name with its member to a
 * callable, so code that walks a request needs no member list of its own. The price is that a new
 * member must be added twice, as a declaration and in fields(); left out of the second, it still
 * compiles but is not visited.
 */
#pragma once
// Engine request lines: one compact JSON object per line on the engine's standard input, tagged by
// `cmd`, then the kind's fields in their fixed order. A required field is always written; an
// optional one only when it has a value (never as null). Presence, not emptiness, decides.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::sidecar {

using Text = std::string;
using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;
using OptNumber = std::optional<double>;
using OptCount = std::optional<std::uint32_t>;
using OptTextList = std::optional<std::vector<std::string>>;
// A list of any JSON values, passed on as the page sent them (object members come out sorted).
using OptValueList = std::optional<Json>;
// Chapter id to translate (true) or leave out (false); member order is not significant.
using OptSwitchMap = std::optional<std::map<std::string, bool>>;

// As the variant's first alternative, this is what a default-constructed SidecarRequest holds,
// with empty texts and unset optionals. The struct does not check that the required texts were
// filled in: a forgotten one goes out as "", not as a missing key.
struct StartRequest {
  static constexpr const char* kTag = "start";
  Text job_id;
  // The struct does not tie these two together, so neither or both can be set; whoever fills the
  // request has to choose.
  OptText epub_path, epub_id;
  Text target, model, glossary_mode, polish_mode, polish_intensity, polish_custom_instructions,
      translate_custom_instructions;
  OptText output_path, polish_model, glossary_fast_model, glossary_style_model, name_policy;
  // A flag has three states: unset leaves the key out, while false and true are both written. `if
  // (deep_terms)` asks only whether a value is there, so read the value itself with `*deep_terms`
  // after that test.
  OptFlag deep_analysis, deep_terms;
  OptText series_seed_epub_id;
  OptFlag bilingual_mode;
  OptText bilingual_order;
  // 0.0 is a value like any other and is written; only nullopt leaves the temperature out.
  OptNumber translate_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;
  // Unsigned, so a negative number assigned here wraps round: -1 becomes 4294967295. Check the
  // range before assigning.
  OptCount chapter_concurrency;
  OptNumber polish_temperature;
  OptFlag skip_boilerplate, include_colophon, review_translation;
  OptText review_model;
  // std::map keeps the ids sorted and unique, so the same choices are walked in the same order
  // however they were entered.
  OptSwitchMap chapter_overrides;
  // The vector keeps order and duplicates as given. An empty list is still a set value and differs
  // from nullopt, which leaves the key out.
  OptTextList retranslate_chapter_ids;
  OptFlag glossary_scope;
  // Holds one whole Json value, not a vector, so the type does not enforce that it is an array;
  // that has to be settled before it is set.
  OptValueList resplit_boundaries;
  OptTextList collect_fields;
  OptNumber cost_estimate_usd;

  // Calls `f` once per field with the wire name and a const reference to the member. `f` must
  // accept std::string and the optionals of string, bool, double, uint32_t, string list, Json and
  // string-to-bool map. It is called many times as an lvalue and so is not forwarded, which lets
  // it keep state between calls.
  template <class F>
  void fields(F&& f) const {
    // The comma operator runs the calls strictly left to right, so this sequence, not the
    // declarations above, fixes the order of the keys. It also drops what each call returns: a
    // visitor cannot stop the walk by returning false and must remember a failure itself. The
    // literals are the wire names, so renaming a member leaves the output unchanged while editing
    // a literal changes it.
    f("job_id", job_id), f("epub_path", epub_path), f("epub_id", epub_id), f("target", target),
        f("model", model), f("glossary_mode", glossary_mode), f("polish_mode", polish_mode),
        f("polish_intensity", polish_intensity), f("polish_custom_instructions", polish_custom_instructions),
        f("translate_custom_instructions", translate_custom_instructions), f("output_path", output_path),
        f("polish_model", polish_model), f("glossary_fast_model", glossary_fast_model),
        f("glossary_style_model", glossary_style_model), f("name_policy", name_policy),
        f("deep_analysis", deep_analysis), f("deep_terms", deep_terms),
        f("series_seed_epub_id", series_seed_epub_id), f("bilingual_mode", bilingual_mode),
        f("bilingual_order", bilingual_order), f("translate_temperature", translate_temperature),
        f("deepseek_thinking", deepseek_thinking), f("openai_reasoning", openai_reasoning),
        f("anthropic_thinking", anthropic_thinking), f("gemini_thinking", gemini_thinking),
        f("chapter_concurrency", chapter_concurrency), f("polish_temperature", polish_temperature),
        f("skip_boilerplate", skip_boilerplate), f("include_colophon", include_colophon),
        f("review_translation", review_translation), f("review_model", review_model),
        f("chapter_overrides", chapter_overrides), f("retranslate_chapter_ids", retranslate_chapter_ids),
        f("glossary_scope", glossary_scope), f("resplit_boundaries", resplit_boundaries),
        f("collect_fields", collect_fields), f("cost_estimate_usd", cost_estimate_usd);
  }
};

// Shares most keys with StartRequest but has no polish members and no chapter_concurrency, so a
// caller switching between the two kinds has nowhere to put those settings here.
struct StartBatchRequest {
  static constexpr const char* kTag = "start_batch";
  Text job_id;
  OptText epub_path, epub_id;
  // output_path is required here though optional in StartRequest, so its key goes out even when
  // the text is empty.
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

  template <class F>
  void fields(F&& f) const {
    // The sequence is this kind's own: output_path comes right after glossary_mode, and
    // translate_custom_instructions only after include_colophon. A block copied from StartRequest
    // would change the key order.
    f("job_id", job_id), f("epub_path", epub_path), f("epub_id", epub_id), f("target", target),
        f("model", model), f("glossary_mode", glossary_mode), f("output_path", output_path),
        f("deep_analysis", deep_analysis), f("series_seed_epub_id", series_seed_epub_id),
        f("glossary_fast_model", glossary_fast_model), f("glossary_style_model", glossary_style_model),
        f("name_policy", name_policy), f("deep_terms", deep_terms), f("bilingual_mode", bilingual_mode),
        f("bilingual_order", bilingual_order), f("translate_temperature", translate_temperature),
        f("deepseek_thinking", deepseek_thinking), f("openai_reasoning", openai_reasoning),
        f("anthropic_thinking", anthropic_thinking), f("gemini_thinking", gemini_thinking),
        f("skip_boilerplate", skip_boilerplate), f("include_colophon", include_colophon),
        f("translate_custom_instructions", translate_custom_instructions),
        f("review_translation", review_translation), f("review_model", review_model),
        f("chapter_overrides", chapter_overrides), f("retranslate_chapter_ids", retranslate_chapter_ids),
        f("glossary_scope", glossary_scope), f("resplit_boundaries", resplit_boundaries),
        f("collect_fields", collect_fields), f("cost_estimate_usd", cost_estimate_usd);
  }
};

// The book is named by path alone, as there is no epub_id, and there is no general model member,
// only the two optional glossary models.
struct StartGlossaryRequest {
  static constexpr const char* kTag = "start_glossary";
  Text job_id, epub_path, target;
  OptText glossary_fast_model, glossary_style_model, name_policy;
  OptFlag deep_analysis, deep_terms;
  OptText series_seed_epub_id;
  OptFlag auto_glossary;
  OptValueList resplit_boundaries;
  OptTextList collect_fields;
  // A flag within the same kind, whereas translation and polish use a separate struct and tag for
  // their batch form.
  OptFlag batch;
  OptSwitchMap chapter_overrides;
  OptFlag glossary_scope;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;

  template <class F>
  void fields(F&& f) const {
    // The four thinking settings come last here, after glossary_scope; in StartRequest they stand
    // before the chapter settings.
    f("job_id", job_id), f("epub_path", epub_path), f("target", target),
        f("glossary_fast_model", glossary_fast_model), f("glossary_style_model", glossary_style_model),
        f("name_policy", name_policy), f("deep_analysis", deep_analysis), f("deep_terms", deep_terms),
        f("series_seed_epub_id", series_seed_epub_id), f("auto_glossary", auto_glossary),
        f("resplit_boundaries", resplit_boundaries), f("collect_fields", collect_fields), f("batch", batch),
        f("chapter_overrides", chapter_overrides), f("glossary_scope", glossary_scope),
        f("deepseek_thinking", deepseek_thinking), f("openai_reasoning", openai_reasoning),
        f("anthropic_thinking", anthropic_thinking), f("gemini_thinking", gemini_thinking);
  }
};

// Uses target_language, intensity and custom_instructions where StartRequest has target,
// polish_intensity and polish_custom_instructions. Map the names one by one when moving values
// between the kinds.
struct StartPolishRequest {
  static constexpr const char* kTag = "start_polish";
  // custom_instructions is required, so having none is expressed as an empty text with the key
  // still present.
  Text job_id, epub_id, target_language, model, intensity, custom_instructions;
  OptText output_path, critic_model;
  // These flags are independent of each other; the struct lets critic_disable and
  // critic_guidance_only both be true.
  OptFlag critic_disable, critic_guidance_only, include_analysis, force_fresh;
  OptNumber polish_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;
  OptFlag include_colophon;
  OptCount chapter_concurrency;
  OptNumber cost_estimate_usd;

  template <class F>
  void fields(F&& f) const {
    f("job_id", job_id), f("epub_id", epub_id), f("target_language", target_language), f("model", model),
        f("intensity", intensity), f("custom_instructions", custom_instructions), f("output_path", output_path),
        f("critic_model", critic_model), f("critic_disable", critic_disable),
        f("critic_guidance_only", critic_guidance_only), f("include_analysis", include_analysis),
        f("force_fresh", force_fresh), f("polish_temperature", polish_temperature),
        f("deepseek_thinking", deepseek_thinking), f("openai_reasoning", openai_reasoning),
        f("anthropic_thinking", anthropic_thinking), f("gemini_thinking", gemini_thinking),
        f("include_colophon", include_colophon), f("chapter_concurrency", chapter_concurrency),
        f("cost_estimate_usd", cost_estimate_usd);
  }
};

// Takes the same six required texts, temperature and thinking settings as StartPolishRequest, but
// has no output path, critic or cost members.
struct StartPolishPreviewRequest {
  static constexpr const char* kTag = "start_polish_preview";
  Text job_id, epub_id, target_language, model, intensity, custom_instructions;
  OptNumber polish_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;

  template <class F>
  void fields(F&& f) const {
    f("job_id", job_id), f("epub_id", epub_id), f("target_language", target_language), f("model", model),
        f("intensity", intensity), f("custom_instructions", custom_instructions),
        f("polish_temperature", polish_temperature), f("deepseek_thinking", deepseek_thinking),
        f("openai_reasoning", openai_reasoning), f("anthropic_thinking", anthropic_thinking),
        f("gemini_thinking", gemini_thinking);
  }
};

// Differs from StartPolishRequest in two ways: output_path is required, and there is no
// chapter_concurrency. The remaining keys keep the same relative order, so compare both structs
// when changing either.
struct StartPolishBatchRequest {
  static constexpr const char* kTag = "start_polish_batch";
  Text job_id, epub_id, target_language, model, intensity, custom_instructions, output_path;
  OptText critic_model;
  OptFlag critic_disable, critic_guidance_only, include_analysis, force_fresh;
  OptNumber polish_temperature;
  OptText deepseek_thinking, openai_reasoning, anthropic_thinking, gemini_thinking;
  OptFlag include_colophon;
  OptNumber cost_estimate_usd;

  template <class F>
  void fields(F&& f) const {
    f("job_id", job_id), f("epub_id", epub_id), f("target_language", target_language), f("model", model),
        f("intensity", intensity), f("custom_instructions", custom_instructions), f("output_path", output_path),
        f("critic_model", critic_model), f("critic_disable", critic_disable),
        f("critic_guidance_only", critic_guidance_only), f("include_analysis", include_analysis),
        f("force_fresh", force_fresh), f("polish_temperature", polish_temperature),
        f("deepseek_thinking", deepseek_thinking), f("openai_reasoning", openai_reasoning),
        f("anthropic_thinking", anthropic_thinking), f("gemini_thinking", gemini_thinking),
        f("include_colophon", include_colophon), f("cost_estimate_usd", cost_estimate_usd);
  }
};

// Mixes the naming of the other kinds: target_language as in the polish requests, but the prefixed
// polish_intensity and polish_custom_instructions as in StartRequest.
struct StartPreviewRequest {
  static constexpr const char* kTag = "start_preview";
  Text job_id;
  OptText epub_path, epub_id;
  Text target_language, model;
  // Plain bools, not optionals, so all three keys are written every time, as false when untouched.
  // A visitor passed to fields() must therefore accept a plain bool too, which no other kind asks
  // for.
  bool enable_glossary = false, enable_voice_analysis = false, enable_polish = false;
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

  template <class F>
  void fields(F&& f) const {
    // polish_temperature directly follows translate_temperature here, whereas StartRequest puts
    // the thinking settings and chapter_concurrency between them.
    f("job_id", job_id), f("epub_path", epub_path), f("epub_id", epub_id), f("target_language", target_language),
        f("model", model), f("enable_glossary", enable_glossary), f("enable_voice_analysis", enable_voice_analysis),
        f("enable_polish", enable_polish), f("glossary_fast_model", glossary_fast_model),
        f("glossary_style_model", glossary_style_model), f("name_policy", name_policy), f("deep_terms", deep_terms),
        f("series_seed_epub_id", series_seed_epub_id), f("polish_model", polish_model),
        f("polish_intensity", polish_intensity), f("polish_custom_instructions", polish_custom_instructions),
        f("translate_custom_instructions", translate_custom_instructions),
        f("polish_critic_disable", polish_critic_disable), f("bilingual_mode", bilingual_mode),
        f("bilingual_order", bilingual_order), f("translate_temperature", translate_temperature),
        f("polish_temperature", polish_temperature), f("deepseek_thinking", deepseek_thinking),
        f("openai_reasoning", openai_reasoning), f("anthropic_thinking", anthropic_thinking),
        f("gemini_thinking", gemini_thinking), f("resplit_boundaries", resplit_boundaries),
        f("collect_fields", collect_fields);
  }
};

struct RecoverBatchRequest {
  static constexpr const char* kTag = "recover_batch";
  Text job_id, epub_id;
  // With this unset, job "j1" and book "e1" give
  // {"cmd":"recover_batch","job_id":"j1","epub_id":"e1"}; a set model adds one more key at the
  // end.
  OptText model;

  template <class F>
  void fields(F&& f) const {
    f("job_id", job_id), f("epub_id", epub_id), f("model", model);
  }
};

// Carries the job id alone; the request does not say which kind of run the job belongs to.
struct CancelRequest {
  static constexpr const char* kTag = "cancel";
  Text job_id;

  template <class F>
  void fields(F&& f) const {
    f("job_id", job_id);
  }
};

// Has no fields, so its whole object is {"cmd":"shutdown"}.
struct ShutdownRequest {
  static constexpr const char* kTag = "shutdown";

  // Does nothing, but must exist so that a generic visitor calling fields() compiles for this
  // alternative of the variant as well.
  template <class F>
  void fields(F&&) const {}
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

}  // namespace orvik::sidecar
