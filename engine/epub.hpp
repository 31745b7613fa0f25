#pragma once
// EPUB reading (container, package document, spine) and writing (the output book).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct zip;

#include "common/chapter_pack.hpp"
#include "common/result.hpp"

namespace orvik::engine {

class ZipArchive;
Status write_epub(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                  const std::map<std::string, DeflatedText>& deflated, const std::set<std::string>& dropped,
                  const std::filesystem::path& target);

// A book whose entries unpack to more than this is refused before any work starts.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

// An archive entry name made safe for the output: "." and ".." folded, leading "/" dropped;
// empty when it would leave the archive's root.
std::string normalized_entry_name(const std::string& name);

struct ManifestItem {
  std::string id;
  std::string href;        // as written in the package document
  std::string path;        // resolved path inside the archive
  std::string media_type;
  std::string properties;
};

struct SpineItem {
  std::string idref;
  bool linear = true;
};

// An archive up to this size is read into memory when it is opened.
inline constexpr std::uintmax_t kArchiveInMemory = 32u << 20;

// Read-only view of one archive; every entry is read whole on demand.
class ZipArchive {
 public:
  static Result<std::unique_ptr<ZipArchive>> open(const std::filesystem::path& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::optional<std::string> read(const std::string& name) const;
  const std::vector<std::string>& names() const { return names_; }
  bool has(const std::string& name) const;
  // The sum of the entries' unpacked sizes as the archive states them.
  std::uint64_t unpacked_size() const;

 private:
  friend Status write_epub_with(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                                const std::map<std::string, DeflatedText>& deflated,
                                const std::set<std::string>& dropped, const std::filesystem::path& target,
                                std::optional<std::time_t> stamp);
  ZipArchive() = default;
  std::string bytes_;  // the archive's bytes when it was read into memory; libzip reads them until it is discarded
  ::zip* zip_ = nullptr;
  mutable std::mutex mu_;  // an archive handle serves one reader at a time
  std::vector<std::string> names_;
};

struct EpubBook {
  std::string opf_path;  // inside the archive
  std::string opf_dir;   // "" or "OEBPS/"
  std::string version;   // package version attribute
  std::string title;
  std::string author;
  std::string language;
  std::vector<ManifestItem> manifest;
  std::vector<SpineItem> spine;
  std::optional<std::string> cover_path;  // archive path of the cover picture
  std::optional<std::string> nav_path;    // archive path of the EPUB 3 navigation document

  const ManifestItem* item(const std::string& id) const;
};

// Joins a package-relative href to the package folder, dropping a fragment, decoding %XX and
// folding "." and ".." segments. Empty when the href leaves the archive.
std::string resolve_href(const std::string& base_dir, const std::string& href);

Result<EpubBook> read_epub(const ZipArchive& zip);

// One chapter of the spine that holds XHTML.
struct ChapterRef {
  std::string sid;   // stable id: the manifest id made safe for a file name
  std::string path;  // archive path
  std::size_t spine_index = 0;
};
std::vector<ChapterRef> spine_chapters(const EpubBook& book);

// Writes a new EPUB that holds every entry of the source archive, with `replaced` entries
// swapped for new content: "mimetype" first and stored, then META-INF/container.xml, then the
// rest. Entries are streamed from the source archive while the file is written, so memory does not
// grow with their number or size; names are normalized (an entry that would leave the root is
// dropped). The file is written to a temporary name beside `target` and renamed over it; a target
// that is a symbolic link is refused.
Status write_epub(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                  const std::filesystem::path& target);
// The same, leaving out the entries named in `dropped` (names as normalized).
Status write_epub(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                  const std::set<std::string>& dropped, const std::filesystem::path& target);
// The same, with entries whose new content is already deflated as the book deflates
// (`deflate_as_book`): written as they are, byte for byte what deflating their text here would
// give. An entry in `replaced` too takes its text from there.
Status write_epub(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                  const std::map<std::string, DeflatedText>& deflated, const std::set<std::string>& dropped,
                  const std::filesystem::path& target);

// An output book whose entries come to at most this many bytes is assembled in memory, a larger one
// in a file beside the target.
inline constexpr std::uint64_t kEpubAssembledInMemory = 32ull << 20;

// The same, with the entries written from `replaced` (and "mimetype") dated `stamp` instead of
// now, so that the same source and replacements always give the same bytes; the entries streamed
// from the source keep their own dates either way.
Status write_epub_with(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                       const std::set<std::string>& dropped, const std::filesystem::path& target,
                       std::optional<std::time_t> stamp);
// Both: deflated entries and a fixed date.
Status write_epub_with(const ZipArchive& source, const std::map<std::string, std::string>& replaced,
                       const std::map<std::string, DeflatedText>& deflated, const std::set<std::string>& dropped,
                       const std::filesystem::path& target, std::optional<std::time_t> stamp);

// Copies a file to `target` the same way (temporary file, then rename; never through a link).
Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& target);

}  // namespace orvik::engine
