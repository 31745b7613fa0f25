#pragma once
// The sub-commands of Proof & Fix, the structure pass and chapter detection. Each takes its
// arguments after the sub-command's name and answers one reply document.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::engine {

// compare-source <root>
Json compare_source_command(const std::vector<std::string>& args);
// edit-source --epub-id <id> --root <root> <ops file>
Json edit_source_command(const std::vector<std::string>& args);
// proof-flags --epub-id <id> --root <root> <answers file>
Json proof_flags_command(const std::vector<std::string>& args);
// export-source <root> <out path>
Json export_source_command(const std::vector<std::string>& args);
// structure-pass --epub-id <id> --root <root> <request file>
Json structure_pass_command(const std::vector<std::string>& args);
// detect-chapters <epub> --model <model>
Json detect_chapters_command(const std::vector<std::string>& args);
// resplit <root> <boundaries file>
Json resplit_command(const std::vector<std::string>& args);

// Cuts a book stored as one long document into chapters at the given boundaries (each with a
// `block_index` into that document's text blocks, as the assessment counts them, and an optional
// `title`). The chapters are named "orvikch" and three digits from 000, the text before the first
// boundary (when there is any) being chapter 000. Writes the book to `target`; the number of
// chapters made, or the message (with `unreadable` set when the document cannot be read).
Result<std::size_t> resplit_epub(const std::filesystem::path& epub, const Json& boundaries,
                                 const std::filesystem::path& target, bool& unreadable);

// A staged JSON file named by an argument, read and parsed (throws with the reason).
Json read_json_argument(const std::string& path);

}  // namespace orvik::engine
