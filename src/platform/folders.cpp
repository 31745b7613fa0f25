#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/base_dirs.hpp"
#include "common/ids.hpp"

namespace orvik::platform {
namespace fs = std::filesystem;

namespace {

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

namespace {

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error(int err) { return std::strerror(err); }

// What makes an open folder unfit to hold private files, or nothing.
Status check_private_fd(int fd, const fs::path& dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fmt::format("the folder {} cannot be examined: {}", dir.string(), os_error(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("the folder {} belongs to another user, so Orvik does not use it", dir.string()));
  if ((st.st_mode & 0077) != 0)
    return fail(fmt::format("the folder {} is open to other users, so Orvik does not use it", dir.string()));
  return {};
}

// Why a folder could not be opened (`err`) without following a link: a link is named as one.
std::string open_refusal(const fs::path& dir, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fmt::format("{} is a link, so Orvik does not use it", dir.string());
  if (err == ENOTDIR) return fmt::format("{} is not a folder", dir.string());
  return fmt::format("the folder {} cannot be opened: {}", dir.string(), os_error(err));
}

// Opens `dir` without following a link at its last component and checks it.
Result<int> open_private_dir(const fs::path& dir, bool follow_link = false) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return fail(open_refusal(dir, errno));
  if (auto st = check_private_fd(fd, dir); !st) {
    ::close(fd);
    return fail(st.error());
  }
  return fd;
}

// The folder `name` in the open private folder `parent_fd` (at `parent`), made 0700 when missing.
Result<fs::path> subdir_at(int parent_fd, const fs::path& parent, std::string_view name) {
  fs::path dir = parent / name;
  std::string n(name);
  if (::mkdirat(parent_fd, n.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("the folder {} cannot be made: {}", dir.string(), os_error(errno)));
  int fd = ::openat(parent_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(open_refusal(dir, errno));
  OwnedFd held(fd);
  if (auto st = check_private_fd(fd, dir); !st) return fail(st.error());
  return dir;
}

bool bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string random_suffix() {
  unsigned char b[6] = {};
  if (!random_bytes(b, sizeof b)) {
    // Still unique among this process's writes; O_EXCL refuses any name that is already there.
    static std::atomic<unsigned> n{0};
    return fmt::format("{}-{}", ::getpid(), n++);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

Result<fs::path> private_runtime_dir() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    // The runtime folder itself may be reached through a link (the system's choice); what counts
    // is the folder it opens to, checked on the handle.
    if (auto fd = open_private_dir(r, true)) {
      OwnedFd held(*fd);
      return subdir_at(*fd, r, "orvik");
    }
  }
  return private_temp_root();
}

Result<fs::path> private_subdir(const fs::path& parent, std::string_view name) {
  if (!bare_name(name)) return fail(fmt::format("not a folder name: {}", name));
  auto fd = open_private_dir(parent);
  if (!fd) return fail(fd.error());
  OwnedFd held(*fd);
  return subdir_at(*fd, parent, name);
}

Status write_private_file(const fs::path& dir, std::string_view name, std::string_view bytes) {
  if (!bare_name(name)) return fail(fmt::format("not a file name: {}", name));
  auto dfd = open_private_dir(dir);
  if (!dfd) return fail(dfd.error());
  OwnedFd held_dir(*dfd);
  fs::path target = dir / name;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format(".{}.{}", name, random_suffix());
    fd = ::openat(*dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    return fail(fmt::format("{} cannot be written: {}", target.string(), os_error(err)));
  }
  auto drop = [&](int err) {
    ::unlinkat(*dfd, tmp.c_str(), 0);
    return fail(fmt::format("{} cannot be written: {}", target.string(), os_error(err)));
  };
  {
    OwnedFd held(fd);
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return drop(errno);
      }
      off += static_cast<std::size_t>(n);
    }
    held.fd = -1;
    if (::close(fd) != 0) return drop(errno);
  }
  // The rename replaces whatever the name held (a link included) and never follows it.
  if (::renameat(*dfd, tmp.c_str(), *dfd, std::string(name).c_str()) != 0) return drop(errno);
  return {};
}

}  // namespace orvik::platform
