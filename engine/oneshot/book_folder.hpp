#pragma once
#include <filesystem>
#include <string>

namespace orvik::engine {

// The library folder of a book id; throws (the frame's error reply) for an id that is not 12
// characters of 0-9 and a-f, or when there is no library root.
std::filesystem::path library_book_folder(const std::string& epub_id);

}  // namespace orvik::engine
