#pragma once
// Connections to state.db, prepared statements, strict typed column reads and the texts of
// database errors.
//
// Every operation opens its own connection and closes it when it returns; nothing is cached
// between operations. Values are always bound to positional parameters, never spliced into SQL.
// A database failure travels as the error side of a Result: its display text, which a command
// returns unchanged as its message.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::db {

inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  // Read-only (never creates the file), default VFS, 5000 ms busy timeout.
  static Result<Connection> open_read(const std::filesystem::path& path);
  // True when no file stands at `path` (and that was known without an error): a state database
  // that the engine has not made yet, which holds no runs.
  static bool missing(const std::filesystem::path& path);
  // Read-write, create, URI names, no-mutex, 5000 ms busy timeout. A missing file is created
  // empty (its folder is not).
  static Result<Connection> open_write(const std::filesystem::path& path);

  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  // The display text of the connection's last error.
  std::string error_text() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The names of SQLite's storage classes as error texts write them.
std::string_view storage_class_name(int sqlite_type);

class Statement {
 public:
  // Prepares `sql`; a failure carries SQLite's message, and for errors with a position the
  // statement and the byte offset ("... in SQL at offset N").
  static Result<Statement> prepare(Connection& conn, std::string sql);

  Statement(Statement&& o) noexcept : conn_(o.conn_), st_(o.st_), sql_(std::move(o.sql_)) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_text(int index, std::string_view value);
  Status bind_real(int index, double value);
  Status bind_null(int index);

  // Steps once: true for a row, false when done, or the error.
  Result<bool> step();
  // Runs a statement that returns no rows; the number of rows it changed.
  Result<std::int64_t> execute();

  const std::string& sql() const { return sql_; }
  sqlite3_stmt* handle() const { return st_; }

  // Strict typed reads of the current row (column positions from 0).
  int column_type(int i) const { return sqlite3_column_type(st_, i); }
  std::string column_name(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<std::string> text(int i) const;
  Result<std::optional<std::int64_t>> opt_int(int i) const;
  Result<std::int64_t> integer(int i) const;
  Result<std::optional<double>> opt_real(int i) const;
  Result<double> real(int i) const;

 private:
  Statement(Connection& conn, sqlite3_stmt* st, std::string sql) : conn_(&conn), st_(st), sql_(std::move(sql)) {}
  std::string type_error(int i) const;
  Connection* conn_;
  sqlite3_stmt* st_ = nullptr;
  std::string sql_;
};

// Reads the columns of one row into a record, keeping the first failure; later reads after a
// failure do nothing and give null. `ok()` tells whether every read so far succeeded.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}
  std::optional<std::string> opt_text(int i);
  std::string text(int i);
  std::optional<std::int64_t> opt_int(int i);
  std::int64_t integer(int i);
  std::optional<double> opt_real(int i);
  double real(int i);
  // The same reads as JSON values: null when absent.
  Json j_text(int i) { return opt_json(opt_text(i)); }
  Json j_int(int i) { return opt_json(opt_int(i)); }
  Json j_real(int i) { return opt_json(opt_real(i)); }

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  template <class T>
  std::optional<T> keep(Result<T> r);
  const Statement& st_;
  std::optional<std::string> error_;
};

// "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1": true for a row; no row and any
// failure give false.
bool table_exists(Connection& conn, std::string_view name);

// A literal probe statement: a row means the table exists, no row that it does not, and any
// failure is returned.
Result<bool> probe_table(Connection& conn, const std::string& probe_sql);
extern const char* const kProbeJobState;
extern const char* const kProbeBatchState;
extern const char* const kProbeGlossaryState;

// Prepares `sql`, binds `key` to ?1 when one is given and steps once: the statement standing on
// its first row, or nullopt when the query returns none. Prepare, bind and step failures are
// returned.
Result<std::optional<Statement>> first_row(Connection& conn, std::string sql,
                                           std::optional<std::string_view> key = std::nullopt);

// The condition that selects running work in job_state: a running row that is not a polish
// sample and that no in-flight provider batch or glossary chain carries (each exclusion only when
// its table exists on this connection).
std::string running_filter_sql(Connection& conn);

// Exclusions of job_state rows carried by an in-flight batch or chain, each beginning " AND".
// Written with NOT EXISTS so that a batch row without a job id never hides every run.
extern const char* const kNotInLiveBatch;
extern const char* const kNotInLiveGlossaryChain;

// Current time as Unix seconds (0.0 before 1970), the encoding of every time written.
double now_seconds();

}  // namespace orvik::db
