/*
 * Chooses one spine document of a book and lists its text blocks in three parallel arrays, where
 * one index means the same block in each. Each block's place is kept as a path of child positions,
 * which `follow_path` walks again from the body.
 */
#include "oneshot/monolith.hpp"

#include <memory>

#include "blocks.hpp"
#include "oneshot/source_book.hpp"
#include "oneshot/text.hpp"
#include "text_encoding.hpp"

namespace orvik::engine {

namespace {

std::unique_ptr<Chapter> read_chapter(const ZipArchive& zip, const std::string& path) {
  auto bytes = zip.read(path);
  if (!bytes) return nullptr;
  std::string text = decode_document(*bytes).utf8;
  auto doc = Chapter::parse(text);
  return doc ? std::move(doc) : Chapter::parse_html(text);
}

// Positions count all child nodes, text included, as `follow_path` does: the first child of the
// body's third child is {2, 0}. `n` must be `from` or lie below it.
std::vector<std::size_t> path_from(const pugi::xml_node& from, pugi::xml_node n) {
  std::vector<std::size_t> path;
  for (; n && n != from; n = n.parent()) {
    std::size_t i = 0;
    for (auto c = n.parent().first_child(); c != n; c = c.next_sibling()) ++i;
    path.push_back(i);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

// An empty path gives `from` itself; a position past the last child gives a null node.
pugi::xml_node follow_path(pugi::xml_node from, const std::vector<std::size_t>& path) {
  pugi::xml_node n = from;
  for (std::size_t i : path) {
    n = n.first_child();
    for (std::size_t k = 0; n && k < i; ++k) n = n.next_sibling();
    if (!n) return {};
  }
  return n;
}

Result<MonolithUnits> monolith_units(const ZipArchive& zip, const EpubBook& book, const std::string& sid) {
  const ChapterRef* best = nullptr;
  std::uint64_t best_words = 0;
  auto refs = spine_chapters(book);
  for (const auto& ref : refs) {
    // A matching id wins at once, whatever its length.
    if (ref.sid == sid) {
      best = &ref;
      break;
    }
    auto doc = read_chapter(zip, ref.path);
    if (!doc) continue;
    std::uint64_t words = 0;
    for (std::size_t i = 0; i < doc->block_count(); ++i) words += count_words(doc->block_text(i));
    // The first readable document is taken even with no words; on a tie the earlier one stays.
    if (!best || words > best_words) {
      best = &ref;
      best_words = words;
    }
  }
  if (!best) return fail("The book has no document that can be read.");
  auto doc = read_chapter(zip, best->path);
  if (!doc) return fail("The book's long document cannot be read.");
  MonolithUnits out;
  out.sid = best->sid;
  pugi::xml_node body = body_of(doc->document());
  for (std::size_t i = 0; i < doc->block_count(); ++i) {
    // Skipped titles take no index, so positions in `out` can differ from `i`.
    if (doc->block_name(i) == "title") continue;
    out.paths.push_back(path_from(body, doc->block_node(i)));
    out.texts.push_back(doc->block_text(i));
    out.names.push_back(doc->block_name(i));
  }
  return out;
}

}  // namespace orvik::engine
