#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvik {
namespace {

// Whether the 8 bytes at `p` are all ASCII.
bool ascii8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ull) == 0;
}

// Length of the valid sequence starting at i, or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1).
std::size_t next_sequence(std::string_view s, std::size_t i, std::size_t& bad, char32_t* out = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      bad = k;
      return 0;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  if (out) *out = cp;
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid text is copied a run at a time (an engine's answer can be megabytes); only a faulty
  // sequence is replaced.
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    std::size_t n = next_sequence(s, i, bad);
    if (n) {
      i += n;
    } else {
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      i = std::min(s.size(), i + bad);
      run = i;
    }
  }
  out.append(s.substr(run));
  return out;
}

bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII (most of a book's markup) are passed over eight bytes at a time.
    while (i + 8 <= s.size() && ascii8(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    std::size_t bad;
    std::size_t n = next_sequence(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  // Forward: skip leading white space.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t bad;
    char32_t cp;
    std::size_t n = next_sequence(s, start, bad, &cp);
    if (!n || !is_unicode_white_space(cp)) break;
    start += n;
  }
  // Backward: find the last code point that is not white space.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    std::size_t bad;
    char32_t cp;
    std::size_t n = next_sequence(s, k, bad, &cp);
    if (!n || k + n != end || !is_unicode_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace orvik
