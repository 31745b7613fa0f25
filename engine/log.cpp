/*
 * Appends UTC-stamped lines to one log file shared by the whole process. Each line is formatted
 * first; the size check, any rotation and the write then happen under one mutex, so threads cannot
 * rotate or write at once. Lines that arrive before a successful open are dropped.
 */
#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fmt/format.h>

namespace orvik::engine {

EngineLog& EngineLog::get() {
  static EngineLog log;
  return log;
}

void EngineLog::open(const std::filesystem::path& file, std::uintmax_t rotate_bytes) {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  file_ = file;
  rotate_bytes_ = rotate_bytes;
  fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

void EngineLog::rotate_locked() {
  if (fd_ < 0) return;
  struct stat st;
  // The size is taken before the write, so a file can pass the limit by its last line.
  if (::fstat(fd_, &st) != 0 || static_cast<std::uintmax_t>(st.st_size) < rotate_bytes_) return;
  ::close(fd_);
  std::string base = file_.string();
  // Oldest first: .2 replaces .3, .1 becomes .2, then the live file becomes .1.
  for (int i = 3; i >= 1; --i) {
    std::string from = i == 1 ? base : fmt::format("{}.{}", base, i - 1);
    std::string to = fmt::format("{}.{}", base, i);
    ::rename(from.c_str(), to.c_str());
  }
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

void EngineLog::line(const std::string& text) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = fmt::format("{}.{:03d}Z {}\n", stamp, static_cast<int>(ms), text);
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  rotate_locked();
  // Rotation may have failed to reopen the file, leaving fd_ at -1.
  if (fd_ >= 0) (void)!::write(fd_, out.data(), out.size());
}

}  // namespace orvik::engine
