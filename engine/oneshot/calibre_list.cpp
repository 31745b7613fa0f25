// `calibre-list [--library <folder>] [--offset N] [--limit N] [--search TEXT] [--top-tag TAG]
// [--tag TAG] [--flag LABEL] [--series NAME] [--sort calibre|added|pub|short|long]`: one page of a
// Calibre library, filtered and sorted in one pass over its metadata.db (opened read-only; the
// library is never changed), with the counts and the shelf the page shows beside it. Only the
// page's books are read in full, so the reply and the memory stay small whatever the library's
// size. Without a folder the library is the one Calibre's own settings name, else "Calibre
// Library" in the home folder. Book folders that are absolute or lead outside the library give
// no file and no cover.
#include <sqlite3.h>
#include <sys/stat.h>

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <stdexcept>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>
#include <sstream>

#include "common/base_dirs.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "db/locations.hpp"
#include "db/paths.hpp"
#include "epub.hpp"
#include "markup_depth.hpp"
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
  auto dirs = base_dirs();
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
  if (auto dirs = base_dirs()) {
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

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The filter of one listing; blank fields filter nothing.
struct Filter {
  std::vector<std::string> words;  // lower-cased
  std::string top_tag, tag, flag, series;
};

std::vector<std::string> search_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(lower_ascii(text));
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// What the tag links tell, read in one pass: the shelf (two or three tags that split the tagged
// books into groups that hardly overlap, else one flat row, every tag most frequent first) and,
// per tag, how many books passing the other filters carry it (`as_top`: every filter but the top
// tag; `as_tag`: every filter but the tag).
struct TagFacts {
  Json shelf, counts;
};

// `but_top`/`but_tag` are sorted ids, or nullptr when every book passes.
TagFacts read_tags(sqlite3* db, const std::vector<std::int64_t>* but_top, const std::vector<std::int64_t>* but_tag) {
  // Tags by a dense index, so the pass over the links counts in plain arrays.
  std::vector<std::string> names;
  std::unordered_map<std::int64_t, std::uint32_t> index;
  {
    Stmt t(db, "SELECT id, name FROM tags");
    while (t.step()) {
      index.emplace(t.i64(0), static_cast<std::uint32_t>(names.size()));
      names.push_back(t.text(1));
    }
  }
  const std::size_t n_tags = names.size();
  std::vector<std::int64_t> count(n_tags, 0), as_top(n_tags, 0), as_tag(n_tags, 0);
  std::vector<bool> carried(n_tags, false);
  std::unordered_map<std::uint64_t, std::int64_t> together;  // books carrying both of a pair (low index first)
  std::int64_t tagged = 0;
  std::vector<std::uint32_t> tags;
  auto passes = [](const std::vector<std::int64_t>* ids, std::int64_t book) {
    return !ids || std::binary_search(ids->begin(), ids->end(), book);
  };
  auto close_book = [&](std::int64_t book) {
    if (tags.empty()) return;
    ++tagged;
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    const bool top = passes(but_top, book), tag = passes(but_tag, book);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      ++count[tags[i]];
      carried[tags[i]] = true;
      as_top[tags[i]] += top;
      as_tag[tags[i]] += tag;
      for (std::size_t j = i + 1; j < tags.size(); ++j)
        if (together.size() < 1'000'000 || together.count((std::uint64_t{tags[i]} << 32) | tags[j]))
          ++together[(std::uint64_t{tags[i]} << 32) | tags[j]];
    }
    tags.clear();
  };
  {
    Stmt l(db, "SELECT book, tag FROM books_tags_link ORDER BY book");
    std::int64_t book = INT64_MIN;
    while (l.step()) {
      if (l.i64(0) != book) {
        close_book(book);
        book = l.i64(0);
      }
      if (auto it = index.find(l.i64(1)); it != index.end()) tags.push_back(it->second);
    }
    close_book(book);
  }
  TagFacts out;
  out.counts = Json::object();
  for (std::size_t t = 0; t < n_tags; ++t)
    if (carried[t]) out.counts[names[t]] = Json{{"as_top", as_top[t]}, {"as_tag", as_tag[t]}};
  std::vector<std::int64_t> mate_count(n_tags, 0);
  for (auto& [pair, n] : together) {
    ++mate_count[pair >> 32];
    ++mate_count[pair & 0xffffffffu];
  }
  std::vector<std::uint32_t> all;
  for (std::uint32_t t = 0; t < n_tags; ++t)
    if (carried[t]) all.push_back(t);
  auto by_count = [&](std::uint32_t a, std::uint32_t b) {
    if (count[a] != count[b]) return count[a] > count[b];
    return names[a] < names[b];
  };
  std::sort(all.begin(), all.end(), by_count);
  auto names_of = [&](const std::vector<std::uint32_t>& ids) {
    Json list = Json::array();
    for (auto id : ids) list.push_back(names[id]);
    return list;
  };
  auto flat = [&] {
    out.shelf = Json{{"top", Json::array()}, {"others", names_of(all)}, {"flat", true}};
    return out;
  };
  if (all.size() < 3) return flat();
  std::vector<std::uint32_t> candidates;
  for (auto id : all)
    if (count[id] >= 0.15 * static_cast<double>(tagged) && mate_count[id] >= 0.3 * static_cast<double>(all.size() - 1))
      candidates.push_back(id);
  if (candidates.size() < 2 || candidates.size() > 3) return flat();
  for (std::size_t i = 0; i < candidates.size(); ++i)
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      auto [lo, hi] = std::minmax(candidates[i], candidates[j]);
      auto it = together.find((std::uint64_t{lo} << 32) | hi);
      if (it != together.end() && it->second > 0.01 * static_cast<double>(tagged)) return flat();
    }
  std::vector<std::uint32_t> others;
  for (auto id : all)
    if (std::find(candidates.begin(), candidates.end(), id) == candidates.end()) others.push_back(id);
  out.shelf = Json{{"top", names_of(candidates)}, {"others", names_of(others)}, {"flat", false}};
  return out;
}

// The book's folder inside the library: `books.path` must be relative, never climb with "..", and
// still lie inside the library once links are followed. nullopt for any other.
std::optional<fs::path> book_folder(const fs::path& library, const fs::path& library_canonical, const std::string& rel) {
  if (rel.empty()) return std::nullopt;
  fs::path p(rel);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return std::nullopt;
  for (const auto& c : p)
    if (c == "..") return std::nullopt;
  fs::path folder = library / p;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  if (ec || !db::path_lies_under(real, library_canonical)) return std::nullopt;
  return folder;
}

// A file of a book's folder, when it is a regular file that resolves inside the library.
bool inside_file(const fs::path& file, const fs::path& library_canonical) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || ec) return false;
  fs::path real = fs::canonical(file, ec);
  return !ec && db::path_lies_under(real, library_canonical);
}

// What one listing asks for: the page of books (`limit` -1: every book from the offset on), the
// filter and the order.
struct ListRequest {
  std::int64_t offset = 0;
  std::int64_t limit = -1;
  Filter filter;
  std::string sort;
};

ListRequest list_request(const OptionArgs& args) {
  auto count_arg = [&](const std::string& key, std::int64_t fallback) {
    if (!args.has(key)) return fallback;
    const std::string v = args.value(key);
    std::size_t used = 0;
    long long n = -1;
    try {
      n = std::stoll(v, &used);
    } catch (const std::exception&) {
    }
    if (used != v.size() || n < 0) throw std::runtime_error("option " + key + " needs a whole number of 0 or more");
    return static_cast<std::int64_t>(n);
  };
  ListRequest r;
  r.offset = count_arg("--offset", 0);
  r.limit = count_arg("--limit", -1);
  r.filter = Filter{search_words(args.value("--search")), args.value("--top-tag"), args.value("--tag"), args.value("--flag"),
                    args.value("--series")};
  r.sort = args.value("--sort", "calibre");
  return r;
}

// Opens metadata.db read-only and immutable: nothing is written, not even a journal, so a library
// open in Calibre itself is never disturbed. The refusal's reason and text when it is no Calibre
// library Orvik can read.
std::optional<std::pair<std::string, std::string>> open_metadata(Db& db, const fs::path& dbp) {
  std::string uri = "file:" + dbp.string() + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
    return std::pair{"not_a_database", fmt::format("metadata.db could not be opened: {}", sqlite3_errmsg(db.db))};
  int version = 0;
  {
    Stmt v(db.db, "PRAGMA user_version");
    if (!v.ok() || !v.step()) return std::pair{"not_a_database", "metadata.db is not a database."};
    version = static_cast<int>(v.i64(0));
  }
  {
    Stmt t(db.db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('books','authors','data')");
    if (!t.ok() || !t.step() || t.i64(0) != 3) return std::pair{"not_a_database", "metadata.db is not a Calibre library."};
  }
  if (version > kNewestSchema)
    return std::pair{"schema_too_new", "This library was made by a newer Calibre than Orvik can read."};
  return std::nullopt;
}

// The custom columns: every one is listed; only the bool and int ones matter to the page. Each
// lives in its own table, named by the column's numeric id (never by text from the library).
struct CustomColumns {
  Json listed = Json::array();
  std::vector<std::tuple<std::int64_t, std::string, std::string>> counted;  // id, label, datatype
  std::optional<std::int64_t> flag_column;  // the bool column the filter's flag names
  std::optional<std::int64_t> page_column;  // the first int column: the page count
};

CustomColumns read_custom_columns(sqlite3* db, const std::string& flag) {
  CustomColumns out;
  {
    Stmt c(db, "SELECT id, label, name, datatype FROM custom_columns WHERE mark_for_delete = 0 ORDER BY id");
    while (c.step()) {
      std::string dt = c.text(3);
      out.listed.push_back(Json{{"label", c.text(1)}, {"name", c.text(2)}, {"datatype", dt}});
      if (dt == "bool" || dt == "int") out.counted.emplace_back(c.i64(0), c.text(1), dt);
    }
  }
  for (auto& [cid, label, dt] : out.counted) {
    if (dt == "bool" && label == flag) out.flag_column = cid;
    if (dt == "int" && !out.page_column) out.page_column = cid;
  }
  return out;
}

// The ids that pass the filter, in the chosen order: those of the requested page, and those that
// pass all but the top tag or all but the tag (for the chips' counts).
struct Scan {
  std::vector<std::int64_t> page;
  std::vector<std::int64_t> but_top;
  std::vector<std::int64_t> but_tag;
  std::int64_t matched = 0;
};

// One pass over the library in the chosen order, each row carrying what the filter needs; the
// search is matched here, everything else in SQL with its values bound.
Result<Scan> scan_library(sqlite3* db, const ListRequest& req, const CustomColumns& custom) {
  const Filter& filter = req.filter;
  const std::string order_calibre = "b.author_sort COLLATE NOCASE, b.sort COLLATE NOCASE, b.id";
  std::string order = order_calibre;
  std::string join;
  if (req.sort == "added") order = "b.timestamp DESC, " + order_calibre;
  else if (req.sort == "pub") order = "b.pubdate DESC, " + order_calibre;
  else if ((req.sort == "short" || req.sort == "long") && custom.page_column) {
    join = fmt::format(" LEFT JOIN custom_column_{} pc ON pc.book = b.id", *custom.page_column);
    order = fmt::format("pc.value IS NULL, pc.value {}, b.title, b.id", req.sort == "short" ? "ASC" : "DESC");
  }
  const bool searching = !filter.words.empty();
  const std::string text_sql =
      searching ? "b.title || ' ' || coalesce((SELECT group_concat(a.name, ' & ') FROM books_authors_link l JOIN authors a ON a.id = l.author WHERE l.book = b.id), '')"
                  " || ' ' || coalesce((SELECT s.name FROM books_series_link l JOIN series s ON s.id = l.series WHERE l.book = b.id), '')"
                  " || ' ' || coalesce((SELECT group_concat(t.name, ' ') FROM books_tags_link l JOIN tags t ON t.id = l.tag WHERE l.book = b.id), '')"
                : "''";
  // The tag's id is looked up once, not joined per book.
  const std::string has_tag = "EXISTS (SELECT 1 FROM books_tags_link l WHERE l.book = b.id AND l.tag IN (SELECT id FROM tags WHERE name = ?{}))";
  std::string where = " WHERE 1";
  if (!filter.series.empty())
    where += " AND EXISTS (SELECT 1 FROM books_series_link l JOIN series s ON s.id = l.series WHERE l.book = b.id AND s.name = ?3)";
  if (!filter.flag.empty())
    where += custom.flag_column
                 ? fmt::format(" AND EXISTS (SELECT 1 FROM custom_column_{} f WHERE f.book = b.id AND f.value)", *custom.flag_column)
                 : " AND 0";
  std::string sql = fmt::format("SELECT b.id, {}, {}, {} FROM books b{}{} ORDER BY {}", text_sql,
                                filter.top_tag.empty() ? "1" : fmt::format(fmt::runtime(has_tag), 1),
                                filter.tag.empty() ? "1" : fmt::format(fmt::runtime(has_tag), 2), join, where, order);
  Stmt scan(db, sql);
  if (!scan.ok()) return fail(fmt::format("metadata.db could not be read: {}", sqlite3_errmsg(db)));
  if (!filter.top_tag.empty()) sqlite3_bind_text(scan.st, 1, filter.top_tag.c_str(), -1, SQLITE_TRANSIENT);
  if (!filter.tag.empty()) sqlite3_bind_text(scan.st, 2, filter.tag.c_str(), -1, SQLITE_TRANSIENT);
  if (!filter.series.empty()) sqlite3_bind_text(scan.st, 3, filter.series.c_str(), -1, SQLITE_TRANSIENT);

  Scan out;
  while (scan.step()) {
    if (searching) {
      std::string text = lower_ascii(scan.text(1));
      bool all = true;
      for (const auto& w : filter.words)
        if (text.find(w) == std::string::npos) {
          all = false;
          break;
        }
      if (!all) continue;
    }
    const bool top_ok = scan.i64(2) != 0, tag_ok = scan.i64(3) != 0;
    if (tag_ok) out.but_top.push_back(scan.i64(0));
    if (top_ok) out.but_tag.push_back(scan.i64(0));
    if (!top_ok || !tag_ok) continue;
    if (out.matched >= req.offset && (req.limit < 0 || out.matched < req.offset + req.limit)) out.page.push_back(scan.i64(0));
    ++out.matched;
  }
  return out;
}

// What the page shows beside the books: the library's size, the shelf and the tag counts, the
// books flagged in each bool column, the largest page count.
struct Facets {
  std::int64_t total = 0;
  TagFacts tags;
  Json flag_counts = Json::object();
  Json max_pages = nullptr;
};

Facets read_facets(sqlite3* db, Scan& scan, const CustomColumns& custom) {
  Facets out;
  {
    Stmt c(db, "SELECT count(*) FROM books");
    if (c.step()) out.total = c.i64(0);
  }
  std::sort(scan.but_top.begin(), scan.but_top.end());
  std::sort(scan.but_tag.begin(), scan.but_tag.end());
  const auto total_books = static_cast<std::size_t>(out.total);
  out.tags = read_tags(db, scan.but_top.size() == total_books ? nullptr : &scan.but_top,
                       scan.but_tag.size() == total_books ? nullptr : &scan.but_tag);
  for (auto& [cid, label, dt] : custom.counted) {
    if (dt != "bool") continue;
    Stmt f(db, fmt::format("SELECT count(*) FROM custom_column_{} WHERE value", cid));
    if (f.step()) out.flag_counts[label] = f.i64(0);
  }
  if (custom.page_column) {
    Stmt m(db, fmt::format("SELECT max(value) FROM custom_column_{}", *custom.page_column));
    if (m.step() && !m.null(0)) out.max_pages = m.i64(0);
  }
  return out;
}

// The page's books in full, read by id only: the book's row (its cover when it lies inside the
// library), then its authors, tags, series, comments, the file to open and its custom values.
std::map<std::int64_t, Json> read_page_books(sqlite3* db, const std::vector<std::int64_t>& page, const fs::path& library,
                                             const fs::path& library_canonical, const CustomColumns& custom) {
  Json ids = Json::array();
  for (auto id : page) ids.push_back(id);
  const std::string id_list = ids.dump();
  std::map<std::int64_t, Json> books;
  std::map<std::int64_t, std::optional<fs::path>> folders;
  auto each = [&](const std::string& query, auto&& fn) {
    Stmt s(db, query);
    if (!s.ok()) return;
    sqlite3_bind_text(s.st, 1, id_list.c_str(), -1, SQLITE_TRANSIENT);
    while (s.step()) {
      auto it = books.find(s.i64(0));
      if (it != books.end()) fn(it->second, s);
    }
  };
  {
    Stmt b(db, "SELECT id, title, series_index, timestamp, pubdate, path, has_cover FROM books WHERE id IN (SELECT value FROM json_each(?1))");
    sqlite3_bind_text(b.st, 1, id_list.c_str(), -1, SQLITE_TRANSIENT);
    while (b.step()) {
      Json j = Json::object();
      j["id"] = b.i64(0);
      j["title"] = b.text(1);
      j["authors"] = "";
      j["series"] = "";
      j["series_index"] = b.null(2) ? 1.0 : b.f64(2);
      j["series_count"] = 0;
      j["tags"] = Json::array();
      j["custom"] = Json::object();
      j["added"] = b.text(3);
      j["pubdate"] = b.text(4);
      j["formats"] = Json::array();
      j["chosen_format"] = "";
      j["file_path"] = "";
      auto folder = book_folder(library, library_canonical, b.text(5));
      fs::path cover = folder ? *folder / "cover.jpg" : fs::path();
      j["cover_path"] = folder && b.i64(6) && inside_file(cover, library_canonical) ? cover.string() : "";
      j["size"] = 0;
      j["comments"] = "";
      j["translations_count"] = 0;
      folders[b.i64(0)] = folder;
      books[b.i64(0)] = std::move(j);
    }
  }
  const std::string in_page = " IN (SELECT value FROM json_each(?1))";
  each("SELECT l.book, a.name FROM books_authors_link l JOIN authors a ON a.id = l.author WHERE l.book" + in_page + " ORDER BY l.id",
       [](Json& j, Stmt& s) {
         std::string a = j["authors"].get<std::string>();
         j["authors"] = a.empty() ? s.text(1) : a + " & " + s.text(1);
       });
  each("SELECT l.book, t.name FROM books_tags_link l JOIN tags t ON t.id = l.tag WHERE l.book" + in_page + " ORDER BY t.name",
       [](Json& j, Stmt& s) { j["tags"].push_back(s.text(1)); });
  each("SELECT l.book, s.name, (SELECT count(*) FROM books_series_link o WHERE o.series = l.series) FROM books_series_link l "
       "JOIN series s ON s.id = l.series WHERE l.book" + in_page,
       [](Json& j, Stmt& s) {
         j["series"] = s.text(1);
         j["series_count"] = s.i64(2);
       });
  each("SELECT book, text FROM comments WHERE book" + in_page, [](Json& j, Stmt& s) { j["comments"] = s.text(1); });
  each("SELECT book, format, uncompressed_size, name FROM data WHERE book" + in_page + " ORDER BY id", [&](Json& j, Stmt& s) {
    std::string fmt_name = s.text(1);
    j["formats"].push_back(fmt_name);
    std::string up = fmt_name;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string cur = j["chosen_format"].get<std::string>();
    const auto& folder = folders[s.i64(0)];
    // EPUB is preferred to PDF; other formats cannot be opened, nor a file outside the library.
    if (folder && ((up == "EPUB" && cur != "EPUB") || (up == "PDF" && cur.empty()))) {
      std::string name = s.text(3) + "." + (up == "EPUB" ? "epub" : "pdf");
      fs::path file = *folder / name;
      if (fs::path(name).has_parent_path() || !inside_file(file, library_canonical)) return;
      j["chosen_format"] = up;
      j["file_path"] = file.string();
      j["size"] = s.i64(2);
    }
  });
  for (auto& [cid, label, dt] : custom.counted) {
    each(fmt::format("SELECT book, value FROM custom_column_{} WHERE book{}", cid, in_page), [&](Json& j, Stmt& s) {
      if (s.null(1)) return;
      if (dt == "bool") {
        if (s.i64(1)) j["custom"][label] = true;
      } else {
        j["custom"][label] = s.i64(1);
      }
    });
  }
  return books;
}

}  // namespace

Json calibre_list_command(const std::vector<std::string>& raw) {
  auto args = parse_option_args(raw, {"--library", "--offset", "--limit", "--search", "--top-tag", "--tag", "--flag", "--series", "--sort"}, {});
  const ListRequest req = list_request(args);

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
  const fs::path library_canonical = fs::canonical(library, ec);
  if (ec) return refuse("no_library", fmt::format("There is no Calibre library in {}.", library), library, libraries);

  Db db;
  if (auto refused = open_metadata(db, dbp)) return refuse(refused->first, refused->second, library, libraries);
  const CustomColumns custom = read_custom_columns(db.db, req.filter.flag);
  auto scan = scan_library(db.db, req, custom);
  if (!scan) return refuse("not_a_database", scan.error(), library, libraries);
  const Facets facets = read_facets(db.db, *scan, custom);
  auto books = read_page_books(db.db, scan->page, library, library_canonical, custom);

  auto titles = library_titles();
  Json list = Json::array();
  for (auto id : scan->page) {
    auto it = books.find(id);
    if (it == books.end()) continue;
    Json& j = it->second;
    if (auto t = titles.find(lower_ascii(j["title"].get<std::string>())); t != titles.end()) j["translations_count"] = t->second;
    list.push_back(std::move(j));
  }
  bool listed = false;
  for (auto& l : libraries)
    if (l["path"] == library) listed = true;
  if (!listed) libraries.push_back(Json{{"path", library}, {"exists", true}});
  return Json{{"ok", true},           {"library", library},       {"libraries", libraries},   {"custom_columns", custom.listed},
              {"books", list},        {"total", facets.total},    {"matched", scan->matched}, {"offset", req.offset},
              {"shelf", facets.tags.shelf}, {"tag_counts", facets.tags.counts}, {"flag_counts", facets.flag_counts}, {"max_pages", facets.max_pages}};
}

}  // namespace orvik::engine

// ---------------------------------------------------------------------------------------------
// `calibre-book --library <folder> --id <n> [--into <epub>]`: one book as Calibre's database
// describes it (title, authors, series and its place, language) with the file to open. An EPUB is
// copied into a new conversion folder with that metadata written into its package document; the
// library's file is only read. A PDF is named as it lies in the library (its conversion only
// reads it); `--into` then writes the metadata into the EPUB that conversion made.

namespace orvik::engine {

namespace {

// Calibre stores ISO 639-2 codes; a book says the two-letter tag where the language has one.
std::string language_tag_of(const std::string& code) {
  static const std::map<std::string, std::string> two = {
      {"ara", "ar"}, {"bul", "bg"}, {"cat", "ca"}, {"ces", "cs"}, {"cze", "cs"}, {"chi", "zh"}, {"zho", "zh"},
      {"dan", "da"}, {"deu", "de"}, {"ger", "de"}, {"ell", "el"}, {"gre", "el"}, {"eng", "en"}, {"est", "et"},
      {"fin", "fi"}, {"fra", "fr"}, {"fre", "fr"}, {"heb", "he"}, {"hin", "hi"}, {"hrv", "hr"}, {"hun", "hu"},
      {"ind", "id"}, {"ita", "it"}, {"jpn", "ja"}, {"kor", "ko"}, {"lav", "lv"}, {"lit", "lt"}, {"nld", "nl"},
      {"dut", "nl"}, {"nor", "no"}, {"nob", "nb"}, {"nno", "nn"}, {"pol", "pl"}, {"por", "pt"}, {"ron", "ro"},
      {"rum", "ro"}, {"rus", "ru"}, {"slk", "sk"}, {"slo", "sk"}, {"slv", "sl"}, {"spa", "es"}, {"srp", "sr"},
      {"swe", "sv"}, {"tha", "th"}, {"tur", "tr"}, {"ukr", "uk"}, {"vie", "vi"}, {"fas", "fa"}, {"per", "fa"},
      {"isl", "is"}, {"ice", "is"}, {"gle", "ga"}, {"cym", "cy"}, {"wel", "cy"}, {"eus", "eu"}, {"baq", "eu"},
      {"glg", "gl"}, {"lat", "la"}, {"epo", "eo"}, {"afr", "af"}, {"msa", "ms"}, {"may", "ms"}, {"ben", "bn"}};
  std::string c = lower_ascii(code);
  if (c.empty() || c == "und" || c == "zxx" || c == "mul") return "";
  if (auto it = two.find(c); it != two.end()) return it->second;
  bool plain = c.size() >= 2 && c.size() <= 8 && std::all_of(c.begin(), c.end(), [](unsigned char ch) { return std::isalpha(ch); });
  return plain ? c : "";
}

std::string prefix_of(const pugi::xml_node& n) {
  std::string name = n.name();
  auto colon = name.find(':');
  return colon == std::string::npos ? "" : name.substr(0, colon + 1);
}

std::string local_of(const pugi::xml_node& n) {
  std::string name = n.name();
  auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// "2" for 2.0, "1.5" for 1.5.
std::string index_text(double v) {
  std::string s = fmt::format("{:.2f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "1" : s;
}

Json book_refusal(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

std::optional<std::string> opf_with_calibre_metadata(const std::string& opf, const CalibreMetadata& m) {
  pugi::xml_document d;
  if (!load_markup(d, opf, pugi::parse_full | pugi::parse_ws_pcdata)) return std::nullopt;
  pugi::xml_node pkg = d.document_element();
  pugi::xml_node meta;
  for (auto c : pkg.children())
    if (c.type() == pugi::node_element && local_of(c) == "metadata") meta = c;
  if (!meta) return std::nullopt;
  const bool epub3 = !std::string(pkg.attribute("version").value()).starts_with("2");
  const std::string opf_prefix = prefix_of(meta);
  std::string dc_prefix;
  bool have_dc = false;
  for (auto c : meta.children()) {
    std::string ln = local_of(c);
    if (c.type() == pugi::node_element && (ln == "title" || ln == "identifier" || ln == "language" || ln == "creator")) {
      dc_prefix = prefix_of(c);
      have_dc = true;
      break;
    }
  }
  if (!have_dc) {
    dc_prefix = "dc:";
    if (!meta.attribute("xmlns:dc") && !pkg.attribute("xmlns:dc")) meta.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
  }

  // What goes: the titles, the authors (other creators stay), the language when a new one is
  // given, the series, and every refinement of an element that goes.
  std::set<std::string> not_authors;
  for (auto c : meta.children()) {
    if (c.type() != pugi::node_element || local_of(c) != "meta") continue;
    std::string refines = c.attribute("refines").value();
    if (std::string(c.attribute("property").value()) == "role" && refines.size() > 1 && refines[0] == '#' &&
        c.text().get() != std::string("aut"))
      not_authors.insert(refines.substr(1));
  }
  std::set<std::string> gone_ids;
  std::vector<pugi::xml_node> gone;
  for (auto c : meta.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string ln = local_of(c);
    bool drop = false;
    if (ln == "title") drop = true;
    if (ln == "language" && !m.language.empty()) drop = true;
    if (ln == "creator") {
      std::string role;
      for (auto a : c.attributes())
        if (std::string_view(a.name()) == "role" || std::string_view(a.name()).ends_with(":role")) role = a.value();
      drop = (role.empty() || role == "aut") && !not_authors.count(c.attribute("id").value());
    }
    if (ln == "meta") {
      std::string name = c.attribute("name").value();
      drop = name == "calibre:series" || name == "calibre:series_index" || name == "calibre:title_sort" ||
             std::string(c.attribute("property").value()) == "belongs-to-collection";
    }
    if (drop) {
      gone.push_back(c);
      if (auto id = c.attribute("id"); id && *id.value()) gone_ids.insert(id.value());
    }
  }
  for (auto c : meta.children()) {
    if (c.type() != pugi::node_element || local_of(c) != "meta") continue;
    std::string refines = c.attribute("refines").value();
    if (refines.size() > 1 && refines[0] == '#' && gone_ids.count(refines.substr(1))) gone.push_back(c);
  }
  for (auto& n : gone) meta.remove_child(n);

  // Those Calibre names, at the head of the metadata.
  pugi::xml_node first = meta.first_child();
  auto add_before = [&](const std::string& name) {
    return first ? meta.insert_child_before(name.c_str(), first) : meta.append_child(name.c_str());
  };
  pugi::xml_node title = add_before(dc_prefix + "title");
  title.text().set(m.title.c_str());
  for (const auto& a : m.authors) {
    pugi::xml_node cr = add_before(dc_prefix + "creator");
    if (!epub3) cr.append_attribute("opf:role") = "aut";
    cr.text().set(a.c_str());
  }
  if (!m.language.empty()) add_before(dc_prefix + "language").text().set(m.language.c_str());
  if (!m.series.empty()) {
    if (epub3) {
      pugi::xml_node s = meta.append_child((opf_prefix + "meta").c_str());
      s.append_attribute("property") = "belongs-to-collection";
      s.append_attribute("id") = "orvik-series";
      s.text().set(m.series.c_str());
      pugi::xml_node type = meta.append_child((opf_prefix + "meta").c_str());
      type.append_attribute("refines") = "#orvik-series";
      type.append_attribute("property") = "collection-type";
      type.text().set("series");
      pugi::xml_node pos = meta.append_child((opf_prefix + "meta").c_str());
      pos.append_attribute("refines") = "#orvik-series";
      pos.append_attribute("property") = "group-position";
      pos.text().set(index_text(m.series_index).c_str());
    }
    pugi::xml_node s = meta.append_child((opf_prefix + "meta").c_str());
    s.append_attribute("name") = "calibre:series";
    s.append_attribute("content") = m.series.c_str();
    pugi::xml_node i = meta.append_child((opf_prefix + "meta").c_str());
    i.append_attribute("name") = "calibre:series_index";
    i.append_attribute("content") = index_text(m.series_index).c_str();
  }
  // An EPUB 2 package names the OPF namespace for its role attributes.
  if (!epub3 && !m.authors.empty() && !pkg.attribute("xmlns:opf") && !meta.attribute("xmlns:opf"))
    meta.append_attribute("xmlns:opf") = "http://www.idpf.org/2007/opf";
  std::ostringstream os;
  d.save(os, "", pugi::format_raw, pugi::encoding_utf8);
  return os.str();
}

Json calibre_book_command(const std::vector<std::string>& raw) {
  auto args = parse_option_args(raw, {"--library", "--id", "--into"}, {});
  const std::string library = args.value("--library");
  const std::string id_text = args.value("--id");
  std::int64_t book_id = -1;
  try {
    std::size_t used = 0;
    book_id = std::stoll(id_text, &used);
    if (used != id_text.size()) book_id = -1;
  } catch (const std::exception&) {
  }
  if (library.empty() || book_id < 0) throw std::runtime_error("calibre-book needs --library <folder> and --id <number>");
  std::error_code ec;
  fs::path dbp = fs::path(library) / "metadata.db";
  if (!fs::is_regular_file(dbp, ec)) return book_refusal(fmt::format("There is no Calibre library in {}.", library));
  const fs::path library_canonical = fs::canonical(library, ec);
  if (ec) return book_refusal(fmt::format("There is no Calibre library in {}.", library));
  Db db;
  std::string uri = "file:" + dbp.string() + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
    return book_refusal(fmt::format("metadata.db could not be opened: {}", sqlite3_errmsg(db.db)));
  {
    Stmt t(db.db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('books','authors','data')");
    if (!t.ok() || !t.step() || t.i64(0) != 3) return book_refusal("metadata.db is not a Calibre library.");
  }
  auto bind_id = [&](Stmt& s) { return s.ok() && sqlite3_bind_int64(s.st, 1, book_id) == SQLITE_OK; };

  CalibreMetadata m;
  std::optional<fs::path> folder;
  {
    Stmt b(db.db, "SELECT title, series_index, path FROM books WHERE id = ?1");
    if (!bind_id(b) || !b.step()) return book_refusal("That book is no longer in the Calibre library.");
    m.title = b.text(0);
    m.series_index = b.null(1) ? 1.0 : b.f64(1);
    folder = book_folder(library, library_canonical, b.text(2));
  }
  {
    Stmt a(db.db, "SELECT a.name FROM books_authors_link l JOIN authors a ON a.id = l.author WHERE l.book = ?1 ORDER BY l.id");
    if (bind_id(a))
      while (a.step())
        if (!a.text(0).empty()) m.authors.push_back(a.text(0));
  }
  {
    Stmt s(db.db, "SELECT s.name FROM books_series_link l JOIN series s ON s.id = l.series WHERE l.book = ?1");
    if (bind_id(s) && s.step()) m.series = s.text(0);
  }
  {
    Stmt l(db.db, "SELECT g.lang_code FROM books_languages_link l JOIN languages g ON g.id = l.lang_code WHERE l.book = ?1 "
                  "ORDER BY l.item_order");
    if (bind_id(l) && l.step()) m.language = language_tag_of(l.text(0));
  }
  std::string format;
  fs::path file;
  {
    Stmt f(db.db, "SELECT format, name FROM data WHERE book = ?1 ORDER BY id");
    if (bind_id(f))
      while (folder && f.step()) {
        std::string up = f.text(0);
        std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
        if (!((up == "EPUB" && format != "EPUB") || (up == "PDF" && format.empty()))) continue;
        std::string name = f.text(1) + "." + (up == "EPUB" ? "epub" : "pdf");
        fs::path candidate = *folder / name;
        if (fs::path(name).has_parent_path() || !inside_file(candidate, library_canonical)) continue;
        format = up;
        file = candidate;
      }
  }
  Json authors = Json::array();
  std::string joined;
  for (const auto& a : m.authors) {
    authors.push_back(a);
    joined += (joined.empty() ? "" : " & ") + a;
  }
  Json reply{{"ok", true},        {"id", book_id},     {"title", m.title},   {"authors", joined},
             {"author_list", authors}, {"series", m.series}, {"series_index", m.series_index},
             {"language", m.language}, {"format", format}, {"file_path", ""}};
  if (m.title.empty()) m.title = file.stem().string();

  // The book's file with this metadata, written where `target` says; the same file and metadata
  // always give the same bytes (so the same pick is the same book in Orvik's library).
  auto write_with_metadata = [&](const fs::path& source, const fs::path& target) -> Status {
    auto zip = ZipArchive::open(source);
    if (!zip) return fail("The book's EPUB cannot be opened: " + zip.error());
    const ZipArchive& archive = **zip;
    auto book = read_epub(archive);
    if (!book) return fail("The book's EPUB cannot be read: " + book.error());
    auto opf = archive.read(book->opf_path);
    if (!opf) return fail("The book's EPUB cannot be read: its package document is missing");
    auto changed = opf_with_calibre_metadata(*opf, m);
    if (!changed) return fail("The book's EPUB cannot be read: its package document is not well-formed");
    constexpr std::time_t kStamp = 946684800;  // 2000-01-01
    return write_epub_with(archive, {{book->opf_path, *changed}}, {}, target, kStamp);
  };

  if (args.has("--into")) {
    fs::path into = args.value("--into");
    if (!into.is_absolute() || !fs::is_regular_file(into, ec)) return book_refusal(fmt::format("{} is not a file", into.string()));
    if (auto st = write_with_metadata(into, into); !st) return book_refusal(st.error());
    reply["file_path"] = into.string();
    return reply;
  }
  if (format.empty()) return book_refusal("This book has no EPUB or PDF file in the Calibre library.");
  if (format == "PDF") {
    reply["file_path"] = file.string();
    return reply;
  }
  auto root = platform::private_temp_root();
  if (!root) return book_refusal(root.error());
  auto uuid = uuid_v4();
  if (!uuid) return book_refusal(uuid.error());
  fs::path dir = *root / ("calibre-" + *uuid);
  if (::mkdir(dir.c_str(), 0700) != 0) return book_refusal(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  fs::path copy = dir / file.filename();
  if (auto st = write_with_metadata(file, copy); !st) {
    fs::remove_all(dir, ec);
    return book_refusal(st.error());
  }
  reply["file_path"] = copy.string();
  return reply;
}

}  // namespace orvik::engine
