#pragma once
// The run's row in job_state and its neighbours (job_chapters), written through one connection
// guarded by one mutex. Inside the runs only.
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "log.hpp"
#include "state_db.hpp"

namespace orvik::engine::runs {

inline double now() { return unix_seconds_f64(); }

inline SqlValue to_sql(const Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return v.get<double>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class Recorder {
 public:
  Recorder(std::unique_ptr<StateDb> db, std::string job_id) : db_(std::move(db)), job_id_(std::move(job_id)) {}

  // Raised when the row cannot be written any more (any failure but a busy database): the run
  // stops on it (RunControl::unrecordable).
  void stop_flag(std::atomic<bool>* flag) { stop_flag_ = flag; }
  // Why the last write of the row failed; nullopt while the writes go through.
  std::optional<std::string> write_failure() const {
    std::lock_guard lk(mu_);
    return write_failure_;
  }

  void col(const std::string& c, Json v) {
    std::lock_guard lk(mu_);
    cols_[c] = std::move(v);
    dirty_ = true;
  }
  void ex(const std::string& k, Json v) {
    std::lock_guard lk(mu_);
    extra_[k] = std::move(v);
    dirty_ = true;
  }
  // Changes one value of `extra` where it stands (`edit` gets it, null when absent); `edit`
  // answers whether it changed anything.
  template <class F>
  void ex_edit(const std::string& k, F&& edit) {
    std::lock_guard lk(mu_);
    if (edit(extra_[k])) dirty_ = true;
  }
  Json ex_get(const std::string& k) {
    std::lock_guard lk(mu_);
    return extra_.contains(k) ? extra_[k] : Json();
  }
  void phase(const std::string& p, const std::string& label, const std::string& key) {
    std::lock_guard lk(mu_);
    cols_["phase"] = p;
    cols_["phase_label"] = label;
    extra_["phase_label_key"] = key;
    extra_.erase("phase_label_params");
    dirty_ = true;
  }
  // The extra of the row as a resumed run left it. A row written before the chapter lists had a
  // record of their own still carries them: they move to that record with the next write.
  void load_extra(const Json& e) {
    std::lock_guard lk(mu_);
    if (!e.is_object()) return;
    extra_ = e;
    Json labels = take_extra_list("chapter_labels"), sids = take_extra_list("chapter_sids");
    if (!labels.is_null() || !sids.is_null()) set_lists_locked(std::move(labels), std::move(sids));
  }

  // The run's chapter lists (display names and ids, book order). They are fixed by the chapter
  // plan and grow with the book, so they are kept in job_chapters, written with the row only when
  // they change, and not with every write of the row.
  void chapter_lists(Json labels, Json sids) {
    std::lock_guard lk(mu_);
    if (labels == labels_ && sids == sids_) return;
    set_lists_locked(std::move(labels), std::move(sids));
  }
  // A run that starts afresh drops lists an earlier run left under its id.
  void forget_chapter_lists() {
    std::lock_guard lk(mu_);
    set_lists_locked(Json(), Json());
  }

  // Writes the row (inserting it, or taking over the one the application made first). The row is
  // put together under the fields' lock and written under the connection's, so the chapters that
  // record progress meanwhile never wait for the database.
  void flush() { write_row(false); }
  void flush_if_dirty() { write_row(true); }

  bool cancelled_in_db() {
    std::lock_guard lk(db_mu_);
    auto rows = db_->query("SELECT cancelled FROM job_state WHERE job_id = ?1", {job_id_});
    return rows && !rows->empty() && (*rows)[0].value("cancelled", Json(0)).is_number_integer() &&
           (*rows)[0]["cancelled"].get<std::int64_t>() != 0;
  }

  // Any other statement on the same connection.
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lk(db_mu_);
    return f(*db_);
  }

  const std::string& job_id() const { return job_id_; }
  // The size of the row's `extra` as last written.
  std::size_t row_bytes() {
    std::lock_guard lk(mu_);
    return row_bytes_;
  }

 private:
  void write_row(bool only_if_dirty) {
    std::lock_guard db_lk(db_mu_);
    std::string sql, lists_sql;
    std::vector<SqlValue> params = {job_id_}, lists_params = {job_id_};
    {
      std::lock_guard lk(mu_);
      if (only_if_dirty && !dirty_) return;
      std::string names = "job_id";
      std::string values = "?1";
      std::string updates;
      auto add = [&](const std::string& name, SqlValue v) {
        params.push_back(std::move(v));
        names += ", " + name;
        values += fmt::format(", ?{}", params.size());
        if (!updates.empty()) updates += ", ";
        updates += fmt::format("{0} = excluded.{0}", name);
      };
      for (const auto& [c, v] : cols_) add(c, to_sql(v));
      std::string extra = extra_.dump(-1, ' ', false, Json::error_handler_t::replace);
      row_bytes_ = extra.size();
      add("extra", std::move(extra));
      add("updated_at", now());
      sql = fmt::format("INSERT INTO job_state ({}) VALUES ({}) ON CONFLICT(job_id) DO UPDATE SET {}", names, values,
                        updates);
      if (lists_dirty_) {
        if (labels_.is_null() && sids_.is_null()) {
          lists_sql = "DELETE FROM job_chapters WHERE job_id = ?1";
        } else {
          lists_sql =
              "INSERT INTO job_chapters (job_id, chapter_labels, chapter_sids, updated_at) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(job_id) DO UPDATE SET chapter_labels = excluded.chapter_labels, "
              "chapter_sids = excluded.chapter_sids, updated_at = excluded.updated_at";
          lists_params.push_back(to_sql(labels_));
          lists_params.push_back(to_sql(sids_));
          lists_params.push_back(now());
        }
        lists_dirty_ = false;
      }
      // A change made while the row is being written marks it dirty again.
      dirty_ = false;
    }
    std::string error;
    bool busy = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto st = lists_sql.empty() ? db_->exec(sql, params) : write_with_lists(sql, params, lists_sql, lists_params);
      if (st) {
        std::lock_guard lk(mu_);
        write_failure_.reset();
        return;
      }
      error = st.error();
      int code = db_->last_error_code();
      busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
      elog(fmt::format("[db] job {} row write failed: {}", job_id_, error));
    }
    std::lock_guard lk(mu_);
    dirty_ = true;
    if (!lists_sql.empty()) lists_dirty_ = true;
    // Another connection holding the database is waited out at the next write; anything else
    // (a full disk, a file gone read-only or damaged) will not pass by itself.
    if (!busy) {
      write_failure_ = error;
      if (stop_flag_) stop_flag_->store(true);
    }
  }

  // The lists and the row in one transaction, so that a reader never finds the one without the
  // other. `db_mu_` held.
  Status write_with_lists(const std::string& row_sql, const std::vector<SqlValue>& row_params, const std::string& lists_sql,
                          const std::vector<SqlValue>& lists_params) {
    if (auto st = db_->exec("BEGIN IMMEDIATE"); !st) return st;
    auto st = db_->exec(lists_sql, lists_params);
    if (st) st = db_->exec(row_sql, row_params);
    if (st) st = db_->exec("COMMIT");
    if (!st) (void)db_->exec("ROLLBACK");
    return st;
  }

  // `mu_` held.
  Json take_extra_list(const char* key) {
    auto it = extra_.find(key);
    if (it == extra_.end()) return Json();
    Json v = it->is_array() ? std::move(*it) : Json();
    extra_.erase(it);
    return v;
  }
  void set_lists_locked(Json labels, Json sids) {
    labels_ = std::move(labels);
    sids_ = std::move(sids);
    lists_dirty_ = true;
    dirty_ = true;
  }

  mutable std::mutex mu_;  // the fields below it
  std::mutex db_mu_;       // the connection; taken before `mu_` when both are held
  std::unique_ptr<StateDb> db_;
  std::string job_id_;
  std::optional<std::string> write_failure_;
  std::atomic<bool>* stop_flag_ = nullptr;
  std::map<std::string, Json> cols_;
  Json extra_ = Json::object();
  Json labels_, sids_;  // the chapter lists; null when none are recorded
  bool dirty_ = false;
  bool lists_dirty_ = false;
  std::size_t row_bytes_ = 0;
};

}  // namespace orvik::engine::runs
