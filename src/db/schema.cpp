#include "db/schema.hpp"

#include <sqlite3.h>

// schema.sql is assembled into the read-only data of this object, followed by a NUL byte.
__asm__(".section .rodata\n"
        ".global orvik_db_schema_sql_begin\n"
        ".global orvik_db_schema_sql_end\n"
        ".balign 16\n"
        "orvik_db_schema_sql_begin:\n"
        ".incbin \"" ORVIK_SCHEMA_SQL_PATH "\"\n"
        "orvik_db_schema_sql_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char orvik_db_schema_sql_begin[];
extern "C" const char orvik_db_schema_sql_end[];

namespace orvik::db {

std::string_view schema_sql() {
  return std::string_view(orvik_db_schema_sql_begin,
                          static_cast<std::size_t>(orvik_db_schema_sql_end - orvik_db_schema_sql_begin));
}

Status apply_schema(Connection& conn) {
  char* err = nullptr;
  // The embedded text ends in a NUL byte, so it can be handed to SQLite as a C string.
  if (sqlite3_exec(conn.handle(), orvik_db_schema_sql_begin, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : conn.error_text();
    sqlite3_free(err);
    return fail(msg);
  }
  return {};
}

}  // namespace orvik::db
