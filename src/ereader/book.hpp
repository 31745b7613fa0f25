#pragma once
// The one book a send offers to an e-reader, and the texts of its download page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvik::ereader {

// The download page's texts in the user's interface language.
struct PageStrings {
  std::string heading, download, hint;
};

// Built once when a send starts, then shared read-only by the server and every connection.
struct EreaderBook {
  std::filesystem::path path;
  std::string filename;  // the final component of `path`, never empty
  std::string title;
  std::string author;  // empty when none was given
  PageStrings page;
  std::optional<std::filesystem::path> cover;  // only an existing regular file
  std::uint64_t size_bytes = 0;
};

}  // namespace orvik::ereader
