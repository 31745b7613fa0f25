// `count-occurrences <epub_id>`: how often each name and term of the book's glossary occurs in the
// book's own text (the original, chapter by chapter in spine order), written to the book folder's
// `glossary_occurrences.json` as {"names": {entry: count}, "terms": {entry: count}}.
#include <fmt/format.h>

#include "blocks.hpp"
#include "common/atomic_store.hpp"
#include "common/utf8.hpp"
#include "epub.hpp"
#include "oneshot/book_folder.hpp"
#include "oneshot/glossary_commands.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// Every byte of a multi-byte UTF-8 character is 0x80 or above, so an accented letter next to a
// match counts as part of the word: "caf" is not found inside "café".
bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Folds ASCII letters and leaves other bytes alone, so the text keeps its byte length and the
// offsets used while matching stay valid.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The reader-visible text of every chapter of the book's original.
std::string book_text(const fs::path& source) {
  auto zip = ZipArchive::open(source);
  if (!zip) throw std::runtime_error(fmt::format("Failed to open EPUB: {}", zip.error()));
  auto book = read_epub(**zip);
  if (!book) throw std::runtime_error(fmt::format("Could not parse EPUB: {}", book.error()));
  std::string text;
  for (const auto& ref : spine_chapters(*book)) {
    auto xhtml = (*zip)->read(ref.path);
    // A chapter that cannot be read, or that neither parser accepts, is left out and the rest are
    // still counted; failing to open or parse the book itself throws.
    if (!xhtml) continue;
    auto ch = Chapter::parse(*xhtml);
    if (!ch) ch = Chapter::parse_html(*xhtml);
    if (!ch) continue;
    // The newline keeps the last word of one block from running into the first word of the next,
    // which would hide both from the word-edge tests.
    for (std::size_t i = 0; i < ch->block_count(); ++i) text += ch->block_text(i) + "\n";
  }
  return text;
}

}  // namespace

std::int64_t count_word_occurrences(std::string_view haystack, std::string_view needle) {
  needle = trim_unicode(needle);
  // An empty needle would match at every position, so it counts as zero.
  if (needle.empty() || needle.size() > haystack.size()) return 0;
  std::int64_t n = 0;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && fold(haystack[i + k]) == fold(needle[k])) ++k;
    if (k != needle.size()) continue;
    // An edge is tested only where the needle itself has a word byte there. Looking for "Ann" in
    // "Anna Ann", the match at 0 fails because 'a' follows it, the one at 5 ends the text, and the
    // count is 1.
    bool starts = i == 0 || !word_byte(static_cast<unsigned char>(haystack[i - 1])) || !word_byte(static_cast<unsigned char>(needle.front()));
    std::size_t end = i + needle.size();
    bool ends = end == haystack.size() || !word_byte(static_cast<unsigned char>(haystack[end])) ||
                !word_byte(static_cast<unsigned char>(needle.back()));
    if (starts && ends) {
      ++n;
      // The loop's ++i then lands on the first byte after the match, so counted matches do not
      // overlap: "aa aa" in "aa aa aa aa" gives 2, not 3.
      i = end - 1;
    }
  }
  return n;
}

Json count_occurrences_command(const std::vector<std::string>& args) {
  if (args.size() != 1) throw std::runtime_error("usage: count-occurrences <epub_id>");
  fs::path folder = library_book_folder(args[0]);
  std::error_code ec;
  if (!fs::is_regular_file(folder / "source.epub", ec)) return Json{{"ok", false}, {"error", "This book is not in the library."}};
  // A book without a glossary file goes on with this empty object, so two empty maps are stored
  // and the reply is still ok.
  Json glossary = Json::object();
  if (auto text = read_file(folder / "glossary.json")) {
    auto doc = parse_lenient(*text);
    if (!doc || !doc->is_object()) return Json{{"ok", false}, {"error", "the book's glossary could not be read"}};
    glossary = std::move(*doc);
  }
  const std::string text = book_text(folder / "source.epub");
  // Counts are keyed by the entry's text, so an entry listed twice is stored once and the totals
  // in the reply are of distinct entries.
  Json names = Json::object(), terms = Json::object();
  if (glossary.contains("names") && glossary["names"].is_array())
    for (const auto& v : glossary["names"])
      if (v.is_string()) names[v.get<std::string>()] = count_word_occurrences(text, v.get<std::string>());
  if (glossary.contains("terms") && glossary["terms"].is_array())
    for (const auto& t : glossary["terms"])
      if (t.is_object() && t.contains("term") && t["term"].is_string())
        terms[t["term"].get<std::string>()] = count_word_occurrences(text, t["term"].get<std::string>());
  // Taken before the maps are moved into the stored document, after which their sizes no longer
  // mean anything.
  const auto counted_names = static_cast<std::int64_t>(names.size()), counted_terms = static_cast<std::int64_t>(terms.size());
  if (auto st = write_json_store(folder / "glossary_occurrences.json", Json{{"names", std::move(names)}, {"terms", std::move(terms)}}); !st)
    return Json{{"ok", false}, {"error", fmt::format("could not store the counts: {}", st.error())}};
  return Json{{"ok", true}, {"names", counted_names}, {"terms", counted_terms}};
}

}  // namespace orvik::engine
