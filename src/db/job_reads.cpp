/*
 * Looks up single runs in job_state: a whole row by id, whether something is running, and the
 * newest run or book. Each function opens its own read-only connection. load_job_status is
 * load_job_row followed by fold_chapter_lists, which moves the separately stored chapter lists
 * into the row's `extra` text. The functions differ in how they treat failure: some return the
 * error, some turn it into "no" or an empty result, and check_job_running keeps "unknown" apart
 * from "no".
 */
#include "db/job_reads.hpp"

#include "db/connection.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

namespace {

// Runs a statement without parameters and reads column 0 of its first row as required text.
Result<std::optional<std::string>> first_text(Connection& conn, std::string sql) {
  auto st = first_row(conn, std::move(sql));
  if (!st) return fail(st.error());
  if (!*st) return std::optional<std::string>{};
  // A required read, so a NULL in the column is not passed off as "no row". Both epub_id queries
  // therefore exclude NULL in their SQL.
  auto v = (*st)->text(0);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

}  // namespace

Result<std::optional<Json>> load_job_row(const fs::path& db, const std::string& job_id) {
  if (Connection::missing(db)) return std::optional<Json>{};
  auto conn = Connection::open_read(db);
  if (!conn) return fail(conn.error());
  // A database the engine has not opened since the chapter lists got a table of their own has no
  // such table: its rows carry their lists in `extra`. The test fails like the read would (a lock
  // held past the busy timeout is "database is locked" after those 5 s, not after two waits).
  auto has_lists = probe_table(*conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='job_chapters'");
  if (!has_lists) return fail(has_lists.error());
  const bool lists = *has_lists;
  std::string sql =
      "SELECT job_id, status, phase, phase_label, epub_id, job_kind, target_language, model, cancelled, "
      "current_chapter, total_chapters, error, output_path, submitted_at, finished_at, updated_at, "
      "usage_by_model, glossary_cost_usd, cost_usd, extra";
  // Naming job_chapters when it does not exist would make the whole statement fail to prepare. As
  // scalar subqueries, the lists come out NULL for a run without a record there, and the job_state
  // row is still returned.
  if (lists)
    sql += ", (SELECT chapter_labels FROM job_chapters c WHERE c.job_id = job_state.job_id) AS chapter_labels, "
           "(SELECT chapter_sids FROM job_chapters c WHERE c.job_id = job_state.job_id) AS chapter_sids";
  sql += " FROM job_state WHERE job_id = ?1";
  auto st = first_row(*conn, std::move(sql), job_id);
  if (!st) return fail(st.error());
  if (!*st) return std::optional<Json>{};
  RowReader r(**st);
  Json j = Json::object();
  // job_id, cancelled and updated_at are read as required values, so a NULL in one of them fails
  // the whole load; the other columns give a JSON null.
  j["job_id"] = r.text(0);
  j["status"] = r.j_text(1);
  j["phase"] = r.j_text(2);
  j["phase_label"] = r.j_text(3);
  j["epub_id"] = r.j_text(4);
  j["job_kind"] = r.j_text(5);
  j["target_language"] = r.j_text(6);
  j["model"] = r.j_text(7);
  j["cancelled"] = r.integer(8);
  j["current_chapter"] = r.j_int(9);
  j["total_chapters"] = r.j_int(10);
  j["error"] = r.j_text(11);
  j["output_path"] = r.j_text(12);
  j["submitted_at"] = r.j_real(13);
  j["finished_at"] = r.j_real(14);
  j["updated_at"] = r.real(15);
  j["usage_by_model"] = r.j_text(16);
  j["glossary_cost_usd"] = r.j_real(17);
  j["cost_usd"] = r.j_real(18);
  j["extra"] = r.j_text(19);
  // Columns 20 and 21 are in the result only when the table was found, so they must not be read
  // otherwise.
  j["chapter_labels"] = lists ? r.j_text(20) : Json(nullptr);
  j["chapter_sids"] = lists ? r.j_text(21) : Json(nullptr);
  if (!r.ok()) return fail(r.error());
  return std::optional<Json>(std::move(j));
}

void fold_chapter_lists(Json& record) {
  if (!record.is_object()) return;
  Json lists = Json::object();
  for (const char* key : {"chapter_labels", "chapter_sids"}) {
    auto it = record.find(key);
    if (it == record.end()) continue;
    if (it->is_string()) {
      // Text that does not parse, or parses to something other than an array, is dropped, and a
      // list of that name already in `extra` then survives.
      if (auto v = parse_lenient(it->get<std::string>()); v && v->is_array()) lists[key] = std::move(*v);
    }
    // Runs for null and unusable values as well, so neither key remains in the record whatever
    // happens further down.
    record.erase(it);
  }
  // With nothing to fold in, `extra` keeps its stored text byte for byte instead of being parsed
  // and written again.
  if (lists.empty()) return;
  // Unreadable extra stays as it is: the page ignores it, lists and all, as it always did.
  Json extra = Json::object();
  if (auto it = record.find("extra"); it != record.end() && it->is_string()) {
    auto v = parse_lenient(it->get<std::string>());
    if (!v || !v->is_object()) return;
    extra = std::move(*v);
  }
  // The table's list wins over one of the same name: {"a":1} with labels ["x"] becomes
  // {"a":1,"chapter_labels":["x"]}. A null `extra` starts from an empty object.
  for (auto it = lists.begin(); it != lists.end(); ++it) extra[it.key()] = std::move(it.value());
  // Writes compact text; the replace handler substitutes invalid UTF-8, where the default one
  // would throw.
  record["extra"] = extra.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::optional<Json>> load_job_status(const fs::path& db, const std::string& job_id) {
  auto row = load_job_row(db, job_id);
  // Folds in place; an error or an absent row passes through untouched.
  if (row && *row) fold_chapter_lists(**row);
  return row;
}

bool any_job_running(const fs::path& db) {
  auto conn = Connection::open_read(db);
  if (!conn) return false;
  auto st = Statement::prepare(*conn, "SELECT 1 FROM job_state WHERE status = 'running' LIMIT 1");
  if (!st) return false;
  auto row = st->step();
  // A failed step also answers false, unlike in check_job_running.
  return row && *row;
}

std::optional<bool> check_job_running(const fs::path& db) {
  // Has to precede the open, which does not create the file: a missing database would otherwise
  // come back as unknown instead of "nothing running".
  if (Connection::missing(db)) return false;
  auto conn = Connection::open_read(db);
  if (!conn) return std::nullopt;
  auto st = Statement::prepare(*conn, "SELECT 1 FROM job_state WHERE status = 'running' LIMIT 1");
  if (!st) return std::nullopt;
  auto row = st->step();
  // A lock that outlasts the busy timeout ends up here, for example.
  if (!row) return std::nullopt;
  return *row;
}

Result<std::optional<std::string>> load_recent_job_id(const fs::path& db) {
  auto conn = Connection::open_read(db);
  // A database that cannot be opened reads as "no run", but a query that fails after opening is
  // returned as an error.
  if (!conn) return std::optional<std::string>{};
  return first_text(*conn, "SELECT job_id FROM job_state ORDER BY updated_at DESC LIMIT 1");
}

Result<std::optional<std::string>> find_running_epub(const fs::path& db) {
  auto conn = Connection::open_read(db);
  if (!conn) return std::optional<std::string>{};
  // Neither table is probed: a missing job_state or batch_state is the prepare error.
  return first_text(*conn, std::string("SELECT epub_id FROM job_state WHERE status = 'running' AND epub_id IS NOT NULL") +
                               kNotInLiveBatch + " ORDER BY updated_at DESC LIMIT 1");
}

Result<std::optional<std::string>> find_latest_running_epub(const fs::path& db) {
  auto conn = Connection::open_read(db);
  if (!conn) return std::optional<std::string>{};
  // Gives an empty result where find_running_epub would return a prepare error.
  if (!table_exists(*conn, "job_state")) return std::optional<std::string>{};
  std::string sql = "SELECT epub_id FROM job_state WHERE epub_id IS NOT NULL AND ";
  // Built on the connection that runs the query, since its exclusions depend on which tables exist
  // there.
  sql += running_filter_sql(*conn);
  sql += " ORDER BY updated_at DESC LIMIT 1";
  return first_text(*conn, std::move(sql));
}

}  // namespace orvik::db
