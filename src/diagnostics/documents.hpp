#pragma once
// The two forms of a bug report: Markdown for an issue tracker, plain text for an e-mail. Both
// show the same pieces in the same order and print values exactly as the record holds them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/collect.hpp"

namespace orvik::diagnostics {

std::string render_bug_report_markdown(const BugReport& report);
std::string render_bug_report_plaintext(const BugReport& report);

// "3 / 12", "3 / ?", "? / 12"; nothing when both are absent.
std::optional<std::string> format_report_chapters(std::optional<std::int64_t> current,
                                                  std::optional<std::int64_t> total);
// The label and colon padded to 17 characters, then the value or "(none)", and a line feed.
std::string plain_field_line(std::string_view label, const std::optional<std::string>& value);

// Toward zero, saturating at the limits of the type; NaN gives 0.
std::int64_t saturating_i64(double v);

// Two-space indented JSON, object members in byte order of their names.
std::string report_json(const Json& v);

}  // namespace orvik::diagnostics
