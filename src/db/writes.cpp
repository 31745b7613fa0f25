/*
 * Writes run and batch status changes into state.db. The functions share no state and take the
 * same path: open a connection, prepare the statement, bind its values, execute, and return the
 * first error text met on the way. Those that may meet a database without job_state probe for the
 * table first and report success, or 0 rows, when it is absent. The guards against overwriting a
 * newer status sit in the SQL itself, so check and change happen in one statement.
 */
#include "db/writes.hpp"

#include "db/connection.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

// The conflict branch sets just the flag and the time, so status, phase and the rest of an
// existing row survive. A repeated call only moves updated_at.
Status mark_job_cancelled(const fs::path& db, const std::string& job_id) {
  auto conn = Connection::open_write(db);
  if (!conn) return fail(conn.error());
  auto exists = probe_table(*conn, kProbeJobState);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  double now = now_seconds();
  auto st = Statement::prepare(*conn,
                               "INSERT INTO job_state (job_id, cancelled, updated_at) VALUES (?1, 1, ?2) "
                               "ON CONFLICT(job_id) DO UPDATE SET cancelled = 1, updated_at = ?2");
  if (!st) return fail(st.error());
  if (auto b = st->bind_text(1, job_id); !b) return b;
  if (auto b = st->bind_real(2, now); !b) return b;
  if (auto r = st->execute(); !r) return fail(r.error());
  return {};
}

// There is no table probe here, so a database without batch_state ends in the prepare error. A
// book with no batch rows still counts as success.
Status mark_batch_seen_row(const fs::path& db, const std::string& epub_id) {
  auto conn = Connection::open_write(db);
  if (!conn) return fail(conn.error());
  double now = now_seconds();
  auto st = Statement::prepare(*conn, "UPDATE batch_state SET seen_at = ?1 WHERE epub_id = ?2");
  if (!st) return fail(st.error());
  if (auto b = st->bind_real(1, now); !b) return b;
  if (auto b = st->bind_text(2, epub_id); !b) return b;
  if (auto r = st->execute(); !r) return fail(r.error());
  return {};
}

// The number of rows changed is dropped: a run that is unknown or no longer 'interrupted' gives
// success too. updated_at keeps its old value.
Status dismiss_interrupted_row(const fs::path& db, const std::string& job_id) {
  auto conn = Connection::open_write(db);
  if (!conn) return fail(conn.error());
  auto st = Statement::prepare(
      *conn, "UPDATE job_state SET status = 'dismissed' WHERE job_id = ?1 AND status = 'interrupted'");
  if (!st) return fail(st.error());
  if (auto b = st->bind_text(1, job_id); !b) return b;
  if (auto r = st->execute(); !r) return fail(r.error());
  return {};
}

Result<std::int64_t> mark_running_interrupted(const fs::path& db) {
  auto conn = Connection::open_write(db);
  if (!conn) return fail(conn.error());
  auto exists = probe_table(*conn, kProbeJobState);
  if (!exists) return fail(exists.error());
  if (!*exists) return 0;
  std::string sql = "UPDATE job_state SET status = 'interrupted', updated_at = ?1 WHERE ";
  // The filter is pasted in as SQL text after WHERE, so it has to be a whole condition and cannot
  // bring parameters of its own, as only ?1 is bound below.
  sql += running_filter_sql(*conn);
  auto st = Statement::prepare(*conn, std::move(sql));
  if (!st) return fail(st.error());
  if (auto b = st->bind_real(1, now_seconds()); !b) return fail(b.error());
  return st->execute();
}

// Matches samples still 'running' and no others, so one already moved to 'interrupted' is not
// counted or changed. Both times come from ?1 and are therefore equal.
Result<std::int64_t> fail_running_polish_samples(const fs::path& db) {
  auto conn = Connection::open_write(db);
  if (!conn) return fail(conn.error());
  auto exists = probe_table(*conn, kProbeJobState);
  if (!exists) return fail(exists.error());
  if (!*exists) return 0;
  auto st = Statement::prepare(*conn,
                               "UPDATE job_state SET status = 'failed', phase = 'failed', error = 'engine stopped', "
                               "finished_at = ?1, updated_at = ?1 WHERE status = 'running' AND job_kind = 'polish_preview'");
  if (!st) return fail(st.error());
  if (auto b = st->bind_real(1, now_seconds()); !b) return fail(b.error());
  return st->execute();
}

// A run that has already ended keeps its row: if it says 'complete' and a late "failed" arrives,
// the WHERE of the upsert skips the update and the call still succeeds.
Status record_run_end(const fs::path& db, const RunEndRow& end) {
  auto conn = Connection::open_write(db);
  if (!conn) return fail(conn.error());
  auto exists = probe_table(*conn, kProbeJobState);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  const char* label = end.status == "complete" ? "Done" : end.status == "cancelled" ? "Cancelled" : "Failed";
  const char* label_key = end.status == "complete" ? "phase.done" : end.status == "cancelled" ? "phase.cancelled" : "phase.failed";
  const char* phase = end.status == "complete" ? "complete" : end.status == "cancelled" ? "cancelled" : "failed";
  // Other members of `extra` are kept; a NULL, malformed or non-object value is replaced by a
  // fresh object. json(?7) stores the parameters as nested JSON instead of a quoted string, and
  // malformed text there makes the statement fail.
  auto st = Statement::prepare(
      *conn,
      "INSERT INTO job_state (job_id, status, phase, phase_label, error, finished_at, updated_at, extra) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?8, ?8, json_object('phase_label_key', ?9, 'error_key', ?6, 'error_params', json(?7))) "
      "ON CONFLICT(job_id) DO UPDATE SET status = ?2, phase = ?3, phase_label = ?4, error = ?5, finished_at = ?8, "
      "updated_at = ?8, extra = json_set(CASE WHEN json_valid(job_state.extra) AND json_type(job_state.extra) = 'object' "
      "THEN job_state.extra ELSE '{}' END, '$.phase_label_key', ?9, '$.error_key', ?6, '$.error_params', json(?7)) "
      "WHERE job_state.status IS NULL OR job_state.status IN ('running', 'interrupted')");
  if (!st) return fail(st.error());
  auto text_or_null = [&](int i, const std::optional<std::string>& v) -> Status {
    return v ? st->bind_text(i, *v) : st->bind_null(i);
  };
  // The braced list runs all nine binds before the loop looks at the first result; the loop then
  // returns the earliest failure.
  for (auto b : {st->bind_text(1, end.job_id), st->bind_text(2, end.status), st->bind_text(3, phase),
                 st->bind_text(4, label), text_or_null(5, end.error), text_or_null(6, end.error_key),
                 text_or_null(7, end.error_params), st->bind_real(8, end.at), st->bind_text(9, label_key)})
    if (!b) return b;
  if (auto r = st->execute(); !r) return fail(r.error());
  return {};
}

}  // namespace orvik::db
