#include "state_db.hpp"

#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "engine_schema_sql.hpp"

namespace orvik::engine {

Result<std::unique_ptr<StateDb>> StateDb::open(const std::filesystem::path& path) {
  std::unique_ptr<StateDb> s(new StateDb());
  int rc = sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = s->db_ ? sqlite3_errmsg(s->db_) : "out of memory";
    return fail(fmt::format("cannot open state database {}: {}", path.string(), msg));
  }
  sqlite3_busy_timeout(s->db_, 5000);
  // Write-ahead logging: a run's row is rewritten twice a second, and with a rollback journal each
  // of those writes costs the row twice over (journal and database, each synced). The mode stays
  // with the file, so the application's connections use it too; when it cannot be set (another
  // connection holds a lock) the database keeps its rollback journal and works as before.
  sqlite3_exec(s->db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(s->db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // The schema is idempotent: applied to every connection, it creates what is missing.
  char* err = nullptr;
  for (int attempt = 0;; ++attempt) {
    rc = sqlite3_exec(s->db_, kSchemaSql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK) break;
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    err = nullptr;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    return fail(fmt::format("cannot create the state database tables: {}", msg));
  }
  // A database made before the engine kept its request copy gets the column now.
  auto cols = s->query("PRAGMA table_info(job_state)");
  if (cols) {
    bool has = false;
    for (const auto& c : *cols)
      if (c.value("name", "") == "request") has = true;
    if (!has) (void)s->exec("ALTER TABLE job_state ADD COLUMN request TEXT");
  }
  return s;
}

StateDb::~StateDb() {
  if (db_) sqlite3_close_v2(db_);
}

namespace {

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
};

Status bind_all(sqlite3* db, sqlite3_stmt* s, const std::vector<SqlValue>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(s, idx);
          else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(s, idx, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, idx, v);
          else return sqlite3_bind_text(s, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        params[i]);
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db));
  }
  return {};
}

}  // namespace

Status StateDb::failed() {
  last_error_ = sqlite3_extended_errcode(db_) & 0xFF;
  return fail(sqlite3_errmsg(db_));
}

Status StateDb::exec(const std::string& sql, const std::vector<SqlValue>& params) {
  Stmt st;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return failed();
  if (auto b = bind_all(db_, st.s, params); !b) return b;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return failed();
  return {};
}

Result<std::vector<Json>> StateDb::query(const std::string& sql, const std::vector<SqlValue>& params) {
  Stmt st;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return fail(failed().error());
  if (auto b = bind_all(db_, st.s, params); !b) return fail(b.error());
  std::vector<Json> rows;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    Json row = Json::object();
    int n = sqlite3_column_count(st.s);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st.s, i);
      switch (sqlite3_column_type(st.s, i)) {
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st.s, i); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(st.s, i); break;
        case SQLITE_TEXT:
          row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.s, i)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(st.s, i)));
          break;
        default: row[name] = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail(failed().error());
  return rows;
}

std::int64_t StateDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace orvik::engine
