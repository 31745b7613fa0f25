/*
 * Quotes a text after passing it through `utf8_lossy`, escaping quotes, backslashes and ASCII
 * control characters; bytes from 0x80 up are copied unchanged.
 */
#include "common/debug_fmt.hpp"

#include "common/utf8.hpp"

namespace orvik {

std::string debug_quote(std::string_view raw) {
  std::string s = utf8_lossy(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace orvik
