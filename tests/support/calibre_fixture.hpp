/*
 * Writes a small SQLite library file for tests, book by book. The constructor creates the tables,
 * which are stored at once, then begins a transaction that stays open; add() puts its rows into it
 * and the destructor commits. Another connection therefore sees the tables but no books while the
 * CalibreDb object lives, so let it go out of scope before the code under test reads the file.
 * Failing SQL throws.
 */
#pragma once
// A Calibre library made in code: the tables of metadata.db that Orvik reads, with the books,
// their links and one "int" (pages) and one "bool" (read) column; book folders and files are
// made by the caller where a test needs them. Big libraries go in one transaction.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::test {

// The defaults leave out what a book may lack: an empty tag list, series or language and an unset
// page count add no rows.
struct CalibreBookSpec {
  std::string title, author, path;
  std::vector<std::string> tags{};
  std::string series{};
  std::optional<int> pages{};
  bool read = false;
  std::string format = "EPUB";  // empty: no format
  std::string file_name{};      // data.name; defaults to the title
  bool has_cover = false;
  std::string added = "2024-01-01 00:00:00", pubdate = "2000-01-01 00:00:00";
  std::vector<std::string> more_authors{};  // after `author`, in this order
  double series_index = 1.0;
  std::string language{};  // Calibre's ISO 639-2 code ("deu"), empty: none
};

class CalibreDb {
 public:
  // Needs a library without these tables: CREATE TABLE has no IF NOT EXISTS here, so a second
  // CalibreDb on the same file throws.
  explicit CalibreDb(const std::filesystem::path& library) {
    std::filesystem::create_directories(library);
    if (sqlite3_open((library / "metadata.db").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("metadata.db");
    // The ids 1 and 2 in custom_columns are also the numbers in custom_column_1 and
    // custom_column_2, so a further column needs its row and its table to agree. BEGIN comes last
    // and leaves the transaction open for add().
    exec(R"(PRAGMA user_version = 25;
      CREATE TABLE books (id INTEGER PRIMARY KEY, title TEXT, sort TEXT, timestamp TEXT, pubdate TEXT,
        series_index REAL DEFAULT 1.0, author_sort TEXT, path TEXT, has_cover BOOL DEFAULT 0);
      CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT UNIQUE);
      CREATE TABLE books_authors_link (id INTEGER PRIMARY KEY, book INTEGER, author INTEGER);
      CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT UNIQUE);
      CREATE TABLE books_tags_link (id INTEGER PRIMARY KEY, book INTEGER, tag INTEGER);
      CREATE TABLE series (id INTEGER PRIMARY KEY, name TEXT UNIQUE);
      CREATE TABLE books_series_link (id INTEGER PRIMARY KEY, book INTEGER, series INTEGER);
      CREATE TABLE comments (id INTEGER PRIMARY KEY, book INTEGER, text TEXT);
      CREATE TABLE data (id INTEGER PRIMARY KEY, book INTEGER, format TEXT, uncompressed_size INTEGER, name TEXT);
      CREATE TABLE custom_columns (id INTEGER PRIMARY KEY, label TEXT, name TEXT, datatype TEXT, mark_for_delete BOOL DEFAULT 0);
      INSERT INTO custom_columns VALUES (1, 'pages', 'Pages', 'int', 0), (2, 'read', 'Read', 'bool', 0);
      CREATE TABLE custom_column_1 (id INTEGER PRIMARY KEY, book INTEGER UNIQUE, value INTEGER);
      CREATE TABLE custom_column_2 (id INTEGER PRIMARY KEY, book INTEGER UNIQUE, value BOOL);
      CREATE INDEX btl_book ON books_tags_link(book); CREATE INDEX bal_book ON books_authors_link(book);
      CREATE INDEX bsl_book ON books_series_link(book); CREATE INDEX data_book ON data(book);
      CREATE INDEX comments_book ON comments(book);
      CREATE TABLE languages (id INTEGER PRIMARY KEY, lang_code TEXT UNIQUE);
      CREATE TABLE books_languages_link (id INTEGER PRIMARY KEY, book INTEGER, lang_code INTEGER, item_order INTEGER DEFAULT 0);
      BEGIN;)");
  }
  ~CalibreDb() {
    if (db_) {
      exec("COMMIT;");
      sqlite3_close(db_);
    }
  }
  CalibreDb(const CalibreDb&) = delete;
  CalibreDb& operator=(const CalibreDb&) = delete;

  std::int64_t add(const CalibreBookSpec& b) {
    run("INSERT INTO books (title, sort, timestamp, pubdate, author_sort, path, has_cover) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {b.title, b.title, b.added, b.pubdate, b.author, b.path, b.has_cover ? "1" : "0"});
    // Read before the inserts below, because a new row in another table replaces the connection's
    // last rowid.
    std::int64_t id = sqlite3_last_insert_rowid(db_);
    const std::string sid = std::to_string(id);
    std::vector<std::string> authors{b.author};
    authors.insert(authors.end(), b.more_authors.begin(), b.more_authors.end());
    // The UNIQUE name makes the first insert do nothing for a known author, and the link then
    // finds the id by name. Two books by one author share one authors row and have two link rows;
    // tags, series and languages work the same way.
    for (const auto& a : authors) {
      run("INSERT OR IGNORE INTO authors (name) VALUES (?)", {a});
      run("INSERT INTO books_authors_link (book, author) SELECT ?, id FROM authors WHERE name = ?", {sid, a});
    }
    // to_string gives six decimals: 2.5 is bound as "2.500000" and the REAL column stores 2.5.
    run("UPDATE books SET series_index = ? WHERE id = ?", {std::to_string(b.series_index), sid});
    if (!b.language.empty()) {
      run("INSERT OR IGNORE INTO languages (lang_code) VALUES (?)", {b.language});
      run("INSERT INTO books_languages_link (book, lang_code) SELECT ?, id FROM languages WHERE lang_code = ?", {sid, b.language});
    }
    for (const auto& t : b.tags) {
      run("INSERT OR IGNORE INTO tags (name) VALUES (?)", {t});
      run("INSERT INTO books_tags_link (book, tag) SELECT ?, id FROM tags WHERE name = ?", {sid, t});
    }
    if (!b.series.empty()) {
      run("INSERT OR IGNORE INTO series (name) VALUES (?)", {b.series});
      run("INSERT INTO books_series_link (book, series) SELECT ?, id FROM series WHERE name = ?", {sid, b.series});
    }
    if (!b.format.empty())
      run("INSERT INTO data (book, format, uncompressed_size, name) VALUES (?, ?, 1000, ?)",
          {sid, b.format, b.file_name.empty() ? b.title : b.file_name});
    // No row means no page count, which differs from a stored 0; an unread book likewise gets no
    // row.
    if (b.pages) run("INSERT INTO custom_column_1 (book, value) VALUES (?, ?)", {sid, std::to_string(*b.pages)});
    if (b.read) run("INSERT INTO custom_column_2 (book, value) VALUES (?, 1)", {sid});
    run("INSERT INTO comments (book, text) VALUES (?, ?)", {sid, "<p>About " + b.title + "</p>"});
    return id;
  }

 private:
  sqlite3* db_ = nullptr;
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e);
    }
  }
  // Values are bound as text and the column's type turns them back into numbers: "7" in an INTEGER
  // column is stored as 7. The statement must return no rows, since anything but SQLITE_DONE
  // throws.
  void run(const char* sql, const std::vector<std::string>& binds) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    for (std::size_t i = 0; i < binds.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    // Finalized before the check, so that a throw leaves no open statement to keep sqlite3_close
    // from closing.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
};

}  // namespace orvik::test
