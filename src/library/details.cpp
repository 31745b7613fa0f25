/*
 * Builds the replies for a single book: its details, its cover as a data URL, and its removal.
 * Details are assembled from separate JSON files in the folder, each optional, so a damaged one
 * costs its own fields and nothing else. The cover name comes from meta.json and is followed only
 * while it leads to a regular file inside the folder. book_has_running_work asks the state
 * database and has to be called before remove_book_folder, which does no such check itself.
 */
#include "library/details.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_store.hpp"
#include "common/utf8.hpp"
#include "db/connection.hpp"
#include "db/paths.hpp"
#include "library/book_folder.hpp"

namespace orvik::library {
namespace fs = std::filesystem;

namespace {

Json glossary_info(const std::optional<Json>& glossary) {
  const Json* by = member(glossary, "extracted_by");
  // Takes the first of the two members that is present as text, null when neither is; by may
  // itself be null, since text_member accepts that.
  auto first_text = [&](const char* a, const char* b) -> Json {
    if (auto t = text_member(by, a)) return *t;
    if (auto t = text_member(by, b)) return *t;
    return nullptr;
  };
  const bool voice_style = non_empty_object(member(glossary, "voice_profile")) ||
                           non_empty_array(member(glossary, "character_voices")) ||
                           non_empty_array(member(glossary, "style_examples"));
  Json info = Json::object();
  info["extract_model"] = first_text("names", "terms");
  info["voice_style"] = voice_style;
  // The model is named only when voice or style data exists, even if extracted_by holds an entry.
  info["voice_style_model"] = voice_style ? first_text("voice_profile", "character_voices") : Json(nullptr);
  return info;
}

Json whole_or_null(const std::optional<Json>& doc) { return doc ? sorted_keys(*doc) : Json(nullptr); }

}  // namespace

Json build_book_details(const fs::path& folder, const std::string& epub_id) {
  auto meta = read_json_file(folder / "meta.json");
  std::vector<std::string> versions;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = utf8_lossy(it->path().filename().string());
      // The name is already made valid UTF-8 here, so a copy with broken bytes in its name is
      // listed, while is_polished_copy_name would refuse it.
      if (name.size() >= 5 && name.ends_with(".epub") && has_polished_marker(name)) versions.push_back(std::move(name));
    }
  }
  // Directory order is unspecified; sorting gives a stable reply.
  std::sort(versions.begin(), versions.end());
  auto glossary = read_json_file(folder / "glossary.json");
  auto caps = read_json_file(folder / "polish_block_caps.json");

  Json d = Json::object();
  d["epub_id"] = epub_id;
  d["title"] = opt_json(text_member(meta, "title"));
  d["author"] = opt_json(text_member(meta, "author"));
  d["language"] = opt_json(text_member(meta, "language"));
  d["translate"] = whole_or_null(read_json_file(folder / "production_summary.json"));
  d["polish"] = whole_or_null(read_json_file(folder / "polish_summary.json"));
  d["glossary"] = glossary ? glossary_info(glossary) : Json(nullptr);
  d["polish_versions"] = versions;
  d["polish_cap_log"] = (caps && non_empty_object(&*caps)) ? sorted_keys(*caps) : Json(nullptr);
  d["run_failure"] = whole_or_null(read_json_file(folder / "run_failure.json"));
  d["fidelity"] = whole_or_null(read_json_file(folder / "fidelity.json"));
  return d;
}

std::string cover_mime_type(const fs::path& name) {
  std::string ext = name.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "webp") return "image/webp";
  if (ext == "avif") return "image/avif";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  return "image/jpeg";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Json> read_book_cover(const fs::path& folder) {
  auto meta = read_json_file(folder / "meta.json");
  auto name = text_member(meta, "cover");
  // Having no usable cover is a normal case and gives null; an error is returned only when reading
  // an accepted file fails.
  if (!name || name->empty()) return Json(nullptr);
  const fs::path rel(*name);
  if (rel.is_absolute()) return Json(nullptr);
  for (const auto& part : rel)
    if (part == "..") return Json(nullptr);
  // The name must still lead inside the book folder once links are followed.
  std::error_code ec;
  // Both paths are made canonical so that real locations are compared; a name such as "." resolves
  // to the folder itself and is refused by file == base.
  const fs::path file = fs::canonical(folder / rel, ec);
  if (ec) return Json(nullptr);
  const fs::path base = fs::canonical(folder, ec);
  if (ec || !db::path_lies_under(file, base) || file == base) return Json(nullptr);
  auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return Json(nullptr);
  // The size is tested before reading, so a file found to be above the cap is not loaded.
  auto size = fs::file_size(file, ec);
  if (ec || size > kCoverSizeCap) return Json(nullptr);
  auto bytes = read_file(file);
  if (!bytes) return fail(std::strerror(errno ? errno : EIO));
  return Json("data:" + cover_mime_type(rel) + ";base64," + base64_encode(*bytes));
}

bool book_has_running_work(const fs::path& state_db, const std::string& epub_id) {
  auto conn = db::Connection::open_read(state_db);
  if (!conn) return false;
  auto busy = [&](const char* probe, const char* sql) {
    // A database without the table counts as not busy; probing first keeps the query from failing
    // on it.
    auto has = db::probe_table(*conn, probe);
    if (!has || !*has) return false;
    auto row = db::first_row(*conn, sql, epub_id);
    return row && row->has_value();
  };
  return busy(db::kProbeJobState, "SELECT 1 FROM job_state WHERE epub_id = ?1 AND status = 'running' LIMIT 1") ||
         busy(db::kProbeBatchState,
              "SELECT 1 FROM batch_state WHERE epub_id = ?1 AND status IN "
              "('submitted','polling','ready_to_finalize','cancelling') LIMIT 1");
}

Status remove_book_folder(const fs::path& folder) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link is still removed; a folder already gone counts
  // as success.
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return {};
  // remove_all does not follow links, so a linked folder loses the link and keeps its target.
  fs::remove_all(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace orvik::library
