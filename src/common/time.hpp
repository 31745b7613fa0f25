#pragma once
#include <cstdint>
#include <string>

namespace orvik {

// Seconds since 1970-01-01 UTC as a 64-bit float; 0 when the clock reads earlier.
double unix_seconds_f64();
// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_seconds();
// The time now in UTC, written by strftime's `format` (at most 63 characters of output), such as
// "%Y-%m-%dT%H:%M:%SZ" for ISO 8601.
std::string utc_now_text(const char* format);

}  // namespace orvik
