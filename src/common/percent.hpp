#pragma once

#include <string>
#include <string_view>

namespace orvik {

// Percent-encodes every byte outside the unreserved set (letters, digits, "-._~") and `keep_too`.
std::string percent_encode(std::string_view s, std::string_view keep_too = {});

}  // namespace orvik
