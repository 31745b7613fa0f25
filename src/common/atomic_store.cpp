#include "common/atomic_store.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace orvik {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

// mkdir -p with a mode for the folders it makes.
Status make_dirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto st = make_dirs(parent, mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error(errno));
  return {};
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

fs::path store_temp_path(const fs::path& store) {
  fs::path tmp = store;
  if (store.extension() == ".json") {
    tmp.replace_extension(".json.tmp");
  } else {
    tmp += ".tmp";
  }
  return tmp;
}

Status write_text_atomic(const fs::path& store, std::string_view text, StoreWriteOptions opt) {
  fs::path dir = store.parent_path();
  if (auto st = make_dirs(dir, opt.dir_mode); !st) return st;
  fs::path tmp = store_temp_path(store);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, opt.mode);
  if (fd < 0) return fail(os_error(errno));
  // Whatever fails after this (a full disk, most often) takes the temporary file with it, so no
  // empty or half-written file is left beside the store.
  auto failed = [&](int err, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  };
  // An existing temporary file keeps its old mode; make sure it has ours.
  ::fchmod(fd, opt.mode);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, true);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed(errno, true);
  if (::close(fd) != 0) return failed(errno, false);
  if (::rename(tmp.c_str(), store.c_str()) != 0) return failed(errno, false);
  fsync_dir(dir);
  return {};
}

Status write_json_store(const fs::path& store, const Json& value, StoreWriteOptions opt) {
  return write_text_atomic(store, to_indented(value), opt);
}

// A regular file is read into a buffer of its size in one go; anything else, or a file that grew
// meanwhile, goes on in steps until its end.
std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  std::size_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
  std::string out(size > 0 ? size + 1 : std::size_t{64} << 10, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace orvik
