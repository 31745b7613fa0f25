#pragma once
// Builds small ZIP archives for the reader tests: entries with their names, bytes and method, and
// helpers to damage an archive afterwards (flip stored bytes, rewrite a recorded size).
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool store = false;
  const char* password = nullptr;  // encrypted (AES-256) when set
};

inline bool write_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  bool ok = true;
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    if (e.password && zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, e.password) != 0)
      ok = false;
  }
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(z));
  return ok;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the uncompressed size that the local header and the central directory record for the
// entry named `name`.
inline void set_recorded_size(const std::filesystem::path& p, const std::string& name, std::uint32_t size) {
  std::string b = read_bytes(p);
  auto put = [&](std::size_t at) { std::memcpy(&b[at], &size, 4); };
  for (std::size_t i = 0; i + 46 < b.size(); ++i) {
    if (b.compare(i, 4, "PK\x03\x04") == 0) {
      std::uint16_t n;
      std::memcpy(&n, &b[i + 26], 2);
      if (b.compare(i + 30, n, name) == 0 && n == name.size()) put(i + 22);
    } else if (b.compare(i, 4, "PK\x01\x02") == 0) {
      std::uint16_t n;
      std::memcpy(&n, &b[i + 28], 2);
      if (b.compare(i + 46, n, name) == 0 && n == name.size()) put(i + 24);
    }
  }
  write_bytes(p, b);
}

}  // namespace orvik::test
