#pragma once
// A PDF's outline with where each entry points: every destination form (an explicit array, a name
// looked up in the name tree or the older /Dests dictionary, a GoTo action) resolved to a page and,
// when the destination gives one, the height on that page. The walk is iterative and bounded.
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvik::engine {

struct PdfOutlineEntry {
  std::string title;
  int level = 1;                    // 1: top level
  int page = -1;                    // from 0; -1: the entry points nowhere we can find
  std::optional<double> top;        // distance from the page's top edge, in points
};

inline constexpr int kPdfOutlineMaxDepth = 64;
inline constexpr int kPdfOutlineMaxEntries = 20000;

// Entries down to `keep_levels` deep, in document order. Fails when the outline is deeper than
// kPdfOutlineMaxDepth or holds more than kPdfOutlineMaxEntries entries, or the file does not open.
Result<std::vector<PdfOutlineEntry>> read_pdf_outline(const std::string& pdf_path, int keep_levels = 2);

}  // namespace orvik::engine
