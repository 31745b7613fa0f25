#pragma once
// Folders that fail the way real disks do: a small tmpfs mounted on a folder (it fills up), and a
// read-only view of a folder (a bind mount remounted read-only). Both need the right to mount
// (root, or a user namespace); a test that cannot mount skips with the reason.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <fcntl.h>

namespace orvik::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `dir` (created when missing).
  SmallDisk(const std::filesystem::path& dir, std::size_t bytes) : dir_(dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
      why_ = std::string("cannot mount a small tmpfs on ") + dir_.string() + ": " + std::strerror(errno) +
             " (these tests need root)";
    else
      mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Takes every free byte with a filler file (in `sub` below the mount); true once writes fail.
  bool fill(const std::string& sub = ".filler") {
    filler_ = dir_ / sub;
    int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string block(64 * 1024, 'x');
    bool full = false;
    while (!full) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0) {
        if (errno != ENOSPC) break;
        full = true;
      }
    }
    // The last few bytes of a page too.
    for (int i = 0; i < 4096 && ::write(fd, "x", 1) == 1; ++i) {
    }
    ::close(fd);
    return full;
  }
  // Gives the filler's space back.
  void free_space() {
    std::error_code ec;
    if (!filler_.empty()) std::filesystem::remove(filler_, ec);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path filler_;
  bool mounted_ = false;
  std::string why_;
};

// `view` shows `source` read-only.
class ReadOnlyView {
 public:
  ReadOnlyView(const std::filesystem::path& source, const std::filesystem::path& view) : view_(view) {
    std::error_code ec;
    std::filesystem::create_directories(view_, ec);
    if (::mount(source.c_str(), view_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("cannot bind-mount ") + source.string() + ": " + std::strerror(errno) + " (these tests need root)";
      return;
    }
    bound_ = true;
    if (::mount(nullptr, view_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_ = std::string("cannot make the view read-only: ") + std::strerror(errno);
      return;
    }
    ready_ = true;
  }
  ~ReadOnlyView() {
    if (bound_) ::umount2(view_.c_str(), MNT_DETACH);
  }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path view_;
  bool bound_ = false;
  bool ready_ = false;
  std::string why_;
};

}  // namespace orvik::test
