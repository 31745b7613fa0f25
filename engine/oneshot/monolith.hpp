#pragma once
// A book stored as one long document: that document's text blocks as the assessment numbers
// them (its translation units without the document title), so that a `block_index` means the
// same in the assessment, chapter detection and the re-split.
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/result.hpp"
#include "epub.hpp"

namespace orvik::engine {

struct MonolithUnits {
  std::string sid;                               // the document's chapter id
  std::vector<std::vector<std::size_t>> paths;   // each block's element, as child indices from the body
  std::vector<std::string> texts;                // each block's text
  std::vector<std::string> names;                // each block's element name ("p", "h1", ...)
};

// The document named by `sid` when it is in the spine, else the spine document with the most
// words. Fails when no document can be read.
Result<MonolithUnits> monolith_units(const ZipArchive& zip, const EpubBook& book, const std::string& sid);
pugi::xml_node follow_path(pugi::xml_node from, const std::vector<std::size_t>& path);

}  // namespace orvik::engine
