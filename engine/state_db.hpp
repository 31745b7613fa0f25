#pragma once
// The engine's side of state.db: it creates the tables and writes the rows of its runs.
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::engine {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class StateDb {
 public:
  // Opens (creating when missing) and makes sure every table exists.
  static Result<std::unique_ptr<StateDb>> open(const std::filesystem::path& path);
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  Status exec(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Rows of a query, each a JSON object keyed by column name (NULL as null).
  Result<std::vector<Json>> query(const std::string& sql, const std::vector<SqlValue>& params = {});
  std::int64_t last_insert_rowid() const;
  // The primary result code of the last statement that failed (SQLITE_FULL, SQLITE_BUSY, ...).
  int last_error_code() const { return last_error_; }

 private:
  StateDb() = default;
  Status failed();
  sqlite3* db_ = nullptr;
  int last_error_ = SQLITE_OK;
};

}  // namespace orvik::engine
