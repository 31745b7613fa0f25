#pragma once
// Progress lines of the long one-shot runs (PDF conversion, structure pass): on the engine's
// standard error, "ORVIK-PROGRESS " then one JSON object {phase, done, total} (keys in any order,
// others ignored) or a three-element array [phase, done, total].
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace orvik::sidecar {

inline constexpr std::string_view kProgressPrefix = "ORVIK-PROGRESS ";

struct PdfConvertProgress {
  std::string phase;
  // Taken as they come: nothing checks that done <= total or that either is positive.
  std::int64_t done = 0;
  std::int64_t total = 0;
  Json to_json() const { return Json{{"phase", phase}, {"done", done}, {"total", total}}; }
  bool operator==(const PdfConvertProgress&) const = default;
};

// The progress records of one standard-error chunk, in line order. Never fails: every other line,
// and every progress line that does not read, is skipped. Nothing is carried to the next chunk.
std::vector<PdfConvertProgress> collect_progress_lines(std::string_view chunk);

}  // namespace orvik::sidecar
