#include "common/chapter_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "common/atomic_store.hpp"

namespace orvik {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char kFlags = 0x04 | 0x08;  // FEXTRA, FNAME
constexpr std::size_t kFixed = 24;             // fixed header, XLEN and the 'O','V' subfield
constexpr std::size_t kMaxName = 512;
constexpr const char* kSuffix = ".xhtml";
// The header's XFL byte: 2 ("maximum compression") marks a member deflated as the output book
// deflates; members written before then carry 0.
constexpr unsigned char kBookDeflate = 2;

void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool safe_sid(const std::string& sid) {
  return !sid.empty() && sid.size() < kMaxName - 8 && sid.find('/') == std::string::npos &&
         sid.find('\0') == std::string::npos && sid != "." && sid != "..";
}

fs::path pack_path(const fs::path& book_dir) { return book_dir / "chapters" / kTranslatedPackName; }

ssize_t pread_full(int fd, void* buf, std::size_t n, std::uint64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

struct Scanned {
  std::string sid;
  std::uint64_t offset;
  std::uint32_t length, text_size, mtime;
  std::size_t header;
  bool as_book;
};

// The whole members of a pack in file order; `end` is where the last whole one ends. Scanning
// stops at the first bytes that are not a whole member (the tail a crash cut short).
std::vector<Scanned> scan(int fd, std::uint64_t& end) {
  std::vector<Scanned> out;
  end = 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The pack is read a window at a time: a window holds the headers of the many small members
  // a book's chapters make, and is read again from a header that does not fit in it.
  constexpr std::size_t kWindow = 16384;
  static_assert(kWindow >= kFixed + kMaxName);
  std::vector<unsigned char> window(kWindow);
  std::uint64_t window_at = 0;
  std::size_t window_bytes = 0;
  std::uint64_t off = 0;
  while (off + kFixed + 2 + 8 <= size) {
    // The header is read whole when the file holds it whole (its name at most kMaxName bytes).
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFixed + kMaxName, size - off));
    if (off < window_at || off + want > window_at + window_bytes) {
      ssize_t got = pread_full(fd, window.data(), window.size(), off);
      if (got < 0) break;
      window_at = off;
      window_bytes = static_cast<std::size_t>(got);
    }
    const unsigned char* buf = window.data() + (off - window_at);
    const auto n = static_cast<ssize_t>(std::min<std::uint64_t>(kFixed + kMaxName, window_at + window_bytes - off));
    if (n < static_cast<ssize_t>(kFixed + 2)) break;
    if (buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 8 || buf[3] != kFlags || get16(buf + 10) != 12 || buf[12] != 'O' ||
        buf[13] != 'V' || get16(buf + 14) != 8)
      break;
    std::uint32_t length = get32(buf + 16), text_size = get32(buf + 20);
    const unsigned char* name = buf + kFixed;
    const auto* nul = static_cast<const unsigned char*>(std::memchr(name, 0, static_cast<std::size_t>(n) - kFixed));
    if (!nul) break;
    std::string file(reinterpret_cast<const char*>(name), static_cast<std::size_t>(nul - name));
    std::size_t header = kFixed + file.size() + 1;
    if (length < header + 8 || off + length > size || !file.ends_with(kSuffix)) break;
    std::string sid = file.substr(0, file.size() - std::strlen(kSuffix));
    if (!safe_sid(sid)) break;
    out.push_back({std::move(sid), off, length, text_size, get32(buf + 4), header, buf[8] == kBookDeflate});
    off += length;
  }
  end = off;
  return out;
}

std::uint32_t crc_of(const std::string& text) {
  return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::optional<std::string> inflate_raw(const char* data, std::size_t n, std::uint32_t text_size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out(text_size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // An empty chapter still needs room for inflate to finish into.
  char spare;
  if (text_size == 0) {
    z.next_out = reinterpret_cast<Bytef*>(&spare);
    z.avail_out = 1;
  }
  int rc = inflate(&z, Z_FINISH);
  bool whole = rc == Z_STREAM_END && z.total_out == text_size;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// Writers in this process, and where each pack they wrote to ended after their last write.
std::mutex& writer_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::uint64_t>& known_ends() {
  static std::map<std::string, std::uint64_t> m;
  return m;
}
// The packs whose folders held no chapter file of the kind older versions wrote (sid.xhtml) when
// this process first wrote to them: writing a chapter there has no such file to take away.
std::set<std::string>& without_loose_files() {
  static std::set<std::string> s;
  return s;
}
bool any_loose_file(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec))
    if (it->path().extension() == kSuffix) return true;
  return static_cast<bool>(ec);  // a folder that cannot be read is taken to hold some
}

}  // namespace

DeflatedText deflate_as_book(const std::string& text) {
  if (text.size() > 0xFFFFFFFFu) throw std::runtime_error("chapter too large for the chapter pack");
  // libzip's own settings for a deflated entry: the best compression, the most memory, no header.
  // Each thread keeps its deflater (some 270 KiB of state) from chapter to chapter, and the room
  // it deflates into: a reset stream deflates as a new one does.
  struct Deflater {
    z_stream z{};
    bool ready = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
    std::string room;
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
      if (ready) deflateEnd(&z);
    }
  };
  thread_local Deflater deflater;
  if (!deflater.ready || deflateReset(&deflater.z) != Z_OK) throw std::runtime_error("deflate could not start");
  z_stream& z = deflater.z;
  std::string& room = deflater.room;
  const std::size_t bound = deflateBound(&z, static_cast<uLong>(text.size()));
  if (room.size() < bound) room.resize(bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(room.data());
  z.avail_out = static_cast<uInt>(bound);
  int rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  // The stream is kept (a run holds its chapters' for the output book): it takes only its size.
  DeflatedText out;
  out.data.assign(room.data(), z.total_out);
  out.crc = crc_of(text);
  out.size = static_cast<std::uint32_t>(text.size());
  return out;
}

std::string pack_member(const std::string& sid, const std::string& text, DeflatedText* as_entry) {
  if (text.size() > 0xFFFFFFFFu) throw std::runtime_error("chapter too large for the chapter pack");
  DeflatedText deflated = deflate_as_book(text);
  const std::string& body = deflated.data;
  std::string name = sid + kSuffix;
  std::size_t length = kFixed + name.size() + 1 + body.size() + 8;
  if (length > 0xFFFFFFFFu) throw std::runtime_error("chapter too large for the chapter pack");
  std::string m;
  m.reserve(length);
  m += std::string{'\x1f', '\x8b', '\x08', static_cast<char>(kFlags)};
  put32(m, static_cast<std::uint32_t>(std::time(nullptr)));
  m += std::string{static_cast<char>(kBookDeflate), '\x03'};
  m += std::string{'\x0c', 0, 'O', 'V', '\x08', 0};
  put32(m, static_cast<std::uint32_t>(length));
  put32(m, static_cast<std::uint32_t>(text.size()));
  m += name;
  m.push_back('\0');
  m += body;
  put32(m, deflated.crc);
  put32(m, static_cast<std::uint32_t>(text.size()));
  if (as_entry) *as_entry = std::move(deflated);
  return m;
}

TranslatedChapters TranslatedChapters::open(const fs::path& book_dir) { return open_folder(book_dir / "chapters"); }

TranslatedChapters TranslatedChapters::open_folder(const fs::path& chapters_dir) {
  TranslatedChapters t;
  t.dir_ = chapters_dir;
  t.fd_ = ::open((chapters_dir / kTranslatedPackName).c_str(), O_RDONLY | O_CLOEXEC);
  if (t.fd_ >= 0) {
    std::uint64_t end = 0;
    for (auto& m : scan(t.fd_, end)) t.members_[m.sid] = Member{m.offset, m.length, m.text_size, m.mtime, m.header, m.as_book};
  }
  std::error_code ec;
  for (fs::directory_iterator it(t.dir_, ec), last; !ec && it != last; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != kSuffix) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    auto size = it->file_size(fec);
    t.files_[p.stem().string()] = fec ? 0 : size;
  }
  return t;
}

TranslatedChapters::TranslatedChapters(TranslatedChapters&& o) noexcept
    : dir_(std::move(o.dir_)), fd_(o.fd_), members_(std::move(o.members_)), files_(std::move(o.files_)) {
  o.fd_ = -1;
}

TranslatedChapters& TranslatedChapters::operator=(TranslatedChapters&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    dir_ = std::move(o.dir_);
    fd_ = o.fd_;
    members_ = std::move(o.members_);
    files_ = std::move(o.files_);
    o.fd_ = -1;
  }
  return *this;
}

TranslatedChapters::~TranslatedChapters() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> TranslatedChapters::raw(const Member& m) const {
  if (fd_ < 0) return std::nullopt;
  std::string raw(m.length, '\0');
  if (pread_full(fd_, raw.data(), raw.size(), m.offset) != static_cast<ssize_t>(raw.size())) return std::nullopt;
  return raw;
}

std::optional<std::string> TranslatedChapters::read(const std::string& sid) const {
  if (auto it = members_.find(sid); it != members_.end() && fd_ >= 0) {
    const Member& m = it->second;
    auto raw = this->raw(m);
    if (!raw) return std::nullopt;
    const auto* tail = reinterpret_cast<const unsigned char*>(raw->data() + raw->size() - 8);
    auto text = inflate_raw(raw->data() + m.header, raw->size() - m.header - 8, m.text_size);
    if (!text || get32(tail + 4) != m.text_size || get32(tail) != crc_of(*text)) return std::nullopt;
    return text;
  }
  if (!safe_sid(sid)) return std::nullopt;
  return read_file(dir_ / (sid + kSuffix));
}

std::optional<DeflatedText> TranslatedChapters::deflated(const std::string& sid) const {
  auto it = members_.find(sid);
  if (it == members_.end() || !it->second.as_book) return std::nullopt;
  const Member& m = it->second;
  auto raw = this->raw(m);
  if (!raw) return std::nullopt;
  const auto* tail = reinterpret_cast<const unsigned char*>(raw->data() + raw->size() - 8);
  DeflatedText out;
  out.crc = get32(tail);
  out.size = get32(tail + 4);
  // The member goes into the book unread, so it is checked as a read would check it.
  auto text = inflate_raw(raw->data() + m.header, raw->size() - m.header - 8, m.text_size);
  if (!text || out.size != m.text_size || out.crc != crc_of(*text)) return std::nullopt;
  out.data = raw->substr(m.header, raw->size() - m.header - 8);
  return out;
}

bool TranslatedChapters::has(const std::string& sid) const { return members_.contains(sid) || files_.contains(sid); }

std::vector<std::string> TranslatedChapters::ids() const {
  std::set<std::string> all;
  for (const auto& [sid, m] : members_) all.insert(sid);
  for (const auto& [sid, size] : files_) all.insert(sid);
  return {all.begin(), all.end()};
}

std::uint64_t TranslatedChapters::size(const std::string& sid) const {
  if (auto it = members_.find(sid); it != members_.end()) return it->second.text_size;
  if (auto it = files_.find(sid); it != files_.end()) return it->second;
  return 0;
}

std::optional<double> TranslatedChapters::written_at(const std::string& sid) const {
  if (auto it = members_.find(sid); it != members_.end()) return static_cast<double>(it->second.mtime);
  if (!safe_sid(sid)) return std::nullopt;
  struct stat st{};
  fs::path file = dir_ / (sid + kSuffix);
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::optional<std::string> read_translated_chapter(const fs::path& book_dir, const std::string& sid) {
  return TranslatedChapters::open(book_dir).read(sid);
}

Status write_translated_chapter(const fs::path& book_dir, const std::string& sid, const std::string& text,
                                DeflatedText* as_entry) {
  if (!safe_sid(sid)) return fail(fmt::format("invalid chapter id {}", sid));
  std::string member;
  try {
    member = pack_member(sid, text, as_entry);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  fs::path pack = pack_path(book_dir);
  std::error_code ec;
  std::lock_guard lk(writer_mutex());
  constexpr int kOpenFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(pack.c_str(), kOpenFlags, 0644);
  if (fd < 0 && errno == ENOENT) {
    // The folder is made with the book's first translated chapter.
    fs::create_directories(pack.parent_path(), ec);
    fd = ::open(pack.c_str(), kOpenFlags, 0644);
  }
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", pack.string(), std::strerror(errno)));
  // On a failed write the pack is cut back to where it ended before.
  auto failed = [&](std::optional<std::uint64_t> keep) {
    int err = errno;
    if (keep) {
      int rc = ::ftruncate(fd, static_cast<off_t>(*keep));
      (void)rc;
    }
    ::close(fd);
    return fail(fmt::format("cannot write {}: {}", pack.string(), std::strerror(err)));
  };
  // A member a crash cut short is cut off before anything follows it. The pack is looked through
  // when this process has not written to it yet or it has changed since.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed(std::nullopt);
  auto before = static_cast<std::uint64_t>(st.st_size);
  auto known = known_ends().find(pack.string());
  if (known == known_ends().end() || known->second != before) {
    if (any_loose_file(pack.parent_path())) without_loose_files().erase(pack.string());
    else without_loose_files().insert(pack.string());
    std::uint64_t end = 0;
    (void)scan(fd, end);
    if (before > end) {
      if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return failed(std::nullopt);
      before = end;
    }
  }
  std::size_t off = 0;
  while (off < member.size()) {
    ssize_t n = ::write(fd, member.data() + off, member.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(before);
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  known_ends()[pack.string()] = before + member.size();
  if (!without_loose_files().contains(pack.string())) fs::remove(pack.parent_path() / (sid + kSuffix), ec);
  return {};
}

Status compact_translated_chapters(const fs::path& book_dir) {
  fs::path pack = pack_path(book_dir);
  std::lock_guard lk(writer_mutex());
  int fd = ::open(pack.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::uint64_t end = 0;
  auto members = scan(fd, end);
  std::map<std::string, std::size_t> newest;
  for (std::size_t i = 0; i < members.size(); ++i) newest[members[i].sid] = i;
  std::uint64_t live = 0;
  for (const auto& [sid, i] : newest) live += members[i].length;
  if (live * 2 >= end) {
    ::close(fd);
    return {};
  }
  std::string text;
  text.reserve(live);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (newest[members[i].sid] != i) continue;
    std::string raw(members[i].length, '\0');
    if (pread_full(fd, raw.data(), raw.size(), members[i].offset) != static_cast<ssize_t>(raw.size())) {
      ::close(fd);
      return fail(fmt::format("cannot read {}", pack.string()));
    }
    text += raw;
  }
  ::close(fd);
  known_ends().erase(pack.string());
  return write_text_atomic(pack, text, StoreWriteOptions{0644, 0755});
}

}  // namespace orvik
