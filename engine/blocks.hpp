#pragma once
// The block model: a chapter's text blocks are the elements p, h1-h6, li, blockquote, figcaption,
// dt, dd, td, th, pre, div and span[data-orvik-run] that hold no other such element, in document
// order. A block is translated as a whole, its inline markup kept.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace orvik::engine {

// Named HTML entities that XHTML files use without declaring them become numeric references, so
// the XML reader keeps them.
std::string normalize_entities(const std::string& xhtml);

class Chapter {
 public:
  // nullopt when the text is not well-formed XML.
  static std::unique_ptr<Chapter> parse(const std::string& xhtml);

  std::size_t block_count() const { return blocks_.size(); }
  // Inner markup of a block, as it stands in the file.
  std::string block_inner(std::size_t i) const;
  // The block's plain text.
  std::string block_text(std::size_t i) const;
  // The block element's local name ("p", "h1", "td" ...).
  std::string block_name(std::size_t i) const;
  // The whole parsed document, for readers that look beyond the blocks.
  const pugi::xml_document& document() const { return doc_; }
  // Replaces a block's content with new markup; false (nothing changed) when it is not
  // well-formed.
  bool set_block_inner(std::size_t i, const std::string& markup);
  // Bilingual form: keeps the original and adds the translation after or before it.
  bool set_block_bilingual(std::size_t i, const std::string& translation, bool translation_first);
  // The chapter's display label: first heading, else the title element; may be empty.
  std::string label() const;
  // Sets xml:lang of the root element, and lang too when the document may carry it (XHTML 5) or
  // already does.
  void set_language(const std::string& lang, bool html5);
  std::string serialize() const;

 private:
  Chapter() = default;
  pugi::xml_document doc_;
  std::vector<pugi::xml_node> blocks_;
};

// The tags of a markup fragment in order ("em", "/em", "br/" ...), for comparing structure.
std::vector<std::string> tag_sequence(const std::string& markup);
// Whether a fragment is well-formed XML.
bool fragment_well_formed(const std::string& markup);
// Plain text of a fragment (tags dropped, character references kept as written).
std::string fragment_text(const std::string& markup);

}  // namespace orvik::engine
