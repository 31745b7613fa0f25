#pragma once
// A minisign key pair made in the test, and signature files made with it, in the Base64 forms the
// updater reads (the public-key file for the setting, the signature file for the feed).
#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik::test {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static MinisignKey make() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    MinisignKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
  }

  std::string id_text() const {
    std::string s;
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = id.size(); i-- > 0;) {
      s += hex[id[i] >> 4];
      s += hex[id[i] & 15];
    }
    return s;
  }

  // Base64 of the public-key file.
  std::string public_setting() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return to_base64("untrusted comment: minisign public key " + id_text() + "\n" + to_base64(raw) + "\n");
  }

  // The signature file's four lines for `data`.
  struct SigParts {
    std::string alg;
    std::string sig;  // 64 bytes
    std::string trusted;
    std::string global;  // 64 bytes
  };
  SigParts sign_parts(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1 file:pkg.zip") const {
    std::string msg(data);
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    SigParts p;
    p.alg = prehashed ? "ED" : "Ed";
    p.sig.resize(crypto_sign_BYTES);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(p.sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk.data());
    p.trusted = std::move(trusted);
    std::string g = p.sig + p.trusted;
    p.global.resize(crypto_sign_BYTES);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(p.global.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(g.data()), g.size(), sk.data());
    return p;
  }

  std::string file_of(const SigParts& p) const {
    std::string line = p.alg;
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line += p.sig;
    return "untrusted comment: signature from minisign secret key\n" + to_base64(line) + "\ntrusted comment: " +
           p.trusted + "\n" + to_base64(p.global) + "\n";
  }

  // Base64 of the signature file, as the feed carries it.
  std::string signature(std::string_view data, bool prehashed = true) const {
    return to_base64(file_of(sign_parts(data, prehashed)));
  }
};

}  // namespace orvik::test
