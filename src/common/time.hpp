#pragma once
#include <cstdint>

namespace orvik {

// Seconds since 1970-01-01 UTC as a 64-bit float; 0 when the clock reads earlier.
double unix_seconds_f64();
// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_seconds();

}  // namespace orvik
