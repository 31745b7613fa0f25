/*
 * Resolves the user's folders from environment variables at each call, with the password database
 * behind HOME. The configuration and data defaults hang off that one home folder, so base_dirs
 * gives nothing without it, even when both XDG variables are set.
 */
#include "common/base_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orvik {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return fs::path(res->pw_dir);
  return std::nullopt;
}

fs::path xdg_or(const char* var, const fs::path& fallback) {
  // A relative value counts as unset, as the XDG specification asks.
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  return fallback;
}

}  // namespace

std::optional<BaseDirs> base_dirs() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return BaseDirs{*home, xdg_or("XDG_CONFIG_HOME", *home / ".config"),
                  xdg_or("XDG_DATA_HOME", *home / ".local" / "share")};
}

fs::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return fs::path(t);
  return fs::path("/tmp");
}

}  // namespace orvik
