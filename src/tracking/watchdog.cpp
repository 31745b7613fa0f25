/*
 * Confirms whether the job table exists and sets a job's cancel mark, each over one connection of
 * its own; database errors come back as failures, so false and NoTable are confirmed answers.
 */
#include "tracking/watchdog.hpp"

#include <system_error>

#include "db/connection.hpp"

namespace orvik::tracking {
namespace fs = std::filesystem;

Result<bool> job_table_present(const fs::path& db) {
  std::error_code ec;
  bool exists = fs::exists(db, ec);
  if (ec) return fail(ec.message());
  if (!exists) return false;
  auto conn = db::Connection::open_read(db);
  if (!conn) return fail(conn.error());
  return db::probe_table(*conn, db::kProbeJobState);
}

Result<CancelMark> mark_job_cancelled_unless_running(const fs::path& db, const std::string& job_id) {
  auto conn = db::Connection::open_write(db);
  if (!conn) return fail(conn.error());
  auto exists = db::probe_table(*conn, db::kProbeJobState);
  if (!exists) return fail(exists.error());
  // Checked before the prepare, which would fail on a missing table and turn this case into an
  // error.
  if (!*exists) return CancelMark::NoTable;
  // IS NOT also matches a NULL status, which <> would skip; a running row meets the conflict,
  // fails the WHERE and counts 0 changes.
  auto st = db::Statement::prepare(*conn,
                                   "INSERT INTO job_state (job_id, cancelled, updated_at) VALUES (?1, 1, ?2) "
                                   "ON CONFLICT(job_id) DO UPDATE SET cancelled = 1, updated_at = ?2 "
                                   "WHERE job_state.status IS NOT 'running'");
  if (!st) return fail(st.error());
  if (auto b = st->bind_text(1, job_id); !b) return fail(b.error());
  if (auto b = st->bind_real(2, db::now_seconds()); !b) return fail(b.error());
  auto changed = st->execute();
  if (!changed) return fail(changed.error());
  return *changed > 0 ? CancelMark::Marked : CancelMark::RowRunning;
}

}  // namespace orvik::tracking
