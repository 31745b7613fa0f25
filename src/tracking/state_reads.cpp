/*
 * Reads and marks rows of the state database through SQLite. Each public function opens its own
 * connection, prepares its statements, and copies typed columns into a struct before the handles
 * close themselves at scope end. Readers of a table that may not exist yet probe for it first and
 * answer with nothing or an empty list. Columns are read strictly by position, so the order of the
 * reads must match the SELECT, and the outcome is checked once at the end of a row. Members kept
 * in the JSON `extra` column are picked out afterwards, and there a missing member is not an
 * error.
 */
#include "tracking/state_reads.hpp"

#include <sqlite3.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/utf8.hpp"

namespace orvik::tracking::store {

namespace {

// How long SQLite keeps retrying when another connection holds the lock, before the call fails as
// busy.
constexpr int kBusyTimeoutMs = 5000;
// Pasted into the SQL as a ready IN list, so the quotes and parentheses belong to the value.
// Glossary chains have a list of their own below, because their last live status has another name.
constexpr const char* kLiveBatch = "('submitted','polling','ready_to_finalize','cancelling')";
constexpr const char* kLiveChain = "('submitted','polling','ready_to_collect')";

struct DbCloser {
  // The _v2 form puts off the real close until the last statement is finalized, so a statement
  // that outlives its connection's owner does not make the close fail.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

const char* class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    // SQLite has five storage classes, so what remains here is a blob.
    default: return "Blob";
  }
}

std::string error_text(sqlite3* db, const std::string& sql) {
  // Copied at once, because SQLite may overwrite its message buffer on a later call on the same
  // connection.
  std::string msg = sqlite3_errmsg(db);
  int offset = sqlite3_error_offset(db);
  // The low byte is the primary code, so extended forms of SQLITE_ERROR match too: 257 & 0xff is
  // 1. The offset is -1 when the error points at no place in the SQL. An unknown column in "SELECT
  // x FROM t" is reported with the statement and offset 7.
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_ERROR && offset >= 0) {
    return fmt::format("{} in {} at offset {}", msg, sql, offset);
  }
  return msg;
}

Result<DbPtr> open(const Path& path, bool write) {
  std::string p = path.string();
  // SQLite takes file names as UTF-8, so other bytes are refused here, with a readable form of the
  // path in the message.
  if (!utf8_valid(p)) return fail(fmt::format("Invalid path: {}", utf8_lossy(p)));
  sqlite3* raw = nullptr;
  // A reader does not create a missing file and fails to open instead, which callers turn into
  // "nothing there" or an error. NOMUTEX leaves out the connection's own lock, so one connection
  // must not be used by two threads at the same time.
  int flags = write ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX)
                    : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails, and that one must be closed too,
  // so it gets its owner before the result is checked.
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it; the text for the bare code is used
    // then.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (rc == SQLITE_CANTOPEN) return fail(fmt::format("{}: {}", msg, p));
    return fail(msg);
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// One prepared statement with typed column reads.
class Query {
 public:
  // Borrows the connection, which must outlive the query, and keeps the SQL text for error
  // messages.
  Query(sqlite3* db, std::string sql) : db_(db), sql_(std::move(sql)) {}

  // Must succeed before bind, step or a column read, since these use the statement without
  // checking it.
  Status prepare() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql_.c_str(), -1, &raw, nullptr) != SQLITE_OK) return fail(error_text(db_, sql_));
    stmt_.reset(raw);
    return {};
  }
  void bind(int i, const std::string& text) {
    // Parameters count from 1, while columns count from 0. SQLITE_TRANSIENT makes SQLite take its
    // own copy, so the caller's text need not outlive the call.
    sqlite3_bind_text(stmt_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, double v) { sqlite3_bind_double(stmt_.get(), i, v); }

  // True with a row, false when done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error_text(db_, sql_));
  }
  // One step is enough to carry out an UPDATE or INSERT that returns no rows.
  Status exec() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }

  Result<std::optional<std::string>> opt_text(int i) {
    // The type is taken before the value is fetched, because fetching may convert the value.
    // SQLite columns can hold any type, so a number in a text column is reported instead of being
    // turned into text.
    int t = sqlite3_column_type(stmt_.get(), i);
    if (t == SQLITE_NULL) return std::optional<std::string>();
    if (t != SQLITE_TEXT) return type_error(t, i);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
    // The length is asked for after the text, the order SQLite calls for, and taken from SQLite so
    // that text with a zero byte inside is not cut short.
    std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i)));
    if (!utf8_valid(s)) {
      return fail(fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", i));
    }
    return std::optional<std::string>(std::move(s));
  }
  Result<std::optional<std::int64_t>> opt_int(int i) {
    int t = sqlite3_column_type(stmt_.get(), i);
    if (t == SQLITE_NULL) return std::optional<std::int64_t>();
    // No rounding: a value stored as 3.0 is an error here, while opt_real takes both 3 and 3.0.
    if (t != SQLITE_INTEGER) return type_error(t, i);
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_.get(), i));
  }
  Result<std::optional<double>> opt_real(int i) {
    int t = sqlite3_column_type(stmt_.get(), i);
    if (t == SQLITE_NULL) return std::optional<double>();
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return type_error(t, i);
    return std::optional<double>(sqlite3_column_double(stmt_.get(), i));
  }
  template <class T>
  Result<T> need(Result<std::optional<T>> v, int i) {
    // A failed read passes its own error on; a NULL that was read without trouble becomes a type
    // error here.
    if (!v) return fail(v.error());
    if (!*v) return type_error(SQLITE_NULL, i);
    return **v;
  }
  Result<std::string> text(int i) { return need(opt_text(i), i); }
  Result<std::int64_t> integer(int i) { return need(opt_int(i), i); }
  Result<double> real(int i) { return need(opt_real(i), i); }

 private:
  std::unexpected<std::string> type_error(int type, int i) {
    // A NULL in a required first column gives "Invalid column type Null at index: 0, name:
    // job_id".
    const char* name = sqlite3_column_name(stmt_.get(), i);
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", class_name(type), i, name ? name : ""));
  }

  sqlite3* db_;
  std::string sql_;
  StmtPtr stmt_;
};

// Reads columns in order; the first failure is kept and every later read is skipped.
class Reader {
 public:
  explicit Reader(Query& q) : q_(q) {}
  template <class T>
  void operator()(std::optional<T>& out) {
    // After a failure the index stops moving as well, so the kept message names the first bad
    // column and not one that follows from it.
    if (!error_.empty()) return;
    auto v = read_opt<T>();
    if (!v) error_ = v.error(); else out = *v;
    ++i_;
  }
  // For columns that must not be NULL. The target keeps its value when the read fails.
  template <class T>
  void req(T& out) {
    if (!error_.empty()) return;
    auto r = read_opt<T>();
    if (!r) {
      error_ = r.error();
    } else if (!*r) {
      // Calls need with an empty value only to get its error text for the current column.
      error_ = q_.need<T>(std::optional<T>(), i_).error();
    } else {
      out = **r;
    }
    ++i_;
  }
  // Has to be asked after the last column of a row; without it a failed read would look like a
  // field left at its default.
  Status done() const {
    if (!error_.empty()) return fail(error_);
    return {};
  }

 private:
  template <class T>
  Result<std::optional<T>> read_opt() {
    // The type of the target picks the read: text for a string, integer for a 64-bit integer, and
    // real for what remains, a double here.
    if constexpr (std::is_same_v<T, std::string>) return q_.opt_text(i_);
    else if constexpr (std::is_same_v<T, std::int64_t>) return q_.opt_int(i_);
    else return q_.opt_real(i_);
  }
  Query& q_;
  int i_ = 0;
  // Empty means that no read has failed so far.
  std::string error_;
};

// The strict probe: a row means the table exists, no row that it does not, an error is returned.
Result<bool> strict_probe(sqlite3* db, const char* table) {
  // The name is put into the SQL text directly, so it must be a fixed table name, as the callers
  // here pass.
  Query q(db, fmt::format("SELECT 1 FROM sqlite_master WHERE type='table' AND name='{}'", table));
  if (auto s = q.prepare(); !s) return fail(s.error());
  return q.step();
}

// The lenient probe: any error counts as a missing table.
bool table_exists(sqlite3* db, const char* table) {
  Query q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  // With errors read as "no table", the caller leaves out the clause that would name the table,
  // and its main query reports any lasting trouble.
  if (!q.prepare()) return false;
  q.bind(1, std::string(table));
  auto r = q.step();
  return r && *r;
}

}  // namespace

// ---- job_state -------------------------------------------------------------------------------

Result<std::optional<JobRow>> load_job_status(const Path& path, const std::string& job_id) {
  // Has no probe and no fallback: a database that cannot be opened or a missing job_state table is
  // an error, while a missing row is an empty result.
  auto db = open(path, false);
  if (!db) return fail(db.error());
  Query q(db->get(),
          "SELECT job_id, status, phase, phase_label, epub_id, job_kind, target_language, model, cancelled, "
          "current_chapter, total_chapters, error, output_path, submitted_at, finished_at, updated_at, "
          "usage_by_model, glossary_cost_usd, cost_usd, extra FROM job_state WHERE job_id = ?1");
  if (auto s = q.prepare(); !s) return fail(s.error());
  q.bind(1, job_id);
  auto has = q.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<JobRow>();
  // chapter_labels and chapter_sids are not among the columns read, so they stay absent and a
  // status built from this row takes the lists from `extra`.
  JobRow r;
  Reader rd(q);
  rd.req(r.job_id);
  rd(r.status);
  rd(r.phase);
  rd(r.phase_label);
  rd(r.epub_id);
  rd(r.job_kind);
  rd(r.target_language);
  rd(r.model);
  rd.req(r.cancelled);
  rd(r.current_chapter);
  rd(r.total_chapters);
  rd(r.error);
  rd(r.output_path);
  rd(r.submitted_at);
  rd(r.finished_at);
  rd.req(r.updated_at);
  rd(r.usage_by_model);
  rd(r.glossary_cost_usd);
  rd(r.cost_usd);
  rd(r.extra);
  if (auto s = rd.done(); !s) return fail(s.error());
  return std::optional<JobRow>(std::move(r));
}

Result<std::optional<std::string>> load_recent_job_id(const Path& path) {
  auto db = open(path, false);
  // A database that cannot be opened counts as having no recent job, but a failing query, for
  // instance on a missing table, is still an error.
  if (!db) return std::optional<std::string>();
  Query q(db->get(), "SELECT job_id FROM job_state ORDER BY updated_at DESC LIMIT 1");
  if (auto s = q.prepare(); !s) return fail(s.error());
  auto has = q.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<std::string>();
  auto id = q.text(0);
  if (!id) return fail(id.error());
  return std::optional<std::string>(*id);
}

Status mark_batch_seen_row(const Path& path, const std::string& epub_id) {
  auto db = open(path, true);
  if (!db) return fail(db.error());
  // Setting seen_at takes the book's batches out of list_unseen_finalized_batches. Matching no row
  // is a success as well.
  Query q(db->get(), "UPDATE batch_state SET seen_at = ?1 WHERE epub_id = ?2");
  if (auto s = q.prepare(); !s) return s;
  q.bind(1, unix_seconds_f64());
  q.bind(2, epub_id);
  return q.exec();
}

Status dismiss_interrupted_row(const Path& path, const std::string& job_id) {
  auto db = open(path, true);
  if (!db) return fail(db.error());
  // The status test keeps a run that was resumed or has ended meanwhile from being overwritten;
  // then nothing changes and the call still succeeds. updated_at is left as it was, so the row's
  // place in the order of recent jobs stays the same.
  Query q(db->get(), "UPDATE job_state SET status = 'dismissed' WHERE job_id = ?1 AND status = 'interrupted'");
  if (auto s = q.prepare(); !s) return s;
  q.bind(1, job_id);
  return q.exec();
}

// ---- batch_state -----------------------------------------------------------------------------

Result<std::optional<ActiveBatch>> load_active_batch(const Path& path) {
  auto db = open(path, false);
  if (!db) return std::optional<ActiveBatch>();
  auto present = strict_probe(db->get(), "batch_state");
  if (!present) return fail(present.error());
  if (!*present) return std::optional<ActiveBatch>();
  // The newest submission wins. SQLite sorts NULL lowest, so with DESC a batch without a
  // submission time comes after those that have one.
  Query q(db->get(), fmt::format("SELECT epub_id, job_id, provider, submitted_at, output_path, kind FROM batch_state "
                                 "WHERE status IN {} ORDER BY submitted_at DESC LIMIT 1",
                                 kLiveBatch));
  if (auto s = q.prepare(); !s) return fail(s.error());
  auto has = q.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<ActiveBatch>();
  ActiveBatch r;
  Reader rd(q);
  rd.req(r.epub_id);
  rd(r.job_id);
  rd(r.provider);
  rd(r.submitted_at);
  rd(r.output_path);
  rd(r.kind);
  if (auto s = rd.done(); !s) return fail(s.error());
  return std::optional<ActiveBatch>(std::move(r));
}

Result<std::optional<BatchProgress>> load_batch_for_job(const Path& path, const std::string& job_id) {
  auto db = open(path, false);
  if (!db) return std::optional<BatchProgress>();
  auto present = strict_probe(db->get(), "batch_state");
  if (!present) return fail(present.error());
  if (!*present) return std::optional<BatchProgress>();
  // A job may have several batch rows; the one updated last speaks for it.
  Query q(db->get(),
          "SELECT epub_id, provider, kind, status, last_provider_status, total_chapters, updated_at, next_check_at, "
          "extra, last_check_error, provider_batch_id FROM batch_state WHERE job_id = ?1 "
          "ORDER BY updated_at DESC LIMIT 1");
  if (auto s = q.prepare(); !s) return fail(s.error());
  q.bind(1, job_id);
  auto has = q.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<BatchProgress>();
  BatchProgress r;
  std::optional<std::string> extra;
  Reader rd(q);
  rd.req(r.epub_id);
  rd(r.provider);
  rd(r.kind);
  rd(r.status);
  rd(r.last_provider_status);
  rd(r.total_chapters);
  rd(r.updated_at);
  rd(r.next_check_at);
  rd(extra);
  rd(r.last_check_error);
  rd(r.provider_batch_id);
  if (auto s = rd.done(); !s) return fail(s.error());
  // Read only after the columns have passed. The pointers taken below point into `parsed`, so
  // their values are copied while it is alive.
  auto parsed = parse_extra(extra);
  if (const Json* v = extra_member(parsed, "batch_progress")) r.counts = read_batch_counts(*v);
  if (const Json* v = extra_member(parsed, "provider_health")) r.provider_health = read_provider_health(*v);
  if (const Json* v = extra_member(parsed, "model"); v && v->is_string()) r.model = v->get<std::string>();
  return std::optional<BatchProgress>(std::move(r));
}

Result<std::vector<FinalizedBatch>> list_unseen_finalized_batches(const Path& path) {
  // Unlike the single-batch reads, a database that cannot be opened is reported here, not shown as
  // an empty list.
  auto db = open(path, false);
  if (!db) return fail(db.error());
  auto present = strict_probe(db->get(), "batch_state");
  if (!present) return fail(present.error());
  std::vector<FinalizedBatch> out;
  if (!*present) return out;
  Query q(db->get(), "SELECT epub_id, job_id, output_path, finalized_at, provider FROM batch_state "
                     "WHERE status = 'finalized' AND seen_at IS NULL ORDER BY finalized_at DESC");
  if (auto s = q.prepare(); !s) return fail(s.error());
  for (;;) {
    auto has = q.step();
    if (!has) return fail(has.error());
    if (!*has) break;
    FinalizedBatch r;
    Reader rd(q);
    rd.req(r.epub_id);
    rd(r.job_id);
    rd(r.output_path);
    rd(r.finalized_at);
    rd(r.provider);
    // One unreadable row fails the whole list instead of being left out of it.
    if (auto s = rd.done(); !s) return fail(s.error());
    out.push_back(std::move(r));
  }
  return out;
}

// ---- glossary_batch_state --------------------------------------------------------------------

Result<std::optional<ActiveGlossaryChain>> load_active_glossary_chain(const Path& path) {
  auto db = open(path, false);
  if (!db) return std::optional<ActiveGlossaryChain>();
  auto present = strict_probe(db->get(), "glossary_batch_state");
  if (!present) return fail(present.error());
  if (!*present) return std::optional<ActiveGlossaryChain>();
  // Rows without a job id are passed over, and the latest update decides, not the latest
  // submission as in load_active_batch.
  Query q(db->get(), fmt::format("SELECT epub_id, job_id, provider, submitted_at, stage FROM glossary_batch_state "
                                 "WHERE status IN {} AND job_id IS NOT NULL ORDER BY updated_at DESC LIMIT 1",
                                 kLiveChain));
  if (auto s = q.prepare(); !s) return fail(s.error());
  auto has = q.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<ActiveGlossaryChain>();
  ActiveGlossaryChain r;
  Reader rd(q);
  rd.req(r.epub_id);
  rd(r.job_id);
  rd(r.provider);
  rd(r.submitted_at);
  rd(r.stage);
  if (auto s = rd.done(); !s) return fail(s.error());
  return std::optional<ActiveGlossaryChain>(std::move(r));
}

Result<std::optional<GlossaryChainProgress>> load_glossary_chain(const Path& path, const std::string& job_id) {
  auto db = open(path, false);
  if (!db) return std::optional<GlossaryChainProgress>();
  auto present = strict_probe(db->get(), "glossary_batch_state");
  if (!present) return fail(present.error());
  if (!*present) return std::optional<GlossaryChainProgress>();
  Query q(db->get(),
          "SELECT epub_id, status, stage, stage_index, stage_total, provider, model, request_count, submitted_at, "
          "next_check_at, last_provider_status, last_check_error, updated_at, extra FROM glossary_batch_state "
          "WHERE job_id = ?1 ORDER BY updated_at DESC LIMIT 1");
  if (auto s = q.prepare(); !s) return fail(s.error());
  q.bind(1, job_id);
  auto has = q.step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<GlossaryChainProgress>();
  GlossaryChainProgress r;
  std::optional<std::string> extra;
  Reader rd(q);
  rd.req(r.epub_id);
  rd(r.status);
  rd(r.stage);
  rd(r.stage_index);
  rd(r.stage_total);
  rd(r.provider);
  rd(r.model);
  rd(r.request_count);
  rd(r.submitted_at);
  rd(r.next_check_at);
  rd(r.last_provider_status);
  rd(r.last_check_error);
  rd(r.updated_at);
  rd(extra);
  if (auto s = rd.done(); !s) return fail(s.error());
  auto parsed = parse_extra(extra);
  // Strings in the plan are kept in order and other members are dropped; without an array,
  // stage_plan keeps its default.
  if (const Json* v = extra_member(parsed, "stage_plan"); v && v->is_array()) r.stage_plan = collect_json_strings(*v);
  if (const Json* v = extra_member(parsed, "batch_progress")) r.counts = read_batch_counts(*v);
  if (const Json* v = extra_member(parsed, "chain_cost_usd")) r.chain_cost_usd = json_f64(*v);
  return std::optional<GlossaryChainProgress>(std::move(r));
}

// ---- lists -----------------------------------------------------------------------------------

Result<std::vector<ActiveRun>> list_running_jobs(const Path& path, const Path& library_root) {
  std::vector<ActiveRun> out;
  auto db = open(path, false);
  // No database or no job_state table means that nothing runs. A missing batch_state only leaves
  // the map below empty.
  if (!db) return out;
  auto jobs = strict_probe(db->get(), "job_state");
  if (!jobs) return fail(jobs.error());
  if (!*jobs) return out;
  auto batches = strict_probe(db->get(), "batch_state");
  if (!batches) return fail(batches.error());

  // Filled before the jobs are read, so each running job finds its batch by a lookup instead of a
  // query of its own.
  LiveBatchMap live;
  if (*batches) {
    Query q(db->get(), fmt::format("SELECT job_id, total_chapters, extra FROM batch_state WHERE job_id IS NOT NULL "
                                   "AND status IN {}",
                                   kLiveBatch));
    if (auto s = q.prepare(); !s) return fail(s.error());
    for (;;) {
      auto has = q.step();
      if (!has) return fail(has.error());
      if (!*has) break;
      std::string job_id;
      LiveBatchEntry e;
      std::optional<std::string> extra;
      Reader rd(q);
      rd.req(job_id);
      rd(e.total_chapters);
      rd(extra);
      if (auto s = rd.done(); !s) return fail(s.error());
      auto parsed = parse_extra(extra);
      if (const Json* v = extra_member(parsed, "batch_progress")) e.counts = read_batch_counts(*v);
      live[job_id] = std::move(e);
    }
  }

  // The NULL test is needed because in SQL NULL != 'polish_preview' is NULL, not true, and would
  // drop jobs without a kind.
  Query q(db->get(),
          "SELECT job_id, epub_id, job_kind, phase, phase_label, current_chapter, total_chapters, cost_usd, "
          "submitted_at, target_language, model, extra FROM job_state WHERE status = 'running' AND "
          "(job_kind IS NULL OR job_kind != 'polish_preview') ORDER BY updated_at DESC");
  if (auto s = q.prepare(); !s) return fail(s.error());
  for (;;) {
    auto has = q.step();
    if (!has) return fail(has.error());
    if (!*has) break;
    ActiveRun r;
    std::optional<std::string> extra;
    Reader rd(q);
    rd.req(r.job_id);
    rd(r.epub_id);
    rd(r.job_kind);
    rd(r.phase);
    rd(r.phase_label);
    rd(r.current_chapter);
    rd(r.total_chapters);
    rd(r.cost_usd);
    rd(r.started_at);
    rd(r.target_language);
    rd(r.model);
    rd(extra);
    if (auto s = rd.done(); !s) return fail(s.error());
    auto parsed = parse_extra(extra);
    if (const Json* v = extra_member(parsed, "phase_label_key"); v && v->is_string()) {
      r.phase_label_key = v->get<std::string>();
    }
    std::optional<std::int64_t> chapters_done;
    if (const Json* v = extra_member(parsed, "chapters_done")) chapters_done = json_i64(*v);
    auto it = live.find(r.job_id);
    // Null for a run without a live batch; run_percent then has only the chapter numbers to go by.
    const LiveBatchEntry* entry = it == live.end() ? nullptr : &it->second;
    r.batch = entry != nullptr;
    r.percent = run_percent(entry, chapters_done, r.current_chapter, r.total_chapters);
    out.push_back(std::move(r));
  }
  // Done once for the finished list, after the last row has been read.
  fill_titles(out, library_root);
  return out;
}

Result<std::vector<InterruptedJob>> list_interrupted_jobs(const Path& path, const Path& library_root) {
  std::vector<InterruptedJob> out;
  auto db = open(path, false);
  if (!db) return out;
  std::string sql =
      "SELECT job_id, epub_id, job_kind, target_language, phase_label, current_chapter, total_chapters, updated_at, "
      "error FROM job_state WHERE status = 'interrupted' AND (job_kind IS NULL OR job_kind != 'polish_preview')";
  // The clause is added only when the table exists, since naming a missing table would make the
  // whole statement fail to prepare. It hides a job whose batch is still live: that work goes on
  // although the run itself reads as interrupted.
  if (table_exists(db->get(), "batch_state")) {
    // The NULL test inside the subquery matters: NOT IN against a list holding one NULL is never
    // true, so a single batch without a job id would empty the whole result.
    sql += fmt::format(" AND job_id NOT IN (SELECT job_id FROM batch_state WHERE status IN {} AND job_id IS NOT NULL)",
                       kLiveBatch);
  }
  if (table_exists(db->get(), "glossary_batch_state")) {
    sql += fmt::format(
        " AND job_id NOT IN (SELECT job_id FROM glossary_batch_state WHERE status IN {} AND job_id IS NOT NULL)",
        kLiveChain);
  }
  // Comes last because the conditions above are appended to the WHERE clause.
  sql += " ORDER BY updated_at DESC";
  Query q(db->get(), sql);
  if (auto s = q.prepare(); !s) return fail(s.error());
  for (;;) {
    auto has = q.step();
    if (!has) return fail(has.error());
    if (!*has) break;
    InterruptedJob r;
    Reader rd(q);
    rd.req(r.job_id);
    rd(r.epub_id);
    rd(r.job_kind);
    rd(r.target_language);
    rd(r.phase_label);
    rd(r.current_chapter);
    rd(r.total_chapters);
    rd(r.updated_at);
    rd(r.error);
    if (auto s = rd.done(); !s) return fail(s.error());
    out.push_back(std::move(r));
  }
  fill_titles(out, library_root);
  return out;
}

// ---- the progress stream's needs -------------------------------------------------------------

Result<bool> job_table_present(const Path& path) {
  std::error_code ec;
  // The error code form does not throw on a file system error. A missing file means no table yet,
  // while a file that is there but cannot be opened is an error.
  bool exists = std::filesystem::exists(path, ec);
  if (ec) return fail(ec.message());
  if (!exists) return false;
  auto db = open(path, false);
  if (!db) return fail(db.error());
  return strict_probe(db->get(), "job_state");
}

Result<CancelMark> mark_job_cancelled_unless_running(const Path& path, const std::string& job_id) {
  auto db = open(path, true);
  if (!db) return fail(db.error());
  // Without this check a missing table would show up as a prepare error instead of the separate
  // NoTable answer.
  auto present = strict_probe(db->get(), "job_state");
  if (!present) return fail(present.error());
  if (!*present) return CancelMark::NoTable;
  // One statement both tests and writes, so the run cannot turn to running in between. No row: one
  // is inserted with cancelled = 1 and no status set. A row that is not running is updated; a
  // running one is left untouched. IS NOT also matches a NULL status, which != would miss. ON
  // CONFLICT relies on job_id being unique in the table.
  Query q(db->get(),
          "INSERT INTO job_state (job_id, cancelled, updated_at) VALUES (?1, 1, ?2) "
          "ON CONFLICT(job_id) DO UPDATE SET cancelled = 1, updated_at = ?2 "
          "WHERE job_state.status IS NOT 'running'");
  if (auto s = q.prepare(); !s) return fail(s.error());
  q.bind(1, job_id);
  q.bind(2, unix_seconds_f64());
  if (auto s = q.exec(); !s) return fail(s.error());
  // Counts the rows changed by the last write on this connection, so it must be read before
  // another write there. The insert and the update both give 1; a running row fails the WHERE and
  // gives 0.
  return sqlite3_changes(db->get()) > 0 ? CancelMark::Marked : CancelMark::RowRunning;
}

}  // namespace orvik::tracking::store
