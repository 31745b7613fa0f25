/*
 * Reads a minisign public key and signature and checks a package against them, in memory or from a
 * file. The parsers turn the Base64 texts into fixed-size arrays, checking every length before
 * they copy. Both ways of verifying end in one helper, which receives either the package's own
 * bytes or their BLAKE2b digest, as the signature's kind demands. The library is started on first
 * use, and each public function that calls it checks that this worked.
 */
#include "updates/minisign.hpp"

#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace orvik::updates {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A package is read whole only for the plain (not prehashed) form.
constexpr std::uintmax_t kMaxPlainSigned = 1024ull * 1024 * 1024;

bool sodium_ready() {
  // sodium_init gives 0 the first time, 1 when it already ran and -1 on failure. The static keeps
  // the one answer for all threads.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The lines are views into `text`, so the caller must keep that string alive while it uses them.
// "a\r\nb\n\n" gives "a" and "b": line ends are cut and blank lines at the end dropped, while a
// blank line in the middle stays and counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed_bytes(std::string_view b64, std::string_view what) {
  auto raw = base64_decode(b64);
  if (!raw || raw->size() != N) return fail(fmt::format("the {} is not valid", what));
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), raw->data(), N);
  return out;
}

// `msg` is the digest for a prehashed signature and the whole package for a plain one. The key ids
// are compared first only to give a clearer message; the two signature checks after it are what
// prove the package and the comment.
Status verify_digest_or_data(const PublicKey& key, const Signature& sig, const unsigned char* msg, std::size_t len) {
  if (sig.key_id != key.key_id) {
    return fail(fmt::format("the package was signed with key {}, not with the release key {}", key_id_text(sig.key_id),
                            key_id_text(key.key_id)));
  }
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0) {
    return fail("the package does not match its signature");
  }
  // The global signature covers the 64 signature bytes followed by the comment's text without its
  // prefix. This ties the comment to this one signature, so a comment taken from another release
  // fails here.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return fail("the signature's trusted comment does not match its signature");
  }
  return {};
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return fail("the signature library could not start");
  text = trim(text);
  // Four characters decode to three bytes, and the extra three leave room for an incomplete group:
  // 8 characters get 9 bytes. The string is cut to the real length afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without reporting an
  // error. Comparing `end` with the end of the text is what refuses such input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("not valid Base64");
  }
  out.resize(len);
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string s;
  // The index is unsigned, so it is tested before it is lowered; the body sees 7 down to 0.
  for (std::size_t i = id.size(); i-- > 0;) s += fmt::format("{:02X}", id[i]);
  return s;
}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail("the update public key is not valid Base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("the update public key is not a minisign public key");
  auto raw = base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and
  // 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail("the update public key is not a minisign public key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail("the package signature is not valid Base64");
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the package signature is not a minisign signature");
  }
  auto raw = base64_decode(lines[1]);
  // Here it is 2 + 8 + 64 = 74 bytes: algorithm, key id and signature.
  if (!raw || raw->size() != 74) return fail("the package signature is not a minisign signature");
  Signature s;
  if (raw->compare(0, 2, "ED") == 0) s.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0) return fail("the package signature uses an unknown algorithm");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // Copied, because the line is a view into `file`, which ends with this function.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = fixed_bytes<64>(lines[3], "package signature's global signature");
  if (!global) return fail(global.error());
  s.global_signature = *global;
  return s;
}

Status verify_signature(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return fail("the signature library could not start");
  if (!sig.prehashed) return verify_digest_or_data(key, sig, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return verify_digest_or_data(key, sig, digest, sizeof digest);
}

Status verify_file_signature(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (!sodium_ready()) return fail("the signature library could not start");
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("the downloaded package cannot be read");
  if (!sig.prehashed) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    // The size is tested before the buffer is allocated, as a plain signature needs the whole
    // package in memory at once.
    if (ec || size > kMaxPlainSigned) return fail("the downloaded package is too large for its kind of signature");
    std::string data(static_cast<std::size_t>(size), '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) return fail("the downloaded package cannot be read");
    return verify_signature(key, sig, data);
  }
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and sets the stream's fail state, yet its bytes still
  // count, so they are hashed before the loop tests the stream again. A file of 150000 bytes is
  // hashed as 65536, 65536 and 18928.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0) crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<std::size_t>(n));
  }
  // Reaching the end also sets the fail state, so only bad() tells a read error from a normal end.
  if (in.bad()) return fail("the downloaded package cannot be read");
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&st, digest, sizeof digest);
  return verify_digest_or_data(key, sig, digest, sizeof digest);
}

}  // namespace orvik::updates
