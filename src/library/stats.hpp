#pragma once
// Usage and cost statistics: what the finished books cost, by model, month, mode and provider, how
// far the estimates were off, how long runs took, the tokens and chapters, and the ratings. Built
// from scratch on every call from the book folders and `ratings.json`; never writes, never fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace orvik::library {

struct KeyCount {
  std::string key;
  std::uint32_t count = 0;
};
struct BookCost {
  std::string title;
  double cost_usd = 0;
};
struct ModelCost {
  std::string model;
  std::uint32_t books = 0;
  double total_usd = 0, avg_usd = 0;
};
struct EstimateError {
  std::string model;
  std::uint32_t books = 0;
  double median_pct = 0;
};
struct ModeTime {
  std::string mode;
  std::uint32_t books = 0;
  double total_seconds = 0, avg_seconds = 0;
};
struct MonthCost {
  std::string month;
  double cost_usd = 0;
  std::uint32_t books = 0;
};
struct ModelLabel {
  std::string model, label;
};
struct QualityRow {
  std::string model, language;
  std::uint32_t bad = 0, good = 0, very_good = 0, rated = 0;
  double avg = 0;
};

struct StatsSummary {
  std::uint32_t books_translated = 0;
  double total_cost_usd = 0;
  std::uint32_t books_unpriced = 0, books_partly_unpriced = 0;
  double avg_cost_usd = 0;
  std::optional<BookCost> cheapest_book, priciest_book;
  double total_cache_savings_usd = 0;
  std::vector<ModelCost> cost_by_model, polish_cost_by_model;
  std::vector<EstimateError> estimate_error_by_model, polish_estimate_error_by_model;
  std::vector<ModelLabel> model_labels;
  double batch_translate_cost_usd = 0;
  std::uint32_t batch_books = 0;
  std::vector<MonthCost> cost_by_month;
  double total_glossary_cost_usd = 0;
  std::uint64_t total_chapters = 0, total_prompt_tokens = 0, total_completion_tokens = 0;
  double total_translate_seconds = 0;
  std::vector<ModeTime> time_by_mode;
  double total_polish_seconds = 0;
  std::vector<ModeTime> polish_time_by_mode;
  std::uint32_t books_polished = 0;
  std::vector<KeyCount> by_language, by_model, by_provider, by_mode, by_intensity, by_month;
  std::vector<QualityRow> translate_quality, polish_quality;
  std::uint32_t books_rated = 0;
};

// Every field in its order; a float that is not finite is written as null.
Json to_json(const StatsSummary& s);

// The summary of the library whose root is the state database's parent folder.
StatsSummary build_stats(const std::filesystem::path& state_db);

// Adds the usage map `doc[key]` (model -> {prompt_tokens, completion_tokens}) to the two totals.
void sum_token_usage(std::uint64_t& prompt, std::uint64_t& completion, const std::optional<Json>& doc,
                     const char* key);
// The median of the values (nullopt when there are none); the mean of the middle two for an even count.
std::optional<EstimateError> median_of(const std::string& model, std::vector<double> values);
// "YYYY-MM" of Unix seconds in UTC, "unknown" for 0, negative or non-finite times.
std::string month_of(double unix_seconds);

}  // namespace orvik::library
