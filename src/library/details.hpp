#pragma once
// One book folder in detail: what the engine recorded about its runs, its cover, and its removal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::library {

// The BookDetails record; never fails (a missing folder gives the id and nulls).
Json build_book_details(const std::filesystem::path& folder, const std::string& epub_id);

// Covers larger than this are not read.
inline constexpr std::uintmax_t kCoverSizeCap = 16u * 1024 * 1024;

// "data:<type>;base64,<bytes>" of the cover named by meta.json, or null when there is none, when
// it does not resolve to a file inside the book folder, or when it is larger than the cap. A read
// error is the system's text.
Result<Json> read_book_cover(const std::filesystem::path& folder);

// Image type of a cover file name by its extension (lower-cased); jpeg for anything unknown.
std::string cover_mime_type(const std::filesystem::path& name);
std::string base64_encode(std::string_view bytes);

inline constexpr const char* kBookBusy =
    "This book is being worked on right now. Cancel its run or let it finish, then delete it.";

// True while the book has a running job or a provider batch still in flight. A database that cannot
// be opened or read counts as no work (the caller cannot tell more).
bool book_has_running_work(const std::filesystem::path& state_db, const std::string& epub_id);

// Removes the book folder and everything in it; a missing folder is success.
Status remove_book_folder(const std::filesystem::path& folder);

}  // namespace orvik::library
