/*
 * Draws random bytes from the kernel, builds UUIDs from them and checks the form of identifiers,
 * accepting hex digits in lower case only.
 */
#include "common/ids.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace orvik {

// getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped. On
// false, errno still holds the cause, which `uuid_v4` puts in its message.
bool random_bytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<std::string> uuid_v4() {
  unsigned char b[16];
  if (!random_bytes(b, sizeof b)) return fail(std::string("random source failed: ") + std::strerror(errno));
  // Sets the version (high four bits 0100) and the variant (high two bits 10): 0xFF becomes 0x4F
  // here and 0xBF below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0x0F]);
  }
  return s;
}

bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Positions 14 and 19 hold the first digits of bytes 6 and 8, where the version and variant sit.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

bool is_epub_id(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace orvik
