/*
 * Opens a ZIP from a path or from memory through the function table `zip_api()`, then finds
 * entries and reads them whole. Control runs from `open` or `open_memory` to an index, from `find`
 * or from counting, then to `open_entry` and `read_entry`. `Archive` and `Entry` each hold one
 * libzip handle that its `Closer` releases. An entry reads through its archive's handle, so the
 * archive must still be open while the entry is read.
 */
#include "epub/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/zip_api.hpp"

namespace orvik::epub {

namespace {

std::string zip_code_text(int code) {
  zip_error_t ze;
  zip_api().error_init_with_code(&ze, code);
  std::string s = zip_api().error_strerror(&ze);
  zip_api().error_fini(&ze);
  return s;
}

std::string zip_error_text(zip_error_t* ze) { return ze ? zip_api().error_strerror(ze) : "unknown ZIP error"; }

// Each slot holds the remainder of one byte value after eight steps of the reflected polynomial
// 0xEDB88320. Index 128 is shifted seven times down to 1, and the eighth step turns that into
// 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

}  // namespace

// Starting from all ones makes leading zero bytes count. The final inversion gives the form ZIP
// records: empty input yields 0, "123456789" yields 0xCBF43926.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Discarding frees the archive without the write-back step that a normal libzip close has.
void Archive::Closer::operator()(::zip* z) const { zip_api().discard(z); }
void Entry::Closer::operator()(zip_file* f) const { zip_api().fclose(f); }

std::expected<Archive, OpenError> Archive::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpenError{OpenError::Kind::File, std::strerror(errno)});
  int err = 0;
  // On success the archive owns the descriptor.
  ::zip* z = zip_api().fdopen(fd, ZIP_RDONLY, &err);
  // A failed `fdopen` leaves the descriptor with the caller, so it is closed here.
  if (!z) {
    ::close(fd);
    return std::unexpected(OpenError{OpenError::Kind::Zip, zip_code_text(err)});
  }
  Archive a;
  a.zip_.reset(z);
  return a;
}

std::expected<Archive, OpenError> Archive::open_memory(std::string_view bytes) {
  zip_error_t ze;
  zip_api().error_init(&ze);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* src = zip_api().source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    std::string msg = zip_error_text(&ze);
    zip_api().error_fini(&ze);
    return std::unexpected(OpenError{OpenError::Kind::Zip, msg});
  }
  ::zip* z = zip_api().open_from_source(src, ZIP_RDONLY, &ze);
  // Without an archive to own it, the source must be freed here; after a successful open the
  // archive frees it. The message is copied before `error_fini` releases its text.
  if (!z) {
    std::string msg = zip_error_text(&ze);
    zip_api().error_fini(&ze);
    zip_api().source_free(src);
    return std::unexpected(OpenError{OpenError::Kind::Zip, msg});
  }
  zip_api().error_fini(&ze);
  Archive a;
  a.zip_.reset(z);
  return a;
}

std::uint64_t Archive::entry_count() const {
  zip_int64_t n = zip_api().get_num_entries(zip_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> Archive::find(std::string_view name) const {
  std::string n(name);
  // A name with an embedded NUL can name no entry.
  if (n.find('\0') != std::string::npos) return std::nullopt;
  zip_int64_t i = zip_api().name_locate(zip_.get(), n.c_str(), ZIP_FL_ENC_STRICT);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

Result<EntryInfo> Archive::entry_info(std::uint64_t index) const {
  zip_stat_t st;
  zip_api().stat_init(&st);
  if (zip_api().stat_index(zip_.get(), index, ZIP_FL_ENC_STRICT, &st) != 0)
    return fail(zip_error_text(zip_api().get_error(zip_.get())));
  EntryInfo info;
  info.name = st.name ? utf8_lossy(st.name) : std::string();
  // A size missing from the directory becomes 0, and `read_entry` then refuses the entry as soon
  // as its probe finds a byte.
  info.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  info.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return fail(fmt::format("entry {} is encrypted", info.name));
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
    return fail(fmt::format("entry {} uses an unsupported compression method", info.name));
  return info;
}

Result<Entry> Archive::open_entry(std::uint64_t index) const {
  auto info = entry_info(index);
  if (!info) return fail(info.error());
  Entry e;
  e.info_ = std::move(*info);
  // Opening locates the data through the local header and checks it.
  zip_file_t* f = zip_api().fopen_index(zip_.get(), index, 0);
  if (!f) return fail(zip_error_text(zip_api().get_error(zip_.get())));
  e.file_.reset(f);
  return e;
}

Result<std::string> read_entry(Entry& entry, std::uint64_t cap) {
  const EntryInfo& info = entry.info();
  // The recorded size is checked before it is used to allocate; a size equal to `cap` passes.
  if (info.size > cap) return fail(fmt::format("entry {} is larger than {} bytes", info.name, cap));
  std::string out(static_cast<std::size_t>(info.size), '\0');
  std::size_t got = 0;
  // One `fread` may deliver less than asked, so `got` moves the target forward until the recorded
  // size is filled. The entry is used up by this: a second read of one that has content fails as
  // too short.
  while (got < out.size()) {
    zip_int64_t n = zip_api().fread(entry.file_.get(), out.data() + got, out.size() - got);
    if (n < 0) return fail(zip_error_text(zip_api().file_get_error(entry.file_.get())));
    if (n == 0) return fail(fmt::format("entry {} is shorter than its recorded size", info.name));
    got += static_cast<std::size_t>(n);
  }
  // Content beyond the recorded size is never taken in.
  char probe = 0;
  zip_int64_t extra = zip_api().fread(entry.file_.get(), &probe, 1);
  if (extra > 0) return fail(fmt::format("entry {} is longer than its recorded size", info.name));
  if (crc32(out) != info.crc) return fail(fmt::format("CRC-32 mismatch in {}", info.name));
  return out;
}

Result<std::string> read_text_entry(Entry& entry, std::uint64_t cap) {
  auto bytes = read_entry(entry, cap);
  if (!bytes) return bytes;
  if (!utf8_valid(*bytes)) return fail(fmt::format("{} is not valid UTF-8", entry.info().name));
  return bytes;
}

}  // namespace orvik::epub
