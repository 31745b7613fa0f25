/*
 * Works out where the state database lies and derives the library root and the log folder from it.
 * The environment is read anew on each call, so the deprecated variable prints its warning each
 * time the path is resolved through it.
 */
#include "db/locations.hpp"

#include <cstdlib>
#include <unistd.h>

#include "common/base_dirs.hpp"
#include "common/panic.hpp"
#include "common/utf8.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!utf8_valid(s)) return std::nullopt;
  return s;
}
}  // namespace

fs::path state_db_path() {
  // A variable set to the empty text still wins here; the empty path has no parent, so
  // `library_root` then fails.
  if (auto v = env_text("ORVIK_STATE_DB")) return fs::path(*v);
  if (auto v = env_text("VURN_STATE_DB")) {
    std::string_view w = kDeprecatedWarning;
    (void)!::write(STDERR_FILENO, w.data(), w.size());
    return fs::path(*v);
  }
  auto dirs = base_dirs();
  if (!dirs) panic("cannot resolve base dirs");
  return dirs->data_local / "Orvik" / "state.db";
}

std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  if (p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

Result<fs::path> library_root(const char* no_parent_message) {
  auto parent = parent_of(state_db_path());
  if (!parent) return fail(no_parent_message);
  return *parent;
}

Result<fs::path> logs_dir() {
  auto root = library_root(kNoParentDirectory);
  if (!root) return fail(root.error());
  return *root / "logs";
}

}  // namespace orvik::db
