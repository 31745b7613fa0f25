/*
 * Turns low-level database and file errors into advice for the user, and tests before a run
 * whether the state database can be used. The test looks at the folder, then at the free space,
 * then tries to open the database. Its failures are worded by the same text-matching function that
 * serves database errors in general, except for too little free space, which gets its own
 * sentence.
 */
#include "db/problems.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "db/connection.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

namespace {

bool says(std::string_view error, std::string_view words) { return error.find(words) != std::string_view::npos; }

// A bare `state.db` has an empty parent, which system calls would not take as the working folder,
// so `.` stands for it.
fs::path folder_of(const fs::path& db) {
  fs::path parent = db.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

// Whether a connection could write: the file opens read-write (not silently read-only), reads as a
// database, and its folder takes the files beside it. No lock is taken, so a start never waits
// for the engine's writes.
Status try_write(const fs::path& db) {
  const fs::path folder = folder_of(db);
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return fail(fmt::format("{}: {}", std::strerror(errno), shown(folder)));
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr);
  // Takes the message by value: SQLite owns the text behind `sqlite3_errmsg`, and closing the
  // connection would leave the pointer dangling. The connection is closed even after a failed
  // open, as SQLite may still have made one.
  auto failed = [&](std::string msg) -> Status {
    sqlite3_close_v2(c);
    return fail(std::move(msg));
  };
  if (rc != SQLITE_OK) return failed(c ? sqlite3_errmsg(c) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(c, kBusyTimeoutMs);
  // With READWRITE, SQLite falls back to read-only for a write-protected file and still reports
  // success.
  if (sqlite3_db_readonly(c, "main") == 1) return failed("attempt to write a readonly database");
  // Opening need not read the file; this query makes SQLite read the header and schema, so a file
  // of another kind fails here.
  if (sqlite3_exec(c, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
    return failed(sqlite3_errmsg(c));
  sqlite3_close_v2(c);
  return {};
}

}  // namespace

std::string state_db_problem(const fs::path& db, std::string_view error) {
  const std::string file = shown(db);
  if (says(error, "file is not a database") || says(error, "malformed"))
    return fmt::format(
        "Orvik's state database {} is damaged ({}). Quit Orvik, move the file aside (the books in the library stay "
        "as they are) and open Orvik again: it starts a new one.",
        file, error);
  if (says(error, "database or disk is full") || says(error, std::strerror(ENOSPC)) || says(error, std::strerror(EDQUOT)))
    return fmt::format("The disk is full: {} ({}). Free some space, then try again.", error, shown(folder_of(db)));
  if (says(error, "readonly") || says(error, std::strerror(EROFS)))
    return fmt::format(
        "Orvik's state database {} cannot be written ({}). Make the file and its folder writable for your user, "
        "then try again.",
        file, error);
  if (says(error, "database is locked") || says(error, "database table is locked"))
    return fmt::format("Orvik's state database {} is busy ({}). Try again in a moment.", file, error);
  if (says(error, "unable to open database file") || says(error, std::strerror(EACCES)))
    return fmt::format(
        "Orvik's state database {} cannot be opened ({}). Check that the file and its folder exist and belong to "
        "your user, then try again.",
        file, error);
  return fmt::format("Orvik's state database {} cannot be used ({}).", file, error);
}

Status check_state_db_usable(const fs::path& db) {
  const fs::path folder = folder_of(db);
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};  // the engine makes it, with the database
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) == 0) {
    // Counts the blocks open to ordinary users: 200 blocks of 4096 bytes are 819200, below the
    // 1048576 required, and the message says 800 KB. If `statvfs` fails, this test is passed over.
    std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free < kMinFreeBytes)
      return fail(fmt::format("The disk is full: {} KB are free in {}. Free some space, then start the run again.",
                              free / 1024, shown(folder)));
  }
  if (Connection::missing(db)) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      return fail(state_db_problem(db, fmt::format("{}: {}", std::strerror(errno), shown(folder))));
    return {};
  }
  if (auto st = try_write(db); !st) return fail(state_db_problem(db, st.error()));
  return {};
}

}  // namespace orvik::db
