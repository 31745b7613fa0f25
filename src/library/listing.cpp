/*
 * Joins two tables of the state database with what the book folders beside it hold, and gives one
 * record per book. The rows are read first into maps keyed by book id. The folders are then
 * collected, and parallel readers each turn a folder into an Entry: the folder walk says which
 * files exist, the status rules weigh batch row against job row, and the record is filled from
 * both. The readers share the maps and the ratings without a lock, so nothing may change those
 * once they start. Sorting waits until the readers are done, and the column form depends on
 * records having the same keys in the same order.
 */
#include "library/listing.hpp"

#include <algorithm>
#include <optional>
#include <cstdio>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/catalogue.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/batch_reads.hpp"
#include "db/connection.hpp"
#include "db/locations.hpp"
#include "db/problems.hpp"
#include "library/book_folder.hpp"
#include "library/ratings.hpp"

namespace orvik::library {
namespace fs = std::filesystem;

namespace {

// Columns are read by position: 0 in read_rows, 1 to 8 in batch_row_from. A column added or moved
// here has to be moved there too.
constexpr const char* kBatchRows =
    "SELECT epub_id, status, output_path, last_check_error, updated_at,\n"
    "                        provider, extra, kind, provider_batch_id\n"
    "                 FROM batch_state";
// The ascending order matters: read_rows overwrites a book's earlier row with the later one, so
// the newest run is what remains in the map.
constexpr const char* kJobRows =
    "SELECT epub_id, status, output_path, target_language, error,\n"
    "                        updated_at, job_kind\n"
    "                 FROM job_state WHERE epub_id IS NOT NULL\n"
    "                 ORDER BY updated_at ASC";

// Goes to stderr and nowhere else; a skipped row does not show up in the listing's `problem`.
void log_skipped_row(const char* table, const std::string& error) {
  std::fprintf(stderr, "[library] skipped a %s row: %s\n", table, error.c_str());
}

// Leaves column 0 to the caller. A value of the wrong type is recorded in `r`, not returned, so
// the result may be kept only after r.ok() has been checked.
LibraryBatchRow batch_row_from(db::RowReader& r) {
  LibraryBatchRow b;
  b.status = r.opt_text(1);
  b.output_path = r.opt_text(2);
  b.last_check_error = r.opt_text(3);
  // A row without a time gets 0, which sorts as the oldest.
  b.updated_at = r.opt_real(4).value_or(0);
  b.provider = r.opt_text(5);
  auto extra = db::parse_extra(r.opt_text(6));
  b.kind = r.opt_text(7);
  b.provider_batch_id = r.opt_text(8);
  if (const Json* m = db::extra_member(extra, "model"); m && m->is_string()) b.model = m->get<std::string>();
  // Entries whose value is not text are dropped. If the map ends up empty, load_batch_raw counts
  // by request id instead of by chapter.
  if (const Json* map = db::extra_member(extra, "custom_id_map"); map && map->is_object())
    for (auto it = map->begin(); it != map->end(); ++it)
      if (it.value().is_string()) b.custom_id_map[it.key()] = it.value().get<std::string>();
  if (const Json* u = db::extra_member(extra, "untranslated_blocks"))
    b.untranslated_blocks = json_i64(*u).value_or(0);
  // Without recorded progress `completed` stays 0, which book_status takes as a batch that
  // finished nothing.
  if (const Json* p = db::extra_member(extra, "batch_progress"))
    b.completed = json_i64(member(p, "completed") ? *member(p, "completed") : Json()).value_or(0);
  return b;
}

// Runs the statement and hands each row to `take`; a row with a value of an unexpected type is
// skipped and logged, so one odd row never hides the library. Prepare and step failures fail.
template <class Take>
Status each_row(db::Connection& conn, const char* sql, const char* table, Take take) {
  auto st = db::Statement::prepare(conn, sql);
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    // A fresh reader for every row keeps one row's error from spoiling the next.
    db::RowReader r(*st);
    take(r);
    // Type errors appear while `take` reads the columns, so this check comes after it. `take` has
    // already run by then and must test r.ok() itself before it stores anything.
    if (!r.ok()) log_skipped_row(table, r.error());
  }
}

struct Rows {
  std::unordered_map<std::string, LibraryBatchRow> batches;
  std::unordered_map<std::string, LibraryJobRow> jobs;
  // The newest row of each book that is no glossary-only run, for a translated book whose latest
  // run only made its glossary.
  std::unordered_map<std::string, LibraryJobRow> translation_jobs;
};

// Both tables, each read once; the connection closes when this returns. No database file means
// no rows; one that cannot be opened fails.
Result<Rows> read_rows(const fs::path& state_db) {
  Rows rows;
  if (db::Connection::missing(state_db)) return rows;
  auto conn = db::Connection::open_read(state_db);
  if (!conn) return fail(conn.error());
  // The tables are probed one by one, so a database that has just one of them still gives the rows
  // of that one.
  auto has_batches = db::probe_table(*conn, db::kProbeBatchState);
  if (!has_batches) return fail(has_batches.error());
  if (*has_batches) {
    auto done = each_row(*conn, kBatchRows, "batch_state", [&](db::RowReader& r) {
      std::string id = r.text(0);
      LibraryBatchRow b = batch_row_from(r);
      // Stored after all columns have been read, so a half-read row never replaces an entry.
      if (r.ok()) rows.batches[std::move(id)] = std::move(b);
    });
    if (!done) return fail(done.error());
  }
  auto has_jobs = db::probe_table(*conn, db::kProbeJobState);
  if (!has_jobs) return fail(has_jobs.error());
  if (*has_jobs) {
    auto done = each_row(*conn, kJobRows, "job_state", [&](db::RowReader& r) {
      auto id = r.opt_text(0);
      LibraryJobRow j;
      j.status = r.opt_text(1);
      j.output_path = r.opt_text(2);
      j.target_language = r.opt_text(3);
      j.error = r.opt_text(4);
      j.updated_at = r.opt_real(5).value_or(0);
      j.job_kind = r.opt_text(6);
      // A polish sample neither counts as the book's newest run nor hides an older one.
      if (!r.ok() || !id || j.job_kind == "polish_preview") return;
      // Copied here before the next line moves both the row and the id away; the two lines cannot
      // be swapped. With a translation at time 10 and a glossary run at time 20, `jobs` keeps the
      // glossary run and `translation_jobs` the translation. A row without a job kind counts as a
      // translation.
      if (j.job_kind != "glossary") rows.translation_jobs[*id] = j;
      rows.jobs[std::move(*id)] = std::move(j);
    });
    if (!done) return fail(done.error());
  }
  return rows;
}

// One walk of a book folder: which of the files the listing reads are there, its polished copies and
// its calibration records. Files that are not there are never opened.
struct FolderFiles {
  bool meta = false, summary = false, polish = false, glossary = false;
  PolishedCopies copies;
  std::vector<fs::path> calibration;
};

FolderFiles walk_book_folder(const fs::path& folder) {
  FolderFiles f;
  PolishedCopyCounter copies;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened looks like one without meta.json, and read_library then leaves
  // it out.
  if (ec) return f;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Whatever matches none of the fixed names or the calibration pattern is offered to the copy
    // counter, including a calibration name that is not valid UTF-8.
    if (name == "meta.json") f.meta = true;
    else if (name == "production_summary.json") f.summary = true;
    else if (name == "polish_summary.json") f.polish = true;
    else if (name == "glossary.json") f.glossary = true;
    else if (name.starts_with("calibration_") && name.ends_with(".json") && utf8_valid(name)) f.calibration.push_back(it->path());
    else copies.consider(*it);
  }
  f.copies = copies.result();
  return f;
}

// An absent value equals no word, so a missing status fails every test made through this.
bool is_(const std::optional<std::string>& v, const char* word) { return v && *v == word; }

// The glossary facts of step 8.
struct GlossaryFacts {
  bool has = false, voice_style = false, terms = false;
  std::optional<std::string> model;
};

GlossaryFacts glossary_facts(const fs::path& folder, bool present, bool read_contents) {
  GlossaryFacts g;
  // Caught mid-write, it still exists: the book has a glossary.
  g.has = present;
  if (!present || !read_contents) return g;
  auto doc = read_json_members(folder / "glossary.json", {"voice_profile", "character_voices", "style_examples", "names",
                                                          "terms", "idiomatic_phrases", "extracted_by"});
  if (!doc) return g;
  // One non-empty section of the three is enough, and the same goes for the terms below.
  g.voice_style = non_empty_object(member(doc, "voice_profile")) || non_empty_array(member(doc, "character_voices")) ||
                  non_empty_array(member(doc, "style_examples"));
  g.terms = non_empty_array(member(doc, "names")) || non_empty_array(member(doc, "terms")) ||
            non_empty_array(member(doc, "idiomatic_phrases"));
  const Json* by = member(doc, "extracted_by");
  // The model noted for names wins over the one for terms. A blank text is passed over: names "  "
  // with terms "m1" gives "m1".
  for (const char* key : {"names", "terms"}) {
    if (auto t = text_member(by, key)) {
      auto trimmed = trim_unicode(*t);
      if (!trimmed.empty()) {
        g.model = std::string(trimmed);
        break;
      }
    }
  }
  return g;
}

// Step 9: what glossary-only runs cost, from the calibration records.
std::optional<double> glossary_only_cost(const fs::path& root, const FolderFiles& folder, const std::string& id) {
  std::vector<fs::path> files;
  // The records lie in two places, the library-wide calibration folder under the book's id and the
  // book folder itself; both are summed.
  list_json_files(files, root / "calibration" / id, false);
  files.insert(files.end(), folder.calibration.begin(), folder.calibration.end());
  std::optional<double> sum;
  for (const auto& f : files) {
    auto rec = read_json_members(f, {"job_kind", "total_cost_usd"});
    auto kind = text_member(rec, "job_kind");
    if (kind != "glossary_two_pass" && kind != "glossary") continue;
    // The sum stays null until a glossary record is met, and a record without a cost then adds 0.
    // Null thus means no glossary run on record, while 0 means a run whose cost is not known or
    // was nothing. Costs of 0.10 and none give 0.10.
    sum = sum.value_or(0) + number_member(rec, "total_cost_usd").value_or(0);
  }
  return sum;
}

// A file system error reads as "not there". A relative path is resolved against the process's
// working directory, not the book folder.
bool names_existing_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Json number_or_null(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

// The time is kept beside the record so that sorting needs no lookup in the JSON.
struct Entry {
  double updated_at;
  Json record;
};

// Where a book stands by the listing's rules, and what of a failed or cancelled batch can be
// picked up again (rule A, and C for the polish batches).
struct BookStatus {
  std::string status;
  bool recoverable = false;
  std::optional<std::string> recover_kind;
  // Set when saved batch results hold at least one reusable chapter; a batch recoverable through
  // its provider id alone leaves it empty.
  std::optional<BatchRawCounts> counts;
};

// Either row may be null. First it settles whether work is going on, then it walks a chain of
// cases in which the first match wins, so the order of the branches is itself the rule.
BookStatus book_status(const fs::path& folder, const LibraryBatchRow* B, const LibraryJobRow* J, bool finished_preview,
                       bool glossary_book, std::optional<std::int64_t> U) {
  bool live = false, failed_finalisation = false;
  // A batch ready to finalize counts as live unless the newest run failed; that pair means the
  // finalising step went wrong and the book reads as failed.
  if (B && is_(B->status, "ready_to_finalize")) {
    if (J && is_(J->status, "failed")) failed_finalisation = true;
    else live = true;
  } else if (B && (is_(B->status, "submitted") || is_(B->status, "polling"))) {
    live = true;
  } else {
    // The job decides once the batch is in none of the three active states: a finalized batch with
    // a running job is live.
    live = J && is_(J->status, "running");
  }
  // A batch that finished nothing can be taken up again unless its provider's queue forbids it.
  const catalogue::Provider* batch_provider = B && B->provider ? catalogue::provider_of_family(*B->provider) : nullptr;
  // Needs a provider batch id. With 0 completed and a provider marked as not recoverable without
  // progress this is false; with 3 completed it is true. A provider the catalogue does not know
  // does not block recovery.
  const bool batch_recoverable =
      B && B->provider_batch_id &&
      !(B->completed <= 0 && batch_provider && batch_provider->batch && !batch_provider->batch->recoverable_without_progress);
  const bool polish_batch = B && is_(B->kind, "polish");

  BookStatus out;
  // Rule A (and C): a failed or cancelled batch that can be picked up again.
  auto rule_a = [&] {
    // B is dereferenced without a test in this lambda, so a caller must know that it is not null.
    if (polish_batch) {
      if (B->provider_batch_id) out.recoverable = true, out.recover_kind = "polish";
      return;
    }
    // Results already saved on disk come first and bring their chapter counts along. The
    // provider's batch is the fallback, and then no counts are reported.
    auto raw = load_batch_raw(folder, B->custom_id_map);
    if (raw.reusable > 0) out.recoverable = true, out.recover_kind = "translate", out.counts = raw;
    else if (batch_recoverable) out.recoverable = true, out.recover_kind = "translate";
  };
  // Comes first because build_entry lets a preview through only when it is complete, so no live
  // state needs checking.
  if (finished_preview) {
    out.status = "preview";
  } else if (glossary_book && !live) {
    // A glossary run still in progress fails the `!live` test and falls through to "in_progress".
    out.status = "glossary";
  } else if (((B && is_(B->status, "failed")) || failed_finalisation) && !live) {
    // The `!live` test lets a newer running job override an old failed batch: batch "failed" with
    // job "running" gives "in_progress".
    out.status = "failed";
    if (B) rule_a();
  } else if (live) {
    out.status = "in_progress";
  } else if ((B && is_(B->status, "finalized")) || (J && is_(J->status, "complete"))) {
    out.status = "completed";
    // Gaps are reported only if something saved can fill them. With 4 untranslated blocks and 2
    // reusable chapters the book is "completed_with_gaps"; with 4 and none it stays "completed".
    if (B && U.value_or(0) > 0 && !polish_batch) {
      auto raw = load_batch_raw(folder, B->custom_id_map);
      if (raw.reusable > 0) {
        out.status = "completed_with_gaps";
        out.recoverable = true, out.recover_kind = "translate", out.counts = raw;
      }
    }
  } else if (B && is_(B->status, "cancelling")) {
    out.status = "stopping";
  } else if (B && is_(B->status, "cancelled") && !polish_batch) {
    // A cancelled polish batch does not reach this branch; the job row below decides for it.
    out.status = "cancelled";
    rule_a();
  } else if (J && is_(J->status, "failed")) {
    out.status = "failed";
  } else if (J && (is_(J->status, "interrupted") || is_(J->status, "dismissed"))) {
    out.status = "interrupted";
  } else if (J && is_(J->status, "cancelled")) {
    out.status = "cancelled";
  } else {
    // Reached without any row as well as with a status that no branch above knows.
    out.status = "draft";
  }
  return out;
}

// Step 7: the book's own output file (never a polish batch's output, never a polished copy), when
// it exists.
std::optional<std::string> own_output(const LibraryBatchRow* B, const LibraryJobRow* J, bool finished_preview,
                                      bool glossary_book) {
  const bool polish_batch = B && is_(B->kind, "polish");
  std::optional<std::string> output;
  const std::string* candidate = nullptr;
  if (!finished_preview && !glossary_book) {
    // The batch's path takes precedence, and the job's path is not tried when the batch's is
    // rejected further down.
    if (B && B->output_path) candidate = &*B->output_path;
    else if (J && J->output_path) candidate = &*J->output_path;
  }
  if (candidate) {
    const bool polished_copy = candidate->ends_with(".epub") && has_polished_marker(*candidate);
    const bool polish_output = polish_batch && B->output_path && *candidate == *B->output_path;
    // A recorded path whose file has since been removed gives null, so the record does not point
    // at a missing file.
    if (!polished_copy && !polish_output && names_existing_file(*candidate)) output = *candidate;
  }
  return output;
}

// Returns nothing for a book that is not to be listed: a preview that is not complete, or a
// glossary-only book whose run is neither running nor complete.
std::optional<Entry> build_entry(const fs::path& root, const fs::path& folder, const std::string& id,
                                 const FolderFiles& files, const LibraryBatchRow* B, const LibraryJobRow* J,
                                 const RatingsMap& ratings) {
  // Both flags need the absence of a batch row; a book that has one is judged by its batch and job
  // statuses instead.
  const bool finished_preview = !B && J && is_(J->job_kind, "preview");
  const bool glossary_book = !B && J && is_(J->job_kind, "glossary");
  if (finished_preview && !is_(J->status, "complete")) return std::nullopt;
  if (glossary_book && !is_(J->status, "running") && !is_(J->status, "complete")) return std::nullopt;

  auto meta = read_json_members(folder / "meta.json", {"title", "author", "language", "uploaded_at", "target_language"});
  // An unreadable meta.json does not hide the book: it is listed with null title, author and
  // language.
  if (!meta) meta = Json::object();
  const PolishedCopies& copies = files.copies;

  std::optional<Json> summary;
  if (files.summary)
    summary = read_json_members(folder / "production_summary.json",
                                {"untranslated_blocks", "cost_usd", "cost_eur", "glossary_cost_usd", "model", "model_label", "mode"});
  std::optional<std::int64_t> U;
  // The summary's number wins over the batch row's, even when it is 0: summary 0 and batch 5 give
  // 0, and so no gaps. With neither source it stays null.
  if (const Json* u = member(summary, "untranslated_blocks"); u && json_i64(*u)) U = json_i64(*u);
  else if (B) U = B->untranslated_blocks;
  // Must come before the glossary facts, which depend on the status to decide whether the glossary
  // file is opened.
  const BookStatus st = book_status(folder, B, J, finished_preview, glossary_book, U);
  const std::string& status = st.status;
  const std::optional<std::string> output = own_output(B, J, finished_preview, glossary_book);

  // Whether there is a glossary counts for every status; what it holds only where the view shows it.
  const bool glossary_shown = status == "preview" || status == "glossary" || status == "cancelled";
  GlossaryFacts g = glossary_facts(folder, files.glossary, glossary_shown);
  std::optional<Json> polish;
  if (files.polish) polish = read_json_members(folder / "polish_summary.json", {"cost_usd", "cost_eur", "model", "model_label"});
  std::optional<double> glossary_only;
  std::optional<std::string> glossary_only_model;
  // A book with a readable summary takes its glossary cost from there, so the calibration records
  // are not added up a second time.
  if (!summary) {
    glossary_only = glossary_only_cost(root, files, id);
    glossary_only_model = g.model;
  }
  std::optional<std::string> rating, polish_rating;
  if (auto it = ratings.find(id); it != ratings.end()) {
    if (it->second.translate) rating = it->second.translate->rating;
    if (it->second.polish) polish_rating = it->second.polish->rating;
  }
  // The later of the two rows' times; a book without rows gets 0 and sorts to the end.
  const double updated = std::max(J ? J->updated_at : 0.0, B ? B->updated_at : 0.0);
  // A failed batch speaks for itself even when it recorded no text; in the other cases the newest
  // run's error is used.
  std::optional<std::string> error = (B && is_(B->status, "failed")) ? B->last_check_error : (J ? J->error : std::nullopt);

  // Every key once, in the reply's order: appended straight to a pre-sized object, with no lookups.
  Json e = Json::object();
  auto& fields = e.get_ref<Json::object_t&>();
  // 39 is the number of `put` calls below, so a new field should raise it.
  fields.reserve(39);
  // Appending does not look for an existing key, so a name put twice would stand in the record
  // twice. Keep each call unconditional and write null for a missing value: library_columns takes
  // its column names from the first record.
  auto put = [&fields](const char* key, Json value) { fields.emplace_back(key, std::move(value)); };
  put("epub_id", id);
  put("title", opt_json(text_member(meta, "title")));
  put("author", opt_json(text_member(meta, "author")));
  put("language", opt_json(text_member(meta, "language")));
  put("uploaded_at", opt_json(text_member(meta, "uploaded_at")));
  put("status", status);
  put("recoverable", st.recoverable);
  put("output_path", opt_json(output));
  // This is the language of the newest run; `book_target_language` further down comes from
  // meta.json, and the two can differ.
  put("target_language", J ? opt_json(J->target_language) : Json(nullptr));
  put("error", opt_json(error));
  put("provider", B ? opt_json(B->provider) : Json(nullptr));
  put("model", B ? opt_json(B->model) : Json(nullptr));
  put("polished", copies.count > 0);
  put("polish_count", copies.count);
  put("polish_output_path", opt_json(copies.newest));
  put("reusable_chapters", st.counts ? Json(st.counts->reusable) : Json(nullptr));
  put("total_chapters", st.counts ? Json(st.counts->total) : Json(nullptr));
  put("recover_kind", opt_json(st.recover_kind));
  // Names the kind of run to resume, and only for a book that was stopped; for other statuses it
  // is null.
  put("continue_kind", (J && (status == "cancelled" || status == "interrupted")) ? opt_json(J->job_kind) : Json(nullptr));
  // Whether a glossary exists, whatever the status: the pane's glossary action relies on it.
  put("has_glossary", g.has);
  put("glossary_voice_style", g.voice_style);
  put("glossary_terms", g.terms);
  put("untranslated_blocks", opt_json(U));
  put("translate_cost_usd", number_or_null(number_member(summary, "cost_usd")));
  put("translate_cost_eur", number_or_null(number_member(summary, "cost_eur")));
  put("glossary_cost_usd", number_or_null(number_member(summary, "glossary_cost_usd")));
  put("translate_model", opt_json(trimmed_text_member(summary, "model")));
  put("translate_model_label", opt_json(trimmed_text_member(summary, "model_label")));
  put("polish_cost_usd", number_or_null(number_member(polish, "cost_usd")));
  put("polish_cost_eur", number_or_null(number_member(polish, "cost_eur")));
  put("polish_model", opt_json(trimmed_text_member(polish, "model")));
  put("polish_model_label", opt_json(trimmed_text_member(polish, "model_label")));
  put("glossary_only_cost_usd", number_or_null(glossary_only));
  put("glossary_only_model", opt_json(glossary_only_model));
  put("updated_at", updated);
  put("rating", opt_json(rating));
  put("polish_rating", opt_json(polish_rating));
  // What the Statistics view counted the book under, so its drill-downs land on the same books.
  put("book_target_language", opt_json(trimmed_text_member(meta, "target_language")));
  put("translate_mode", opt_json(trimmed_text_member(summary, "mode")));
  return Entry{updated, std::move(e)};
}

}  // namespace

// Works from the newest result file alone and does not merge older ones. Without a readable file
// nothing is reusable, but the total still follows from the map.
BatchRawCounts load_batch_raw(const fs::path& folder, const std::map<std::string, std::string>& custom_id_map) {
  std::optional<fs::path> newest;
  std::optional<fs::file_time_type> newest_time;
  std::error_code ec;
  fs::directory_iterator it(folder / "batch_raw", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() != ".json") continue;
      std::error_code tec;
      auto t = it->last_write_time(tec);
      if (tec) continue;
      // Strictly newer, so of two files with the same time the first one met is kept.
      if (!newest_time || t > *newest_time) newest_time = t, newest = it->path();
    }
  }
  std::set<std::string> done;
  if (newest) {
    auto doc = read_json_file(*newest);
    if (const Json* texts = member(doc, "text_by_custom_id"); texts && texts->is_object())
      for (auto t = texts->begin(); t != texts->end(); ++t)
        if (t.value().is_string() && !trim_unicode(t.value().get_ref<const std::string&>()).empty()) done.insert(t.key());
  }
  BatchRawCounts out;
  // Without a map the chapters are unknown and each request id with text stands for one: 5 texts
  // give 5 of 5.
  if (custom_id_map.empty()) {
    out.reusable = out.total = static_cast<std::uint32_t>(done.size());
    return out;
  }
  std::set<std::string> chapters, reusable;
  for (const auto& [custom_id, chapter] : custom_id_map) {
    chapters.insert(chapter);
    // One finished request is enough to make its chapter reusable. With a1 and a2 in ch1, b1 in
    // ch2 and only a1 done, the result is 1 of 2.
    if (done.contains(custom_id)) reusable.insert(chapter);
  }
  out.total = static_cast<std::uint32_t>(chapters.size());
  out.reusable = static_cast<std::uint32_t>(reusable.size());
  return out;
}

void list_json_files(std::vector<fs::path>& out, const fs::path& folder, bool calibration_only) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be read adds nothing and is not reported.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Goes by the name alone and does not check that the entry is a regular file.
    if (p.extension() != ".json") continue;
    if (calibration_only) {
      const std::string name = p.filename().string();
      if (!utf8_valid(name) || !name.starts_with("calibration_")) continue;
    }
    out.push_back(p);
  }
}

LibraryListing read_library(const fs::path& state_db) {
  LibraryListing out;
  out.entries = Json::array();
  Json& list = out.entries;
  auto parent = db::parent_of(state_db);
  if (!parent) return out;
  // A bare file name has an empty parent: "state.db" makes the library the current directory.
  const fs::path root = parent->empty() ? fs::path(".") : *parent;

  // A database that cannot be read hides no book: the folders are listed without their rows, and
  // the listing says what is wrong.
  auto read = read_rows(state_db);
  // Stands in for the rows after a failed read. It must outlive `rows`, which points to either
  // this or the value in `read`.
  Rows none;
  if (!read) {
    out.problem = db::state_db_problem(state_db, read.error());
    std::fprintf(stderr, "[library] listed without the state database: %s\n", read.error().c_str());
  }
  const Rows* rows = read ? &*read : &none;

  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A message set here replaces the one about the database, since `problem` holds a single text.
  if (ec) {
    // A library that is not there yet has no books; one that cannot be read is told of.
    if (ec != std::errc::no_such_file_or_directory)
      out.problem = fmt::format(
          "Orvik cannot read its library folder {} ({}). The folder and the files in it must belong to your user.",
          utf8_lossy(root.native()), ec.message());
    return out;
  }
  const RatingsMap ratings = load_ratings(root / kRatingsFile);
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    // Only folders named by a book id are books: anything else is not the engine's.
    if (!is_epub_id(it->path().filename().string())) continue;
    // Collected before any is read, so that every folder has a fixed index and the slots have
    // their final size when the readers start.
    folders.push_back(it->path());
  }

  // The state rows and ratings are only read, and each reader writes its own slot.
  std::vector<std::optional<Entry>> slots(folders.size());
  read_folders_in_parallel(folders.size(), [&](std::size_t i) {
    const fs::path& folder = folders[i];
    const std::string id = folder.filename().string();
    const FolderFiles files = walk_book_folder(folder);
    // A folder without meta.json is not listed, whatever rows the database has for it.
    if (!files.meta) return;
    auto b = rows->batches.find(id);
    auto j = rows->jobs.find(id);
    const LibraryJobRow* J = j == rows->jobs.end() ? nullptr : &j->second;
    // A glossary made on its own for a book already translated leaves the book as its
    // translation left it (its cost joins the translation's summary); it only counts as the
    // book's latest activity.
    LibraryJobRow translation;
    // A glossary run that is still going is left in place, so the book shows as in progress until
    // it ends.
    if (J && J->job_kind == "glossary" && J->status != "running" && files.summary)
      if (auto t = rows->translation_jobs.find(id); t != rows->translation_jobs.end()) {
        // The shared row must not be altered, so a copy takes the later time: translation 100 and
        // glossary 250 give 250. The copy is declared outside the `if` because J points to it
        // until build_entry returns.
        translation = t->second;
        translation.updated_at = std::max(translation.updated_at, J->updated_at);
        J = &translation;
      }
    auto e = build_entry(root, folder, id, files, b == rows->batches.end() ? nullptr : &b->second, J, ratings);
    // A slot left empty marks a book that build_entry chose not to list.
    if (e) slots[i] = std::move(*e);
  });

  std::vector<Entry> entries;
  entries.reserve(folders.size());
  for (auto& e : slots)
    if (e) entries.push_back(std::move(*e));
  // Stable, so books with equal times, such as those without rows at 0, keep the order in which
  // the directory gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.updated_at > b.updated_at; });
  list.get_ref<Json::array_t&>().reserve(entries.size());
  for (auto& e : entries) list.push_back(std::move(e.record));
  return out;
}

// Drops `problem`, so a database that could not be read looks here like books without rows;
// read_library tells the difference.
Result<Json> build_library(const fs::path& state_db) { return read_library(state_db).entries; }

// Takes the list by value because the values are moved out of its records. An empty list gives
// empty `fields` and `rows`.
Json library_columns(Json list, const std::optional<std::string>& problem) {
  Json fields = Json::array();
  Json rows = Json::array();
  if (list.is_array() && !list.empty() && list.front().is_object()) {
    std::vector<std::string> names;
    // The first record sets the columns; a key found only in a later record is left out.
    for (auto it = list.front().begin(); it != list.front().end(); ++it) names.push_back(it.key());
    for (const auto& n : names) fields.push_back(n);
    rows.get_ref<Json::array_t&>().reserve(list.size());
    for (auto& rec : list) {
      Json row = Json::array();
      row.get_ref<Json::array_t&>().reserve(names.size());
      if (rec.is_object()) {
        // Every record comes in the same member order, so each name is looked up only when the
        // next member is not the one expected.
        auto at = rec.begin();
        // `at` advances only on a match. For names a, b, c and a record with a and c, a matches, b
        // is looked up and becomes null, and c then matches without a lookup.
        for (const auto& n : names) {
          if (at != rec.end() && at.key() == n) {
            row.push_back(std::move(at.value()));
            ++at;
          } else if (auto found = rec.find(n); found != rec.end()) {
            row.push_back(std::move(found.value()));
          } else {
            row.push_back(nullptr);
          }
        }
      }
      // Added even for an entry that is not an object, as an empty row, so row positions keep
      // matching the list.
      rows.push_back(std::move(row));
    }
  }
  return Json{{"fields", std::move(fields)}, {"rows", std::move(rows)}, {"problem", opt_json(problem)}};
}

}  // namespace orvik::library
