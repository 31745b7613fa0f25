#pragma once
// A state.db for tracking tests: made from the engine's schema (or with only some of its tables)
// and filled with plain SQL.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_env.hpp"

namespace orvik::test {

inline std::string state_schema() { return slurp(ORVIK_SCHEMA_SQL_PATH); }

class StateDb {
 public:
  // All three tables.
  explicit StateDb(std::filesystem::path path) : path_(std::move(path)) { exec(state_schema()); }
  // An empty database (no tables) when `with_schema` is false.
  StateDb(std::filesystem::path path, bool with_schema) : path_(std::move(path)) {
    exec(with_schema ? state_schema() : "PRAGMA user_version = 0;");
  }

  void exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + msg);
  }

  // The first column of the first row as text ("NULL" for null, "" without a row).
  std::string scalar(const std::string& sql) const {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // A job_state row with the given status; `more` is ", col = value, ..." applied after insert.
  void job(const std::string& id, const std::string& status, const std::string& more = "",
           double updated_at = 100.0) const {
    exec("INSERT INTO job_state (job_id, status, updated_at) VALUES ('" + id + "', '" + status + "', " +
         std::to_string(updated_at) + ");");
    if (!more.empty()) exec("UPDATE job_state SET " + more + " WHERE job_id = '" + id + "';");
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvik::test
