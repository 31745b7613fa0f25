#pragma once
// Identifiers and random bytes.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orvik {

// Fills the buffer from the kernel's random source (getrandom(2)); false when it cannot.
bool random_bytes(void* buf, std::size_t len);
// A UUID version 4 in lower case, hyphenated 8-4-4-4-12.
Result<std::string> uuid_v4();
bool is_uuid_v4(std::string_view s);
// A book id: exactly 12 characters of 0-9 and a-f.
bool is_epub_id(std::string_view s);

}  // namespace orvik
