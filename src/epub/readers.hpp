#pragma once
// What the page reads from an EPUB in-process: the declared language, the size of its content
// documents, a chapter's pictures, and single picture files, each as a data URL. Every function
// opens what it reads, only reads, and keeps nothing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "epub/archive.hpp"

namespace orvik::epub {

// Per picture, in both picture readers (exactly this many bytes is allowed).
inline constexpr std::uint64_t kPictureCap = 4ull << 20;
// All pictures of one chapter together, counted before Base64.
inline constexpr std::uint64_t kChapterPictureBudget = 32ull << 20;

struct EpubStats {
  std::uint32_t chapter_count = 0;
  std::uint64_t total_chapter_chars = 0;  // bytes of stored markup
};

struct ChapterImages {
  std::vector<std::pair<std::string, std::string>> images;  // href as requested -> data URL, first-seen order
  std::uint64_t skipped = 0;
};

struct PictureDataUrl {
  std::string data_url;
  std::string name;
};

// "cannot open EPUB: {}" or "not a valid ZIP/EPUB: {}".
std::string open_failure_message(const OpenError& e);

// Language: the name from the display table, nullopt when none is declared or it is not in it.
Result<std::optional<std::string>> detect_epub_language(const std::filesystem::path& path);
Result<std::optional<std::string>> detect_epub_language(Archive& zip);
std::optional<std::string> read_opf_language(std::string_view opf);
std::optional<std::string> language_display_name(std::string_view tag);

Result<EpubStats> count_content_documents(const std::filesystem::path& path);
Result<EpubStats> count_content_documents(Archive& zip);

Result<ChapterImages> collect_chapter_images(const std::filesystem::path& path, const std::vector<std::string>& hrefs);
ChapterImages collect_chapter_images(Archive& zip, const std::vector<std::string>& hrefs);

Result<PictureDataUrl> read_picture_file(const std::filesystem::path& path, std::string_view mime);

std::string image_mime_type(std::string_view name);
bool has_picture_extension(std::string_view path);
bool looks_like_picture(std::string_view bytes);

// Standard Base64 (+ and /, padded, no line breaks) and the data URL made with it.
std::string base64_encode(std::string_view bytes);
std::string data_url(std::string_view mime, std::string_view bytes);

}  // namespace orvik::epub
