/*
 * Reads EPUB books and writes changed copies of them. A book is opened as a ZIP archive whose
 * handle is guarded by one lock; the container file leads to the package document, from which come
 * the metadata, the manifest and the spine, and the spine is then reduced to a list of chapters
 * with unique ids. Writing goes the other way: entries are taken from replaced texts,
 * ready-deflated texts or the source archive, assembled in memory or in a file, and moved into
 * place. Finished books and plain copies both go into a temporary file beside the target that is
 * renamed at the end, so an existing target is not seen half written.
 */
#include "epub.hpp"
#include "markup_depth.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// The whole file, when it is a regular file of at most `limit` bytes.
std::optional<std::string> small_file_bytes(const fs::path& path, std::uintmax_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  // The size and type are taken from the open descriptor and not from the path, so they belong to
  // the very file that is read. Folders, devices and pipes fail the regular-file test and yield
  // nullopt.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    // A read may deliver less than asked for, so the loop goes on until the stated size is
    // reached, the file ends or an error occurs. Interrupted calls are repeated.
    while (have < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    // A file that changed size while it was read is opened from the disk instead.
    if (have == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

}  // namespace

// Opens the archive read-only and lists its entry names. Both ways of opening leave their reason
// in ze, so one error path below serves for both, and a failure leaves nothing open.
Result<std::unique_ptr<ZipArchive>> ZipArchive::open(const fs::path& path) {
  std::unique_ptr<ZipArchive> a(new ZipArchive());
  zip_error_t ze;
  zip_error_init(&ze);
  ::zip* z = nullptr;
  // A book of a usual size is read once into memory: readers on several threads then take their
  // entries from there instead of seeking and reading the file one at a time under the lock.
  if (auto bytes = small_file_bytes(path, kArchiveInMemory)) {
    // The bytes move into the archive object before the source is made, because libzip is told not
    // to take them over and keeps pointing at them. They must stay unchanged for as long as zip_
    // is open.
    a->bytes_ = std::move(*bytes);
    if (zip_source_t* src = zip_source_buffer_create(a->bytes_.data(), a->bytes_.size(), 0, &ze)) {
      z = zip_open_from_source(src, ZIP_RDONLY, &ze);
      // A successful open takes over the source; after a failed one it still belongs to this code
      // and has to be freed here.
      if (!z) zip_source_free(src);
    }
  } else {
    int err = 0;
    z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) zip_error_set(&ze, err, 0);
  }
  if (!z) {
    std::string msg = fmt::format("cannot open EPUB {}: {}", path.string(), zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return fail(msg);
  }
  zip_error_fini(&ze);
  a->zip_ = z;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The names are asked for in UTF-8, with libzip guessing the encoding of those not marked as
    // such. Entries without a readable name are left out, so a position in names_ need not equal
    // the entry's index in the archive.
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name) a->names_.emplace_back(name);
  }
  return a;
}

// Closes the handle without writing anything. The in-memory bytes are a member and are destroyed
// after this body has run, so libzip does not outlive the buffer it reads from.
ZipArchive::~ZipArchive() {
  if (zip_) zip_discard(zip_);
}

// Takes the lock because a libzip handle must not be used by two threads at once. The name must
// match exactly, including case.
bool ZipArchive::has(const std::string& name) const {
  std::lock_guard lk(mu_);
  return zip_name_locate(zip_, name.c_str(), 0) >= 0;
}

namespace {

// An entry read through libzip, which inflates it and checks its CRC. The archive's lock held.
std::optional<std::string> read_through_libzip(::zip* z, zip_uint64_t idx) {
  zip_file_t* f = zip_fopen_index(z, idx, 0);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    zip_int64_t got = zip_fread(f, buf, sizeof buf);
    // A negative result also covers a checksum mismatch found at the end of the entry, so text
    // that was read but is damaged is thrown away and not returned.
    if (got < 0) {
      zip_fclose(f);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    // Counts what actually came out, since the stated size may be missing or untrue. More than 512
    // MiB ends the read with nullopt.
    if (out.size() > (512u << 20)) {
      zip_fclose(f);
      return std::nullopt;
    }
  }
  zip_fclose(f);
  return out;
}

// A raw deflate stream inflated to exactly `size` bytes whose CRC-32 is `crc`; nullopt otherwise.
std::optional<std::string> inflate_entry(const std::string& raw, std::uint64_t size, std::uint32_t crc) {
  // Each thread keeps its inflater (its state and window) from entry to entry.
  struct Inflater {
    z_stream z{};
    // A negative window size tells zlib to expect a bare deflate stream, which is how ZIP stores
    // entries, without the zlib header and trailer.
    bool ready = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    Inflater() = default;
    // zlib's internal state points back to its z_stream, so a copied inflater would not work, and
    // both copies would try to free the same state.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
      if (ready) inflateEnd(&z);
    }
  };
  thread_local Inflater inflater;
  // The reset clears the input position and total_out left by this thread's previous entry, which
  // may also have stopped halfway with an error.
  if (!inflater.ready || inflateReset(&inflater.z) != Z_OK) return std::nullopt;
  z_stream& z = inflater.z;
  // The buffer has exactly the stated size, so the entry is inflated in a single call. The caller
  // limits both sizes to 512 MiB, which keeps the casts to zlib's 32-bit counts from cutting
  // anything off.
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // Both conditions are needed: a stream longer than stated runs out of room before its end
  // marker, and a shorter one ends properly but with too few bytes.
  bool whole = rc == Z_STREAM_END && z.total_out == size;
  if (!whole) return std::nullopt;
  // Raw reading bypasses libzip's own checksum test, so it is made here.
  if (::crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != crc) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> ZipArchive::read(const std::string& name) const {
  // A deflated entry's compressed bytes are taken under the lock and inflated outside it, so that
  // several threads reading chapters inflate side by side; anything else (and a deflated entry
  // whose inflated bytes do not match what the archive says of them) is read through libzip.
  std::string raw;
  zip_stat_t st;
  zip_int64_t idx;
  {
    std::lock_guard lk(mu_);
    idx = zip_name_locate(zip_, name.c_str(), 0);
    if (idx < 0) return std::nullopt;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0) return std::nullopt;
    // A guard against archives that claim absurd sizes.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > (512ull << 20)) return std::nullopt;
    // The raw path relies on all five of these values. If the archive leaves one unstated, or the
    // entry is encrypted or not deflated, libzip does the whole job under the lock.
    constexpr zip_uint64_t kKnown = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                                    ZIP_STAT_ENCRYPTION_METHOD;
    const bool raw_deflate = (st.valid & kKnown) == kKnown && st.comp_method == ZIP_CM_DEFLATE &&
                             st.encryption_method == ZIP_EM_NONE && st.comp_size <= (512ull << 20);
    if (!raw_deflate) return read_through_libzip(zip_, static_cast<zip_uint64_t>(idx));
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), ZIP_FL_COMPRESSED);
    if (!f) return read_through_libzip(zip_, static_cast<zip_uint64_t>(idx));
    raw.resize(st.comp_size);
    std::size_t have = 0;
    while (have < raw.size()) {
      zip_int64_t got = zip_fread(f, raw.data() + have, raw.size() - have);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    zip_fclose(f);
    // A short raw read means the compressed bytes are incomplete, and inflating them would fail;
    // libzip gets to try the entry from the start.
    if (have != raw.size()) return read_through_libzip(zip_, static_cast<zip_uint64_t>(idx));
  }
  // The lock has been released by now, so this is the part that runs in parallel. On a mismatch
  // the lock is taken again for the slower read; idx still holds because the archive is open
  // read-only.
  if (auto text = inflate_entry(raw, st.size, st.crc)) return text;
  std::lock_guard lk(mu_);
  return read_through_libzip(zip_, static_cast<zip_uint64_t>(idx));
}

// Adds up the sizes the archive states without inflating anything. Entries with no stated size
// count as nothing, so the sum is a claim by the archive and not a measurement.
std::uint64_t ZipArchive::unpacked_size() const {
  std::lock_guard lk(mu_);
  std::uint64_t total = 0;
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) total += st.size;
  }
  return total;
}

// Brings an entry name into one canonical form, so that different spellings of a path compare
// equal. "OEBPS/./text//a.xhtml" becomes "OEBPS/text/a.xhtml", a leading slash disappears, and a
// trailing slash is kept because it marks a folder. A name that climbs above the root, such as
// "../a", gives an empty string, which callers treat as an entry to skip.
std::string normalized_entry_name(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool dir = name.ends_with('/');
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string seg = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  if (dir && !out.empty()) out.push_back('/');
  return out;
}

// Returns the first item with this id, or null. The pointer leads into the manifest vector and is
// valid until that vector changes.
const ManifestItem* EpubBook::item(const std::string& id) const {
  for (const auto& m : manifest)
    if (m.id == id) return &m;
  return nullptr;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns a link from the package document into an entry name. With base "OEBPS/" and
// "../Images/a%20b.jpg#x" the fragment goes, the escape becomes a space, and "OEBPS/../Images/a
// b.jpg" is reduced to "Images/a b.jpg". The base must be empty or end with a slash, since it is
// simply put in front. An empty result means the path leaves the archive.
std::string resolve_href(const std::string& base_dir, const std::string& href_in) {
  // The fragment is cut before decoding, so an escaped "%23" stays part of the file name as a
  // number sign.
  std::string href = href_in.substr(0, href_in.find('#'));
  std::string decoded;
  for (std::size_t i = 0; i < href.size(); ++i) {
    // A percent sign without two hex digits after it is kept as an ordinary character, so a name
    // like "100%.xhtml" survives.
    if (href[i] == '%' && i + 2 < href.size() &&
        hexval(href[i + 1]) >= 0 && hexval(href[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexval(href[i + 1]) * 16 + hexval(href[i + 2])));
      i += 2;
    } else {
      decoded.push_back(href[i]);
    }
  }
  std::string joined = decoded.starts_with('/') ? decoded.substr(1) : base_dir + decoded;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    std::string seg = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// The XML parser keeps prefixes as part of the name, so "opf:item" and "item" have to be made
// equal here. The result points into the node's own name and is valid as long as the document is.
static const char* local_name(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// Returns an empty node when there is no such child. pugixml lets callers read attributes and
// children of an empty node and finds none, so they need no test of their own.
static pugi::xml_node child_local(const pugi::xml_node& parent, const char* name) {
  for (auto c : parent.children())
    if (c.type() == pugi::node_element && std::strcmp(local_name(c), name) == 0) return c;
  return {};
}

// Joins the text at every depth below the node, so a title with inline markup comes out whole.
// White space is trimmed at both ends and left alone inside.
static std::string text_of(const pugi::xml_node& n) {
  std::string s;
  for (auto d : n.select_nodes(".//text()")) s += d.node().value();
  std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Follows the chain from the container file to the package document and collects the book's
// metadata, manifest and spine. A missing or unreadable link in that chain, or an empty spine, is
// an error; missing metadata is not and leaves the fields empty.
Result<EpubBook> read_epub(const ZipArchive& zip) {
  auto container = zip.read("META-INF/container.xml");
  if (!container) return fail("not an EPUB: META-INF/container.xml is missing");
  pugi::xml_document cdoc;
  try {
    if (!load_markup(cdoc, *container)) return fail("not an EPUB: META-INF/container.xml cannot be read");
  } catch (const MarkupTooDeep&) {
    return fail("not an EPUB: META-INF/container.xml is nested too deeply to read");
  }
  std::string opf_path;
  for (auto x : cdoc.select_nodes("//*[local-name()='rootfile']")) {
    std::string mt = x.node().attribute("media-type").value();
    // The first rootfile that is a package document, or does not state its type, is taken; other
    // renditions, a PDF for instance, are passed over.
    if (mt.empty() || mt == "application/oebps-package+xml") {
      opf_path = x.node().attribute("full-path").value();
      break;
    }
  }
  if (opf_path.empty()) return fail("not an EPUB: the container names no package document");
  auto opf = zip.read(opf_path);
  if (!opf) return fail(fmt::format("not an EPUB: package document {} is missing", opf_path));
  pugi::xml_document odoc;
  try {
    if (!load_markup(odoc, *opf)) return fail(fmt::format("not an EPUB: package document {} cannot be read", opf_path));
  } catch (const MarkupTooDeep&) {
    return fail(fmt::format("not an EPUB: package document {} is nested too deeply to read", opf_path));
  }

  EpubBook book;
  book.opf_path = opf_path;
  auto slash = opf_path.rfind('/');
  // Keeps the trailing slash that resolve_href needs: "OEBPS/content.opf" gives "OEBPS/", and a
  // package document at the root gives an empty folder.
  book.opf_dir = slash == std::string::npos ? "" : opf_path.substr(0, slash + 1);
  pugi::xml_node pkg = odoc.document_element();
  book.version = pkg.attribute("version").value();
  pugi::xml_node meta = child_local(pkg, "metadata");
  std::string cover_id;
  // Creators that are not authors (an illustrator, an editor) say so by their role: the EPUB 2
  // attribute, or an EPUB 3 refinement of the creator's id.
  std::set<std::string> not_authors;
  std::string first_creator;
  // A separate pass ahead of the main one, because a refinement usually stands after the creator
  // it describes. A refines value of "#c2" with a role other than "aut" puts "c2" on the list.
  for (auto c : meta.children()) {
    if (c.type() != pugi::node_element || std::string(local_name(c)) != "meta") continue;
    std::string refines = c.attribute("refines").value();
    if (std::string(c.attribute("property").value()) == "role" && refines.size() > 1 && refines[0] == '#' && text_of(c) != "aut")
      not_authors.insert(refines.substr(1));
  }
  for (auto c : meta.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string ln = local_name(c);
    if (ln == "title" && book.title.empty()) book.title = text_of(c);
    if (ln == "creator") {
      std::string role;
      for (auto a : c.attributes())
        if (std::string_view(a.name()) == "role" || std::string_view(a.name()).ends_with(":role")) role = a.value();
      std::string name = text_of(c);
      // Remembered whatever the role, so that a book which names just an editor or illustrator
      // still gets a name further down.
      if (first_creator.empty()) first_creator = name;
      bool author = (role.empty() || role == "aut") && !not_authors.count(c.attribute("id").value());
      // Several authors are named together, as the book's title page does.
      if (author && !name.empty()) book.author += (book.author.empty() ? "" : " & ") + name;
    }
    if (ln == "language" && book.language.empty()) book.language = text_of(c);
    if (ln == "meta" && std::string(c.attribute("name").value()) == "cover")
      cover_id = c.attribute("content").value();
  }
  if (book.author.empty()) book.author = first_creator;
  pugi::xml_node manifest = child_local(pkg, "manifest");
  for (auto c : manifest.children()) {
    if (c.type() != pugi::node_element || std::strcmp(local_name(c), "item") != 0) continue;
    ManifestItem it;
    it.id = c.attribute("id").value();
    it.href = c.attribute("href").value();
    it.path = resolve_href(book.opf_dir, it.href);
    it.media_type = c.attribute("media-type").value();
    it.properties = c.attribute("properties").value();
    // Links that lead out of the archive have an empty path and are dropped; a spine entry naming
    // such an item later finds nothing and is skipped.
    if (it.path.empty()) continue;
    book.manifest.push_back(std::move(it));
  }
  pugi::xml_node spine = child_local(pkg, "spine");
  for (auto c : spine.children()) {
    if (c.type() != pugi::node_element || std::strcmp(local_name(c), "itemref") != 0) continue;
    SpineItem s;
    s.idref = c.attribute("idref").value();
    // Reading order counts as linear unless the attribute says "no", so a missing attribute means
    // linear.
    s.linear = std::string(c.attribute("linear").value()) != "no";
    book.spine.push_back(std::move(s));
  }
  for (const auto& m : book.manifest) {
    if (m.properties.find("cover-image") != std::string::npos) book.cover_path = m.path;
    if (m.properties.find("nav") != std::string::npos) book.nav_path = m.path;
  }
  // The older cover entry in the metadata is used when no manifest item was marked as the cover.
  // It must name an image, because its id can also point at a cover page.
  if (!book.cover_path && !cover_id.empty())
    if (auto* it = book.item(cover_id); it && it->media_type.starts_with("image/")) book.cover_path = it->path;
  if (book.spine.empty()) return fail("not an EPUB: the spine is empty");
  return book;
}

// Lists the spine's HTML documents in reading order, each path once, with an id made of letters,
// digits, hyphens and underscores. Spine entries with an unknown id or another media type are
// passed over without an error.
std::vector<ChapterRef> spine_chapters(const EpubBook& book) {
  std::vector<ChapterRef> out;
  std::set<std::string> used;
  // Looked up once, as item() finds them (the first item of an id), so a long book costs no more per chapter.
  std::unordered_map<std::string_view, const ManifestItem*> by_id;
  // try_emplace keeps the first item when an id occurs twice, which agrees with item(). The keys
  // are views into the book's own strings, so the book must not change while the map is in use.
  for (const auto& m : book.manifest) by_id.try_emplace(m.id, &m);
  std::unordered_set<std::string_view> paths;
  for (std::size_t i = 0; i < book.spine.size(); ++i) {
    auto found = by_id.find(book.spine[i].idref);
    if (found == by_id.end()) continue;
    const ManifestItem* it = found->second;
    if (it->media_type != "application/xhtml+xml" && it->media_type != "text/html") continue;
    // A file named by several spine entries (with fragments) is one chapter.
    if (!paths.insert(it->path).second) continue;
    std::string sid;
    // Characters outside the allowed set become underscores, so "ch 1.2" turns into "ch_1_2".
    for (char c : it->id) sid.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_');
    if (sid.empty()) sid = "chapter";
    std::string base = sid;
    // Different ids can become equal after cleaning: "a b" and "a_b" both give "a_b", and the
    // second is then named "a_b_2". The count goes up until a free name is found.
    for (int n = 2; used.count(sid); ++n) sid = fmt::format("{}_{}", base, n);
    used.insert(sid);
    // The index stored is the position in the spine, so it has gaps where entries were skipped and
    // need not match the chapter's place in this list.
    out.push_back({sid, it->path, i});
  }
  return out;
}

namespace {

// Closes the descriptor at the end of the scope. Code that closes it earlier must set fd back to
// -1, or it would be closed twice.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The target must not be a symbolic link; its folder must exist.
Status check_target(const fs::path& target) {
  struct stat st;
  // lstat looks at the link itself where stat would follow it. A target that does not exist yet
  // passes.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(fmt::format("refusing to write through a symbolic link: {}", target.string()));
  std::error_code ec;
  fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (!fs::is_directory(parent, ec)) return fail(fmt::format("output folder does not exist: {}", parent.string()));
  return {};
}

// `mode`: a finished book the user saves is a document (0644); a copy in the library is private.
Result<fs::path> make_temp_beside(const fs::path& target, mode_t mode = 0644) {
  // The temporary file lies in the target's own folder because a rename replaces a file in one
  // step only within one file system. For "book.epub" with no folder the current one is used, and
  // the template is ".book.epub.XXXXXX".
  fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string tmpl = (parent / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the chosen name into the template and creates the file readable by its owner
  // alone; the fchmod afterwards sets the mode the caller wants.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(fmt::format("cannot create a temporary file beside {}: {}", target.string(), std::strerror(errno)));
  ::fchmod(fd, mode);
  ::close(fd);
  return fs::path(tmpl);
}

// The last step of both writers. The target is checked again since it may have changed while the
// data was written, and on either failure the temporary file is removed, so callers have nothing
// left to clean up.
Status finish_rename(const fs::path& tmp, const fs::path& target) {
  if (auto st = check_target(target); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string msg = fmt::format("cannot move the finished file to {}: {}", target.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return fail(msg);
  }
  return {};
}

}  // namespace

Status write_epub(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                  const fs::path& target) {
  return write_epub(source, replaced, {}, target);
}

Status write_epub(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                  const std::set<std::string>& dropped, const fs::path& target) {
  return write_epub(source, replaced, {}, dropped, target);
}

namespace {

// A libzip source of data deflated already: libzip copies it as it stands when the entry is to
// be deflated, with the CRC and sizes it states and the flags its own deflate would set.
struct DeflatedSource {
  DeflatedSource(const DeflatedText* t, std::time_t m) : text(t), mtime(m) { zip_error_init(&error); }
  ~DeflatedSource() { zip_error_fini(&error); }
  DeflatedSource(const DeflatedSource&) = delete;
  DeflatedSource& operator=(const DeflatedSource&) = delete;
  // Points at the caller's text without copying it. libzip reads it during zip_close, so the text
  // has to stay in place until then.
  const DeflatedText* text;
  std::time_t mtime;
  std::size_t at = 0;
  zip_error_t error;
};

// The callback libzip drives: it asks for the file's properties, opens, reads until 0 comes back,
// closes and at last frees. The data is handed over still compressed, and the STAT answer is what
// tells libzip so.
zip_int64_t deflated_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<DeflatedSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Rewinding here lets libzip open the source more than once and get the full data again.
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), s->text->data.size() - s->at);
      std::memcpy(data, s->text->data.data() + s->at, n);
      s->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, nullptr);
      if (!st) return -1;
      zip_stat_init(st);
      // The valid mask has to name the fields filled in below; libzip ignores a value whose bit is
      // missing and might then deflate the data a second time.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = s->text->size;
      st->comp_size = s->text->data.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->crc = s->text->crc;
      st->mtime = s->mtime;
      return sizeof(*st);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      auto* a = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, nullptr);
      if (!a) return -1;
      // What libzip's deflate at level 9 states: "maximum compression", version 2.0 to extract.
      a->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS | ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
      a->general_purpose_bit_flags = 1 << 1;
      a->general_purpose_bit_mask = 0x0006;
      a->version_needed = 20;
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // Once the source exists, libzip owns this state and ends its life here. No other code may
      // delete it after zip_source_function has succeeded.
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not offered, so libzip reads the source from front to back. The list is
      // variadic and must end with -1.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
      return -1;
  }
}

// What libzip wrote into a memory source, put into the file `path` (which exists).
Status write_memory_source(zip_source_t* memory, const fs::path& path) {
  // Opens the existing temporary file and empties it, without O_CREAT and without following a link
  // that might have taken its place.
  FdGuard fd{::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW)};
  if (fd.fd < 0) return fail(std::strerror(errno));
  if (zip_source_open(memory) != 0) return fail(zip_error_strerror(zip_source_error(memory)));
  std::vector<char> chunk(std::size_t{1} << 20);
  for (;;) {
    zip_int64_t got = zip_source_read(memory, chunk.data(), chunk.size());
    if (got < 0) {
      // The message is copied before the source is closed, since it belongs to the source's error
      // state.
      std::string why = zip_error_strerror(zip_source_error(memory));
      zip_source_close(memory);
      return fail(why);
    }
    if (got == 0) break;
    // A write may take less than the whole chunk; off keeps track of how much has gone out. An
    // interrupted call is repeated and a count of 0 counts as failure, which prevents an endless
    // loop.
    for (std::size_t off = 0; off < static_cast<std::size_t>(got);) {
      ssize_t n = ::write(fd.fd, chunk.data() + off, static_cast<std::size_t>(got) - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        zip_source_close(memory);
        return fail(n < 0 ? std::strerror(errno) : "nothing was written");
      }
      off += static_cast<std::size_t>(n);
    }
  }
  zip_source_close(memory);
  // Closed by hand to see the result, because some file systems report a failed write only at
  // close. The guard is then disarmed so the descriptor is not closed again.
  const int rc = ::close(fd.fd);
  fd.fd = -1;
  if (rc != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Status write_epub(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                  const std::map<std::string, DeflatedText>& deflated, const std::set<std::string>& dropped,
                  const fs::path& target) {
  return write_epub_with(source, replaced, deflated, dropped, target, std::nullopt);
}

Status write_epub_with(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                       const std::set<std::string>& dropped, const fs::path& target, std::optional<std::time_t> stamp) {
  return write_epub_with(source, replaced, {}, dropped, target, stamp);
}

Status write_epub_with(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                       const std::map<std::string, DeflatedText>& deflated, const std::set<std::string>& dropped,
                       const fs::path& target, std::optional<std::time_t> stamp) {
  // Checked before any work is done, so a bad target costs nothing; finish_rename repeats the
  // check at the end.
  if (auto st = check_target(target); !st) return st;
  auto tmp = make_temp_beside(target);
  if (!tmp) return fail(tmp.error());
  // libzip reads every source at zip_close: the replaced texts stay where the caller holds them,
  // the other entries are read from the source archive then, one at a time.
  std::lock_guard source_lock(source.mu_);
  // Writing to a file, libzip goes through stdio and seeks back over each entry's header when the
  // entry is written (some seven system calls an entry), into a temporary file of its own whose
  // name first seeds a random generator. A book that comes to at most kEpubAssembledInMemory
  // bytes is written into memory instead and then into the file in a few large writes.
  constexpr std::uint64_t kInMemory = kEpubAssembledInMemory;
  // An estimate of the book's size: the full length of replaced texts plus the compressed size of
  // every source entry, including those to be replaced or dropped. It tends to be too high, which
  // at worst sends a book down the file route.
  std::uint64_t bound = 0;
  for (const auto& [name, data] : replaced) bound += data.size();
  for (const auto& [name, text] : deflated) bound += text.data.size();
  for (zip_int64_t i = 0, n = zip_get_num_entries(source.zip_, 0); i < n && bound <= kInMemory; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(source.zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) {
      // An entry of unknown size makes the estimate worthless, so the limit is exceeded on purpose
      // and the file route is taken.
      bound = kInMemory + 1;
      break;
    }
    bound += st.comp_size;
  }
  zip_source_t* memory = nullptr;
  ::zip* out = nullptr;
  if (bound <= kInMemory) {
    zip_error_t ze;
    zip_error_init(&ze);
    if ((memory = zip_source_buffer_create(nullptr, 0, 0, &ze))) {
      if ((out = zip_open_from_source(memory, ZIP_TRUNCATE, &ze))) {
        zip_source_keep(memory);  // read back after zip_close
      } else {
        // If the archive cannot be opened over the memory source, the source is freed and out
        // stays null, which leads to the file route below.
        zip_source_free(memory);
        memory = nullptr;
      }
    }
    zip_error_fini(&ze);
  }
  if (!out) {
    int err = 0;
    out = zip_open(tmp->c_str(), ZIP_TRUNCATE, &err);
  }
  if (!out) {
    ::unlink(tmp->c_str());
    return fail(fmt::format("cannot create {}", target.string()));
  }
  // The memory source, given back however the writing ends.
  struct MemoryHold {
    zip_source_t* source;
    ~MemoryHold() {
      if (source) zip_source_free(source);
    }
  } memory_hold{memory};
  // A deque does not move its elements when more are added. libzip holds plain pointers to these
  // texts until zip_close, and a vector that grew would leave them dangling.
  std::deque<std::string> hold;  // the few small texts made here
  // The new entry's index, or -1.
  auto add_source = [&](const std::string& name, zip_source_t* src, bool store) -> zip_int64_t {
    if (!src) return -1;
    zip_int64_t idx = zip_file_add(out, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // A source belongs to the archive only after zip_file_add has succeeded; on failure it must
      // be freed here or it would leak.
      zip_source_free(src);
      return -1;
    }
    zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    zip_file_extra_field_delete(out, static_cast<zip_uint64_t>(idx), ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL);
    return idx;
  };
  // The data is not copied, so it must outlive zip_close. With a stamp given, the entry's time is
  // set too, so the same input does not differ by the moment of writing.
  auto add_text = [&](const std::string& name, const std::string& data, bool store) -> bool {
    zip_int64_t idx = add_source(name, zip_source_buffer(out, data.data(), data.size(), 0), store);
    if (idx < 0) return false;
    return !stamp || zip_file_set_mtime(out, static_cast<zip_uint64_t>(idx), *stamp, 0) == 0;
  };
  auto add_deflated = [&](const std::string& name, const DeflatedText& text) {
    auto* state = new DeflatedSource(&text, stamp.value_or(std::time(nullptr)));
    zip_source_t* src = zip_source_function(out, deflated_source, state);
    // If no source was made, libzip has not taken over the state and will not send the free
    // command, so it is deleted here. The null source then makes add_source return -1.
    if (!src) delete state;
    return add_source(name, src, false);
  };
  // An entry as it will be written: its replacement (its text, else its deflated text), else
  // streamed from the source archive.
  auto add_entry = [&](const std::string& source_name, const std::string& name) -> bool {
    // Replacements may be keyed by the cleaned name or by the name as the source archive spells
    // it. The cleaned one is tried first, and plain text wins over deflated text for the same
    // entry.
    auto it = replaced.find(name);
    if (it == replaced.end()) it = replaced.find(source_name);
    if (it != replaced.end()) return add_text(name, it->second, false);
    auto d = deflated.find(name);
    if (d == deflated.end()) d = deflated.find(source_name);
    if (d != deflated.end()) return add_deflated(name, d->second);
    // Goes to the source's handle directly because the source's lock is already held by this
    // function; has() or read() would try to take it again. Entries streamed this way do not
    // receive the stamp.
    zip_int64_t idx = zip_name_locate(source.zip_, source_name.c_str(), 0);
    if (idx < 0) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(source.zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0) return false;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > (512ull << 20)) return false;
    return add_source(name, zip_source_zip(out, source.zip_, static_cast<zip_uint64_t>(idx), 0, 0, -1), false) >= 0;
  };
  hold.push_back("application/epub+zip");
  // EPUB requires the mimetype entry to come first and to be stored uncompressed, so that a reader
  // can recognise the format from fixed bytes at the start of the file.
  bool ok = add_text("mimetype", hold.back(), true);
  std::set<std::string> done = {"mimetype"};
  if (ok) {
    // Written second, and required: if neither the replacements nor the source have it, the whole
    // write fails. As it is already marked done, listing it in dropped has no effect.
    ok = add_entry("META-INF/container.xml", "META-INF/container.xml");
    done.insert("META-INF/container.xml");
  }
  for (const auto& source_name : source.names()) {
    if (!ok) break;
    std::string name = normalized_entry_name(source_name);
    // Skips names that leave the archive, folders, dropped entries and names already written. Two
    // source entries that clean up to the same name therefore yield one entry, from the first of
    // them.
    if (name.empty() || done.count(name) || name.ends_with('/') || dropped.count(name)) continue;
    done.insert(name);
    ok = add_entry(source_name, name);
  }
  // Adds texts the source archive has no entry for. The dropped set is not consulted here, so a
  // name that is both dropped and replaced is still written, after the source's entries.
  for (const auto& [source_name, data] : replaced) {
    if (!ok) break;
    std::string name = normalized_entry_name(source_name);
    if (name.empty() || done.count(name)) continue;
    done.insert(name);
    ok = add_text(name, data, false);
  }
  for (const auto& [source_name, data] : deflated) {
    if (!ok) break;
    std::string name = normalized_entry_name(source_name);
    if (name.empty() || done.count(name)) continue;
    done.insert(name);
    ok = add_deflated(name, data);
  }
  if (!ok) {
    zip_discard(out);
    ::unlink(tmp->c_str());
    return fail(fmt::format("cannot assemble the output EPUB {}", target.string()));
  }
  if (zip_close(out) != 0) {
    // A failed zip_close leaves the archive open, so its error text can still be read; the discard
    // after it frees the archive and its sources.
    std::string msg = fmt::format("cannot write the output EPUB {}: {}", target.string(), zip_strerror(out));
    zip_discard(out);
    ::unlink(tmp->c_str());
    return fail(msg);
  }
  // On the memory route the temporary file is still empty at this point and gets the finished
  // archive now. On the file route zip_close has already written it.
  if (memory) {
    if (auto st = write_memory_source(memory, *tmp); !st) {
      ::unlink(tmp->c_str());
      return fail(fmt::format("cannot write the output EPUB {}: {}", target.string(), st.error()));
    }
  }
  return finish_rename(*tmp, target);
}

// Copies a file by way of a temporary one that its owner alone can read. Three methods are tried
// from cheapest to slowest, and the target gets its name only after one of them has finished.
Status copy_file_atomic(const fs::path& from, const fs::path& target) {
  if (auto st = check_target(target); !st) return st;
  auto tmp = make_temp_beside(target, 0600);
  if (!tmp) return fail(tmp.error());
  FdGuard in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  FdGuard out{::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0 || out.fd < 0) {
    ::unlink(tmp->c_str());
    return fail(fmt::format("cannot copy {}: {}", from.string(), std::strerror(errno)));
  }
  // A file system that shares extents takes the copy as a clone (nothing is written); otherwise
  // the kernel copies it without a round trip through this process. A copy that cannot be made
  // either way is made by reading and writing.
  if (::ioctl(out.fd, FICLONE, in.fd) == 0) {
    ::fsync(out.fd);
    return finish_rename(*tmp, target);
  }
  bool copied = false;
  for (;;) {
    // Null offsets make the kernel use and advance both file positions, so repeated calls continue
    // where the last one stopped, up to 1 GiB at a time.
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    // A 0 after some data means the end of the file. A 0 on the very first call is ambiguous, as
    // the source may be empty or unsupported by this call, so the plain loop below decides; an
    // empty file simply ends it at once.
    if (n == 0 && copied) {
      ::fsync(out.fd);
      return finish_rename(*tmp, target);
    }
    // Reached on an error as well, perhaps after part of the data was copied, which is why both
    // files are reset before the plain copy begins.
    break;
  }
  // Start over from the beginning of both files.
  if (::lseek(in.fd, 0, SEEK_SET) < 0 || ::ftruncate(out.fd, 0) != 0 || ::lseek(out.fd, 0, SEEK_SET) < 0) {
    ::unlink(tmp->c_str());
    return fail(fmt::format("cannot copy {}: {}", from.string(), std::strerror(errno)));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      ::unlink(tmp->c_str());
      return fail(fmt::format("cannot read {}: {}", from.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    ssize_t off = 0;
    // Repeats until the chunk is written in full, since one write may accept just part of it.
    while (off < n) {
      ssize_t w = ::write(out.fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        ::unlink(tmp->c_str());
        return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
      }
      off += w;
    }
  }
  ::fsync(out.fd);
  // The flush comes before the rename, so that after a crash the target's name is less likely to
  // stand for data that had not reached the disk.
  return finish_rename(*tmp, target);
}

}  // namespace orvik::engine
