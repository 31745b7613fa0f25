#pragma once
// The tables of state.db (src/db/schema.sql), carried inside the executable, for the engine that
// creates them and for tools that build a database.
#include <string_view>

#include "common/result.hpp"
#include "db/connection.hpp"

namespace orvik::db {

// The text of schema.sql.
std::string_view schema_sql();

// Applies the schema on a read-write connection; every statement is idempotent, so this is safe
// on a new, an empty or an already initialised database.
Status apply_schema(Connection& conn);

}  // namespace orvik::db
