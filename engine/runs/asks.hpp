#pragma once
// What a run is asked to do, typed from its request (protocol/requests.hpp): one struct per run
// kind, built once when the run starts, made of the parts the kinds share. The steps of a run
// read these, never the request line. Inside the runs only.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "protocol/requests.hpp"

namespace orvik::engine::runs {

// Which book: a library book by id, else the file at a path (an empty text is none), and the
// chapter starts confirmed for a book stored as one long document (null or empty: none).
struct BookSource {
  std::string epub_path;
  std::string epub_id;
  Json resplit_boundaries;
};

// The chapters the user chose: overrides of the defaults by chapter key, and chapters to translate
// again although they are translated.
struct ChapterSelection {
  protocol::SwitchMap overrides;
  std::vector<std::string> retranslate;
};

// How the glossary is made.
struct GlossaryAsk {
  bool wanted = false;  // extract one (glossary_mode "auto", or auto_glossary)
  bool voice = false;   // with the voice-and-style analysis
  std::optional<std::string> fast_model, style_model;  // absent: the run's model
  std::string series_seed;                             // the earlier volume it carries over
  std::set<std::string> fields;                        // the kinds of entries kept; empty: all
  bool scoped = false;                                 // sampled from the chosen chapters only
};

// How segments are asked to be translated.
struct TranslateAsk {
  std::string name_policy;          // "preserve", "domesticate" or empty
  std::string custom_instructions;  // the reader's, may be empty
  std::optional<double> temperature;
};

// How a polish pass asks for its segments.
struct PolishPrompt {
  std::string intensity = "standard";
  std::string custom_instructions;
  std::optional<double> temperature;
};

// The reasoning settings of the page, each for its own provider, and the chapters asked to run at
// once (absent: the default).
struct ModelAsk {
  std::string openai_reasoning, gemini_thinking, deepseek_thinking, anthropic_thinking;
  std::optional<std::uint32_t> chapter_concurrency;
};

// What the row says a run was asked for (`extra.journey`), so a window shown again draws its steps.
struct Journey {
  bool glossary = false, voice = false, series = false, reviewer = false, bilingual = false, polish = false;
  Json to_json() const;
};

// What every kind's row records of its request.
struct RowAsk {
  std::string target, model;
  std::optional<std::string> glossary_mode, output_path;
  std::optional<double> cost_estimate_usd;
  Journey journey;
};

// How the output book is put together.
struct OutputAsk {
  bool bilingual = false, original_first = false, colophon = false;
};

// "start", "start_batch" and "recover_batch".
struct TranslationAsk {
  RowAsk row;
  BookSource source;
  ChapterSelection chapters;
  GlossaryAsk glossary;
  TranslateAsk translate;
  ModelAsk model;
  OutputAsk output;
  bool review = false;
  std::optional<std::string> review_model;  // absent: the run's model
  bool batch = false;    // through the batch queue
  bool recover = false;  // carrying on a batch that left chapters behind
};
TranslationAsk translation_ask(const protocol::StartRequest& r);
TranslationAsk translation_ask(const protocol::StartBatchRequest& r);

// A recovery carries on a batch under its own job id: the batch's settings (`original`, as its
// row stored them) with the recovery's job, book and model. Answers the settings to run with, as
// the recovery's own row stores them for a later engine.
protocol::StartBatchRequest recovery_settings(const protocol::RecoverBatchRequest& recovery,
                                              protocol::StartBatchRequest original);
// The line a recovery's row keeps: the batch's settings under the tag "recover_batch", so that a
// later recovery of the same book (or an older engine) finds them there.
std::string recovery_line(const protocol::StartBatchRequest& settings);

// "start_glossary".
struct GlossaryRunAsk {
  RowAsk row;
  BookSource source;
  ChapterSelection chapters;
  GlossaryAsk glossary;
  ModelAsk model;
  bool batch = false;  // a chain through the batch queue
};
GlossaryRunAsk glossary_run_ask(const protocol::StartGlossaryRequest& r);

// "start_polish", "start_polish_batch" and the one-chapter sample "start_polish_preview".
struct PolishAsk {
  RowAsk row;
  std::string epub_id;
  PolishPrompt prompt;
  ModelAsk model;
  std::optional<std::string> critic_model;  // absent: the run's model
  bool critic_disable = false, critic_guidance_only = false, include_analysis = false, force_fresh = false;
  bool colophon = false;
};
PolishAsk polish_ask(const protocol::StartPolishRequest& r);
PolishAsk polish_ask(const protocol::StartPolishBatchRequest& r);
PolishAsk polish_ask(const protocol::StartPolishPreviewRequest& r);

// "start_preview".
struct PreviewAsk {
  RowAsk row;
  BookSource source;
  GlossaryAsk glossary;  // `wanted` is the preview's own glossary switch
  TranslateAsk translate;
  ModelAsk model;
  bool polish = false;
  std::optional<std::string> polish_model;  // absent: the translation model
  PolishPrompt polish_prompt;
};
PreviewAsk preview_ask(const protocol::StartPreviewRequest& r);

}  // namespace orvik::engine::runs
