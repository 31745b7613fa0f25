/*
 * Writes JSON strings and numbers straight onto the end of an output string, and reads a
 * chat-completions answer down to its content, finish reason and usage. Reading has two stages: a
 * single forward pass over the text that decodes just those members, then a full parse when that
 * pass declines. The pass moves one shared cursor, each step leaving it right after what it
 * consumed, and the first false ends the whole attempt. A decline therefore means undecided, not
 * invalid.
 */
#include "chat_json.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/utf8.hpp"

namespace orvik::engine {

// Copies unescaped stretches in one piece: `run` is the first byte not yet written. For a"b the
// quote at index 1 flushes a, sets `run` to 2 and writes the escape; the append after the loop
// adds b. Validity is tested first because bytes from 0x80 up are passed through unchanged.
void append_json_string(std::string& out, std::string_view s) {
  if (!utf8_valid(s)) {
    // The replacement of faulty sequences is the library's own.
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    // dump has already written the surrounding quotes, so the code below must not run as well.
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because where char is signed the bytes of a UTF-8 sequence would be negative and
    // pass for control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_json_number(std::string& out, double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // The library writes no terminating zero; the returned end pointer is the only measure of the
  // length.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_json_number(std::string& out, std::int64_t v) { out += std::to_string(v); }

namespace {

// A reader of one chat-completions answer that validates the whole text as strictly as the full
// reader does and keeps only what the client takes. Anything it is not sure of (a text the full
// reader might read otherwise, such as surrogate escapes, very long integers, a byte order mark or
// deep nesting) makes it give up, and the full read decides.
class QuickReader {
 public:
  // Holds a view, so the text must outlive the reader. Cursor and state are never reset: one
  // reader serves one read.
  explicit QuickReader(std::string_view t) : t_(t) {}

  // True only when the whole text was consumed and `choices` had a first element. On false, `out`
  // may be partly filled and has to be thrown away.
  bool read(ChatReplyText& out) {
    ws();
    if (!eat('{')) return false;
    ws();
    bool first = true;
    while (!eat('}')) {
      // The comma expression skips white space after the separator and yields true. A trailing
      // comma, as in {"a":1,}, then fails because string() finds no opening quote.
      if (!first && !(eat(',') && (ws(), true))) return false;
      first = false;
      if (!string(&key_)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (key_ == "choices") {
        // A later member of the same name replaces an earlier one.
        choices_ = Choices::other;
        out.content.clear();
        out.finish_reason.clear();
        if (!choices(out)) return false;
      } else if (key_ == "usage") {
        // Only the extent of the value is kept here. It is parsed once at the end, so a repeated
        // `usage` costs no extra parse and the last one counts.
        const std::size_t from = p_;
        if (!value(1)) return false;
        usage_ = t_.substr(from, p_ - from);
      } else if (!value(1)) {
        return false;
      }
      ws();
    }
    ws();
    if (p_ != t_.size() || choices_ != Choices::filled) return false;
    if (!usage_.empty()) {
      out.usage = Json::parse(usage_, nullptr, false);
      if (out.usage.is_discarded()) return false;
    }
    return true;
  }

 private:
  // `other` means the member was seen but is no array with an element; read() accepts nothing but
  // `filled`.
  enum class Choices { none, other, filled };

  bool at_end() const { return p_ >= t_.size(); }
  // The end of the text reads as '\0', which matches no case in value() and is refused by
  // number().
  char peek() const { return at_end() ? '\0' : t_[p_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++p_;
    return true;
  }
  void ws() {
    while (!at_end() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  // The `choices` member: only its first element is looked into.
  bool choices(ChatReplyText& out) {
    if (peek() != '[') return value(1);
    ++p_;
    ws();
    for (std::size_t i = 0; !eat(']'); ++i) {
      if (i > 0 && !(eat(',') && (ws(), true))) return false;
      if (i == 0) {
        choices_ = Choices::filled;
        if (!first_choice(out)) return false;
      } else if (!value(2)) {
        return false;
      }
      ws();
    }
    return true;
  }

  // An element that is no object is still validated and gives an empty reply, as in
  // read_chat_reply_fully.
  bool first_choice(ChatReplyText& out) {
    if (peek() != '{') return value(2);
    return members(3, [&](const std::string& key) {
      if (key == "message") {
        out.content.clear();
        return message(out);
      }
      if (key == "finish_reason") {
        out.finish_reason.clear();
        if (peek() == '"') return string(&out.finish_reason);
        return value(3);
      }
      return value(3);
    });
  }

  bool message(ChatReplyText& out) {
    if (peek() != '{') return value(3);
    return members(4, [&](const std::string& key) {
      if (key == "content") {
        out.content.clear();
        // Content that is not a string, such as null, goes on to value(): checked, with `content`
        // left empty.
        if (peek() == '"') return string(&out.content);
      }
      return value(4);
    });
  }

  // An object's members, each value read by `member` (given the member's name).
  template <class F>
  bool members(int depth, F&& member) {
    // The depth test comes before any recursion, which bounds the stack on hostile nesting. `key`
    // is local, so nested objects cannot overwrite the name their parent is handling.
    if (depth > kDeepest || !eat('{')) return false;
    ws();
    std::string key;
    for (bool first = true; !eat('}'); first = false) {
      if (!first && !(eat(',') && (ws(), true))) return false;
      if (!string(&key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (!member(key)) return false;
      ws();
    }
    return true;
  }

  bool value(int depth) {
    if (depth > kDeepest) return false;
    switch (peek()) {
      case '{':
        return members(depth + 1, [&](const std::string&) { return value(depth + 1); });
      case '[': {
        ++p_;
        ws();
        for (bool first = true; !eat(']'); first = false) {
          if (!first && !(eat(',') && (ws(), true))) return false;
          if (!value(depth + 1)) return false;
          ws();
        }
        return true;
      }
      case '"':
        return string(nullptr);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // Compares a prefix only; in truex the x is refused by the caller, which expects a comma or a
  // closing bracket next.
  bool word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t from = p_;
    while (!at_end() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    return p_ > from;
  }

  bool number() {
    const std::size_t from = p_;
    eat('-');
    if (eat('0')) {
      // A leading zero must stand alone: 0 and -0.5 pass, 01 does not.
      if (!at_end() && t_[p_] >= '0' && t_[p_] <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    bool whole = true;
    if (eat('.')) {
      whole = false;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      whole = false;
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    const std::string_view token = t_.substr(from, p_ - from);
    // Integers the full reader would have to read as floating point, and floating point that
    // might not be finite, are left to it.
    if (whole) return token.size() <= 18;
    // The limit keeps the copy and its terminator inside `buf`; strtod needs the terminator, which
    // a view lacks. 1e999 becomes infinity and is refused.
    if (token.size() > 40) return false;
    char buf[48];
    std::memcpy(buf, token.data(), token.size());
    buf[token.size()] = '\0';
    return std::isfinite(std::strtod(buf, nullptr));
  }

  // A string literal; its decoded text into `into` when given.
  bool string(std::string* into) {
    if (!eat('"')) return false;
    if (into) into->clear();
    const std::size_t from = p_;
    std::size_t run = p_;
    bool ascii = true;
    for (;;) {
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        ascii = false;
        ++p_;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (into) into->append(t_.data() + run, p_ - run);
      if (p_ + 1 >= t_.size()) return false;
      const char e = t_[p_ + 1];
      p_ += 2;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          if (p_ + 4 > t_.size()) return false;
          char32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = t_[p_ + static_cast<std::size_t>(k)];
            const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(d);
          }
          p_ += 4;
          // Surrogates (pairs or lone) are the full reader's to judge.
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          if (into) append_utf8(*into, cp);
          run = p_;
          // The character is already appended, so the push_back after the switch must be skipped.
          continue;
        }
        default:
          return false;
      }
      if (into) into->push_back(plain);
      run = p_;
    }
    // One check over the raw bytes is enough, since the escapes among them are plain ASCII.
    if (!ascii && !utf8_valid(t_.substr(from, p_ - from))) return false;
    if (into) into->append(t_.data() + run, p_ - run);
    ++p_;
    return true;
  }

  // Deeper than this the full reader decides (it refuses what nests past kMaxJsonDepth).
  static constexpr int kDeepest = 64;
  std::string_view t_;
  std::size_t p_ = 0;
  std::string key_;
  Choices choices_ = Choices::none;
  std::string_view usage_;
};

}  // namespace

std::optional<ChatReplyText> read_chat_reply_quickly(std::string_view body) {
  ChatReplyText out;
  if (!QuickReader(body).read(out)) return std::nullopt;
  return out;
}

std::optional<ChatReplyText> read_chat_reply(std::string_view body) {
  if (auto quick = read_chat_reply_quickly(body)) return quick;
  return read_chat_reply_fully(body);
}

std::optional<ChatReplyText> read_chat_reply_fully(std::string_view body) {
  auto j = parse_lenient(body);
  // The order matters: each test makes the next access valid, and the first element is touched
  // only once the array is known not to be empty.
  if (!j || !j->is_object() || !j->contains("choices") || !(*j)["choices"].is_array() || (*j)["choices"].empty())
    return std::nullopt;
  ChatReplyText out;
  const Json& c = (*j)["choices"][0];
  // `c` is const, and operator[] on a const object requires the key to exist, hence contains()
  // before each access. Missing or mistyped members leave empty strings rather than failing the
  // read.
  if (c.contains("message") && c["message"].is_object() && c["message"].contains("content") &&
      c["message"]["content"].is_string())
    out.content = c["message"]["content"].get<std::string>();
  if (c.contains("finish_reason") && c["finish_reason"].is_string()) out.finish_reason = c["finish_reason"].get<std::string>();
  if (j->contains("usage")) out.usage = (*j)["usage"];
  return out;
}

}  // namespace orvik::engine
