/*
 * Reads, writes and converts JSON. `parse_strict` drives a SAX handler that refuses duplicate keys
 * and deep nesting, and reports most failures with line and column; the lenient readers scan the
 * nesting first and leave the rest to the library. `to_compact` can also pass on ready-made JSON
 * text, carried inside a binary value with a subtype of its own. The remaining functions read
 * typed values, word type errors and copy a document with its keys sorted.
 */
#include "common/json.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace orvik {

namespace {

constexpr std::uint64_t kVerbatimSubtype = 0x4a;

// The pointer leads into `j` and is valid only as long as `j` is unchanged. Binary values with
// another subtype, or none, do not count.
const Json::binary_t* verbatim_bytes(const Json& j) {
  if (!j.is_binary()) return nullptr;
  const Json::binary_t& b = j.get_binary();
  return b.has_subtype() && b.subtype() == kVerbatimSubtype ? &b : nullptr;
}

}  // namespace

// The text is not parsed here and `to_compact` writes it byte for byte, so it must already be one
// complete JSON value. A plain `dump` would write the binary value as an object of bytes and
// subtype instead.
Json verbatim_json(std::string_view checked_text) {
  return Json::binary(Json::binary_t::container_type(checked_text.begin(), checked_text.end()), kVerbatimSubtype);
}

bool is_verbatim_json(const Json& j) { return verbatim_bytes(j) != nullptr; }

std::string to_compact(const Json& j) {
  if (const auto* text = verbatim_bytes(j)) return std::string(text->begin(), text->end());
  // An answer whose value is passed on as it stands: its members written one by one.
  if (j.is_object() && std::any_of(j.begin(), j.end(), [](const Json& v) { return is_verbatim_json(v); })) {
    std::string out = "{";
    for (const auto& [key, value] : j.items()) {
      // A size over 1 means that a member already follows the opening brace.
      if (out.size() > 1) out += ',';
      // Dumping the key as a JSON string quotes and escapes it. The `replace` handler substitutes
      // invalid UTF-8, where the default one would throw.
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ':';
      out += to_compact(value);
    }
    out += '}';
    return out;
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_indented(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Line and column (both from 1) of a byte offset; columns count characters, not bytes.
std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      col = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++col;
    }
  }
  return {line, col};
}

// Byte offset of the n-th (from 1) object key in a text that parsed up to that key.
std::size_t nth_key_offset(std::string_view text, std::size_t n) {
  // A string counts as a key when the next character after white space is a colon. In
  // {"a":1,"a":2} the second key gives offset 7, its opening quote.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t start = i;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // Steps over the escaped character, so that \" does not end the string.
      if (text[i] == '\\') ++i;
    }
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
    if (j < text.size() && text[j] == ':' && ++seen == n) return start;
  }
  return text.size();
}

// Builds the document and refuses duplicate keys. Messages are fixed texts, never input.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;
  std::size_t error_pos = 0;
  std::size_t keys_seen = 0;

  // The parser calls these methods in document order, and a false answer stops it.
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return put(Json(nullptr)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    ++keys_seen;
    Frame& f = stack_.back();
    if (f.value.contains(k)) {
      error = "duplicate key";
      return false;
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return finish(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return finish(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error_pos = pos;
    if (error.empty()) error = describe(ex.id);
    return false;
  }

 private:
  // A container still being filled. `key` names the member whose value comes next; arrays leave it
  // empty.
  struct Frame {
    Json value;
    std::string key;
  };
  std::vector<Frame> stack_;

  static std::string describe(int id) {
    switch (id) {
      case 101: return "syntax error";
      case 113: return "invalid string";
      default: return "invalid JSON";
    }
  }

  bool open(Json container) {
    // Exactly `kMaxJsonDepth` containers may be open at once, the same limit as in
    // `json_too_deep`.
    if (stack_.size() >= kMaxJsonDepth) {
      error = kJsonTooDeep;
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool put(Json v) {
    // With no container open, the value is the whole document: a bare scalar, or the outermost
    // container handed in by `finish`.
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool finish() {
    // The container must leave the stack before `put`, which then finds its parent on top. In
    // {"a":[1]} the finished array goes under "a", the key its parent's frame kept meanwhile.
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  StrictSax sax;
  // The last argument makes text after the end of the document an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (sax.error == kJsonTooDeep) return fail(std::string(kJsonTooDeep));
    std::size_t pos = sax.error_pos;
    // The key callback is given no position, so the key is found again by its count. Adding 1
    // matches the parser's positions, which count from 1; the next line takes it off again.
    if (sax.error == "duplicate key") pos = nth_key_offset(text, sax.keys_seen) + 1;
    auto [line, col] = line_col(text, pos == 0 ? 0 : pos - 1);
    return fail(fmt::format("{} at line {} column {}", sax.error.empty() ? "invalid JSON" : sax.error, line, col));
  }
  return std::move(sax.root);
}

// Counts brackets outside strings without checking that they match. A stray closing bracket at
// depth 0 is ignored, as the unsigned count would wrap.
bool json_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Json> parse_lenient_checked(std::string_view text) {
  // Checked before the reader builds anything: the reader itself does not recurse, but copies
  // and dumps of what it builds would.
  if (json_too_deep(text)) return fail(std::string(kJsonTooDeep));
  // With exceptions off, bad input comes back as a discarded value. A repeated key is no error
  // here.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  return j;
}

std::optional<Json> parse_lenient(std::string_view text) {
  auto j = parse_lenient_checked(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::optional<std::int64_t> json_i64(const Json& j) {
  // Unsigned goes first because `is_number_integer` is true for unsigned values too, and a large
  // one would wrap when read as signed. 9223372036854775807 passes, one more gives nullopt; so
  // does 1.0, being a float.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  // A signed value need not be negative: `Json(5)` built from an int is stored as signed.
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Accepts integers too; beyond 2^53 they may be rounded.
std::optional<double> json_f64(const Json& j) {
  if (j.is_number()) return j.get<double>();
  return std::nullopt;
}

std::optional<std::string> json_str(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  return std::nullopt;
}

std::string json_kind_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    // `dump` keeps the decimal point, so 1.0 is not shown as an integer.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", j.dump());
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

// The number 3 where a string is wanted gives: invalid type: integer `3`, expected a string.
// Strings, arrays and objects are named by kind only, without their content.
std::string json_type_error(const Json& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind_name(j), expected);
}

// The order comes from the target type: `nlohmann::json` keeps its members in a map sorted by key.
// Arrays keep their order, with the objects inside them sorted in turn.
nlohmann::json sorted_json(const Json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, x] : v.items()) out[k] = sorted_json(x);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : v) out.push_back(sorted_json(x));
    return out;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  // Null ends here, and so do binary values, verbatim ones included: they become null.
  return nullptr;
}

}  // namespace orvik
