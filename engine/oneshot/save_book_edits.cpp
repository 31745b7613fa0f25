// `save-book-edits <epub_id> <pass> <staged BookEdits>`: replaces the saved edits of every chapter
// listed; chapters not listed keep theirs. Written once, after every chapter was placed.
#include <stdexcept>

#include <fmt/format.h>

#include "oneshot/args.hpp"
#include "oneshot/compare_book.hpp"
#include "oneshot/compare_commands.hpp"

namespace orvik::engine {

// Every failure before the write throws, so an unknown chapter halfway through the list leaves the
// stored edits as they were, including those of the chapters already placed in memory.
Json save_book_edits_command(const std::vector<std::string>& args) {
  auto a = split_sub_args(args, {});
  if (a.positional.size() != 3) throw std::runtime_error("usage: save-book-edits <epub_id> <pass> <edits>");
  const std::string& pass = a.positional[1];
  if (!valid_pass(pass)) throw std::runtime_error(fmt::format("invalid pass: {}", pass));
  Json doc = read_staged_json(a.positional[2], "the edits");
  if (!doc.is_object() || !doc.contains("chapters") || !doc["chapters"].is_array())
    throw std::runtime_error("the edits carry no chapters");
  BookFiles book = load_book(a.positional[0]);
  Json saved = read_saved_edits(book.dir, pass);
  std::size_t accepted = 0, chapters = 0;
  Json unmatched = Json::array();
  for (const auto& entry : doc["chapters"]) {
    // An entry that is not an object gets an empty id, which then goes through the same lookup as
    // a named one.
    std::string id = entry.is_object() ? entry.value("chapter_id", "") : "";
    const BookChapter* ch = book.chapter(id);
    if (!ch) throw std::runtime_error(fmt::format("no chapter {} in this book", id));
    Json placed = place_chapter_edits(saved, *ch, pass, entry.value("blocks", Json::array()));
    accepted += placed["accepted"].size();
    // The comparison adds 0 or 1: a chapter with three accepted edits and one with none give 3
    // blocks and 1 chapter.
    chapters += !placed["accepted"].empty();
    for (auto& u : placed["unmatched"]) {
      // The unmatched edits of all chapters share one list, so each must carry its chapter.
      u["chapter_id"] = id;
      unmatched.push_back(u);
    }
  }
  write_saved_edits(book.dir, pass, saved);
  return Json{{"ok", true}, {"error", nullptr}, {"blocks", accepted}, {"chapters", chapters}, {"unmatched", unmatched}};
}

}  // namespace orvik::engine
