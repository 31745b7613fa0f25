/*
 * Turns a ZIP package into replaced program files in two steps. stage_package checks the whole
 * list of entries before it writes anything, then extracts each program file beside its target
 * under a staging name. commit_install hard-links each old file to a backup name, renames the
 * staged file over the target, and undoes the finished replacements if a later one fails.
 * StagedInstall carries the staged names between the two and removes uncommitted files when
 * destroyed. Staged files, backups and targets share one folder, so link and rename stay within
 * one file system.
 */
#include "updates/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/zip_api.hpp"

namespace orvik::updates {

namespace fs = std::filesystem;

namespace {

// The largest program file a package may carry.
constexpr zip_uint64_t kMaxProgramFile = 512ull * 1024 * 1024;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_api().discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_api().fclose(f); }
};

// Owns one descriptor and closes it on every return path; release hands it over so that the caller
// can check what close reports.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

std::string errno_text() { return std::strerror(errno); }

// write may take fewer bytes than asked, so the loop goes on from where it stopped; on false,
// errno still holds the cause for the caller's message.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Flushes the folder's own entries, so that new names, renames and removals survive a crash; fsync
// on a file need not cover its name. Best effort: a failure is ignored.
void sync_dir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
}

// Linux adds " (deleted)" to this link's text once the running file is replaced, hence the single
// early read; on failure the path is empty.
fs::path self_exe_at_start() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// Read once, before anything can replace the executable.
const fs::path kStartExe = self_exe_at_start();

Status extract_entry(zip_t* z, zip_int64_t index, const std::string& name, zip_uint64_t size, const fs::path& to) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_api().fopen_index(z, static_cast<zip_uint64_t>(index), 0));
  if (!f) return fail(fmt::format("the package's {} cannot be read: {}", name, zip_api().strerror(z)));
  std::error_code ec;
  // Clears a leftover from an earlier attempt, which O_EXCL would otherwise refuse.
  fs::remove(to, ec);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (out.get() < 0) return fail(fmt::format("{} cannot be written: {}", to.string(), errno_text()));
  std::vector<char> buf(1 << 16);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_api().fread(f.get(), buf.data(), buf.size());
    if (n < 0) return fail(fmt::format("the package's {} is damaged: {}", name, zip_api().file_strerror(f.get())));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    // Tested before the write, so no byte beyond the declared size reaches the file. For size
    // 100000, full reads give 65536 and then 34464; one more byte fails here, one fewer at the
    // check after the loop.
    if (total > size || total > kMaxProgramFile) return fail(fmt::format("the package's {} is larger than it says", name));
    if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) {
      return fail(fmt::format("{} cannot be written: {}", to.string(), errno_text()));
    }
  }
  if (total != size) return fail(fmt::format("the package's {} is shorter than it says", name));
  // fchmod is not subject to the umask that open applied. fsync puts the contents on disk before
  // commit_install gives them the program's name.
  if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) {
    return fail(fmt::format("{} cannot be written: {}", to.string(), errno_text()));
  }
  if (::close(out.release()) != 0) return fail(fmt::format("{} cannot be written: {}", to.string(), errno_text()));
  return {};
}

// What a package entry is, from its recorded attributes: only regular files are installed. A
// Unix host records the file type in the high half of the external attributes; the PKWARE Unix
// extra field (0x000d) carries a hard or symbolic link's target or a device's numbers in its
// variable part, so any entry with that part is a link or a device, whatever its mode says.
std::optional<std::string> not_a_regular_file(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_api().file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return "an entry of unknown kind";
  if (opsys == ZIP_OPSYS_UNIX) {
    // Attributes 0xA1FF0000 shift to 0xA1FF and mask to 0xA000, a symbolic link; 0x81ED0000 gives
    // 0x8000, a regular file. 0 means no type was recorded and passes.
    switch ((attributes >> 16) & S_IFMT) {
      case 0:
      case S_IFREG: break;
      case S_IFLNK: return "a symbolic link";
      case S_IFCHR:
      case S_IFBLK: return "a device";
      case S_IFDIR: return "a folder";
      case S_IFIFO: return "a named pipe";
      case S_IFSOCK: return "a socket";
      default: return "an entry of unknown kind";
    }
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if (attributes & 0x10) return "a folder";  // the MS-DOS directory attribute
  }
  constexpr zip_uint16_t kUnixExtraField = 0x000d;
  constexpr zip_uint16_t kUnixFixedPart = 12;  // access and change times, owner and group
  // Extra fields are stored both in the central directory and in the local header, and the copies
  // can differ, so both are read. A length of 12 is the fixed part alone and passes; 17 would mean
  // a 5-byte target.
  for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
    zip_uint16_t len = 0;
    if (zip_api().file_extra_field_get_by_id(z, index, kUnixExtraField, 0, &len, where) != nullptr && len > kUnixFixedPart) {
      zip_uint32_t type = (attributes >> 16) & S_IFMT;
      if (opsys == ZIP_OPSYS_UNIX && (type == S_IFCHR || type == S_IFBLK)) return "a device";
      if (opsys == ZIP_OPSYS_UNIX && type == S_IFLNK) return "a symbolic link";
      return "a hard link";
    }
  }
  return std::nullopt;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// Staging and commit follow this order, so orvik itself is replaced last.
const std::vector<std::string>& program_files() {
  static const std::vector<std::string> files{"orvik-sidecar-pdf", "orvik-sidecar", "orvik-gtk.so", "orvik"};
  return files;
}

fs::path installed_program_dir() { return kStartExe.parent_path(); }

fs::path staged_path(const fs::path& dir, const std::string& name) { return dir / (".orvik-update-" + name); }
fs::path previous_path(const fs::path& dir, const std::string& name) { return dir / (".orvik-previous-" + name); }

// The source must give up its list, or its destructor would remove files the new owner still
// needs.
StagedInstall::StagedInstall(StagedInstall&& o) noexcept : dir(std::move(o.dir)), files(std::move(o.files)) { o.files.clear(); }

StagedInstall& StagedInstall::operator=(StagedInstall&& o) noexcept {
  if (this != &o) {
    for (const auto& f : files) remove_quietly(f.staged);
    dir = std::move(o.dir);
    files = std::move(o.files);
    o.files.clear();
  }
  return *this;
}

StagedInstall::~StagedInstall() {
  for (const auto& f : files) remove_quietly(f.staged);
}

Result<StagedInstall> stage_package(const fs::path& package, const fs::path& install_dir) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_api().open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    zip_error_t ze;
    zip_api().error_init_with_code(&ze, err);
    std::string why = zip_api().error_strerror(&ze);
    zip_api().error_fini(&ze);
    return fail(fmt::format("the package is not a readable ZIP archive: {}", why));
  }
  const auto& allowed = program_files();
  struct Entry {
    zip_int64_t index;
    zip_uint64_t size;
  };
  std::map<std::string, Entry> entries;
  zip_int64_t n = zip_api().get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_api().stat_init(&st);
    if (zip_api().stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return fail("the package's list of files cannot be read");
    }
    std::string name = st.name;
    // Exact match on the full entry name: a path such as bin/orvik is refused too.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return fail(fmt::format("the package holds a file that is not part of the program: {}", name));
    }
    if (auto kind = not_a_regular_file(z.get(), static_cast<zip_uint64_t>(i))) {
      return fail(fmt::format("the package's {} is {}, not a regular file: nothing was installed", name, *kind));
    }
    if (st.size > kMaxProgramFile) return fail(fmt::format("the package's {} is too large", name));
    if (!entries.emplace(name, Entry{i, st.size}).second) return fail(fmt::format("the package holds {} twice", name));
  }
  for (const auto& name : allowed) {
    std::error_code ec;
    bool installed = fs::exists(install_dir / name, ec);
    // orvik and orvik-sidecar must be present; the other two only when already installed, so that
    // no old copy stays beside new files.
    bool required = name == "orvik" || name == "orvik-sidecar" || installed;
    if (required && !entries.contains(name)) return fail(fmt::format("the package lacks {}", name));
  }
  StagedInstall staged;
  staged.dir = install_dir;
  for (const auto& name : allowed) {
    auto it = entries.find(name);
    if (it == entries.end()) continue;
    fs::path to = staged_path(install_dir, name);
    // Recorded before extraction, so a failure halfway lets the destructor remove the partial file
    // and those before it.
    staged.files.push_back({name, to});
    if (auto s = extract_entry(z.get(), it->second.index, name, it->second.size, to); !s) return fail(s.error());
  }
  sync_dir(install_dir);
  return staged;
}

Status commit_install(StagedInstall& staged) {
  struct Done {
    std::string name;
    bool had_previous;
  };
  std::vector<Done> done;
  auto roll_back = [&](std::string why) -> Status {
    // Newest first: if the third file fails, the second and then the first get their old version
    // back, or are deleted when there was none before.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      fs::path target = staged.dir / it->name;
      if (it->had_previous) {
        (void)::rename(previous_path(staged.dir, it->name).c_str(), target.c_str());
      } else {
        remove_quietly(target);
      }
    }
    for (const auto& f : staged.files) remove_quietly(previous_path(staged.dir, f.name));
    sync_dir(staged.dir);
    return fail(std::move(why));
  };
  for (const auto& f : staged.files) {
    fs::path target = staged.dir / f.name;
    fs::path previous = previous_path(staged.dir, f.name);
    remove_quietly(previous);
    struct stat st;
    bool had_previous = ::lstat(target.c_str(), &st) == 0;
    if (had_previous && !S_ISREG(st.st_mode)) {
      return roll_back(fmt::format("{} is not a regular file", target.string()));
    }
    // A second link keeps the old contents while the target name stays in place; the rename then
    // swaps in the new file in one step.
    if (had_previous && ::link(target.c_str(), previous.c_str()) != 0) {
      return roll_back(fmt::format("{} cannot be kept while it is replaced: {}", target.string(), errno_text()));
    }
    if (::rename(f.staged.c_str(), target.c_str()) != 0) {
      // Built before the cleanup, which may change errno.
      std::string why = fmt::format("{} cannot be replaced: {}", target.string(), errno_text());
      remove_quietly(previous);
      return roll_back(std::move(why));
    }
    done.push_back({f.name, had_previous});
  }
  // The new names are flushed to disk before the backups are deleted.
  sync_dir(staged.dir);
  for (const auto& f : staged.files) remove_quietly(previous_path(staged.dir, f.name));
  staged.files.clear();
  sync_dir(staged.dir);
  return {};
}

}  // namespace orvik::updates
