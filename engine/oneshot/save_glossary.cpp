// `save-glossary <epub_id> <file>`: stores the edited glossary in the file as the book's
// `glossary.json`. The document is checked first (one JSON object whose lists are lists); it is
// written to a temporary file beside the glossary and renamed over it, so a reader or a failed
// save sees the old glossary or the new one, never a part of either.
#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "oneshot/book_folder.hpp"
#include "oneshot/glossary_commands.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

Json refuse(std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}; }

// What the document must hold for the runs and the editors to read it.
std::string shape_error(const Json& g) {
  if (!g.is_object()) return "the glossary is not a JSON object";
  for (const char* list : {"names", "terms", "idiomatic_phrases", "cultural_notes", "character_voices", "style_examples",
                           "name_renderings"}) {
    if (!g.contains(list) || g[list].is_null()) continue;
    // Name renderings may come as the engine's own map of name to rendering.
    if (!g[list].is_array() && !(std::string_view(list) == "name_renderings" && g[list].is_object()))
      return fmt::format("the glossary's {} is not a list", list);
  }
  if (g.contains("names") && g["names"].is_array())
    for (const auto& n : g["names"])
      if (!n.is_string()) return "the glossary's names must be texts";
  if (g.contains("terms") && g["terms"].is_array())
    for (const auto& t : g["terms"])
      if (!t.is_object() || !t.contains("term") || !t["term"].is_string()) return "each of the glossary's terms needs a term text";
  return {};
}

}  // namespace

Json save_glossary_command(const std::vector<std::string>& args) {
  if (args.size() != 2) throw std::runtime_error("usage: save-glossary <epub_id> <file>");
  fs::path folder = library_book_folder(args[0]);
  std::error_code ec;
  if (!fs::is_regular_file(folder / "source.epub", ec)) return refuse("This book is not in the library.");
  auto text = read_file(args[1]);
  if (!text) return refuse("the edited glossary could not be read");
  auto doc = parse_strict(*text);
  if (!doc) return refuse(fmt::format("the edited glossary is not valid JSON: {}", doc.error()));
  if (auto why = shape_error(*doc); !why.empty()) return refuse(why);
  if (auto st = write_json_store(folder / "glossary.json", *doc); !st)
    return refuse(fmt::format("could not store the glossary: {}", st.error()));
  return Json{{"ok", true}};
}

}  // namespace orvik::engine
