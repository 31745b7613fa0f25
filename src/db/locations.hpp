#pragma once
// Every path under the library derives from the state database path; the small stores live in
// the app data folder and never follow it.
#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace orvik::db {

inline constexpr const char* kNoParent = "state_db_path has no parent";
inline constexpr const char* kNoParentDirectory = "state_db_path has no parent directory";
inline constexpr const char* kDeprecatedWarning =
    "warning: VURN_STATE_DB is deprecated; use ORVIK_STATE_DB instead. Will be removed in a future release.\n";

// ORVIK_STATE_DB, then the deprecated VURN_STATE_DB (with its warning on stderr), then
// state.db in the app data folder. Panics with "cannot resolve base dirs" when there is none.
std::filesystem::path state_db_path();

// The parent of a path: nullopt only for the empty path or a bare root; a bare file name has the
// empty parent (the working folder).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p);

// The library root (parent of the state database path), or the given message.
Result<std::filesystem::path> library_root(const char* no_parent_message);
// `logs` in the library root.
Result<std::filesystem::path> logs_dir();

}  // namespace orvik::db
