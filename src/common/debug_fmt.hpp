#pragma once
// Debug notation that files and messages carry: Some(3), None, Some(Some(2)), "quoted\n".
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvik {

// The quoted debug form of a text: double quotes, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view s);

inline std::string debug_value(std::string_view s) { return debug_quote(s); }
inline std::string debug_value(const std::string& s) { return debug_quote(s); }
inline std::string debug_value(const char* s) { return debug_quote(s); }
inline std::string debug_value(bool b) { return b ? "true" : "false"; }
template <class T>
  requires std::is_arithmetic_v<T>
std::string debug_value(T v) {
  return fmt::format("{}", v);
}
template <class T>
std::string debug_value(const std::optional<T>& v) {
  return v ? "Some(" + debug_value(*v) + ")" : "None";
}

}  // namespace orvik
