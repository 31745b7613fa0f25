#pragma once
// The import sub-commands, each in its own file: convert-pdf, kepub, calibre-list (with
// calibre-book), fetch-article, pile.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::engine {

Json convert_pdf_command(const std::vector<std::string>& args);
Json kepub_command(const std::vector<std::string>& args);
Json calibre_list_command(const std::vector<std::string>& args);
Json calibre_book_command(const std::vector<std::string>& args);
Json fetch_article_command(const std::vector<std::string>& args);
Json pile_command(const std::vector<std::string>& args);

// What Calibre's database says of a book: Calibre keeps edited metadata there and does not
// rewrite the book's file, so the file's own may be stale.
struct CalibreMetadata {
  std::string title;
  std::vector<std::string> authors;
  std::string series;  // empty: none
  double series_index = 1;
  std::string language;  // a language tag ("de"), empty: the file's own is kept
};

// The package document with the book's title, authors, language and series replaced by these
// (Calibre's series metas, and in EPUB 3 a series collection); the rest is kept. nullopt when the
// package document cannot be read.
std::optional<std::string> opf_with_calibre_metadata(const std::string& opf, const CalibreMetadata& m);

// A new conversion folder (0700) in Orvik's private temporary root: "<prefix>-<uuid>".
Result<std::filesystem::path> new_conversion_folder(const std::string& prefix);

}  // namespace orvik::engine
