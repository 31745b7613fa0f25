/*
 * Finds books whose glossary can seed a new volume and hands out the report of a finished merge.
 * The seed search walks the library once, discards folders as early as the cheapest test allows,
 * and keeps the upload date beside each record as its sort key. Trouble with a single folder drops
 * that folder only. The merge report is not interpreted but passed on as text.
 */
#include "library/series.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "library/book_folder.hpp"

namespace orvik::library {
namespace fs = std::filesystem;

namespace {

// Missing, unreadable and unparsable files all give nullopt, since a seed search only needs to
// know whether the document is usable.
std::optional<Json> read_document(const fs::path& path) {
  auto text = read_text_record(path);
  if (!text || !*text) return std::nullopt;
  return parse_lenient(**text);
}

std::uint32_t array_size(const std::optional<Json>& doc, const char* key) {
  const Json* v = member(doc, key);
  return v && v->is_array() ? static_cast<std::uint32_t>(v->size()) : 0;
}

}  // namespace

Json load_series_seeds(const fs::path& root) {
  std::error_code ec;
  // An empty root stands for the current directory; an empty path itself cannot be listed.
  fs::directory_iterator it(root.empty() ? fs::path(".") : root, ec);
  if (ec) return Json::array();
  // Books whose seed id is not a book id cannot be passed to a run starter, so they are not offered.
  std::vector<std::pair<std::optional<std::string>, Json>> seeds;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string id = it->path().filename().string();
    if (!is_epub_id(id)) continue;
    std::error_code fec;
    if (!it->is_directory(fec)) continue;
    auto meta = read_document(it->path() / "meta.json");
    if (!meta) continue;
    auto glossary = read_document(it->path() / "glossary.json");
    if (!glossary) continue;
    // Voice data alone makes a book a seed, so a glossary with no names and no terms is still
    // offered when it has, for example, one style example.
    bool voice = non_empty_object(member(glossary, "voice_profile")) || non_empty_array(member(glossary, "character_voices")) ||
                 non_empty_array(member(glossary, "style_examples"));
    std::uint32_t names = array_size(glossary, "names"), terms = array_size(glossary, "terms");
    if (names == 0 && terms == 0 && !voice) continue;
    auto uploaded = trimmed_text_member(meta, "uploaded_at");
    Json s = {{"epub_id", id},
              {"title", opt_json(trimmed_text_member(meta, "title"))},
              {"author", opt_json(trimmed_text_member(meta, "author"))},
              {"target_language", opt_json(trimmed_text_member(meta, "target_language"))},
              {"uploaded_at", opt_json(uploaded)},
              {"names", names},
              {"terms", terms},
              {"character_voices", array_size(glossary, "character_voices")},
              {"voice_style", voice}};
    // The date is moved only now because the record above has already copied it.
    seeds.emplace_back(std::move(uploaded), std::move(s));
  }
  // Dates compare as text in descending order, so "2024-05-02" comes before "2023-11-30". Two
  // undated books count as equal, and the stable sort then keeps their listing order.
  std::stable_sort(seeds.begin(), seeds.end(), [](const auto& a, const auto& b) {
    if (a.first && b.first) return *a.first > *b.first;
    return a.first.has_value() && !b.first.has_value();
  });
  Json out = Json::array();
  for (auto& [k, s] : seeds) out.push_back(std::move(s));
  return out;
}

Result<Json> read_series_merge(const fs::path& folder, const std::string& epub_id) {
  auto text = read_text_record(folder / "series_merge.json");
  if (!text) return fail(fmt::format("could not read series merge report for {}: {}", epub_id, text.error()));
  // No merge report is an ordinary state and answers null; only a failed read is an error.
  if (!*text) return Json(nullptr);
  return Json(std::move(**text));
}

}  // namespace orvik::library
