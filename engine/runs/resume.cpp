// Resume: at start-up the engine takes over the work a dead engine left; a cancel for a run this
// engine does not hold closes its row directly.
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <thread>

#include "common/time.hpp"
#include "log.hpp"
#include "runs/runs.hpp"
#include "state_db.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

// A cancel for a run this process does not hold: its row (and any live batch or chain) ends now.
void cancel_orphan(const EnginePaths& paths, const std::string& job_id) {
  auto db = StateDb::open(paths.db);
  if (!db) return;
  double t = unix_seconds_f64();
  (void)(*db)->exec(
      "UPDATE job_state SET status = 'cancelled', phase = 'cancelled', phase_label = 'Cancelled', cancelled = 1, "
      "finished_at = ?2, updated_at = ?2 WHERE job_id = ?1 AND status = 'running'",
      {job_id, t});
  (void)(*db)->exec(
      "UPDATE batch_state SET status = 'cancelled', last_provider_status = 'cancelled', updated_at = ?2 WHERE job_id = ?1 "
      "AND status IN ('submitted','polling','ready_to_finalize','cancelling')",
      {job_id, t});
  (void)(*db)->exec(
      "UPDATE glossary_batch_state SET status = 'cancelled', updated_at = ?2 WHERE job_id = ?1 AND status IN "
      "('submitted','polling','ready_to_collect')",
      {job_id, t});
}

void refuse_run(const EnginePaths& paths, const std::string& job_id, const std::string& why) {
  double t = unix_seconds_f64();
  Status written = fail("the state database cannot be opened");
  if (auto db = StateDb::open(paths.db))
    written = (*db)->exec(
        "INSERT INTO job_state (job_id, status, phase, phase_label, error, submitted_at, finished_at, updated_at) "
        "VALUES (?1, 'failed', 'failed', 'Failed', ?2, ?3, ?3, ?3) ON CONFLICT(job_id) DO UPDATE SET "
        "status = 'failed', phase = 'failed', phase_label = 'Failed', error = ?2, finished_at = ?3, updated_at = ?3 "
        "WHERE job_state.status IS NULL",
        {job_id, why, t});
  if (!written) report_unrecorded_end(job_id, "failed", why);
}

namespace {

// The request a run's row keeps for resuming, when it is one this engine can read. A row that
// holds none, or one it cannot read, is not resumed.
std::optional<protocol::SidecarRequest> stored_request(const Json& row) {
  if (!row.contains("request") || !row["request"].is_string()) return std::nullopt;
  auto j = parse_lenient(row["request"].get<std::string>());
  if (!j) return std::nullopt;
  auto r = protocol::read_request_object(*j);
  if (!r) {
    elog(fmt::format("[startup] the stored request of {} cannot be read: {}", r.error().job_id, r.error().message));
    return std::nullopt;
  }
  return std::move(r->request);
}

}  // namespace

// Work a dead engine left: live batches and chains are resumed, and so are runs left running
// whose request is known; the rest are closed so that nothing stays "running" for ever.
void reconcile_at_start(const EnginePaths& paths, Runs& runs) {
  fs::path lock_path = paths.library_root / ".orvik-sidecar.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool locked = false;
  for (int i = 0; fd >= 0 && i < 70 && !shutting_down(); ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    // Another engine (one that is shutting down) still holds the library.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!locked) {
    elog("[startup] another engine holds the library; nothing resumed");
    return;  // fd stays open: this process keeps trying nothing further
  }
  // The lock stays held for the life of the process (fd intentionally kept open).
  auto dbr = StateDb::open(paths.db);
  if (!dbr) {
    elog(fmt::format("[startup] {}", dbr.error()));
    return;
  }
  auto& db = **dbr;
  std::set<std::string> resumed;
  auto resume = [&](const std::string& job_id, const protocol::SidecarRequest& req) {
    if (runs.active(job_id) || resumed.count(job_id)) return;
    std::string cmd = protocol::request_tag(req);
    if (!run_kinds().contains(cmd)) return;
    resumed.insert(job_id);
    elog(fmt::format("[startup] resuming {} {}", cmd, job_id));
    runs.start(RunStart{req, true});
  };
  double t = unix_seconds_f64();
  if (auto rows = db.query(
          "SELECT b.id AS id, b.job_id AS job_id, b.status AS status, j.request AS request FROM batch_state b LEFT JOIN "
          "job_state j ON j.job_id = b.job_id WHERE b.status IN ('submitted','polling','ready_to_finalize','cancelling')")) {
    for (const auto& r : *rows) {
      std::string job_id = r["job_id"].is_string() ? r["job_id"].get<std::string>() : "";
      auto req = stored_request(r);
      if (r["status"] == "cancelling") {
        (void)db.exec("UPDATE batch_state SET status = 'cancelled', updated_at = ?1 WHERE id = ?2", {t, r["id"].get<std::int64_t>()});
        if (!job_id.empty()) cancel_orphan(paths, job_id);
      } else if (req && !job_id.empty()) {
        resume(job_id, *req);
      } else {
        (void)db.exec("UPDATE batch_state SET status = 'failed', last_check_error = 'engine restarted without the batch request', "
                      "updated_at = ?1 WHERE id = ?2",
                      {t, r["id"].get<std::int64_t>()});
      }
    }
  }
  if (auto rows = db.query(
          "SELECT g.id AS id, g.job_id AS job_id, j.request AS request FROM glossary_batch_state g LEFT JOIN job_state j ON "
          "j.job_id = g.job_id WHERE g.status IN ('submitted','polling','ready_to_collect')")) {
    for (const auto& r : *rows) {
      std::string job_id = r["job_id"].is_string() ? r["job_id"].get<std::string>() : "";
      if (auto req = stored_request(r); req && !job_id.empty()) {
        resume(job_id, *req);
      } else {
        (void)db.exec("UPDATE glossary_batch_state SET status = 'failed', updated_at = ?1 WHERE id = ?2",
                      {t, r["id"].get<std::int64_t>()});
      }
    }
  }
  if (auto rows = db.query("SELECT job_id, job_kind, request FROM job_state WHERE status = 'running'")) {
    for (const auto& r : *rows) {
      if (!r["job_id"].is_string()) continue;
      std::string job_id = r["job_id"].get<std::string>();
      if (runs.active(job_id) || resumed.count(job_id)) continue;
      std::string kind = r["job_kind"].is_string() ? r["job_kind"].get<std::string>() : "";
      auto req = stored_request(r);
      if (kind == "polish_preview") {
        (void)db.exec(
            "UPDATE job_state SET status = 'failed', phase = 'failed', error = 'The engine stopped before this sample "
            "finished.', finished_at = ?2, updated_at = ?2 WHERE job_id = ?1 AND status = 'running'",
            {job_id, t});
        elog(fmt::format("[startup] polish sample {} closed as failed", job_id));
      } else if (req && run_kinds().contains(protocol::request_tag(*req))) {
        resume(job_id, *req);
      } else {
        (void)db.exec(
            "UPDATE job_state SET status = 'interrupted', updated_at = ?2 WHERE job_id = ?1 AND status = 'running'",
            {job_id, t});
        elog(fmt::format("[startup] run {} marked interrupted", job_id));
      }
    }
  }
}


}  // namespace orvik::engine
