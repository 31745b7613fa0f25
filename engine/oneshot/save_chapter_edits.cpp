// `save-chapter-edits <epub_id> <pass> <chapter_id> <staged ChapterEdits>`: replaces the saved
// edits of one chapter and pass. Each edit names its paragraph by machine text and occurrence and
// keeps that occurrence, so an edit of a repeated paragraph stays on the one it was made on.
#include <stdexcept>

#include <fmt/format.h>

#include "oneshot/args.hpp"
#include "oneshot/compare_book.hpp"
#include "oneshot/compare_commands.hpp"

namespace orvik::engine {

Json save_chapter_edits_command(const std::vector<std::string>& args) {
  auto a = split_sub_args(args, {});
  if (a.positional.size() != 4) throw std::runtime_error("usage: save-chapter-edits <epub_id> <pass> <chapter_id> <edits>");
  const std::string& pass = a.positional[1];
  if (!valid_pass(pass)) throw std::runtime_error(fmt::format("invalid pass: {}", pass));
  Json doc = read_staged_json(a.positional[3], "the edits");
  BookFiles book = load_book(a.positional[0], {a.positional[2]});
  const BookChapter* ch = book.chapter(a.positional[2]);
  if (!ch) throw std::runtime_error(fmt::format("no chapter {} in this book", a.positional[2]));
  if (!doc.is_object() || !doc.contains("blocks")) throw std::runtime_error("the edits carry no blocks");
  Json saved = read_saved_edits(book.dir, pass);
  Json placed = place_chapter_edits(saved, *ch, pass, doc["blocks"]);
  write_saved_edits(book.dir, pass, saved);
  return Json{{"ok", true}, {"error", nullptr}, {"accepted", placed["accepted"]}, {"unmatched", placed["unmatched"]}};
}

}  // namespace orvik::engine
