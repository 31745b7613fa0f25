#pragma once
// The glossary editor's sub-commands (save-glossary, count-occurrences, audit-glossary-names), each
// in its own file.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace orvik::engine {

Json save_glossary_command(const std::vector<std::string>& args);
Json count_occurrences_command(const std::vector<std::string>& args);
Json audit_glossary_names_command(const std::vector<std::string>& args);
// How often `needle` occurs in `haystack` as a whole word: ASCII letters compare case-blind, and a
// match must not sit inside a longer word (letters, digits and every non-ASCII byte count as word
// characters, so "Ana" is not found in "Anaïs"). An empty or blank needle occurs 0 times.
std::int64_t count_word_occurrences(std::string_view haystack, std::string_view needle);

// The audit's rule over three passes' answers (each a list of the names the pass holds real):
// a name is dropped only when all three hold it; `flagged` counts those only some did.
struct AuditVerdict {
  std::vector<std::string> drop;
  std::int64_t flagged = 0;
  bool runaway = false;  // the agreed share is implausible: nothing is dropped
};
inline constexpr std::size_t kAuditMinimumNames = 12;
AuditVerdict audit_verdict(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& passes);

}  // namespace orvik::engine
