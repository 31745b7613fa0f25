#pragma once
// What the user is told when state.db cannot be read or written: one sentence that says what is
// wrong with which file and what to do about it, and the check a run's start makes first.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orvik::db {

// Below this much free space in the database's folder a run is not started: its first writes
// would fail.
inline constexpr std::uint64_t kMinFreeBytes = 1024 * 1024;

// The sentence for a database error (`error`: the database layer's text for a read or write of
// `db`): damaged, read-only, full disk, busy, not ours, or else the error as it stands, each with
// what to do.
std::string state_db_problem(const std::filesystem::path& db, std::string_view error);

// Whether a run may be started on `db`: its folder has room and can be written, and the file (when
// it exists) opens for writing and reads as a database. A file that does not exist yet needs a
// folder that can be written (or made). No lock is taken. The refusal is state_db_problem's
// sentence.
Status check_state_db_usable(const std::filesystem::path& db);

}  // namespace orvik::db
