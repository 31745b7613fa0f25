#pragma once
// Read-only access to an EPUB as a ZIP archive (libzip): entries by index or by exact name, the
// sizes the archive directory records, and whole-entry reads that are capped, stop at the recorded
// size and check the CRC-32. Nothing is ever written to the file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct zip;
struct zip_file;

namespace orvik::epub {

class Entry;
Result<std::string> read_entry(Entry& entry, std::uint64_t cap);

// Cap on the container and package documents (and other text documents read whole).
inline constexpr std::uint64_t kDocumentCap = 16ull << 20;

// Why an archive could not be opened: the file itself, or its ZIP structure. `detail` is the
// system's or the ZIP reader's description; callers put it in their own message.
struct OpenError {
  enum class Kind { File, Zip } kind;
  std::string detail;
};

struct EntryInfo {
  std::string name;         // decoded: UTF-8 when flagged, else code page 437; invalid bytes U+FFFD
  std::uint64_t size = 0;   // uncompressed size recorded in the directory
  std::uint32_t crc = 0;    // recorded CRC-32
};

// One opened entry (its local header located and checked); read it with read_entry.
class Entry {
 public:
  const EntryInfo& info() const { return info_; }

 private:
  friend class Archive;
  friend Result<std::string> read_entry(Entry& entry, std::uint64_t cap);
  struct Closer {
    void operator()(zip_file* f) const;
  };
  EntryInfo info_;
  std::unique_ptr<zip_file, Closer> file_;
};

class Archive {
 public:
  static std::expected<Archive, OpenError> open(const std::filesystem::path& path);
  // The same over bytes in memory (the bytes must outlive the archive).
  static std::expected<Archive, OpenError> open_memory(std::string_view bytes);

  std::uint64_t entry_count() const;
  // Index of the entry whose decoded name equals `name` exactly.
  std::optional<std::uint64_t> find(std::string_view name) const;
  // What the directory says of the entry at `index`, refused as `open_entry` refuses it (encrypted,
  // or neither stored nor deflate) but without locating its data.
  Result<EntryInfo> entry_info(std::uint64_t index) const;
  // Opens the entry at `index`: stored or deflate only, not encrypted, local header intact.
  Result<Entry> open_entry(std::uint64_t index) const;

 private:
  struct Closer {
    void operator()(::zip* z) const;
  };
  std::unique_ptr<::zip, Closer> zip_;
};

// Reads an opened entry whole. Refused before reading when the recorded size is above `cap`; the
// read stops at the recorded size (content beyond it is an error, as is less), and the CRC-32 of
// what was read must equal the recorded one.
Result<std::string> read_entry(Entry& entry, std::uint64_t cap);
// The same, and the content must be valid UTF-8 (a byte-order mark stays part of the text).
Result<std::string> read_text_entry(Entry& entry, std::uint64_t cap);

std::uint32_t crc32(std::string_view bytes);

}  // namespace orvik::epub
