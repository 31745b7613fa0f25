#pragma once
// UTF-8: lossy decoding, strict validation and Unicode White_Space trimming.
#include <string>
#include <string_view>

namespace orvik {

// Replaces every maximal invalid subpart with one U+FFFD (the Unicode "best practice").
std::string utf8_lossy(std::string_view bytes);
bool utf8_valid(std::string_view bytes);
// Trims the code points with the Unicode White_Space property at both ends.
std::string_view trim_unicode(std::string_view text);
bool is_unicode_white_space(char32_t c);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace orvik
