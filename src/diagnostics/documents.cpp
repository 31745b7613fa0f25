/*
 * Turns a collected BugReport into one string, as Markdown or as plain text. Both renderers walk
 * the record once and append to a growing buffer: version data, app state, the job, batch state,
 * then the logs. They share job_fields for the job's rows and report_json for JSON, so a field
 * added there reaches both documents, while the surrounding layout is written twice and has to be
 * kept in step by hand. Nothing is kept between calls, and nothing is redacted or shortened here.
 */
#include "diagnostics/documents.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvik::diagnostics {
namespace {

// The job's fields after the id, with both documents' labels.
struct Field {
  // Both labels point at string literals from job_fields, so they stay valid however long the
  // Field is kept.
  const char* markdown;
  const char* plain;
  // Stays nullopt when the record has no value, because each renderer writes its own marker:
  // _(none)_ in Markdown, (none) in plain text.
  std::optional<std::string> value;
};

// Drops the fraction: 1700000000.9 becomes "1700000000". The saturating conversion keeps NaN or
// huge values from being an undefined cast.
std::optional<std::string> unix_seconds(std::optional<double> v) {
  if (!v) return std::nullopt;
  return std::to_string(saturating_i64(*v));
}

// The order of this list is the order of the rows in both documents. The job id is left out
// because the renderers print it themselves, ahead of these.
std::vector<Field> job_fields(const BugReportJob& j) {
  std::optional<std::string> cost;
  // Four decimals keep small costs visible: 0.01234 gives "0.0123". A cost of zero is present, so
  // it prints as "0.0000" and not as none.
  if (j.cost_usd) cost = fmt::format("{:.4f}", *j.cost_usd);
  return {
      {"Title", "Title", j.title},
      {"Author", "Author", j.author},
      {"Filename", "Filename", j.filename},
      {"Target language", "Target language", j.target_language},
      {"Model", "Model", j.model},
      {"Mode", "Mode", j.mode},
      {"Glossary mode", "Glossary mode", j.glossary_mode},
      {"Provider", "Provider", j.provider},
      {"Status", "Status", j.status},
      {"Phase", "Phase", j.phase},
      {"Phase label", "Phase label", j.phase_label},
      {"Provider batch id", "Provider batch id", j.provider_batch_id},
      {"Submitted at (unix)", "Submitted at", unix_seconds(j.submitted_at)},
      {"Finished at (unix)", "Finished at", unix_seconds(j.finished_at)},
      {"Chapters (current/total)", "Chapters", format_report_chapters(j.current_chapter, j.total_chapters)},
      {"Cost (USD)", "Cost (USD)", cost},
  };
}

// Only a caption. The limits it names are not applied in the renderers, so it must be changed
// together with the code that gathers the tail.
constexpr const char* kLogTailHeading = "most recent 2000 lines / 500 KB, across rotated logs";

// The line feed before the closing fence puts the fence on its own line even if the body does not
// end with one; a body that does gets a blank line there.
void fenced(std::string& out, std::string_view info, std::string_view body) {
  out += "```";
  out += info;
  out += '\n';
  out += body;
  out += "\n```\n";
}

// The rule is as long as the heading in bytes, which matches its width for the ASCII headings used
// here: "APP STATE" gets nine dashes.
void underlined(std::string& out, std::string_view heading) {
  out += heading;
  out += '\n';
  out.append(heading.size(), '-');
  out += '\n';
}

}  // namespace

std::int64_t saturating_i64(double v) {
  // NaN has to go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double, while the largest int64 is not and would round up to it. Hence the
  // test is >= against 2^63, not > against the type's maximum.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // in range: truncation toward zero is defined
}

std::string report_json(const Json& v) {
  // Non-ASCII text stays as UTF-8, and invalid bytes become the replacement character. With the
  // default handler dump would throw on them and the whole report would be lost.
  return sorted_json(v).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> format_report_chapters(std::optional<std::int64_t> current,
                                                  std::optional<std::int64_t> total) {
  if (!current && !total) return std::nullopt;
  // Tests presence, not the number, so chapter 0 of 12 gives "0 / 12".
  auto side = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("?"); };
  return fmt::format("{} / {}", side(current), side(total));
}

std::string plain_field_line(std::string_view label, const std::optional<std::string>& value) {
  // The colon is joined to the label before padding, so the values line up: "Title:" is followed
  // by 11 spaces. The width is a minimum; longer labels are not cut.
  return fmt::format("{:<17}{}\n", fmt::format("{}:", label), value ? *value : std::string("(none)"));
}

std::string render_bug_report_markdown(const BugReport& r) {
  std::string out;
  // Room for the three large texts plus 4096 bytes for the rest. This only saves reallocations;
  // the string still grows if the JSON or the job needs more.
  out.reserve(r.log_tail.size() + r.engine_output.size() + r.crash_log.size() + 4096);
  out += "# Orvik bug report\n\n";
  out += fmt::format("- **Orvik version:** `{}`\n", r.version);
  out += fmt::format("- **OS:** `{}`\n", r.os);
  out += fmt::format("- **Timestamp (unix):** {}\n\n", r.timestamp);
  out += "## App state\n\n";
  fenced(out, "json", report_json(r.app_state));
  out += '\n';
  if (r.job) {
    const auto& j = *r.job;
    out += "## Job\n\n";
    out += fmt::format("- **Job ID:** `{}`\n", j.job_id);
    for (const auto& f : job_fields(j)) {
      if (f.value) {
        out += fmt::format("- **{}:** `{}`\n", f.markdown, *f.value);
      } else {
        out += fmt::format("- **{}:** _(none)_\n", f.markdown);
      }
    }
    // Error and traceback are tested for presence, so one that is present but empty still gets its
    // heading and an empty block.
    if (j.error) {
      out += "\n### Error\n\n";
      fenced(out, "", *j.error);
    }
    if (j.traceback) {
      out += "\n### Traceback\n\n";
      fenced(out, "", *j.traceback);
    }
    out += '\n';
  }
  if (r.batch_metadata) {
    out += "## Batch state (`batch_metadata.json`)\n\n";
    fenced(out, "json", report_json(*r.batch_metadata));
    out += '\n';
  }
  // The log tail is written even when empty; the two logs after it lose their whole section
  // instead.
  out += fmt::format("## Log tail ({})\n\n", kLogTailHeading);
  fenced(out, "", r.log_tail);
  if (!r.engine_output.empty()) {
    out += "\n## Engine output (newest `logs/sidecar-*.log`)\n\n";
    fenced(out, "", r.engine_output);
  }
  if (!r.crash_log.empty()) {
    out += "\n## Crash log (`panic.log`)\n\n";
    fenced(out, "", r.crash_log);
  }
  return out;
}

std::string render_bug_report_plaintext(const BugReport& r) {
  std::string out;
  out.reserve(r.log_tail.size() + r.engine_output.size() + r.crash_log.size() + 4096);
  out += "ORVIK BUG REPORT\n";
  // Sixteen signs, the length of the title above; change both together.
  out += std::string(16, '=') + "\n\n";
  // One column wider than the job rows, since "Timestamp (unix):" alone takes 17 characters and
  // needs a space after it.
  out += fmt::format("{:<18}{}\n", "Orvik version:", r.version);
  out += fmt::format("{:<18}{}\n", "OS:", r.os);
  out += fmt::format("{:<18}{}\n\n", "Timestamp (unix):", r.timestamp);
  underlined(out, "APP STATE");
  out += report_json(r.app_state) + "\n\n";
  if (r.job) {
    const auto& j = *r.job;
    underlined(out, "JOB");
    out += plain_field_line("Job ID", j.job_id);
    for (const auto& f : job_fields(j)) out += plain_field_line(f.plain, f.value);
    if (j.error) {
      out += '\n';
      underlined(out, "ERROR");
      out += *j.error + "\n";
    }
    if (j.traceback) {
      out += '\n';
      underlined(out, "TRACEBACK");
      out += *j.traceback + "\n";
    }
    out += '\n';
  }
  if (r.batch_metadata) {
    underlined(out, "BATCH STATE (batch_metadata.json)");
    out += report_json(*r.batch_metadata) + "\n\n";
  }
  underlined(out, fmt::format("LOG TAIL ({})", kLogTailHeading));
  out += r.log_tail + "\n";
  if (!r.engine_output.empty()) {
    out += '\n';
    underlined(out, "ENGINE OUTPUT (newest logs/sidecar-*.log)");
    out += r.engine_output + "\n";
  }
  if (!r.crash_log.empty()) {
    out += '\n';
    underlined(out, "CRASH LOG (panic.log)");
    out += r.crash_log + "\n";
  }
  return out;
}

}  // namespace orvik::diagnostics
