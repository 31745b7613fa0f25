// `count-edits <epub_id>`: how many paragraphs the user rewrote by hand in Compare & Edit, per pass
// ("translate", "polish"), and in how many chapters. The saved edits of a pass live in the book
// folder's `edits_<pass>.json`: {safe_id: {"0": {was, html}, …}}; an absent file is no edits.
#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "oneshot/book_folder.hpp"
#include "oneshot/polish_checks.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

Json count_pass(const fs::path& folder, const std::string& pass) {
  std::int64_t blocks = 0, chapters = 0;
  auto text = read_file(folder / ("edits_" + pass + ".json"));
  if (text) {
    auto doc = parse_lenient(*text);
    if (!doc || !doc->is_object()) throw std::runtime_error(fmt::format("the saved {} edits could not be read", pass));
    for (const auto& [sid, edits] : doc->items()) {
      if (!edits.is_object() || edits.empty()) continue;
      ++chapters;
      blocks += static_cast<std::int64_t>(edits.size());
    }
  }
  return Json{{"blocks", blocks}, {"chapters", chapters}};
}

}  // namespace

Json count_edits_command(const std::vector<std::string>& args) {
  if (args.size() != 1) throw std::runtime_error("usage: count-edits <epub_id>");
  fs::path folder = library_book_folder(args[0]);
  return Json{{"ok", true}, {"translate", count_pass(folder, "translate")}, {"polish", count_pass(folder, "polish")}};
}

}  // namespace orvik::engine
