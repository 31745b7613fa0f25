// libFuzzer target over the in-process EPUB readers: the bytes are an archive, read with every
// reader the page uses (language, statistics, chapter pictures with every entry name as an href),
// and as a picture file's bytes and a package document's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "epub/archive.hpp"
#include "epub/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)orvik::epub::looks_like_picture(bytes);
  if (auto tag = orvik::epub::read_opf_language(bytes)) (void)orvik::epub::language_display_name(*tag);
  auto zip = orvik::epub::Archive::open_memory(bytes);
  if (!zip) return 0;
  (void)orvik::epub::detect_epub_language(*zip);
  (void)orvik::epub::count_content_documents(*zip);
  std::vector<std::string> hrefs;
  for (std::uint64_t i = 0; i < zip->entry_count() && hrefs.size() < 32; ++i)
    if (auto e = zip->open_entry(i)) hrefs.push_back(e->info().name);
  hrefs.push_back("META-INF/container.xml");
  (void)orvik::epub::collect_chapter_images(*zip, hrefs);
  return 0;
}
