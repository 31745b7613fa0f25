/*
 * Builds the JSON lists of running and interrupted jobs from the state database, and looks up book
 * titles in the library. Each list function opens a read connection, turns rows into objects with
 * a null `title`, and fills the titles in once the rows are read. A database that cannot be opened
 * gives an empty list, while an error in the main query or a row fails the whole call. For running
 * jobs the live batches are loaded first, so that each job row can be matched to its batch when
 * progress is worked out.
 */
#include "db/run_lists.hpp"

#include <fcntl.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/ids.hpp"
#include "db/connection.hpp"
#include "db/json_scan.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

// Uses the first ratio that can be formed. With batch counts, 30 succeeded of 120 gives 25; if the
// batch total is 0, the batch's own chapter count, when positive, becomes the denominator. Without
// a usable denominator the chapter figures decide: 3 of 12 is also 25. No ratio at all means
// nullopt, not 0.
std::optional<double> active_run_percent(const LiveBatch* live, std::optional<std::int64_t> chapters_done,
                                         std::optional<std::int64_t> current_chapter,
                                         std::optional<std::int64_t> total_chapters) {
  std::optional<double> ratio;
  if (live && live->counts) {
    std::optional<std::int64_t> denominator;
    if (live->counts->total > 0) {
      denominator = live->counts->total;
    } else if (live->total_chapters && *live->total_chapters > 0) {
      denominator = live->total_chapters;
    }
    // Requests that failed at the provider are answered, not done: only those that came back
    // translated are progress.
    if (denominator) ratio = static_cast<double>(live->counts->succeeded) / static_cast<double>(*denominator);
  }
  if (!ratio) {
    // A `chapters_done` of 0 is still present and wins over `current_chapter`; only an absent one
    // falls back.
    auto numerator = chapters_done ? chapters_done : current_chapter;
    if (numerator && total_chapters && *total_chapters > 0)
      ratio = static_cast<double>(*numerator) / static_cast<double>(*total_chapters);
  }
  if (!ratio) return std::nullopt;
  // Keeps the result in range when the numerator exceeds the denominator: 13 of 12 would be 108.3
  // and becomes 100.
  return std::clamp(*ratio * 100.0, 0.0, 100.0);
}

namespace {


// Changes the records in place. A record whose `epub_id` is not a string keeps its null title.
void add_titles(Json& list, const fs::path& library_root) {
  for (auto& rec : list) {
    const Json& id = rec["epub_id"];
    if (!id.is_string()) continue;
    rec["title"] = opt_json(book_title(library_root, id.get_ref<const std::string&>()));
  }
}

}  // namespace

std::optional<std::string> book_title(const fs::path& library_root, const std::string& epub_id) {
  // Only a well-formed book id names a folder: anything else could lead out of the library.
  if (!is_epub_id(epub_id)) return std::nullopt;
  auto text = read_small_file(library_root / epub_id / "meta.json");
  if (!text) return std::nullopt;
  auto members = scan_top_level(*text, {"title"});
  // The order matters, as each test dereferences what the one before it found: a scanned object,
  // then the member, then its type.
  if (!members || !(*members)[0] || !(*members)[0]->is_string()) return std::nullopt;
  return (*members)[0]->get<std::string>();
}

Result<Json> list_running_jobs(const fs::path& db, const fs::path& library_root) {
  Json list = Json::array();
  auto conn = Connection::open_read(db);
  if (!conn) return list;
  auto has_jobs = probe_table(*conn, kProbeJobState);
  if (!has_jobs) return fail(has_jobs.error());
  // A database without the job table has no jobs and is no error, unlike a probe that fails.
  if (!*has_jobs) return list;
  auto has_batches = probe_table(*conn, kProbeBatchState);
  if (!has_batches) return fail(has_batches.error());

  std::unordered_map<std::string, LiveBatch> live;
  if (*has_batches) {
    auto st = Statement::prepare(*conn,
                                 "SELECT job_id, total_chapters, extra FROM batch_state WHERE job_id IS NOT NULL "
                                 "AND status IN ('submitted','polling','ready_to_finalize','cancelling') "
                                 "ORDER BY updated_at ASC");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      RowReader r(*st);
      std::string job_id = r.text(0);
      LiveBatch b;
      b.total_chapters = r.opt_int(1);
      auto extra = parse_extra(r.opt_text(2));
      if (!r.ok()) return fail(r.error());
      if (auto* v = extra_member(extra, "batch_progress")) b.counts = batch_counts_from_json(*v);
      live.insert_or_assign(std::move(job_id), std::move(b));  // the newest row (read last) wins
    }
  }

  // In SQL `NULL != 'polish_preview'` is not true, so without the IS NULL test jobs with no kind
  // would drop out of the list.
  auto st = Statement::prepare(*conn,
                               "SELECT job_id, epub_id, job_kind, phase, phase_label, current_chapter, "
                               "total_chapters, cost_usd, submitted_at, target_language, model, extra "
                               "FROM job_state WHERE status = 'running' AND (job_kind IS NULL OR job_kind != "
                               "'polish_preview') ORDER BY updated_at DESC");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    RowReader r(*st);
    std::string job_id = r.text(0);
    Json phase_label_key = nullptr;
    std::optional<std::int64_t> chapters_done;
    if (auto extra = r.opt_text(11)) {
      // An `extra` that does not parse costs only these two fields: the job is still listed, with
      // a null label key and progress taken from the other figures.
      if (auto m = scan_top_level(*extra, {"phase_label_key", "chapters_done"})) {
        if ((*m)[0] && (*m)[0]->is_string()) phase_label_key = std::move(*(*m)[0]);
        if ((*m)[1]) chapters_done = json_i64(*(*m)[1]);
      }
    }
    auto current = r.opt_int(5);
    auto total = r.opt_int(6);
    auto it = live.find(job_id);
    // Points into `live`, which must not change while `entry` is in use. Its presence alone sets
    // `batch`, even if the batch has no counts.
    const LiveBatch* entry = it == live.end() ? nullptr : &it->second;
    Json j = Json::object();
    j["job_id"] = job_id;
    j["epub_id"] = r.j_text(1);
    j["title"] = nullptr;
    j["job_kind"] = r.j_text(2);
    j["batch"] = entry != nullptr;
    j["phase"] = r.j_text(3);
    j["phase_label"] = r.j_text(4);
    j["phase_label_key"] = std::move(phase_label_key);
    j["current_chapter"] = opt_json(current);
    j["total_chapters"] = opt_json(total);
    j["percent"] = opt_json(active_run_percent(entry, chapters_done, current, total));
    j["cost_usd"] = r.j_real(7);
    j["started_at"] = r.j_real(8);
    j["target_language"] = r.j_text(9);
    j["model"] = r.j_text(10);
    if (!r.ok()) return fail(r.error());
    list.push_back(std::move(j));
  }
  add_titles(list, library_root);
  return list;
}

Result<Json> list_interrupted_jobs(const fs::path& db, const fs::path& library_root) {
  Json list = Json::array();
  auto conn = Connection::open_read(db);
  if (!conn) return list;
  // The line breaks inside the text matter: a `--` comment runs to the end of its line, and
  // without them it would swallow the conditions that follow. A missing kind counts as `translate`
  // when looking for a later run, so a later completed `translate` job supersedes an interrupted
  // one whose kind is NULL.
  std::string sql =
      "SELECT job_id, epub_id, job_kind, target_language, phase_label, current_chapter, total_chapters, "
      "updated_at, error FROM job_state WHERE status = 'interrupted'\n"
      "-- A polish_preview is a scratch, one-chapter run on top of an\n"
      "-- already-complete book. Its interrupted row must NEVER surface the\n"
      "-- interrupted-job banner, whose Discard calls delete_book and would\n"
      "-- wipe the whole (real) book — catastrophic data loss for what is\n"
      "-- only a throwaway sample. Mirrors the list_library polish_preview\n"
      "-- guard. There is nothing to resume or discard for a preview.\n"
      "AND (job_kind IS NULL OR job_kind != 'polish_preview')\n"
      // A later run of the same kind that completed the book supersedes the interrupted one: the
      // book is finished, there is nothing left to resume.
      "AND NOT EXISTS (SELECT 1 FROM job_state AS later WHERE later.epub_id = job_state.epub_id "
      "AND later.status = 'complete' AND COALESCE(later.job_kind, 'translate') = COALESCE(job_state.job_kind, 'translate') "
      "AND later.updated_at > job_state.updated_at)";
  // A run still carried by a live provider batch or glossary chain is not offered for resuming.
  if (table_exists(*conn, "batch_state")) sql += kNotInLiveBatch;
  if (table_exists(*conn, "glossary_batch_state")) sql += kNotInLiveGlossaryChain;
  // Comes last because the optional conditions above have to join the WHERE clause.
  sql += " ORDER BY updated_at DESC";
  auto st = Statement::prepare(*conn, std::move(sql));
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    RowReader r(*st);
    Json j = Json::object();
    j["job_id"] = r.text(0);
    j["epub_id"] = r.j_text(1);
    j["job_kind"] = r.j_text(2);
    j["target_language"] = r.j_text(3);
    j["phase_label"] = r.j_text(4);
    j["current_chapter"] = r.j_int(5);
    j["total_chapters"] = r.j_int(6);
    j["updated_at"] = r.j_real(7);
    j["title"] = nullptr;
    j["error"] = r.j_text(8);
    if (!r.ok()) return fail(r.error());
    list.push_back(std::move(j));
  }
  add_titles(list, library_root);
  return list;
}

}  // namespace orvik::db
