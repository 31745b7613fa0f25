// `calibre-list [--library <folder>]`: the whole of a Calibre library in one reply, read from its
// metadata.db opened read-only (the library is never changed) and its book folders. Without a
// folder the library is the one Calibre's own settings name, else "Calibre Library" in the home
// folder.
#include <sqlite3.h>

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "db/locations.hpp"
#include "oneshot/import_commands.hpp"
#include "oneshot/option_args.hpp"
#include "platform/folders.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// The newest library layout we know to read (Calibre's user_version).
constexpr int kNewestSchema = 26;

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close(db);
  }
};

struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr); }
  ~Stmt() {
    if (st) sqlite3_finalize(st);
  }
  bool ok() const { return st != nullptr; }
  bool step() { return st && sqlite3_step(st) == SQLITE_ROW; }
  std::string text(int i) {
    auto p = sqlite3_column_text(st, i);
    return p ? reinterpret_cast<const char*>(p) : "";
  }
  std::int64_t i64(int i) { return sqlite3_column_int64(st, i); }
  double f64(int i) { return sqlite3_column_double(st, i); }
  bool null(int i) { return sqlite3_column_type(st, i) == SQLITE_NULL; }
};

fs::path calibre_config_dir() {
  if (const char* env = std::getenv("CALIBRE_CONFIG_DIRECTORY"); env && *env) return env;
  auto dirs = platform::base_dirs();
  return dirs ? dirs->config / "calibre" : fs::path();
}

// The libraries Calibre's settings know, the current one first.
std::vector<std::string> known_libraries(std::string& current) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  fs::path cfg = calibre_config_dir();
  if (!cfg.empty()) {
    if (auto g = slurp(cfg / "global.py.json"); g)
      if (auto j = parse_lenient(*g); j && j->is_object() && j->contains("library_path") && (*j)["library_path"].is_string())
        current = (*j)["library_path"].get<std::string>();
    add(current);
    if (auto g = slurp(cfg / "gui.json"); g)
      if (auto j = parse_lenient(*g); j && j->is_object() && j->contains("library_usage_stats") && (*j)["library_usage_stats"].is_object())
        for (auto& [k, v] : (*j)["library_usage_stats"].items()) add(k);
  }
  if (auto dirs = platform::base_dirs()) {
    fs::path def = dirs->home / "Calibre Library";
    std::error_code ec;
    if (fs::exists(def / "metadata.db", ec)) add(def.string());
    if (current.empty() && fs::exists(def / "metadata.db", ec)) current = def.string();
  }
  return out;
}

// How many of Orvik's library books carry this title (case aside).
std::map<std::string, int> library_titles() {
  std::map<std::string, int> out;
  auto root = db::library_root(db::kNoParent);
  if (!root) return out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(*root, ec)) {
    if (!is_epub_id(e.path().filename().string())) continue;
    auto m = slurp(e.path() / "meta.json");
    if (!m) continue;
    auto j = parse_lenient(*m);
    if (!j || !j->is_object() || !j->contains("title") || !(*j)["title"].is_string()) continue;
    std::string t = (*j)["title"].get<std::string>();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    out[t]++;
  }
  return out;
}

Json refuse(const std::string& reason, const std::string& error, const std::string& library, const Json& libraries) {
  return Json{{"ok", false}, {"reason", reason}, {"error", error}, {"library", library}, {"libraries", libraries}};
}

}  // namespace

Json calibre_list_command(const std::vector<std::string>& raw) {
  auto args = parse_option_args(raw, {"--library"}, {});
  std::string current;
  auto known = known_libraries(current);
  std::string library = args.value("--library", current);
  Json libraries = Json::array();
  std::error_code ec;
  for (const auto& p : known) libraries.push_back(Json{{"path", p}, {"exists", fs::exists(fs::path(p) / "metadata.db", ec)}});
  if (library.empty()) {
    bool any_config = fs::exists(calibre_config_dir(), ec);
    return refuse(any_config ? "no_library" : "no_calibre",
                  any_config ? "Calibre names no library." : "Calibre does not seem to be set up here.", "", libraries);
  }
  fs::path dbp = fs::path(library) / "metadata.db";
  if (!fs::is_regular_file(dbp, ec)) return refuse("no_library", fmt::format("There is no Calibre library in {}.", library), library, libraries);

  Db db;
  // Read-only and immutable: nothing is written, not even a journal, so a library open in
  // Calibre itself is never disturbed.
  std::string uri = "file:" + dbp.string() + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
    return refuse("not_a_database", fmt::format("metadata.db could not be opened: {}", sqlite3_errmsg(db.db)), library, libraries);
  int version = 0;
  {
    Stmt v(db.db, "PRAGMA user_version");
    if (!v.ok() || !v.step()) return refuse("not_a_database", "metadata.db is not a database.", library, libraries);
    version = static_cast<int>(v.i64(0));
  }
  {
    Stmt t(db.db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('books','authors','data')");
    if (!t.ok() || !t.step() || t.i64(0) != 3) return refuse("not_a_database", "metadata.db is not a Calibre library.", library, libraries);
  }
  if (version > kNewestSchema)
    return refuse("schema_too_new", "This library was made by a newer Calibre than Orvik can read.", library, libraries);

  // Custom columns: only the bool and int ones matter to the page; each lives in its own table.
  Json columns = Json::array();
  std::vector<std::tuple<int, std::string, std::string>> custom;  // id, label, datatype
  {
    Stmt c(db.db, "SELECT id, label, name, datatype FROM custom_columns WHERE mark_for_delete = 0 ORDER BY id");
    while (c.step()) {
      std::string dt = c.text(3);
      columns.push_back(Json{{"label", c.text(1)}, {"name", c.text(2)}, {"datatype", dt}});
      if (dt == "bool" || dt == "int") custom.emplace_back(static_cast<int>(c.i64(0)), c.text(1), dt);
    }
  }

  struct Book {
    std::int64_t id;
    Json j;
  };
  std::vector<Book> books;
  std::map<std::int64_t, std::size_t> index;
  {
    Stmt b(db.db,
           "SELECT id, title, series_index, timestamp, pubdate, path, has_cover, author_sort FROM books "
           "ORDER BY author_sort COLLATE NOCASE, sort COLLATE NOCASE, id");
    while (b.step()) {
      Json j = Json::object();
      j["id"] = b.i64(0);
      j["title"] = b.text(1);
      j["authors"] = "";
      j["series"] = "";
      j["series_index"] = b.null(2) ? 1.0 : b.f64(2);
      j["tags"] = Json::array();
      j["custom"] = Json::object();
      j["added"] = b.text(3);
      j["pubdate"] = b.text(4);
      j["formats"] = Json::array();
      j["chosen_format"] = "";
      j["file_path"] = "";
      fs::path folder = fs::path(library) / b.text(5);
      fs::path cover = folder / "cover.jpg";
      j["cover_path"] = b.i64(6) && fs::is_regular_file(cover, ec) ? cover.string() : "";
      j["size"] = 0;
      j["comments"] = "";
      j["translations_count"] = 0;
      j["_folder"] = folder.string();
      index[b.i64(0)] = books.size();
      books.push_back(Book{b.i64(0), std::move(j)});
    }
  }
  auto each = [&](const std::string& sql, auto&& fn) {
    Stmt s(db.db, sql);
    while (s.step()) {
      auto it = index.find(s.i64(0));
      if (it != index.end()) fn(books[it->second].j, s);
    }
  };
  each("SELECT l.book, a.name FROM books_authors_link l JOIN authors a ON a.id = l.author ORDER BY l.id",
       [](Json& j, Stmt& s) {
         std::string a = j["authors"].get<std::string>();
         j["authors"] = a.empty() ? s.text(1) : a + " & " + s.text(1);
       });
  each("SELECT l.book, t.name FROM books_tags_link l JOIN tags t ON t.id = l.tag ORDER BY t.name",
       [](Json& j, Stmt& s) { j["tags"].push_back(s.text(1)); });
  each("SELECT l.book, s.name FROM books_series_link l JOIN series s ON s.id = l.series",
       [](Json& j, Stmt& s) { j["series"] = s.text(1); });
  each("SELECT book, text FROM comments", [](Json& j, Stmt& s) { j["comments"] = s.text(1); });
  each("SELECT book, format, uncompressed_size, name FROM data ORDER BY id", [&](Json& j, Stmt& s) {
    std::string fmt_name = s.text(1);
    j["formats"].push_back(fmt_name);
    std::string up = fmt_name;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string cur = j["chosen_format"].get<std::string>();
    // EPUB is preferred to PDF; other formats cannot be opened.
    if ((up == "EPUB" && cur != "EPUB") || (up == "PDF" && cur.empty())) {
      std::string lowext = up == "EPUB" ? "epub" : "pdf";
      fs::path file = fs::path(j["_folder"].get<std::string>()) / (s.text(3) + "." + lowext);
      if (fs::is_regular_file(file, ec)) {
        j["chosen_format"] = up;
        j["file_path"] = file.string();
        j["size"] = s.i64(2);
      }
    }
  });
  for (auto& [cid, label, dt] : custom) {
    each(fmt::format("SELECT book, value FROM custom_column_{}", cid), [&](Json& j, Stmt& s) {
      if (s.null(1)) return;
      if (dt == "bool") {
        if (s.i64(1)) j["custom"][label] = true;
      } else {
        j["custom"][label] = s.i64(1);
      }
    });
  }
  auto titles = library_titles();
  Json list = Json::array();
  for (auto& b : books) {
    std::string t = b.j["title"].get<std::string>();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto it = titles.find(t); it != titles.end()) b.j["translations_count"] = it->second;
    b.j.erase("_folder");
    list.push_back(std::move(b.j));
  }
  bool listed = false;
  for (auto& l : libraries)
    if (l["path"] == library) listed = true;
  if (!listed) libraries.push_back(Json{{"path", library}, {"exists", true}});
  return Json{{"ok", true}, {"library", library}, {"libraries", libraries}, {"custom_columns", columns}, {"books", list}};
}

}  // namespace orvik::engine
