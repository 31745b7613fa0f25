#pragma once
// JSON: records keep their declared field order (ordered_json), every field present.
// nlohmann writes non-finite floats as null, which is what every writer here wants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace orvik {

using Json = nlohmann::ordered_json;

// A field of a record: null when absent.
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string to_compact(const Json& j);

// JSON text that was checked where it came in and is passed on as it stands, unread (a one-shot
// engine answer of a megabyte for the page): held as binary data of its own subtype, which
// `to_compact` writes out unchanged, as the value itself or as a member of the object written.
Json verbatim_json(std::string_view checked_text);
bool is_verbatim_json(const Json& j);
// A copy whose objects keep their members in byte order of the names (nlohmann::json's map).
nlohmann::json sorted_json(const Json& v);
// Two blanks per level, the way the small stores are written.
std::string to_indented(const Json& j);

// Containers nested deeper than this are refused by every reader here, so no value that enters
// from outside can make a copy, a dump or a walk recurse without bound.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::string_view kJsonTooDeep = "invalid JSON: nested too deeply";

// True when a container in the text opens deeper than kMaxJsonDepth (brackets inside strings do
// not count). One pass over the bytes; builds nothing.
bool json_too_deep(std::string_view text);

// Strict read: one JSON value, surrounded by nothing but JSON whitespace; a key that occurs twice
// in one object is refused. The message names line and column and a fixed description of the
// fault, never a fragment of the text (the text may hold a secret). Too deep is kJsonTooDeep.
Result<Json> parse_strict(std::string_view text);

// Lenient read: nullopt for anything that is not exactly one JSON value (duplicates keep the
// last), or that is nested too deeply.
std::optional<Json> parse_lenient(std::string_view text);
// The same read with the reason: kJsonTooDeep, or "invalid JSON".
Result<Json> parse_lenient_checked(std::string_view text);

// A JSON integer (never a float, however integral) within the range of T.
std::optional<std::int64_t> json_i64(const Json& j);
std::optional<std::uint64_t> json_u64(const Json& j);
// Any JSON number as a double.
std::optional<double> json_f64(const Json& j);
std::optional<std::string> json_str(const Json& j);
std::optional<bool> json_bool(const Json& j);

// Name of a value's kind as the argument errors say it ("a string", "a boolean", ...).
std::string json_kind_name(const Json& j);
// Description of an unexpected kind: "invalid type: null, expected a string".
std::string json_type_error(const Json& j, std::string_view expected);

}  // namespace orvik
