#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "dispatch/dispatcher.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::diagnostics {

// get_bug_report and save_bug_report.
void register_diagnostics_commands(dispatch::CommandTable& table);

// The report as text: plain text for exactly "plaintext", Markdown for anything else.
Result<std::string> build_bug_report(const std::optional<std::string>& job_id, Json app_state,
                                     const std::string& format);

// The save dialog's filter for a format: {"Text", "txt"} for exactly "plaintext", else {"Markdown", "md"}.
struct ReportFileType {
  std::string filter_name;
  std::string extension;
};
ReportFileType report_file_type(const std::string& format);

// A dialog's answer as a local file path: it must be absolute and name a file.
Result<std::filesystem::path> local_destination(const std::string& destination);

// Writes the text as it is (UTF-8, no byte-order mark, line ends unchanged), replacing the file.
Status write_bug_report_file(const std::filesystem::path& path, const std::string& contents);

}  // namespace orvik::diagnostics
