/*
 * Decides whether this user can replace the program files in a folder, without changing anything
 * there. The checks go from the package manager's mark to the folder and then to the single files,
 * and the first that fails supplies the message. An empty Status means that no obstacle was found.
 */
#include "updates/location.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "updates/install.hpp"

namespace orvik::updates {

namespace fs = std::filesystem;

namespace {

// The package's name from the mark, when it reads as a Debian package name; a default otherwise.
std::string package_name(const fs::path& mark) {
  // A mark that cannot be read leaves the name empty, which gives the default too, as does "Orvik"
  // with its capital letter.
  std::ifstream in(mark);
  std::string name;
  std::getline(in, name);
  bool plain = !name.empty() && name.size() <= 64;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    plain = plain && ok;
  }
  return plain ? name : std::string("orvik-desktop");
}

std::string owner_of(const struct stat& st) {
  std::vector<char> buf(4096);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A user id without an account returns 0 with `found` null, so both are tested; the message then
  // reads, say, "user 1001".
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return fmt::format("user {}", st.st_uid);
}

// AT_EACCESS asks for the effective user, the one that later file operations run as.
bool may_write(const fs::path& p) { return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0; }

}  // namespace

Status check_install_location(const fs::path& dir) {
  if (dir.empty()) return fail("the installed program's folder is not known");
  struct stat st;
  fs::path mark = dir / kSystemPackageMark;
  if (::lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return fail(fmt::format(
        "Orvik in {} was installed by the system's package manager (package {}): install the update with it",
        dir.string(), package_name(mark)));
  }
  if (::stat(dir.c_str(), &st) != 0) {
    return fail(fmt::format("Orvik's folder {} cannot be read: {}", dir.string(), std::strerror(errno)));
  }
  // The commit renames new files into the folder and keeps hard links to the old ones there.
  if (!may_write(dir) || ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) {
    // The || stops at the first call that fails, so errno still belongs to it here.
    if (errno == EROFS) {
      return fail(fmt::format("Orvik's folder {} is on a read-only file system: the update cannot be installed there",
                              dir.string()));
    }
    return fail(fmt::format(
        "Orvik's folder {} belongs to {} and this user may not change it: install the update as {}, or "
        "install the new version the way this copy was installed",
        dir.string(), owner_of(st), owner_of(st)));
  }
  // A hard link to a file of another owner needs read and write access to it.
  for (const auto& name : program_files()) {
    fs::path f = dir / name;
    struct stat fst;
    // A program file that is not installed has nothing to be linked or replaced.
    if (::lstat(f.c_str(), &fst) != 0) continue;
    if (fst.st_uid == ::geteuid()) continue;
    if (!may_write(f) || ::faccessat(AT_FDCWD, f.c_str(), R_OK, AT_EACCESS) != 0) {
      return fail(fmt::format("{} belongs to {} and this user may not replace it: install the update as {}",
                              f.string(), owner_of(fst), owner_of(fst)));
    }
  }
  return {};
}

}  // namespace orvik::updates
