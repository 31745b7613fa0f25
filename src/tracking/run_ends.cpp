/*
 * Holds ends of runs in one process-wide map, keyed by job id and guarded by a mutex, until the
 * database has taken them. An engine output line is parsed into an end, noted in the map and
 * handed to a flush on the blocking pool; what the flush cannot write is tried again from a timer.
 * Meanwhile reads pass through functions that lay a kept end over a stale row or drop the run from
 * a list. The mutex is not held across a database write.
 */
#include "tracking/run_ends.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"

namespace orvik::tracking {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kRetryEvery{5};

struct Kept {
  std::mutex mu;
  std::map<std::string, db::RunEndRow> ends;
  // Set while a pass is queued or the timer is waiting, so that several ends noted in a row share
  // one chain of passes.
  bool retry_armed = false;
  std::unique_ptr<boost::asio::steady_timer> timer;
};

Kept& kept() {
  static Kept* k = new Kept();  // never destroyed: the retry timer may still be armed at exit
  return *k;
}

std::optional<std::string> text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void arm_retry(const fs::path& db);

// One pass over the kept ends: those written are forgotten; while some remain the retry is armed.
void flush_and_rearm(const fs::path& db) {
  // Runs before the lock below, because it takes the same non-recursive mutex itself.
  flush_run_ends(db);
  auto& k = kept();
  std::lock_guard lk(k.mu);
  // An end noted after the flush found the flag still set and queued nothing; checking the map
  // under this lock picks it up.
  k.retry_armed = false;
  if (!k.ends.empty()) {
    k.retry_armed = true;
    k.timer = std::make_unique<boost::asio::steady_timer>(Runtime::get().io(), kRetryEvery);
    k.timer->async_wait([db](const boost::system::error_code& ec) {
      if (ec) return;
      // The blocking write goes to the pool, not to the thread that runs the timer. If the pool
      // refuses it, the flag is cleared so that the next noted end can start a new chain.
      if (!Runtime::get().post_blocking([db] { flush_and_rearm(db); })) {
        std::lock_guard relk(kept().mu);
        kept().retry_armed = false;
      }
    });
  }
}

void arm_retry(const fs::path& db) {
  {
    std::lock_guard lk(kept().mu);
    if (kept().retry_armed) return;
    kept().retry_armed = true;
  }
  if (!Runtime::get().post_blocking([db] { flush_and_rearm(db); })) {
    std::lock_guard lk(kept().mu);
    kept().retry_armed = false;
  }
}

// A row as load_job_row answers it, made from the end alone.
Json record_of(const db::RunEndRow& e, bool with_lists) {
  Json j = Json::object();
  for (const char* key : {"job_id", "status", "phase", "phase_label", "epub_id", "job_kind", "target_language", "model",
                          "cancelled", "current_chapter", "total_chapters", "error", "output_path", "submitted_at",
                          "finished_at", "updated_at", "usage_by_model", "glossary_cost_usd", "cost_usd", "extra"})
    j[key] = nullptr;
  j["job_id"] = e.job_id;
  j["cancelled"] = 0;
  j["updated_at"] = e.at;
  j["extra"] = "{}";
  if (with_lists) {
    j["chapter_labels"] = nullptr;
    j["chapter_sids"] = nullptr;
  }
  return j;
}

// A missing status is not an end; any text but these two is, so a dismissed row is left alone too.
bool has_ended(const Json& status) {
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  return s != "running" && s != "interrupted";
}

// Lays the end over a row that has not ended (running, interrupted or without a status).
void lay_over(Json& row, const db::RunEndRow& e) {
  if (has_ended(row["status"])) return;
  const bool failed = e.status == "failed";
  row["status"] = e.status;
  row["phase"] = e.status == "complete" ? "complete" : e.status;
  row["phase_label"] = e.status == "complete" ? "Done" : failed ? "Failed" : "Cancelled";
  row["error"] = opt_json(e.error);
  row["finished_at"] = e.at;
  // Keeps the time from going back: an end at 100 over a row updated at 105 leaves 105.
  row["updated_at"] = std::max(e.at, row["updated_at"].is_number() ? row["updated_at"].get<double>() : 0.0);
  // Starts from the row's own extra so that its other members survive; text that does not parse to
  // an object counts as empty.
  Json extra = Json::object();
  if (row["extra"].is_string())
    if (auto v = parse_lenient(row["extra"].get<std::string>()); v && v->is_object()) extra = std::move(*v);
  extra["phase_label_key"] = e.status == "complete" ? "phase.done" : failed ? "phase.failed" : "phase.cancelled";
  extra["error_key"] = opt_json(e.error_key);
  // Stays null without readable params, which overwrites those the row held before.
  Json params;
  if (e.error_params)
    if (auto v = parse_lenient(*e.error_params)) params = std::move(*v);
  extra["error_params"] = params;
  row["extra"] = extra.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<db::RunEndRow> parse_run_end_line(std::string_view line) {
  if (!line.starts_with(kRunEndPrefix)) return std::nullopt;
  line.remove_prefix(kRunEndPrefix.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto j = parse_strict(line);
  if (!j || !j->is_object()) return std::nullopt;
  db::RunEndRow e;
  auto id = text_of(*j, "job_id");
  auto status = text_of(*j, "status");
  if (!id || !is_uuid_v4(*id)) return std::nullopt;
  if (!status || (*status != "failed" && *status != "complete" && *status != "cancelled")) return std::nullopt;
  e.job_id = *id;
  e.status = *status;
  e.error = text_of(*j, "error");
  e.error_key = text_of(*j, "error_key");
  if (auto it = j->find("error_params"); it != j->end() && it->is_object())
    e.error_params = it->dump(-1, ' ', false, Json::error_handler_t::replace);
  // The time the line was read, not one the line carries. flush_run_ends compares it to tell two
  // ends of one run apart.
  e.at = unix_seconds_f64();
  return e;
}

void note_run_end(db::RunEndRow end, const fs::path& db) {
  {
    std::lock_guard lk(kept().mu);
    kept().ends[end.job_id] = std::move(end);
  }
  arm_retry(db);
}

std::optional<db::RunEndRow> pending_run_end(const std::string& job_id) {
  std::lock_guard lk(kept().mu);
  auto it = kept().ends.find(job_id);
  if (it == kept().ends.end()) return std::nullopt;
  return it->second;
}

bool has_pending_run_ends() {
  std::lock_guard lk(kept().mu);
  return !kept().ends.empty();
}

void flush_run_ends(const fs::path& db) {
  std::map<std::string, db::RunEndRow> ends;
  {
    std::lock_guard lk(kept().mu);
    // Works on a copy, so that notes and reads are not held up while the database is written.
    ends = kept().ends;
  }
  for (const auto& [id, e] : ends) {
    if (!db::record_run_end(db, e)) continue;
    std::lock_guard lk(kept().mu);
    // A newer end noted for the same run meanwhile stays kept.
    if (auto it = kept().ends.find(id); it != kept().ends.end() && it->second.at == e.at) kept().ends.erase(it);
  }
}

void clear_run_ends() {
  // An armed retry is left to run; it finds the map empty and does not arm again.
  std::lock_guard lk(kept().mu);
  kept().ends.clear();
}

Result<std::optional<Json>> with_run_end(Result<std::optional<Json>> read, const std::string& job_id, bool with_lists) {
  auto end = pending_run_end(job_id);
  if (!end) return read;
  if (!read || !*read) {
    Json row = record_of(*end, with_lists);
    lay_over(row, *end);
    return std::optional<Json>(std::move(row));
  }
  lay_over(**read, *end);
  return read;
}

Json without_ended_runs(Json list) {
  if (!list.is_array()) return list;
  // Held for the whole loop, so the records are judged against one state of the map. Those without
  // a text job_id stay in the list.
  std::lock_guard lk(kept().mu);
  if (kept().ends.empty()) return list;
  Json out = Json::array();
  for (auto& rec : list) {
    auto id = rec.is_object() ? text_of(rec, "job_id") : std::nullopt;
    if (id && kept().ends.count(*id)) continue;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace orvik::tracking
