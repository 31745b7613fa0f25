/*
 * Reads batch and glossary-chain rows from a database opened for reading and returns them as JSON
 * objects. The single-record loaders share one path: open and probe for the table, fetch one row,
 * copy its columns through a RowReader, then check that reader once at the end. An empty optional
 * means there is no such record, while a failed query or an unusable column is an error. The
 * `extra` column is treated more gently: parts of it that cannot be decoded become null and the
 * row is still returned.
 */
#include "db/batch_reads.hpp"

#include "db/connection.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

namespace {

// One field of a record read from a JSON value. `missing` is true when the key was not there.
// Each reader returns false when the value makes the whole record unusable.
bool read_required_int(const Json* v, std::int64_t& out) {
  // An absent key is a failure here, unlike in the optional readers; `out` is written just when
  // the conversion succeeds.
  if (!v) return false;
  auto i = json_i64(*v);
  if (!i) return false;
  out = *i;
  return true;
}

// Absent and null both succeed and leave `out` untouched, so the caller must pass a fresh, empty
// optional. A value that is present but does not convert fails the record. The float and bool
// readers below follow the same rule.
bool read_optional_int(const Json* v, std::optional<std::int64_t>& out) {
  if (!v || v->is_null()) return true;
  auto i = json_i64(*v);
  if (!i) return false;
  out = *i;
  return true;
}

bool read_optional_float(const Json* v, std::optional<double>& out) {
  if (!v || v->is_null()) return true;
  auto d = json_f64(*v);
  if (!d) return false;
  out = *d;
  return true;
}

bool read_optional_bool(const Json* v, std::optional<bool>& out) {
  if (!v || v->is_null()) return true;
  auto b = json_bool(*v);
  if (!b) return false;
  out = *b;
  return true;
}

bool read_required_text(const Json* v, std::string& out) {
  if (!v) return false;
  auto s = json_str(*v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// The pointer refers into `obj`, so it is valid while that value lives unchanged.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An index past the end counts as an absent field, which is how the shorter array forms leave out
// their trailing optional fields.
const Json* element(const Json& arr, std::size_t i) { return i < arr.size() ? &arr[i] : nullptr; }

// Opens `db` for reading when it holds the table `probe_sql` looks for: nullopt when the file
// cannot be opened or the table is not there; a failing probe is returned.
Result<std::optional<Connection>> open_read_with_table(const fs::path& db, const char* probe_sql) {
  // The reason for a failed open is dropped here, so callers cannot tell an unopenable file from
  // one without the table.
  auto conn = Connection::open_read(db);
  if (!conn) return std::optional<Connection>{};
  auto exists = probe_table(*conn, probe_sql);
  if (!exists) return fail(exists.error());
  if (!*exists) return std::optional<Connection>{};
  return std::optional<Connection>(std::move(*conn));
}

}  // namespace

// Accepts either form, first reducing both to the same six pointers so that the checks below are
// written once. Keys of an object that are not looked up are ignored.
std::optional<BatchCounts> batch_counts_from_json(const Json& v) {
  const Json *total, *completed, *succeeded, *failed, *checked_at, *started;
  if (v.is_object()) {
    total = member(v, "total");
    completed = member(v, "completed");
    succeeded = member(v, "succeeded");
    failed = member(v, "failed");
    checked_at = member(v, "checked_at");
    started = member(v, "started");
  } else if (v.is_array() && (v.size() == 5 || v.size() == 6)) {
    // With five elements `started` is simply absent: [10, 4, 3, 1, null] gives total 10, completed
    // 4, succeeded 3, failed 1, and neither optional value set.
    total = element(v, 0);
    completed = element(v, 1);
    succeeded = element(v, 2);
    failed = element(v, 3);
    checked_at = element(v, 4);
    started = element(v, 5);
  } else {
    return std::nullopt;
  }
  BatchCounts c;
  // One unusable field discards the record, so callers never see counts that are partly defaults.
  // The order matches the pointers above, not a rule of the data: no check is made that succeeded
  // and failed add up to completed.
  if (!read_required_int(total, c.total) || !read_required_int(completed, c.completed) ||
      !read_required_int(succeeded, c.succeeded) || !read_required_int(failed, c.failed) ||
      !read_optional_float(checked_at, c.checked_at) || !read_optional_bool(started, c.started))
    return std::nullopt;
  return c;
}

std::optional<ProviderHealth> provider_health_from_json(const Json& v) {
  const Json *state, *code, *checked_at;
  if (v.is_object()) {
    state = member(v, "state");
    code = member(v, "code");
    checked_at = member(v, "checked_at");
  } else if (v.is_array() && v.size() >= 1 && v.size() <= 3) {
    // Just the state is required: ["ok"] gives state "ok" with no code and no time, while an empty
    // array is refused by the size test.
    state = element(v, 0);
    code = element(v, 1);
    checked_at = element(v, 2);
  } else {
    return std::nullopt;
  }
  ProviderHealth h;
  if (!read_required_text(state, h.state) || !read_optional_int(code, h.code) ||
      !read_optional_float(checked_at, h.checked_at))
    return std::nullopt;
  return h;
}

Json to_json(const BatchCounts& c) {
  Json j = Json::object();
  j["total"] = c.total;
  j["completed"] = c.completed;
  j["succeeded"] = c.succeeded;
  j["failed"] = c.failed;
  j["checked_at"] = opt_json(c.checked_at);
  j["started"] = opt_json(c.started);
  return j;
}

Json to_json(const ProviderHealth& h) {
  Json j = Json::object();
  j["state"] = h.state;
  j["code"] = opt_json(h.code);
  j["checked_at"] = opt_json(h.checked_at);
  return j;
}

Json opt_record(const std::optional<BatchCounts>& c) { return c ? to_json(*c) : Json(nullptr); }
Json opt_record(const std::optional<ProviderHealth>& h) { return h ? to_json(*h) : Json(nullptr); }

std::optional<Json> parse_extra(const std::optional<std::string>& extra) {
  if (!extra) return std::nullopt;
  return parse_lenient(*extra);
}

// A member stored as JSON null still gives a non-null pointer, so callers have to test the value's
// type and not just the pointer.
const Json* extra_member(const std::optional<Json>& extra, const char* key) {
  if (!extra || !extra->is_object()) return nullptr;
  return member(*extra, key);
}

// ---- batch_state ----

Result<std::optional<Json>> load_active_batch(const fs::path& db) {
  auto conn = open_read_with_table(db, kProbeBatchState);
  if (!conn) return fail(conn.error());
  if (!*conn) return std::optional<Json>{};
  // These are the same four in-flight states that kNotInLiveBatch uses in connection.cpp; if the
  // lists drift apart, a job could be hidden from the running jobs without its batch being found
  // here. SQLite sorts NULL lowest, so a row without submitted_at comes last. The statement refers
  // to `conn`, which must outlive it.
  auto st = first_row(**conn,
                      "SELECT epub_id, job_id, provider, submitted_at, output_path, kind FROM batch_state "
                      "WHERE status IN ('submitted','polling','ready_to_finalize','cancelling') "
                      "ORDER BY submitted_at DESC LIMIT 1");
  if (!st) return fail(st.error());
  if (!*st) return std::optional<Json>{};
  RowReader r(**st);
  Json j = Json::object();
  // Read with `text`, for which NULL is an error, so a row without an epub_id fails the whole
  // load.
  j["epub_id"] = r.text(0);
  j["job_id"] = r.j_text(1);
  j["provider"] = r.j_text(2);
  j["submitted_at"] = r.j_real(3);
  j["output_path"] = r.j_text(4);
  j["kind"] = r.j_text(5);
  // After the first bad column the reader hands out blanks, so the object may be half filled and
  // must not be returned before this check.
  if (!r.ok()) return fail(r.error());
  return std::optional<Json>(std::move(j));
}

// Several rows may share a job id; the most recently updated one wins, in flight or not.
Result<std::optional<Json>> load_batch_for_job(const fs::path& db, const std::string& job_id) {
  auto conn = open_read_with_table(db, kProbeBatchState);
  if (!conn) return fail(conn.error());
  if (!*conn) return std::optional<Json>{};
  auto st = first_row(**conn,
                      "SELECT epub_id, provider, kind, status, last_provider_status, total_chapters, "
                      "updated_at, next_check_at, extra, last_check_error, provider_batch_id "
                      "FROM batch_state WHERE job_id = ?1 ORDER BY updated_at DESC LIMIT 1", job_id);
  if (!st) return fail(st.error());
  if (!*st) return std::optional<Json>{};
  RowReader r(**st);
  // If this column is not text, `extra` is merely absent here and the error is reported by the
  // r.ok() check at the end.
  auto extra = parse_extra(r.opt_text(8));
  std::optional<BatchCounts> counts;
  std::optional<ProviderHealth> health;
  Json model = nullptr;
  // Progress that cannot be decoded leaves `counts` empty and shows as null, the same as progress
  // that was never stored.
  if (auto* v = extra_member(extra, "batch_progress")) counts = batch_counts_from_json(*v);
  if (auto* v = extra_member(extra, "provider_health")) health = provider_health_from_json(*v);
  if (auto* v = extra_member(extra, "model"); v && v->is_string()) model = *v;
  Json j = Json::object();
  j["epub_id"] = r.text(0);
  j["provider"] = r.j_text(1);
  j["kind"] = r.j_text(2);
  j["model"] = std::move(model);
  // Column numbers follow the SELECT list, counted from 0, and not the order of the keys here:
  // provider_batch_id is selected last and so is column 10. A column inserted in the middle of the
  // query shifts the numbers after it.
  j["provider_batch_id"] = r.j_text(10);
  j["status"] = r.j_text(3);
  j["last_provider_status"] = r.j_text(4);
  j["last_check_error"] = r.j_text(9);
  j["total_chapters"] = r.j_int(5);
  j["updated_at"] = r.j_real(6);
  j["next_check_at"] = r.j_real(7);
  j["counts"] = opt_record(counts);
  j["provider_health"] = opt_record(health);
  if (!r.ok()) return fail(r.error());
  return std::optional<Json>(std::move(j));
}

Result<Json> list_unseen_finalized_batches(const fs::path& db) {
  // A file that does not exist is an empty list. If its existence cannot be determined, missing()
  // says false and the open below reports the reason.
  if (Connection::missing(db)) return Json::array();
  auto conn = Connection::open_read(db);
  if (!conn) return fail(conn.error());
  auto exists = probe_table(*conn, kProbeBatchState);
  if (!exists) return fail(exists.error());
  Json list = Json::array();
  if (!*exists) return list;
  auto st = Statement::prepare(*conn,
                               "SELECT epub_id, job_id, output_path, finalized_at, provider FROM batch_state "
                               "WHERE status = 'finalized' AND seen_at IS NULL ORDER BY finalized_at DESC");
  if (!st) return fail(st.error());
  // step() has three outcomes: an error, false at the end of the rows, or true with a row ready to
  // read.
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // A new reader for each row starts with no error kept. One unusable row fails the whole list;
    // it is not skipped.
    RowReader r(*st);
    Json j = Json::object();
    j["epub_id"] = r.text(0);
    j["job_id"] = r.j_text(1);
    j["output_path"] = r.j_text(2);
    j["finalized_at"] = r.j_real(3);
    j["provider"] = r.j_text(4);
    if (!r.ok()) return fail(r.error());
    list.push_back(std::move(j));
  }
  return list;
}

// ---- glossary_batch_state ----

Result<std::optional<Json>> load_active_glossary_chain(const fs::path& db) {
  auto conn = open_read_with_table(db, kProbeGlossaryState);
  if (!conn) return fail(conn.error());
  if (!*conn) return std::optional<Json>{};
  // Ordered by updated_at, where load_active_batch uses submitted_at. The states are those of
  // kNotInLiveGlossaryChain and should change together with it. A chain without a job id is passed
  // over even when it is the newest.
  auto st = first_row(**conn,
                      "SELECT epub_id, job_id, provider, submitted_at, stage FROM glossary_batch_state "
                      "WHERE status IN ('submitted','polling','ready_to_collect') AND job_id IS NOT NULL "
                      "ORDER BY updated_at DESC LIMIT 1");
  if (!st) return fail(st.error());
  if (!*st) return std::optional<Json>{};
  RowReader r(**st);
  Json j = Json::object();
  j["epub_id"] = r.text(0);
  j["job_id"] = r.j_text(1);
  j["provider"] = r.j_text(2);
  j["submitted_at"] = r.j_real(3);
  j["stage"] = r.j_text(4);
  if (!r.ok()) return fail(r.error());
  return std::optional<Json>(std::move(j));
}

Result<std::optional<Json>> load_glossary_chain(const fs::path& db, const std::string& job_id) {
  auto conn = open_read_with_table(db, kProbeGlossaryState);
  if (!conn) return fail(conn.error());
  if (!*conn) return std::optional<Json>{};
  auto st = first_row(**conn,
                      "SELECT epub_id, status, stage, stage_index, stage_total, provider, model, "
                      "request_count, submitted_at, next_check_at, last_provider_status, "
                      "last_check_error, updated_at, extra FROM glossary_batch_state WHERE job_id = ?1 "
                      "ORDER BY updated_at DESC LIMIT 1", job_id);
  if (!st) return fail(st.error());
  if (!*st) return std::optional<Json>{};
  RowReader r(**st);
  auto extra = parse_extra(r.opt_text(13));
  // Null means that no array was stored, while an array without strings gives an empty array.
  Json stage_plan = nullptr;
  std::optional<BatchCounts> counts;
  Json chain_cost = nullptr;
  if (auto* v = extra_member(extra, "stage_plan"); v && v->is_array()) {
    stage_plan = Json::array();
    // Elements that are not strings are dropped: ["a", 3, "b"] becomes ["a", "b"], so positions in
    // the result can differ from those in the stored plan.
    for (const auto& m : *v)
      if (m.is_string()) stage_plan.push_back(m);
  }
  if (auto* v = extra_member(extra, "batch_progress")) counts = batch_counts_from_json(*v);
  // The cost stays null unless the stored value converts to a number; a bad one does not fail the
  // load.
  if (auto* v = extra_member(extra, "chain_cost_usd"))
    if (auto d = json_f64(*v)) chain_cost = *d;
  Json j = Json::object();
  j["epub_id"] = r.text(0);
  j["status"] = r.j_text(1);
  j["stage"] = r.j_text(2);
  j["stage_index"] = r.j_int(3);
  j["stage_total"] = r.j_int(4);
  j["stage_plan"] = std::move(stage_plan);
  j["provider"] = r.j_text(5);
  j["model"] = r.j_text(6);
  j["request_count"] = r.j_int(7);
  j["submitted_at"] = r.j_real(8);
  j["next_check_at"] = r.j_real(9);
  j["last_provider_status"] = r.j_text(10);
  j["last_check_error"] = r.j_text(11);
  j["updated_at"] = r.j_real(12);
  j["counts"] = opt_record(counts);
  j["chain_cost_usd"] = std::move(chain_cost);
  if (!r.ok()) return fail(r.error());
  return std::optional<Json>(std::move(j));
}

}  // namespace orvik::db
