#pragma once
// Building a new EPUB 3 from chapters the engine made itself (a converted PDF, a pasted or fetched
// article, a bound pile): the package document, the navigation document, the chapters and their
// pictures, written to a temporary file beside the target and renamed over it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/result.hpp"

namespace orvik::engine {

struct BuiltChapter {
  std::string id;     // manifest id, also the file name (text/<id>.xhtml)
  std::string title;  // contents entry; empty leaves it out of the contents
  std::string body;   // the body's inner XHTML, well-formed
};

struct BuiltAsset {
  std::string path;        // inside the package folder, e.g. "images/p1.png"
  std::string media_type;
  std::string bytes;
};

struct BuiltBook {
  std::string title;
  std::string author;
  std::string language = "und";
  std::string identifier;  // urn:uuid:… (made when empty)
  std::vector<BuiltChapter> chapters;
  std::vector<BuiltAsset> assets;
  std::optional<BuiltAsset> cover;
};

Status write_built_epub(const BuiltBook& book, const std::filesystem::path& target);

// XHTML-safe text.
std::string escape_xml(std::string_view text);

// HTML (tag soup) to the inner XHTML of its body, reduced to the elements an article keeps:
// headings, paragraphs, lists, quotes, figures, pictures, tables, code, emphasis and links.
// Scripts, styles, forms, frames and their content go; other elements give way to their content;
// attributes other than href (http, https, mailto, #), src, alt and title are dropped. `on_img`
// may rewrite a picture's src (empty: the picture is dropped and counted in `dropped`). With
// `mark_dropped`, a dropped picture leaves "[1 picture(s) not included]" where it stood, and a
// figure left without its picture gives way to that note and its caption.
struct CleanHtml {
  std::string xhtml;
  std::size_t words = 0;
  std::size_t chars = 0;
  std::size_t pictures = 0;
  std::size_t dropped = 0;
};
using ImgRewrite = std::function<std::string(const std::string& src, const std::string& alt)>;
CleanHtml clean_article_html(const std::string& html, const ImgRewrite& on_img = {}, bool mark_dropped = false);

// The words and characters of a text, the way the pile and the article reader count them.
std::size_t count_words(std::string_view text);
std::size_t count_chars(std::string_view text);

// A picture's media type from its first bytes (png, jpeg, gif, webp, svg), or empty.
std::string sniff_image_type(std::string_view bytes);
std::string image_extension(std::string_view media_type);

}  // namespace orvik::engine
