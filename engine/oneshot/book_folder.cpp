/*
 * Joins a book id to the library root after checking its form, so no separator or ".." gets into
 * the path; whether the folder exists is not checked.
 */
#include "oneshot/book_folder.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "db/locations.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

fs::path library_book_folder(const std::string& epub_id) {
  if (!is_epub_id(epub_id)) throw std::runtime_error(fmt::format("invalid epub_id: {}", epub_id));
  auto root = db::library_root(db::kNoParentDirectory);
  if (!root) throw std::runtime_error(root.error());
  return *root / epub_id;
}

}  // namespace orvik::engine
