/*
 * Escapes text byte by byte, so a UTF-8 character of two bytes becomes two escapes.
 */
#include "common/percent.hpp"

namespace orvik {

std::string percent_encode(std::string_view s, std::string_view keep_too) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || keep_too.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first: byte 0x2F gives "%2F". The unsigned c keeps both indexes within 0 to
      // 15.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace orvik
