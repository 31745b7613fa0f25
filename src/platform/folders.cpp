#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace orvik::platform {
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
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  return fallback;
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs ("$HOME/Downloads" or an absolute path).
std::optional<fs::path> user_dir(const char* key, const char* fallback_name) {
  auto dirs = base_dirs();
  if (!dirs) return std::nullopt;
  std::ifstream in(dirs->config / "user-dirs.dirs");
  std::string line;
  std::string prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string v = line.substr(prefix.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) {
      std::string rest = v.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? dirs->home : dirs->home / rest;
    }
    if (!v.empty() && v.front() == '/') return fs::path(v);
  }
  return dirs->home / fallback_name;
}

}  // namespace

std::optional<BaseDirs> base_dirs() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return BaseDirs{*home, xdg_or("XDG_CONFIG_HOME", *home / ".config"),
                  xdg_or("XDG_DATA_HOME", *home / ".local" / "share")};
}

std::optional<fs::path> app_data_dir() {
  auto d = base_dirs();
  if (!d) return std::nullopt;
  return d->data_local / "Orvik";
}

fs::path app_data_file(std::string_view name) {
  if (auto d = app_data_dir()) return *d / name;
  return fs::path(name);
}

namespace {

// Group and other bits off, only for what we own; false when nothing needed changing.
bool tighten(const fs::path& p, const struct stat& st) {
  if (st.st_uid != ::getuid() || (st.st_mode & 077) == 0) return false;
  mode_t want = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 0700);
  return ::chmod(p.c_str(), want) == 0;
}

}  // namespace

std::size_t tighten_private_tree(const fs::path& root) {
  std::size_t changed = 0;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  changed += tighten(root, st) ? 1 : 0;
  std::error_code ec;
  // Not following links: a link inside may point anywhere, and is left alone with its target.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    const fs::path& p = it->path();
    if (::lstat(p.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      changed += tighten(p, st) ? 1 : 0;
    }
    it.increment(ec);  // a fault (a folder vanished under us) ends the walk; the next start goes on
  }
  return changed;
}

std::size_t tighten_app_data() {
  if (auto dir = app_data_dir()) return tighten_private_tree(*dir);
  return 0;
}

void use_private_umask() { ::umask(077); }

std::optional<fs::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }
std::optional<fs::path> documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }
std::optional<fs::path> desktop_dir() { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }

fs::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return fs::path(t);
  return fs::path("/tmp");
}

fs::path private_temp_root_path() { return temp_dir() / ("orvik-" + std::to_string(getuid())); }

Result<fs::path> private_temp_root() {
  fs::path root = private_temp_root_path();
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(std::strerror(errno));
  // Someone else may have made the name first in a shared folder: refuse anything not ours.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return fail("the private temporary folder " + root.string() + " is not a folder only this user can use");
  return root;
}

}  // namespace orvik::platform
