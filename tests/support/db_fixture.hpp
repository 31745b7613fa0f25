#pragma once
// State database fixtures: a state.db built from src/db/schema.sql plus the SQL of one case.
//
//   test::TempDir dir;
//   auto db = test::make_state_db(dir / "state.db",
//       "INSERT INTO job_state (job_id, status, updated_at) VALUES ('j1', 'running', 10.0);");
//   test::make_state_db(path, "CREATE TABLE job_state (job_id);", test::Schema::None);
//
// Fixture code throws std::runtime_error on any SQLite failure, so a broken fixture fails loudly.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik::test {

#ifdef ORVIK_SCHEMA_SQL_PATH
inline std::string schema_sql() {
  std::ifstream in(ORVIK_SCHEMA_SQL_PATH, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the state database schema");
  return std::string(std::istreambuf_iterator<char>(in), {});
}
#endif

enum class Schema { Full, None };

// A connection for a fixture: opens (creating) the file, closes on destruction.
class FixtureDb {
 public:
  explicit FixtureDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("fixture open: " + msg);
    }
    // A running engine writes the same file: wait for its write to end rather than fail.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~FixtureDb() { sqlite3_close(db_); }
  FixtureDb(const FixtureDb&) = delete;
  FixtureDb& operator=(const FixtureDb&) = delete;

  void exec(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("fixture SQL failed: " + msg + "\n" + text);
    }
  }

  // The first column of the first row as text (nullopt for NULL or no row).
  std::optional<std::string> text(std::string_view sql) {
    std::optional<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("fixture query failed: ") + sqlite3_errmsg(db_));
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  // The first column of the first row as a number (nullopt for NULL or no row).
  std::optional<double> number(std::string_view sql) {
    std::optional<double> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("fixture query failed: ") + sqlite3_errmsg(db_));
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = sqlite3_column_double(st, 0);
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Creates (or extends) the database at `path`: the schema first unless Schema::None, then `sql`.
// Returns the path for convenience.
inline std::filesystem::path make_state_db(const std::filesystem::path& path, std::string_view sql = {},
                                           Schema schema = Schema::Full) {
  FixtureDb db(path);
#ifdef ORVIK_SCHEMA_SQL_PATH
  if (schema == Schema::Full) db.exec(schema_sql());
#else
  (void)schema;
#endif
  if (!sql.empty()) db.exec(sql);
  return path;
}

}  // namespace orvik::test
