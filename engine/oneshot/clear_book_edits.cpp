// `clear-book-edits <epub_id> <pass>`: discards every saved edit of the pass; answers how many.
#include <stdexcept>

#include <fmt/format.h>

#include "oneshot/args.hpp"
#include "oneshot/compare_book.hpp"
#include "oneshot/compare_commands.hpp"

namespace orvik::engine {

// Counts the edits stored for one pass of a book, then overwrites that pass's store with an empty
// object; the other pass keeps its edits.
Json clear_book_edits_command(const std::vector<std::string>& args) {
  auto a = split_sub_args(args, {});
  if (a.positional.size() != 2) throw std::runtime_error("usage: clear-book-edits <epub_id> <pass>");
  const std::string& pass = a.positional[1];
  if (!valid_pass(pass)) throw std::runtime_error(fmt::format("invalid pass: {}", pass));
  auto dir = book_folder(a.positional[0]);
  Json saved = read_saved_edits(dir, pass);
  std::size_t blocks = 0;
  // Chapters holding 2 and 3 edits answer 5; a chapter value that is not an object adds 0.
  for (const auto& [sid, edits] : saved.items()) blocks += edits.is_object() ? edits.size() : 0;
  write_saved_edits(dir, pass, Json::object());
  return Json{{"ok", true}, {"error", nullptr}, {"blocks", blocks}};
}

}  // namespace orvik::engine
