/*
 * Pulls chosen top-level members out of a JSON object while checking the grammar of the whole
 * text, and reads small files whole. The scanner is a single cursor moving forward over the
 * caller's bytes. The top-level scan walks the outer object itself, lets the scanner step over
 * each value, and hands only the byte range of a wanted value to the full parser. A failed scanner
 * call may leave the cursor mid-token, so the scan gives up at the first bad string or value.
 */
#include "db/json_scan.hpp"

#include "common/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvik::db {

namespace {

// Keeps pointers into the text it was given, so that text must outlive the scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  const char* pos() const { return p_; }
  bool at_end() const { return p_ == end_; }

  void skip_bom() {
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
        static_cast<unsigned char>(p_[2]) == 0xBF)
      p_ += 3;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // The NUL returned at the end starts no kind of value, so `value` refuses truncated text without
  // a separate test; a real NUL byte in the text is refused the same way.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  // A string at the cursor; its decoded text goes to `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      const char* start = p_;
      if (!utf8_sequence()) return false;
      if (out) out->append(start, p_);
    }
    return false;
  }

  // Takes the longest number at the cursor and leaves what follows to the caller: for `01` it
  // stops after the 0, and the caller then fails because 1 is neither a comma nor a closing
  // bracket.
  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (digit()) {
      while (digit()) {
      }
    } else {
      return false;
    }
    if (eat('.')) {
      if (!digit()) return false;
      while (digit()) {
      }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) {
      }
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // One value of any kind, containers walked with an explicit stack (no recursion).
  bool value() {
    // The stack holds the closing bracket still owed by each open container. For `[1,{"a":2}]` it
    // grows to `]`, then to `]}` once the object opens; after the 2 both are popped and the empty
    // stack ends the value. Deep nesting thus costs one byte a level rather than a call frame.
    stack_.clear();
    for (;;) {
      ws();
      char c = peek();
      bool scalar_done = false;
      if (c == '{') {
        ++p_;
        ws();
        if (eat('}')) {
          scalar_done = true;
        } else {
          stack_.push_back('}');
          if (!member_key()) return false;
          continue;
        }
      } else if (c == '[') {
        ++p_;
        ws();
        if (eat(']')) {
          scalar_done = true;
        } else {
          stack_.push_back(']');
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else {
        return false;
      }
      (void)scalar_done;
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (stack_.empty()) return true;
        ws();
        if (eat(',')) {
          if (stack_.back() == '}' && !member_key()) return false;
          // Leaves only the inner loop. A value must follow the comma, so `[1,]` fails when the
          // outer loop meets `]`.
          break;
        }
        if (eat(stack_.back())) {
          stack_.pop_back();
          continue;
        }
        return false;
      }
    }
  }

 private:
  bool digit() {
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      ++p_;
      return true;
    }
    return false;
  }

  // `"key" :` inside an object.
  bool member_key() {
    ws();
    if (!string(nullptr)) return false;
    ws();
    return eat(':');
  }

  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }



  bool escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ >= end_) return false;
    char c = *p_++;
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned lo;
          if (!(eat('\\') && eat('u') && hex4(lo)) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  // One well-formed multi-byte UTF-8 sequence at the cursor.
  bool utf8_sequence() {
    auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    unsigned char c = b(0);
    std::ptrdiff_t len;
    // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 would otherwise admit
    // overlong forms, ED the surrogates, and F4 code points above 0x10FFFF. C0 and C1 could only
    // start overlong forms and match no branch.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ < len) return false;
    if (b(1) < lo || b(1) > hi) return false;
    for (std::ptrdiff_t i = 2; i < len; ++i)
      if (b(i) < 0x80 || b(i) > 0xBF) return false;
    p_ += len;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string stack_;
};

}  // namespace

std::optional<std::vector<std::optional<Json>>> scan_top_level(std::string_view text,
                                                               std::initializer_list<std::string_view> keys) {
  std::vector<std::optional<Json>> values(keys.size());
  Scanner s(text);
  s.skip_bom();
  s.ws();
  if (!s.eat('{')) return std::nullopt;  // not an object (or not JSON): nothing to read either way
  s.ws();
  if (!s.eat('}')) {
    std::string key;
    for (;;) {
      s.ws();
      key.clear();
      if (!s.string(&key)) return std::nullopt;
      s.ws();
      if (!s.eat(':')) return std::nullopt;
      s.ws();
      const char* start = s.pos();
      if (!s.value()) return std::nullopt;
      // The loop goes on after a match, so a key asked for twice fills both slots, and a repeated
      // member overwrites its earlier value.
      std::size_t i = 0;
      for (auto k : keys) {
        if (k == key) {
          auto v = parse_lenient(std::string_view(start, static_cast<std::size_t>(s.pos() - start)));
          if (!v) return std::nullopt;
          values[i] = std::move(*v);
        }
        ++i;
      }
      s.ws();
      if (s.eat(',')) continue;
      if (s.eat('}')) break;
      return std::nullopt;
    }
  }
  s.ws();
  if (!s.at_end()) return std::nullopt;
  return values;
}

std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // A 900-byte file ends here after one read, as the total equals that read. A 20000-byte file
    // can give 16384 and then 3616 bytes; the total no longer equals the last read, so a further
    // read has to return 0.
    if (n == 0 || (static_cast<std::size_t>(n) < sizeof buf && out.size() == static_cast<std::size_t>(n))) break;
  }
  ::close(fd);
  return out;
}

}  // namespace orvik::db
