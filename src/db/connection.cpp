/*
 * Wraps SQLite handles so that failures come back as error text and handles are released by
 * destructors. A Connection owns the database handle; a Statement is prepared on it, bound,
 * stepped, and then read column by column, with each stored type checked and not silently
 * converted. Statements take their error text from the connection, so it must outlive them.
 * RowReader sits on top and keeps the first column error, letting a caller read a whole row and
 * check once. The last part looks for tables and builds the condition that selects running jobs.
 */
#include "db/connection.hpp"

#include <fmt/format.h>

#include <cctype>

#include <unistd.h>

#include "common/percent.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

namespace {

// The first invalid spot of a byte string: its offset and the length of the bad sequence
// (0 when the text ends in the middle of a sequence).
struct Utf8Fault {
  // Also the count of leading bytes that are valid, since the scan stops at the first fault.
  std::size_t valid_up_to;
  std::size_t bad_len;
};

std::optional<Utf8Fault> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte alone; later bytes may be anything from 80 to BF. E0 and F0 raise
    // the lower bound to refuse overlong forms, ED lowers the upper one to refuse surrogates, and
    // F4 lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte with no lead, C0 and C1 (which could only start overlong forms) and F5
      // upward are each one bad byte.
      return Utf8Fault{i, 1};
    }
    // Count the continuation bytes that fit; a wrong one ends the bad sequence there.
    std::size_t k = 1;
    // k counts the bytes accepted so far, the lead included. For 61 E2 28 the fault is at offset 1
    // with length 1; for 61 E2 82 the text ends early, giving offset 1 and length 0.
    for (; k < len; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return Utf8Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& f) {
  if (f.bad_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.bad_len, f.valid_up_to);
}

// The byte offset of the table a "no such table: NAME" error names: the first time NAME stands as
// a whole identifier outside quotes. The SQLite of Debian 12 reports no position for this error;
// later releases point at the same token.
int missing_table_offset(std::string_view msg, std::string_view sql) {
  // For "no such table: main.jobs" and the query "SELECT 1 FROM jobs" the name becomes "jobs" and
  // the result is 14. Any other message gives -1.
  constexpr std::string_view kPrefix = "no such table: ";
  if (msg.substr(0, kPrefix.size()) != kPrefix) return -1;
  std::string_view name = msg.substr(kPrefix.size());
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  if (name.empty()) return -1;
  // Bytes from 80 upward count as identifier characters, as they do in SQLite. The cast matters
  // because isalnum is undefined for negative values.
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); };
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // A doubled quote inside a literal closes it and opens it again at the next byte, so 'it''s'
    // is skipped as a whole.
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    // Both neighbours are tested, so "jobs" is not found inside "old_jobs" or "jobs_old".
    if ((i == 0 || !ident(sql[i - 1])) && sql.substr(i, name.size()) == name &&
        (i + name.size() == sql.size() || !ident(sql[i + name.size()])))
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string_view storage_class_name(int t) {
  switch (t) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// ---- Connection ----

namespace {
// The caller owns the returned handle and must close it; on the failure paths it is closed here.
Result<sqlite3*> open_db(const fs::path& path, int flags) {
  const std::string& native = path.native();
  if (!utf8_valid(native)) return fail("Invalid path: " + utf8_lossy(native));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails, and it holds the message, so the
    // text is copied before the close. Without a handle the message comes from the result code.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The low byte of an extended code is its primary code: 526 & 0xFF is 14, SQLITE_CANTOPEN.
    // Just that case gets the path added to its message.
    int primary = db ? (sqlite3_extended_errcode(db) & 0xFF) : (rc & 0xFF);
    sqlite3_close_v2(db);
    if (primary == SQLITE_CANTOPEN) return fail(msg + ": " + native);
    return fail(msg);
  }
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return fail(msg);
  }
  return db;
}
}  // namespace

namespace {

// `file:` URI of a path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::string& native) { return "file:" + percent_encode(native, "/"); }

// A database in write-ahead-log mode is read through the shared-memory file beside it; in a
// folder that cannot be written (a read-only mount, a folder without write permission) that file
// cannot be made, and every read fails with "unable to open database file". Nothing can write such
// a database either, so it is read as it stands on disk.
// The folder is looked at first: in a writable one the probe is not made, so a lock another
// connection holds is waited on once, by the read itself, not here and then again there.
bool unreadable_for_want_of_writes(sqlite3* db, const fs::path& path) {
  // A bare file name has an empty parent, which access() would reject as a path, so the current
  // folder is tested.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (::access(folder.c_str(), W_OK) == 0) return false;
  // SQLite puts off reading the file until the first query, so a successful open proves nothing
  // yet and a real read is needed.
  if (sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK) return false;
  int code = sqlite3_extended_errcode(db) & 0xFF;
  // Other failures, such as a lock or a damaged file, answer false: the connection is kept and the
  // caller's own query reports them.
  return code == SQLITE_CANTOPEN || code == SQLITE_READONLY;
}

}  // namespace

Result<Connection> Connection::open_read(const fs::path& path) {
  auto db = open_db(path, SQLITE_OPEN_READONLY);
  if (!db) return fail(db.error());
  if (!unreadable_for_want_of_writes(*db, path)) return Connection(*db);
  sqlite3_close_v2(*db);
  // With immutable=1 SQLite takes the file as unchanging and uses neither locks nor the
  // shared-memory file. The path is percent-encoded so that its own characters are not read as URI
  // syntax: "a?b.db" becomes "a%3Fb.db".
  auto still = open_db(fs::path(file_uri(path.native()) + "?immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!still) return fail(still.error());
  return Connection(*still);
}

// True just when the check itself worked and found nothing. With an error, such as a folder that
// may not be searched, it is false, so the caller goes on to open the file and gets the real
// reason.
bool Connection::missing(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(path, ec) && !ec;
}

Result<Connection> Connection::open_write(const fs::path& path) {
  // Creates the file if it is absent. With NOMUTEX SQLite does not serialise calls on this handle,
  // so the connection and its statements must not be used by two threads at once.
  auto db = open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(db.error());
  return Connection(*db);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this test a self-assignment would close the handle it is about to keep. Clearing the
  // source leaves its destructor nothing to close.
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

// Closing null does nothing, so a moved-from connection is fine here. The v2 call lets SQLite keep
// the handle until remaining statements are finalised.
Connection::~Connection() { sqlite3_close_v2(db_); }

std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

// ---- Statement ----

Result<Statement> Statement::prepare(Connection& conn, std::string sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    std::string msg = conn.error_text();
    int offset = sqlite3_error_offset(conn.handle());
    // SQLite gives a negative offset when it names no position; the search by table name then
    // fills it in where it can. The result reads like "no such table: jobs in SELECT 1 FROM jobs
    // at offset 14".
    if (offset < 0) offset = missing_table_offset(msg, sql);
    if ((rc & 0xFF) == SQLITE_ERROR && offset >= 0)
      return fail(fmt::format("{} in {} at offset {}", msg, sql, offset));
    return fail(msg);
  }
  if (!st) return fail("not an error");  // empty statement text: never built here
  return Statement(conn, st, std::move(sql));
}

Statement::~Statement() { sqlite3_finalize(st_); }

Status Statement::bind_text(int index, std::string_view value) {
  // Parameters count from 1, whereas columns count from 0. SQLITE_TRANSIENT makes SQLite copy the
  // bytes, so `value` need not outlive the call. A view with a null data pointer binds SQL NULL,
  // not empty text.
  int rc = sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(conn_->error_text());
  return {};
}

Status Statement::bind_real(int index, double value) {
  if (sqlite3_bind_double(st_, index, value) != SQLITE_OK) return fail(conn_->error_text());
  return {};
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(st_, index) != SQLITE_OK) return fail(conn_->error_text());
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(conn_->error_text());
}

// Runs to the end and discards any rows. The count is that of the connection's latest INSERT,
// UPDATE or DELETE, so after another kind of statement it is left over from an earlier one.
Result<std::int64_t> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(conn_->handle()));
}

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}

std::string Statement::type_error(int i) const {
  return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(column_type(i)), i,
                     column_name(i));
}

Result<std::optional<std::string>> Statement::opt_text(int i) const {
  // The type is read first because asking SQLite for text may convert the value in place. Numbers
  // are refused here, not turned into text.
  int t = column_type(i);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return fail(type_error(i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
  // SQLite does not verify the encoding of stored text, so malformed bytes can turn up in a TEXT
  // value.
  if (auto f = utf8_fault(s))
    return fail(fmt::format("Conversion error from type Text at index: {}, {}", i, utf8_fault_text(*f)));
  return std::optional<std::string>(std::string(s));
}

Result<std::string> Statement::text(int i) const {
  // NULL is refused before opt_text is called, so the optional dereferenced below holds a value.
  if (column_type(i) == SQLITE_NULL) return fail(type_error(i));
  auto r = opt_text(i);
  if (!r) return fail(r.error());
  return std::move(**r);
}

Result<std::optional<std::int64_t>> Statement::opt_int(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return fail(type_error(i));
  return std::optional<std::int64_t>(sqlite3_column_int64(st_, i));
}

Result<std::int64_t> Statement::integer(int i) const {
  if (column_type(i) != SQLITE_INTEGER) return fail(type_error(i));
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, i));
}

Result<std::optional<double>> Statement::opt_real(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return std::optional<double>{};
  if (t == SQLITE_FLOAT) return std::optional<double>(sqlite3_column_double(st_, i));
  // Whole numbers may be stored as INTEGER, so 5 is read as 5.0; beyond 2^53 the conversion can
  // round.
  if (t == SQLITE_INTEGER) return std::optional<double>(static_cast<double>(sqlite3_column_int64(st_, i)));
  return fail(type_error(i));
}

Result<double> Statement::real(int i) const {
  if (column_type(i) == SQLITE_NULL) return fail(type_error(i));
  auto r = opt_real(i);
  if (!r) return fail(r.error());
  return **r;
}

// ---- RowReader ----

template <class T>
std::optional<T> RowReader::keep(Result<T> r) {
  // Callers test error_ before they read, so this runs just while no error is kept, and the first
  // error is the one that remains.
  if (!r) {
    error_ = std::move(r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

std::optional<std::string> RowReader::opt_text(int i) {
  if (error_) return std::nullopt;
  // Two optionals are nested here: the outer is empty on an error, the inner on NULL. Both come
  // out as nullopt, so a caller has to check the reader to tell them apart.
  auto v = keep(st_.opt_text(i));
  return v ? std::move(*v) : std::nullopt;
}

std::string RowReader::text(int i) {
  if (error_) return {};
  return keep(st_.text(i)).value_or(std::string{});
}

std::optional<std::int64_t> RowReader::opt_int(int i) {
  if (error_) return std::nullopt;
  auto v = keep(st_.opt_int(i));
  return v ? *v : std::nullopt;
}

std::int64_t RowReader::integer(int i) {
  if (error_) return 0;
  return keep(st_.integer(i)).value_or(0);
}

std::optional<double> RowReader::opt_real(int i) {
  if (error_) return std::nullopt;
  auto v = keep(st_.opt_real(i));
  return v ? *v : std::nullopt;
}

double RowReader::real(int i) {
  if (error_) return 0.0;
  return keep(st_.real(i)).value_or(0.0);
}

// ---- Probes and the running-work filter ----

const char* const kProbeJobState = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='job_state'";
const char* const kProbeBatchState = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='batch_state'";
const char* const kProbeGlossaryState =
    "SELECT 1 FROM sqlite_master\n             WHERE type='table' AND name='glossary_batch_state'";

// Any failure counts as "no such table", unlike in probe_table, which passes the error on.
bool table_exists(Connection& conn, std::string_view name) {
  auto st = Statement::prepare(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!st) return false;
  if (!st->bind_text(1, name)) return false;
  auto row = st->step();
  return row && *row;
}

Result<bool> probe_table(Connection& conn, const std::string& probe_sql) {
  auto st = Statement::prepare(conn, probe_sql);
  if (!st) return fail(st.error());
  return st->step();
}

// Returns the statement already standing on its first row, so the caller reads columns at once;
// another step would move past that row. `key`, when given, is bound to ?1.
Result<std::optional<Statement>> first_row(Connection& conn, std::string sql, std::optional<std::string_view> key) {
  auto st = Statement::prepare(conn, std::move(sql));
  if (!st) return fail(st.error());
  if (key)
    if (auto b = st->bind_text(1, *key); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Statement>{};
  return std::optional<Statement>(std::move(*st));
}

// Appended to an existing condition, hence the leading " AND". The outer query must name job_state
// without an alias, because the subquery refers to it by that name.
const char* const kNotInLiveBatch =
    " AND NOT EXISTS (SELECT 1 FROM batch_state AS live_batch"
    " WHERE live_batch.job_id = job_state.job_id"
    " AND live_batch.status IN ('submitted','polling','ready_to_finalize','cancelling'))";

const char* const kNotInLiveGlossaryChain =
    " AND NOT EXISTS (SELECT 1 FROM glossary_batch_state AS live_chain"
    " WHERE live_chain.job_id = job_state.job_id"
    " AND live_chain.status IN ('submitted','polling','ready_to_collect'))";

std::string running_filter_sql(Connection& conn) {
  // In SQL, NULL != 'polish_preview' is not true, so the IS NULL test is needed to keep jobs
  // without a kind. The text has no WHERE; the caller supplies it.
  std::string sql = "status = 'running'\n           AND (job_kind IS NULL OR job_kind != 'polish_preview')";
  // Each exclusion is added just when its table exists, since naming an absent table would make
  // the whole query fail to prepare.
  if (table_exists(conn, "batch_state")) sql += kNotInLiveBatch;
  if (table_exists(conn, "glossary_batch_state")) sql += kNotInLiveGlossaryChain;
  return sql;
}

double now_seconds() { return unix_seconds_f64(); }

}  // namespace orvik::db
