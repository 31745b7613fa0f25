/*
 * Builds the reply for a finished polish sample from three files: the summary, the translated
 * chapter and the polished one. The summary comes first because it names the chapter id, and that
 * id gives the polished file its name. The first failure ends the read, so a reply always holds
 * both texts, while figures the summary lacks become null.
 */
#include "previews/polish_content.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "db/locations.hpp"

namespace orvik::previews {
namespace fs = std::filesystem;

namespace {

Result<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::ostringstream os;
  os << in.rdbuf();
  // Only `bad()` counts as a failure: an empty file sets the fail bit on `os`, not on `in`, and
  // comes back as an empty string.
  if (in.bad()) return fail("read error");
  return os.str();
}

}  // namespace

// Bytes are taken as unsigned because `std::isalnum` is undefined for negative values. A byte
// above 127 that the locale calls a letter still falls through to the '-' and '_' test and is
// refused.
bool is_chapter_sid(std::string_view sid) {
  if (sid.empty() || sid.size() > 300) return false;
  for (unsigned char ch : sid)
    if (!std::isalnum(ch) || ch > 127)
      if (ch != '-' && ch != '_') return false;
  return true;
}

Result<Json> read_polish_preview_content(const std::string& epub_id) {
  auto root = db::library_root(db::kNoParent);
  if (!root) return fail(root.error());
  fs::path dir = *root / epub_id / "polish_preview";
  std::error_code ec;
  // The `error_code` overload keeps a failed lookup from throwing; such a failure gets the same
  // message as a missing file.
  if (!fs::exists(dir / "production_summary.json", ec) || ec) return fail("polish_preview/production_summary.json not found");
  auto text = read_text(dir / "production_summary.json");
  if (!text) return fail(text.error());
  Json summary;
  try {
    summary = Json::parse(*text);
  } catch (const Json::parse_error& e) {
    return fail(e.what());
  }
  // The order matters: the lookup by key runs only on an object known to hold the key.
  if (!summary.is_object() || !summary.contains("preview_chapter_sid") || !summary["preview_chapter_sid"].is_string())
    return fail("preview_chapter_sid missing from summary");
  std::string sid = summary["preview_chapter_sid"].get<std::string>();
  // The id comes from a file and is about to become a file name. "ch-01" passes and leads to
  // `ch-01.xhtml`; "../x" fails on its dots and slash.
  if (!is_chapter_sid(sid)) return fail(fmt::format("invalid chapter sid: {}", sid));
  auto translated = read_text(dir / "translated_chapter.xhtml");
  if (!translated) return fail(fmt::format("translated_chapter.xhtml: {}", translated.error()));
  auto polished = read_text(dir / (sid + ".xhtml"));
  if (!polished) return fail(fmt::format("{}.xhtml: {}", sid, polished.error()));
  // Testing `contains` first keeps the lookup from adding the key to `summary`. A stored null and
  // an absent key look alike in the reply.
  auto value = [&](const char* key) { return summary.contains(key) ? summary[key] : Json(nullptr); };
  // std::map keeps the keys in ascending byte order.
  std::map<std::string, Json> rec = {{"translated_html", *translated},
                                     {"polished_html", *polished},
                                     {"chapter_name", value("preview_chapter_name")},
                                     {"chapter_sid", sid},
                                     {"selection_reason", value("preview_selection_reason")},
                                     {"word_count", value("preview_word_count")},
                                     {"preview_chapter_tokens", value("preview_chapter_tokens")},
                                     {"total_book_words", value("total_book_words")},
                                     {"total_book_tokens", value("total_book_tokens")},
                                     {"cost_usd", value("cost_usd")},
                                     {"translation_cost_usd", value("translation_cost_usd")},
                                     {"one_time_cost_usd", value("one_time_cost_usd")}};
  Json out = Json::object();
  for (auto& [k, v] : rec) out[k] = std::move(v);
  return out;
}

}  // namespace orvik::previews
