// `resplit <root> <boundaries file>`: cuts a conversion folder's book, stored as one long
// document, into chapters at the confirmed starts. Runs do the same with `resplit_boundaries`
// when they first read a book (runs/book.cpp).
#include <fmt/format.h>

#include "blocks.hpp"
#include "oneshot/args.hpp"
#include "oneshot/monolith.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/source_book.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

// Cuts the long document of `epub` at the given starts, writes the book to `target` and returns
// the number of chapters made. `unreadable` is set when the long document or a start's place in it
// cannot be read, and stays false when the given starts are at fault, so the caller can tell the
// two apart.
Result<std::size_t> resplit_epub(const fs::path& epub, const Json& boundaries, const fs::path& target, bool& unreadable) {
  unreadable = false;
  if (!boundaries.is_array() || boundaries.empty()) return fail("No chapter starts were given.");
  auto loaded = load_source_book(epub);
  if (!loaded) return fail(loaded.error());
  SourceBook b = std::move(*loaded);
  std::string anchor_chapter;
  // The chapter named by the first start's anchor is passed on to monolith_units; without one the
  // name stays empty.
  const Json& first = boundaries[0];
  if (first.is_object() && first.contains("anchor") && first["anchor"].is_object() && first["anchor"].contains("chapter") &&
      first["anchor"]["chapter"].is_string())
    anchor_chapter = first["anchor"]["chapter"].get<std::string>();
  auto mono = monolith_units(*b.zip, b.book, anchor_chapter);
  if (!mono) {
    unreadable = true;
    return fail(mono.error());
  }
  std::size_t index = chapter_index(b, mono->sid);
  if (index >= b.chapters.size()) {
    unreadable = true;
    return fail("The long document of this book cannot be read.");
  }
  struct Start {
    std::size_t block;
    std::string title;
  };
  std::vector<Start> starts;
  for (const Json& bd : boundaries) {
    // An entry without an unsigned block number is passed over, not refused; only an empty list
    // after the loop is an error.
    if (!bd.is_object() || !bd.contains("block_index") || !bd["block_index"].is_number_unsigned()) continue;
    std::size_t k = bd["block_index"].get<std::size_t>();
    if (k >= mono->paths.size()) continue;
    std::string title = bd.contains("title") && bd["title"].is_string() ? bd["title"].get<std::string>() : "";
    starts.push_back({k, title});
  }
  // cut_chapter gives up on starts that are out of order or repeated, so blocks 12, 3, 12 must
  // become 3, 12 here. The sort is not stable, so which title a repeated block keeps is not fixed.
  std::sort(starts.begin(), starts.end(), [](auto& x, auto& y) { return x.block < y.block; });
  starts.erase(std::unique(starts.begin(), starts.end(), [](auto& x, auto& y) { return x.block == y.block; }), starts.end());
  if (starts.empty()) return fail("None of the chapter starts lies inside the book's text.");
  SourceChapter& chapter = b.chapters[index];
  std::vector<pugi::xml_node> nodes;
  std::vector<std::string> titles;
  for (const auto& s : starts) {
    // The nodes must come from this chapter's own tree, since cut_chapter climbs from them to
    // their parents.
    pugi::xml_node n = follow_path(body_of(*chapter.doc), mono->paths[s.block]);
    if (!n) {
      unreadable = true;
      return fail("A part of the book's text could not be found again.");
    }
    nodes.push_back(n);
    titles.push_back(s.title);
  }
  std::string folder = folder_of(chapter.path);
  // With a first start at block 5, blocks 0 to 4 become an untitled piece of their own; with a
  // start at block 0 there is nothing before it.
  bool leading = starts.front().block > 0;
  // Pieces are numbered from 0, the leading one included: orvikch000, orvikch001 and so on, each
  // beside the old chapter file so that its relative links still resolve.
  std::size_t made = cut_chapter(b, index, nodes, leading, titles, [&](std::size_t k) {
    std::string id = fmt::format("orvikch{:03}", k);
    return std::pair{id, folder + id + ".xhtml"};
  });
  if (made == 0) return fail("Two chapter starts fall inside one part of the text; choose starts further apart.");
  if (auto st = save_source_book(b, target); !st) return fail(st.error());
  return made;
}

Json resplit_command(const std::vector<std::string>& args) {
  SubArgs a = split_sub_args(args, {});
  if (a.positional.size() != 2) throw std::runtime_error("usage: resplit <folder> <boundaries file>");
  auto dir = proof_folder("", a.positional[0]);
  if (!dir) return Json{{"ok", false}, {"error", dir.error()}};
  Json input = read_json_argument(a.positional[1]);
  if (!input.is_object() || !input.contains("boundaries"))
    return Json{{"ok", false}, {"error", "The chapter starts are missing."}};
  ProofLock lock(*dir);
  bool unreadable = false;
  fs::path source = *dir / "source.epub";
  // Source and target are the same file below, so the copy has to exist before the book is
  // overwritten.
  if (auto st = keep_original(*dir); !st) return Json{{"ok", false}, {"error", st.error()}};
  auto made = resplit_epub(source, input["boundaries"], source, unreadable);
  if (!made) {
    Json r{{"ok", false}, {"error", made.error()}};
    if (unreadable) r["reason"] = "fragment_unreadable";
    return r;
  }
  return Json{{"ok", true}, {"chapters", *made}};
}

}  // namespace orvik::engine
