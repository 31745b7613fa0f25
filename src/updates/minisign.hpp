#pragma once
// Checking a downloaded package against the release key, in the minisign format: the public key
// setting is the Base64 text of a public-key file (an untrusted comment, then the key line), and a
// package's signature is the Base64 text of its signature file (untrusted comment, signature line,
// trusted comment, global signature). Both the package signature and the global signature over the
// trusted comment must hold, under the same key id. Prehashed ("ED", BLAKE2b-512) and plain ("Ed")
// signatures are both accepted.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orvik::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 (with padding), white space around it ignored.
Result<std::string> base64_decode(std::string_view text);

// The setting's text: Base64 of the public-key file.
Result<PublicKey> parse_public_key(std::string_view base64_file);
// The feed's text: Base64 of the signature file.
Result<Signature> parse_signature(std::string_view base64_file);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks `data` (the whole package) against the signature under the key.
Status verify_signature(const PublicKey& key, const Signature& sig, std::string_view data);
// The same for a file, read in chunks when the signature is prehashed.
Status verify_file_signature(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace orvik::updates
