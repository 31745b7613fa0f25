/*
 * Answers the page's questions about a book: its language, the size of its content documents and
 * its pictures as data URLs. The overloads taking a path open an `Archive`, word the failure and
 * pass it to the overload that does the work. Language detection goes from container.xml to the
 * package document to a display name, by searching text and not by parsing XML. Pictures from the
 * book and single picture files both end in `data_url`, under the same size cap, but they report
 * trouble differently: a book picture is skipped and counted, a single file is an error.
 */
#include "epub/readers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>

#include "common/utf8.hpp"

namespace orvik::epub {

namespace {

// Bytes outside A to Z stay as they are, so UTF-8 text keeps its length and its other characters.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [&](std::string_view e) { return s.ends_with(e); });
}

}  // namespace

std::string open_failure_message(const OpenError& e) {
  return e.kind == OpenError::Kind::File ? fmt::format("cannot open EPUB: {}", e.detail)
                                         : fmt::format("not a valid ZIP/EPUB: {}", e.detail);
}

// ---- language ----

std::optional<std::string> read_opf_language(std::string_view opf) {
  // The match is on the start of the tag, so attributes are passed over by going to the next '>'.
  // `<dc:language id="l"> en-GB </dc:language>` gives "en-GB". The first such element decides, and
  // one with blank content counts as no declaration.
  std::size_t at = opf.find("<dc:language");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t gt = opf.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  std::size_t lt = opf.find('<', gt + 1);
  if (lt == std::string_view::npos) return std::nullopt;
  std::string_view tag = trim_unicode(opf.substr(gt + 1, lt - gt - 1));
  if (tag.empty()) return std::nullopt;
  return std::string(tag);
}

std::optional<std::string> language_display_name(std::string_view tag) {
  // Without a hyphen `find` returns npos and the whole tag is the head: both "en" and "en-GB" give
  // "en".
  std::string_view head = tag.substr(0, tag.find('-'));
  // ASCII lower case, and KELVIN SIGN, the one other character whose lower case is an ASCII letter.
  std::string code;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head.substr(i, 3) == "\xE2\x84\xAA") {
      code.push_back('k');
      // With the loop's own step this passes all three bytes of the sign.
      i += 2;
    } else {
      char c = head[i];
      code.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  // The table holds two-letter codes, so a tag such as "eng" ends here without a name.
  if (code.size() != 2) return std::nullopt;
  // Books in Traditional characters (zh-TW, zh-Hant, zh-Hant-HK …) get the Traditional source,
  // which the page prefers where its source list has it.
  if (code == "zh" && tag.size() > 3) {
    // A two-byte head and a longer tag mean that byte 2 is the hyphen, so the rest starts at 3.
    // "zh-Hant-HK" leaves "hant-hk", which matches "hant-"; "zh-CN" leaves "cn" and falls through
    // to the table. The hyphen in the prefixes keeps a longer subtag that merely begins with "tw"
    // from matching.
    std::string rest(tag.substr(3));
    for (char& c : rest)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (rest == "tw" || rest.starts_with("tw-") || rest == "hant" || rest.starts_with("hant-"))
      return std::string("Mandarin (Traditional)");
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNames{{
      {"en", "English"}, {"de", "German"}, {"fr", "French"}, {"it", "Italian"},
      {"es", "Spanish"}, {"nl", "Dutch"}, {"pt", "Portuguese"}, {"ru", "Russian"},
      {"zh", "Mandarin (Simplified)"}, {"ja", "Japanese"}, {"ko", "Korean"}, {"sv", "Swedish"},
      {"no", "Norwegian"}, {"nb", "Norwegian"}, {"nn", "Norwegian"}, {"da", "Danish"},
  }};
  for (const auto& [c, name] : kNames)
    if (c == code) return std::string(name);
  return std::nullopt;
}

Result<std::optional<std::string>> detect_epub_language(Archive& zip) {
  auto ci = zip.find("META-INF/container.xml");
  if (!ci) return fail("META-INF/container.xml not found");
  auto ce = zip.open_entry(*ci);
  if (!ce) return fail("META-INF/container.xml not found");
  auto container = read_text_entry(*ce, kDocumentCap);
  if (!container) return fail(fmt::format("cannot read container.xml: {}", container.error()));
  // The first `full-path` in double quotes is taken as the package document, and its value is used
  // unchanged as an entry name: `full-path="OEBPS/content.opf"` looks up OEBPS/content.opf.
  constexpr std::string_view marker = "full-path=\"";
  std::size_t m = container->find(marker);
  if (m == std::string::npos) return fail("rootfile not found in container.xml");
  std::size_t start = m + marker.size();
  std::size_t end = container->find('"', start);
  if (end == std::string::npos) return fail("rootfile not found in container.xml");
  std::string opf_path = container->substr(start, end - start);
  auto oi = zip.find(opf_path);
  if (!oi) return fail(fmt::format("cannot open OPF at {}: no such entry", opf_path));
  auto oe = zip.open_entry(*oi);
  if (!oe) return fail(fmt::format("cannot open OPF at {}: {}", opf_path, oe.error()));
  auto opf = read_text_entry(*oe, kDocumentCap);
  if (!opf) return fail(fmt::format("cannot read OPF: {}", opf.error()));
  auto tag = read_opf_language(*opf);
  // No declared language is a success with an empty value; callers can tell it from a book that
  // could not be read.
  if (!tag) return std::optional<std::string>();
  return language_display_name(*tag);
}

Result<std::optional<std::string>> detect_epub_language(const std::filesystem::path& path) {
  auto zip = Archive::open(path);
  if (!zip) return fail(open_failure_message(zip.error()));
  return detect_epub_language(*zip);
}

// ---- statistics ----

Result<EpubStats> count_content_documents(Archive& zip) {
  EpubStats stats;
  const std::uint64_t n = zip.entry_count();
  // From the directory: no entry's data is located (a long book has thousands).
  for (std::uint64_t i = 0; i < n; ++i) {
    auto e = zip.entry_info(i);
    // `entry_info` also refuses encrypted entries and unknown compression, so one such entry fails
    // the whole count, even if it is a font or a picture.
    if (!e) return fail(fmt::format("ZIP read error at index {}: {}", i, e.error()));
    const std::string& name = e->name;
    if (name.empty()) continue;
    std::string lower = ascii_lower(name);
    // Without this, META-INF/container.xml would count as a chapter because of its .xml ending.
    if (lower.starts_with("meta-inf/")) continue;
    if (!ends_with_any(lower, {".xhtml", ".html", ".htm", ".xml"})) continue;
    ++stats.chapter_count;
    stats.total_chapter_chars += e->size;
  }
  return stats;
}

Result<EpubStats> count_content_documents(const std::filesystem::path& path) {
  auto zip = Archive::open(path);
  if (!zip) return fail(open_failure_message(zip.error()));
  return count_content_documents(*zip);
}

// ---- pictures ----

std::string image_mime_type(std::string_view name) {
  std::string n = ascii_lower(name);
  if (n.ends_with(".png")) return "image/png";
  if (n.ends_with(".gif")) return "image/gif";
  if (n.ends_with(".svg")) return "image/svg+xml";
  if (n.ends_with(".webp")) return "image/webp";
  if (n.ends_with(".bmp")) return "image/bmp";
  if (n.ends_with(".tif") || n.ends_with(".tiff")) return "image/tiff";
  // Names with none of the endings above, .jpg and .jpeg among them, get the JPEG type.
  return "image/jpeg";
}

bool has_picture_extension(std::string_view path) {
  // The shortest accepted ending has four characters, so shorter paths are turned away before a
  // lower-case copy is made.
  if (path.size() < 4) return false;
  return ends_with_any(ascii_lower(path),
                       {".png", ".gif", ".svg", ".webp", ".bmp", ".tif", ".tiff", ".jpg", ".jpeg", ".avif"});
}

bool looks_like_picture(std::string_view b) {
  // The length is tested first because `substr` throws when `at` lies beyond the end.
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return true;
  if (starts("\xFF\xD8\xFF"sv)) return true;
  if (starts("GIF87a") || starts("GIF89a")) return true;
  if (starts("BM")) return true;
  // The `sv` suffix keeps the NUL inside the signature. As a plain literal "MM\x00\x2A" would
  // shrink to "MM" and match far too much.
  if (starts("II\x2A\x00"sv) || starts("MM\x00\x2A"sv)) return true;
  // RIFF also holds sound and video, so the form name at offset 8 has to say WEBP.
  if (b.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return true;
  // AVIF begins with a four-byte box length and then "ftyp"; the brand that follows is not
  // compared.
  if (b.size() >= 12 && starts("ftyp", 4)) return true;
  // SVG has no binary signature, so the start is examined as text. The cut at 1024 bytes may split
  // a character, which the lossy conversion tolerates.
  std::string head = utf8_lossy(b.substr(0, std::min<std::size_t>(b.size(), 1024)));
  std::string_view t = head;
  // Skip leading Unicode white space (trim_unicode trims both ends; only the front matters).
  std::string_view trimmed = trim_unicode(t);
  // The pointer difference is the number of leading bytes trimmed; it needs `trimmed` to point
  // into the same buffer as `t`.
  t = t.substr(static_cast<std::size_t>(trimmed.data() - t.data()));
  return t.starts_with("<svg") || t.starts_with("<?xml") || t.starts_with("<!--");
}

std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, read off as four 6-bit indexes, so "Man" becomes "TWFu". The casts
    // to `uint8_t` stop bytes of 0x80 and above from being sign-extended over their neighbours.
    std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                      std::uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The missing low bits are zero and '=' fills the group: "M"
  // gives "TQ==", "Ma" gives "TWE=".
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, base64_encode(bytes));
}

ChapterImages collect_chapter_images(Archive& zip, const std::vector<std::string>& hrefs) {
  ChapterImages out;
  std::uint64_t budget = kChapterPictureBudget;
  for (const auto& href : hrefs) {
    auto skip = [&] { ++out.skipped; };
    // Hrefs must already be entry names from the archive root; relative steps are not resolved
    // here.
    if (href.find("..") != std::string::npos || href.starts_with('/')) { skip(); continue; }
    auto idx = zip.find(href);
    if (!idx) { skip(); continue; }
    auto e = zip.open_entry(*idx);
    if (!e) { skip(); continue; }
    std::uint64_t size = e->info().size;
    // Testing the recorded size avoids unpacking a picture that cannot be used. With 30 MiB of the
    // 32 spent, a 3 MiB picture is skipped, yet a later one of 2 MiB still fits.
    if (size == 0 || size > kPictureCap || size > budget) { skip(); continue; }
    auto bytes = read_entry(*e, kPictureCap);
    if (!bytes) { skip(); continue; }
    budget -= std::min<std::uint64_t>(budget, bytes->size());
    std::string url = data_url(image_mime_type(href), *bytes);
    // An href asked for twice keeps its first place and gets the newer URL, though its bytes are
    // charged to the budget both times.
    auto it = std::find_if(out.images.begin(), out.images.end(), [&](const auto& p) { return p.first == href; });
    if (it != out.images.end()) it->second = std::move(url);
    else out.images.emplace_back(href, std::move(url));
  }
  return out;
}

Result<ChapterImages> collect_chapter_images(const std::filesystem::path& path, const std::vector<std::string>& hrefs) {
  auto zip = Archive::open(path);
  if (!zip) {
    const auto& e = zip.error();
    return fail(e.kind == OpenError::Kind::File ? fmt::format("cannot open the book: {}", e.detail)
                                                : fmt::format("not a valid EPUB: {}", e.detail));
  }
  return collect_chapter_images(*zip, hrefs);
}

Result<PictureDataUrl> read_picture_file(const std::filesystem::path& path, std::string_view mime) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("cannot read that picture: {}", std::strerror(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > kPictureCap) return fail("that picture is too large to include");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read that picture: {}", std::strerror(errno)));
  // Read at most one byte beyond the cap, whatever the file grew to since.
  std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kPictureCap) + 1;
  std::string bytes(static_cast<std::size_t>(want), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Asking for more than the file holds normally sets the end and fail bits, so only `bad()`
  // signals a real error; `gcount` then gives the true length.
  if (in.bad()) return fail(fmt::format("cannot read that picture: {}", std::strerror(errno)));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kPictureCap) return fail("that picture is too large to include");
  if (!looks_like_picture(bytes)) return fail("that file is not a picture");
  PictureDataUrl out;
  out.data_url = data_url(mime, bytes);
  out.name = utf8_lossy(path.filename().native());
  return out;
}

}  // namespace orvik::epub
