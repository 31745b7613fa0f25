/*
 * Reads the system clock, which can be set back, so a later reading may be smaller.
 */
#include "common/time.hpp"

#include <chrono>
#include <ctime>

namespace orvik {

double unix_seconds_f64() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  double s = std::chrono::duration<double>(d).count();
  return s < 0 ? 0.0 : s;
}

std::uint64_t unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string utc_now_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  // When the output does not fit, strftime returns 0 and the result is empty, not cut short.
  return std::string(buf, n);
}

}  // namespace orvik
