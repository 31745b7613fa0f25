/*
 * Builds the snapshot of a run from its database row, decides whether it differs enough from the
 * last one to be sent, and writes it as JSON. Plain columns are copied; the row's extra text is
 * parsed once and its members pass through small typed filters, which turn a missing member or one
 * of the wrong type into an absent field instead of an error. The label of the current chapter is
 * worked out last, from fields already filled in. Absent fields stay absent through the comparison
 * and become null in the JSON.
 */
#include "tracking/run_status.hpp"

#include <cmath>

#include <fmt/format.h>

#include "db/batch_reads.hpp"

namespace orvik::tracking {

namespace {

using db::extra_member;
using db::parse_extra;

// Takes the pointer extra_member gives, null when there is no such member. A number or a null is
// treated like a missing member, not converted to text.
std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}
std::optional<std::int64_t> int_of(const Json* v) {
  if (!v) return std::nullopt;
  return json_i64(*v);
}
// Accepts a JSON boolean alone: 1 or the text "true" leaves the field absent.
std::optional<bool> flag_of(const Json* v) {
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}
// An empty array gives an empty list, not an absent one; list_json keeps the two apart as [] and
// null.
std::optional<std::vector<std::string>> texts_of(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  return collect_json_strings(*v);
}
// Members that are not integers are dropped without failing the list, so [2, "x", 3.0, 5] gives 2
// and 5.
std::optional<std::vector<std::int64_t>> ints_of(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  return collect_json_integers(*v);
}
std::optional<Json> object_of(const Json* v) {
  if (v && v->is_object()) return *v;
  return std::nullopt;
}
// Unlike non_null_of, keeps an explicit null as a present value.
std::optional<Json> value_of(const Json* v) {
  if (v) return *v;
  return std::nullopt;
}
// A sum of money: a finite number of at least zero.
std::optional<double> money_of(const Json* v) {
  // The type test comes first because get<double> throws on a value that is not a number. Zero is
  // kept as a known cost, while -0.5 gives an absent field.
  if (v && v->is_number() && std::isfinite(v->get<double>()) && v->get<double>() >= 0) return v->get<double>();
  return std::nullopt;
}
// Treating null as absent makes a member set to null and a missing one compare equal in
// run_status_differs.
std::optional<Json> non_null_of(const Json* v) {
  if (v && !v->is_null()) return *v;
  return std::nullopt;
}

// A chapter list from the run's own record of its lists, else (a row written before the lists had
// one) from the row's extra.
std::optional<std::vector<std::string>> chapter_list(const std::optional<std::string>& stored, const Json* in_extra) {
  // A stored list wins even when it is empty; text that does not parse to an array falls through
  // to the extra.
  if (stored) {
    if (auto v = parse_lenient(*stored); v && v->is_array()) return collect_json_strings(*v);
  }
  return texts_of(in_extra);
}

// The label comes from the chapter list when the current chapter falls inside it, else from the
// preview members of the extra, else it is absent.
std::optional<std::string> chapter_label(const RunStatus& s, const std::optional<Json>& extra) {
  if (s.current_chapter && s.chapter_labels) {
    // Chapters count from 1 and the list from 0: chapter 3 reads position 2, and 1, 0 or a
    // negative number reads position 0. The clamp also makes the unsigned cast below valid;
    // chapter 9 of a list of 5 gives position 8 and goes on to the preview name.
    std::int64_t pos = *s.current_chapter <= 1 ? 0 : *s.current_chapter - 1;
    if (static_cast<std::uint64_t>(pos) < s.chapter_labels->size()) {
      return (*s.chapter_labels)[static_cast<std::size_t>(pos)];
    }
  }
  auto name = text_of(extra_member(extra, "preview_chapter_name"));
  if (!name) return std::nullopt;
  auto words = int_of(extra_member(extra, "preview_word_count"));
  // A name "Prologue" with 1200 words gives "Prologue (1200 words)"; a count of zero or less gives
  // the name alone.
  if (words && *words > 0) return fmt::format("{} ({} words)", *name, *words);
  return name;
}

template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  // Two absent values are the same, and an absent one differs from any present one, an empty list
  // included.
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// Goes through json_equal because the library's own == takes 1 and 1.0 as equal.
bool same_json(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || json_equal(*a, *b);
}

// True for signed and unsigned storage alike, which the library keeps as two separate types.
bool is_integer(const Json& j) { return j.is_number_integer(); }

template <class T>
Json list_json(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  Json out = Json::array();
  for (const auto& x : *v) out.push_back(x);
  return out;
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // So 1 and 1.0 differ, although their values are equal.
    if (is_integer(a) != is_integer(b)) return false;
    if (is_integer(a)) {
      // Signed and unsigned storage of one integer value are the same integer.
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        // If json_u64 gives nothing for either side, the two count as unequal.
        auto ua = json_u64(a);
        auto ub = json_u64(b);
        return ua && ub && *ua == *ub;
      }
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  // Has to come after the numbers, since equal integers in signed and unsigned storage have
  // different types.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes and finding every key of one in the other
    // prove that both have the same keys.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

RunStatus run_status_from_row(std::string_view job_id, const JobRow& row) {
  RunStatus s;
  // The id comes from the caller, not from the row's own job_id.
  s.job_id = std::string(job_id);
  s.status = row.status;
  s.phase = row.phase;
  s.phase_label = row.phase_label;
  s.current_chapter = row.current_chapter;
  s.total_chapters = row.total_chapters;
  s.error = row.error;
  s.output_path = row.output_path;
  s.epub_id = row.epub_id;
  s.cost_usd = row.cost_usd;

  auto extra = parse_extra(row.extra);
  // Gives pointers into `extra`, which must therefore outlive the calls below; the filters copy
  // what they keep.
  auto key = [&](const char* k) { return extra_member(extra, k); };
  s.phase_label_key = text_of(key("phase_label_key"));
  s.phase_label_params = object_of(key("phase_label_params"));
  s.error_key = text_of(key("error_key"));
  s.error_params = object_of(key("error_params"));
  s.chapter_labels = chapter_list(row.chapter_labels, key("chapter_labels"));
  s.chapter_sids = chapter_list(row.chapter_sids, key("chapter_sids"));
  s.current_chapter_sid = text_of(key("current_chapter_sid"));
  s.skipped_indices = ints_of(key("skipped_indices"));
  s.done_indices = ints_of(key("done_indices"));
  s.omission_indices = ints_of(key("omission_indices"));
  s.drift_indices = ints_of(key("drift_indices"));
  s.failed_indices = ints_of(key("failed_indices"));
  s.wrong_language_indices = ints_of(key("wrong_language_indices"));
  s.wrong_language_detail = value_of(key("wrong_language_detail"));
  s.rescue_active = flag_of(key("rescue_active"));
  s.rescue_chapters_total = int_of(key("rescue_chapters_total"));
  s.rescue_blocks_total = int_of(key("rescue_blocks_total"));
  s.rescue_blocks_done = int_of(key("rescue_blocks_done"));
  s.rescue_failed = int_of(key("rescue_failed"));
  s.chapter_concurrency = int_of(key("chapter_concurrency"));
  s.polish_skipped_by_critic = int_of(key("polish_skipped_by_critic"));
  s.polish_triggered_by_critic = int_of(key("polish_triggered_by_critic"));
  s.critic_done = int_of(key("critic_done"));
  s.critic_total = int_of(key("critic_total"));
  s.skipped_chapter_names = texts_of(key("skipped_chapter_names"));
  s.voice_degraded = flag_of(key("voice_degraded"));
  s.recoverable = flag_of(key("recoverable"));
  s.rate_limit = non_null_of(key("rate_limit"));
  s.cost_reconciliation = non_null_of(key("cost_reconciliation"));
  s.earlier_parts_cost_usd = money_of(key("earlier_parts_cost_usd"));
  // Must stay after current_chapter and chapter_labels are set, because chapter_label reads both
  // from the half-built snapshot.
  s.current_chapter_label = chapter_label(s, extra);
  return s;
}

// A field missing from this comparison does not cause a send by itself: a change in error_params,
// phase_label_params, the chapter labels and sids, current_chapter_sid, wrong_language_detail,
// epub_id or earlier_parts_cost_usd travels with the next snapshot that differs in a watched
// field. A new field that must reach the page at once has to be added here as well as in to_json.
bool run_status_differs(const std::optional<RunStatus>& previous, const RunStatus& n) {
  if (!previous) return true;
  const RunStatus& p = *previous;
  return !same(p.status, n.status) || !same(p.phase, n.phase) || !same(p.phase_label, n.phase_label) ||
         !same(p.phase_label_key, n.phase_label_key) || !same(p.current_chapter, n.current_chapter) ||
         !same(p.total_chapters, n.total_chapters) || !same(p.error, n.error) || !same(p.error_key, n.error_key) ||
         !same(p.output_path, n.output_path) || !same(p.current_chapter_label, n.current_chapter_label) ||
         !same(p.omission_indices, n.omission_indices) || !same(p.drift_indices, n.drift_indices) ||
         !same(p.failed_indices, n.failed_indices) || !same(p.wrong_language_indices, n.wrong_language_indices) ||
         !same(p.cost_usd, n.cost_usd) || !same(p.rescue_active, n.rescue_active) ||
         !same(p.rescue_chapters_total, n.rescue_chapters_total) ||
         !same(p.rescue_blocks_total, n.rescue_blocks_total) || !same(p.rescue_blocks_done, n.rescue_blocks_done) ||
         !same(p.rescue_failed, n.rescue_failed) || !same(p.chapter_concurrency, n.chapter_concurrency) ||
         !same(p.polish_skipped_by_critic, n.polish_skipped_by_critic) ||
         !same(p.polish_triggered_by_critic, n.polish_triggered_by_critic) || !same(p.critic_done, n.critic_done) ||
         !same(p.critic_total, n.critic_total) || !same(p.skipped_chapter_names, n.skipped_chapter_names) ||
         !same(p.voice_degraded, n.voice_degraded) || !same(p.recoverable, n.recoverable) ||
         !same_json(p.rate_limit, n.rate_limit) || !same_json(p.cost_reconciliation, n.cost_reconciliation) ||
         !same(p.done_indices, n.done_indices) || !same(p.skipped_indices, n.skipped_indices);
}

Json to_json(const RunStatus& s) {
  Json j = Json::object();
  j["job_id"] = s.job_id;
  j["status"] = opt_json(s.status);
  j["phase"] = opt_json(s.phase);
  j["phase_label"] = opt_json(s.phase_label);
  j["phase_label_key"] = opt_json(s.phase_label_key);
  j["phase_label_params"] = opt_json(s.phase_label_params);
  j["current_chapter"] = opt_json(s.current_chapter);
  j["total_chapters"] = opt_json(s.total_chapters);
  j["error"] = opt_json(s.error);
  j["error_key"] = opt_json(s.error_key);
  j["error_params"] = opt_json(s.error_params);
  j["output_path"] = opt_json(s.output_path);
  j["epub_id"] = opt_json(s.epub_id);
  // JSON has no form for NaN or infinity, so such a cost is written as null. The column is copied
  // without the check money_of makes on earlier_parts_cost_usd.
  j["cost_usd"] = (s.cost_usd && std::isfinite(*s.cost_usd)) ? Json(*s.cost_usd) : Json(nullptr);
  j["current_chapter_label"] = opt_json(s.current_chapter_label);
  j["chapter_labels"] = list_json(s.chapter_labels);
  j["chapter_sids"] = list_json(s.chapter_sids);
  j["current_chapter_sid"] = opt_json(s.current_chapter_sid);
  j["skipped_indices"] = list_json(s.skipped_indices);
  j["done_indices"] = list_json(s.done_indices);
  j["omission_indices"] = list_json(s.omission_indices);
  j["drift_indices"] = list_json(s.drift_indices);
  j["failed_indices"] = list_json(s.failed_indices);
  j["wrong_language_indices"] = list_json(s.wrong_language_indices);
  j["wrong_language_detail"] = opt_json(s.wrong_language_detail);
  j["rescue_active"] = opt_json(s.rescue_active);
  j["rescue_chapters_total"] = opt_json(s.rescue_chapters_total);
  j["rescue_blocks_total"] = opt_json(s.rescue_blocks_total);
  j["rescue_blocks_done"] = opt_json(s.rescue_blocks_done);
  j["rescue_failed"] = opt_json(s.rescue_failed);
  j["chapter_concurrency"] = opt_json(s.chapter_concurrency);
  j["polish_skipped_by_critic"] = opt_json(s.polish_skipped_by_critic);
  j["polish_triggered_by_critic"] = opt_json(s.polish_triggered_by_critic);
  j["critic_done"] = opt_json(s.critic_done);
  j["critic_total"] = opt_json(s.critic_total);
  j["skipped_chapter_names"] = list_json(s.skipped_chapter_names);
  j["voice_degraded"] = opt_json(s.voice_degraded);
  j["recoverable"] = opt_json(s.recoverable);
  j["rate_limit"] = opt_json(s.rate_limit);
  j["cost_reconciliation"] = opt_json(s.cost_reconciliation);
  j["earlier_parts_cost_usd"] = opt_json(s.earlier_parts_cost_usd);
  return j;
}

// Made without a database row: beyond the id, the failed status and phase and the error, all
// fields stay absent and are written as null.
RunStatus engine_did_not_start_status(std::string_view job_id, std::string_view error_text) {
  RunStatus s;
  s.job_id = std::string(job_id);
  s.status = "failed";
  s.phase = "failed";
  s.error = std::string(error_text);
  s.error_key = "error.engineDidNotStart";
  return s;
}

}  // namespace orvik::tracking
