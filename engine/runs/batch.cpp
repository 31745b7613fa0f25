// Batches: the provider batch the engine carries out itself, and its recovery.
#include "runs/context.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fmt/format.h>
#include <semaphore>
#include <sstream>
#include <thread>

#include "blocks.hpp"
#include "common/atomic_store.hpp"
#include "common/panic.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "engine.hpp"
#include "epub.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "state_db.hpp"

namespace orvik::engine::runs {

// ---------------------------------------------------------------------------------------------
// Provider batch carried out by the engine: one "request" per chapter, processed in the background
// while the row walks submitted → polling → ready_to_finalize → finalized.

void batch_update(RunFrame& f, std::int64_t id, const std::string& status, const Json& extra_patch,
                  std::optional<std::string> provider_status, bool finalized) {
  // The row's `extra` is read, merged and written back within one with_db call, so that keys
  // absent from the patch survive. A missing or unreadable `extra` starts again as an empty
  // object.
  f.rec.with_db([&](StateDb& db) {
    Json extra = Json::object();
    auto rows = db.query("SELECT extra FROM batch_state WHERE id = ?1", {id});
    if (rows && !rows->empty() && (*rows)[0]["extra"].is_string())
      if (auto e = parse_lenient((*rows)[0]["extra"].get<std::string>()); e && e->is_object()) extra = *e;
    // The merge is shallow: a patch with `batch_progress` replaces that whole object but leaves,
    // for example, `custom_id_map` as it was.
    for (auto it = extra_patch.begin(); it != extra_patch.end(); ++it) extra[it.key()] = it.value();
    double t = now();
    // The placeholders are numbered, so the optional parts can reuse ?3 for the finish time and
    // take ?6 just when a provider status is given. The parameter list below must keep the same
    // order, with the provider status last.
    std::string sql =
        "UPDATE batch_state SET status = ?1, extra = ?2, updated_at = ?3, next_check_at = ?4" +
        std::string(provider_status ? ", last_provider_status = ?6" : "") +
        std::string(finalized ? ", finalized_at = ?3" : "") + " WHERE id = ?5";
    std::vector<SqlValue> params = {status, extra.dump(-1, ' ', false, Json::error_handler_t::replace), t, t + 5.0, id};
    if (provider_status) params.push_back(*provider_status);
    // A failed write is logged and the run goes on; the row then shows the earlier state until a
    // later update succeeds.
    if (auto st = db.exec(sql, params); !st) elog(fmt::format("[db] batch row write failed: {}", st.error()));
    return 0;
  });
}

// Counts chapters chosen for translation, including those already done when the run began.
// `completed` covers failures too: with 6 done and 1 failed out of 10, it is 7, with 6 succeeded
// and 1 failed. It reads the chapter flags, so while workers run the caller must hold c.run.mu.
Json batch_counts(const BookWork& c, std::int64_t total, bool started) {
  std::int64_t ok = 0, bad = 0;
  for (const auto& ch : c.chapters) {
    if (!ch.translate) continue;
    if (ch.done) ++ok;
    if (ch.failed) ++bad;
  }
  return Json{{"total", total}, {"completed", ok + bad}, {"succeeded", ok}, {"failed", bad}, {"checked_at", now()},
              {"started", started}};
}

void batch_mark_stopped(BookWork& c, std::int64_t id, std::int64_t total) {
  // When the engine is shutting down and the user did not cancel, the row keeps its last status
  // instead of being marked cancelled.
  if (shutting_down() && !c.run.ctl.cancel) return;
  batch_update(c.run, id, "cancelling", Json::object(), "cancelling");
  batch_update(c.run, id, "cancelled", Json{{"batch_progress", batch_counts(c, total, true)}}, "cancelled");
}

// Called once the workers have been joined, so the flags are read without the lock. One failed
// chapter is enough to fail the whole batch: the exception leaves run_batch_body before a book is
// built, while the chapters that came back stay saved for a recovery.
void batch_finish_requests(BookWork& c, std::int64_t id, std::int64_t total) {
  batch_update(c.run, id, "ready_to_finalize", Json{{"batch_progress", batch_counts(c, total, true)}}, "ended");
  c.run.rec.phase("batch_completed", "Processing results…", "phase.processingResults");
  c.run.rec.flush();
  std::int64_t failed = 0;
  for (const auto& ch : c.chapters) failed += ch.failed ? 1 : 0;
  if (failed > 0) {
    batch_update(c.run, id, "failed", Json{{"batch_progress", batch_counts(c, total, true)}}, "ended");
    throw RunFailure{fmt::format("batch finalize aborted: {} of {} chapters did not come back from the batch", failed, total),
                     "", true};
  }
}

namespace {
// The batch's results as the Library counts them: one file whose `text_by_custom_id` names, for
// each request (one per chapter, its id the chapter's), where the text that came back is kept.
// Rewritten whole after every chapter, with c.run.mu held.
void save_batch_results_locked(BookWork& c) {
  Json texts = Json::object();
  Json failed = Json::array();
  for (const auto& ch : c.chapters) {
    // The text's place is written as the pack's name, a colon and the entry within it. A chapter
    // neither done nor failed appears in neither list, so the file can be read while the batch is
    // still under way.
    if (ch.done) texts[ch.ref.sid] = std::string("chapters/") + kTranslatedPackName + ":" + ch.ref.sid + ".xhtml";
    else if (ch.failed) failed.push_back(ch.ref.sid);
  }
  fs::create_directories(c.run.book_dir / "batch_raw");
  (void)replace_file(c.run.book_dir / "batch_raw" / "results.json",
                     Json{{"text_by_custom_id", texts}, {"failed", failed}, {"at", now()}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Which chapter each request of the batch stands for.
Json custom_id_map(const BookWork& c) {
  // Key and value are the same, because a request's id is the chapter's own sid.
  Json map = Json::object();
  for (const auto& ch : c.chapters)
    if (ch.translate) map[ch.ref.sid] = ch.ref.sid;
  return map;
}
}  // namespace

// Finds (or, for a fresh start, makes) the batch row of this run.
std::int64_t batch_row_for(BookWork& c, std::int64_t total, bool recover, const std::string& kind) {
  // Set just when the run's `provider_batch_id` column has to be written below: for a new batch or
  // one taken over. It stays empty when the job already had its row.
  std::string batch_id_col;
  std::int64_t id = c.run.rec.with_db([&](StateDb& db) -> std::int64_t {
    auto rows = db.query("SELECT id FROM batch_state WHERE job_id = ?1 ORDER BY updated_at DESC LIMIT 1", {c.run.job_id});
    // A job that is started again finds its own row here, so it does not insert a second one.
    if (rows && !rows->empty()) return (*rows)[0]["id"].get<std::int64_t>();
    if (recover) {
      // A recovery carries on the book's latest translation batch under its own job id (a polish
      // batch of the book since then is another batch; a row from before batches had a kind counts
      // as a translation).
      auto prev = db.query(
          "SELECT id, provider_batch_id FROM batch_state WHERE epub_id = ?1 AND (kind IS NULL OR kind = 'translate') "
          "ORDER BY updated_at DESC LIMIT 1",
          {c.run.epub_id});
      if (prev && !prev->empty()) {
        // The row moves to the recovery's job id. If that recovery is itself resumed later, the
        // first query finds the row directly.
        std::int64_t pid = (*prev)[0]["id"].get<std::int64_t>();
        (void)db.exec("UPDATE batch_state SET job_id = ?1, updated_at = ?2 WHERE id = ?3", {c.run.job_id, now(), pid});
        if ((*prev)[0]["provider_batch_id"].is_string()) batch_id_col = (*prev)[0]["provider_batch_id"].get<std::string>();
        return pid;
      }
    }
    // Eight characters of a random id; if none can be made, the name ends in "0".
    std::string batch_id = "orvik-batch-" + uuid_v4().value_or("0").substr(0, 8);
    double t = now();
    Json extra = {{"model", c.run.model},
                  {"custom_id_map", custom_id_map(c)},
                  {"batch_progress", {{"total", total}, {"completed", 0}, {"succeeded", 0}, {"failed", 0}, {"checked_at", t}, {"started", false}}},
                  {"provider_health", {{"state", "ok"}, {"code", nullptr}, {"checked_at", t}}}};
    // The placeholder numbers, not their places in the text, decide the binding: `kind` is the
    // fifth column but the tenth value. `total_chapters` counts the whole book, while `total` in
    // the progress counts just the chapters to translate.
    auto st = db.exec(
        "INSERT INTO batch_state (epub_id, job_id, provider, kind, status, last_provider_status, provider_batch_id, "
        "output_path, total_chapters, submitted_at, updated_at, next_check_at, extra) VALUES (?1, ?2, ?3, ?10, "
        "'submitted', 'validating', ?4, ?5, ?6, ?7, ?7, ?8, ?9)",
        {c.run.epub_id, c.run.job_id, provider_of(c.run.model), batch_id, c.run.output_path.value_or(""),
         static_cast<std::int64_t>(c.chapters.size()), t, t + 5.0, extra.dump(-1, ' ', false, Json::error_handler_t::replace),
         kind});
    // Unlike a failed update, a failed insert ends the run, since the later updates need the row's
    // id.
    if (!st) throw RunFailure{fmt::format("cannot record the batch: {}", st.error()), "", false};
    (void)write_json_store(c.run.book_dir / "batch_metadata.json",
                           Json{{"provider_batch_id", batch_id}, {"job_id", c.run.job_id}, {"provider", provider_of(c.run.model)},
                                {"model", c.run.model}, {"submitted_at", t}, {"requests", total}});
    batch_id_col = batch_id;
    // Read inside the same with_db call as the insert, before another insert can change the
    // answer.
    return db.last_insert_rowid();
  });
  if (!batch_id_col.empty()) c.run.rec.col("provider_batch_id", batch_id_col);
  return id;
}


// Carries a batch from opening the book to the finalized row. The chapters are translated by
// threads of this process, and the batch row is moved along as they finish. The steps depend on
// their order: the plan needs the opened book, the row needs the plan's counts, and the output
// needs each chosen chapter to have come back.
void run_batch_body(TranslationRun& t, const BookSource& source) {
  BookWork& c = t.work;
  const TranslationAsk& ask = t.ask;
  const bool recover = ask.recover;
  c.run.batch_mode = true;
  c.run.rec.phase("reading_epub", "Reading book…", "phase.readingEpub");
  c.run.rec.flush();
  prepare_endpoint(c.run, ask.model);
  open_book(c, source);
  // Must be set before plan_chapters, which uses it as the budget for parsed chapters held in
  // memory; at 0 it would hold none.
  c.keep_parsed_bytes = kKeptParsedBytes;
  plan_chapters(c, ask.chapters);
  record_chapter_choice(c, "translate", ask.chapters);
  if (recover) {
    // Chapters the batch left behind are translated again; those that came back stay.
    for (auto& ch : c.chapters) ch.failed = false;
  }
  {
    std::lock_guard lk(c.run.mu);
    write_chapter_lists(c);
  }
  save_source_paths(c);
  // A recovery, or a book that already has a glossary.json, loads what is there instead of
  // extracting a new glossary, so chapters translated now use the same terms as the earlier ones.
  if (ask.glossary.wanted && !recover && !fs::exists(c.run.book_dir / "glossary.json")) build_glossary_realtime(c, ask.glossary);
  else load_existing_glossary(c);
  write_prompt_record(c);
  std::int64_t total = 0;
  for (const auto& ch : c.chapters) total += ch.translate ? 1 : 0;
  c.run.rec.phase("submitting_batch", "Submitting to provider…", "phase.submittingToProvider");
  c.run.rec.flush();
  std::int64_t id = batch_row_for(c, total, recover);
  c.run.rec.phase("batch_submitted", "Batch submitted…", "phase.batchSubmitted");
  c.run.rec.flush();
  // Takes c.run.mu itself, so it is called where the worker does not hold that lock. Until a
  // provider problem or state has been noted, it answers "ok".
  auto health = [&] {
    std::lock_guard lk(c.run.mu);
    return c.run.provider_health.is_null() ? Json{{"state", "ok"}, {"code", nullptr}, {"checked_at", now()}} : c.run.provider_health;
  };
  // A stop anywhere in this block passes through batch_mark_stopped before it leaves the function,
  // so the row does not stay at "polling" after a cancel.
  try {
    // The first look at a fresh batch comes a moment after it was accepted.
    if (!c.run.resume) c.run.sleep_for(1.0);
    batch_update(c.run, id, "polling", Json{{"batch_progress", batch_counts(c, total, true)}}, "in_progress");
    c.run.rec.phase("batch_polling", "Waiting for provider…", "phase.waitingForProvider");
    c.run.rec.flush();
    const SegmentAsk segments = translation_segments(c);
    const std::size_t conc = c.run.chapters_at_once;
    // Chapters already done are left out, so a resumed batch or a recovery goes on with the
    // remainder.
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < c.chapters.size(); ++i)
      if (c.chapters[i].translate && !c.chapters[i].done) todo.push_back(i);
    std::vector<std::size_t> todo_now;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    bool stopped = false;
    auto worker = [&] {
      for (;;) {
        // Each fetch_add hands out a different position, so no two threads take the same chapter
        // of a group.
        std::size_t k = next.fetch_add(1);
        if (k >= todo_now.size()) return;
        std::size_t i = todo_now[k];
        {
          std::lock_guard lk(mu);
          // A chapter claimed after a stop is dropped untouched. It is neither done nor failed, so
          // a later run picks it up.
          if (stopped) return;
        }
        try {
          c.run.check_stop();
          // Applied one at a time, like a realtime run: the live view follows the chapter at hand.
          c.run.rec.col("current_chapter", static_cast<std::int64_t>(i + 1));
          c.run.rec.ex("current_chapter_sid", c.chapters[i].ref.sid);
          std::string translated = translate_chapter(c, segments, c.chapters[i], "batch");
          // The text is saved before the chapter is marked done, so that neither the progress nor
          // results.json names a text that is not on disk yet. Translating and saving happen
          // outside the lock, letting the other chapters proceed meanwhile.
          save_chapter_files(c, c.chapters[i], translated);
          std::lock_guard lk(c.run.mu);
          c.chapters[i].done = true;
          record_chapter_done(c, i);
          write_chapter_progress(c, i);
          save_batch_results_locked(c);
        } catch (const Stopped&) {
          // The flag keeps the other threads from beginning further chapters. The exception ends
          // here because one leaving a thread's function would end the process.
          std::lock_guard lk(mu);
          stopped = true;
          return;
        } catch (const RunFailure& f) {
          // A failed chapter does not hold up the others: it is marked, the worker takes the next
          // one, and batch_finish_requests judges the batch at the end.
          elog(fmt::format("[run {}] batch chapter {} failed: {}", c.run.job_id, c.chapters[i].ref.sid, f.message));
          std::lock_guard lk(c.run.mu);
          c.chapters[i].failed = true;
          write_chapter_progress(c, i);
          save_batch_results_locked(c);
        }
        Json h = health();
        Json counts;
        {
          // The counts are taken under the lock, but the database write below is done without it.
          std::lock_guard lk(c.run.mu);
          counts = batch_counts(c, total, true);
        }
        batch_update(c.run, id, "polling", Json{{"batch_progress", counts}, {"provider_health", h}}, "in_progress");
      }
    };
    translate_in_order(c, todo, [&](const std::vector<std::size_t>& some) {
      todo_now = some;
      next = 0;
      std::vector<std::thread> pool;
      // At least one thread and no more than there are chapters: 4 at once with 3 chapters gives 3
      // threads, and a setting of 0 gives 1. This `t` and the one in the join loop hide the run's
      // `t`.
      for (std::size_t t = 0; t < std::max<std::size_t>(1, std::min(conc, some.size())); ++t) {
        pool.emplace_back([&] {
          set_thread_name("batch-request");
          worker();
        });
      }
      for (auto& t : pool) t.join();
      // Raised on the calling thread after the join, since the workers can just set the flag. The
      // second test catches a stop requested after the last worker had looked.
      if (stopped || c.run.ctl.stop_requested()) throw Stopped{};
    });
  } catch (const Stopped&) {
    batch_mark_stopped(c, id, total);
    throw;
  }
  // Throws if any chapter failed, so the steps below work on a complete set of translations.
  batch_finish_requests(c, id, total);
  c.run.rec.phase("reinserting", "Applying translations…", "phase.applyingTranslations");
  c.run.rec.flush();
  fs::path out = build_output(c, ask.output);
  c.run.rec.phase("finalizing", "Finalising…", "phase.finalizing");
  c.run.rec.flush();
  write_summary(c, ask, "batch", c.run.rec.ex_get("started_at").is_number() ? c.run.rec.ex_get("started_at").get<double>() : now(), out);
  batch_update(c.run, id, "finalized", Json{{"batch_progress", batch_counts(c, total, true)}}, "ended", true);
  end_complete(c);
}

protocol::StartBatchRequest recovery_request(TranslationRun& t, const protocol::RecoverBatchRequest& recovery) {
  // Recovery runs under its own job id but carries on the book's latest translation batch, with its
  // settings, not those of a polish batch run on the book since.
  Json original;
  // The settings come from the request line of the job that holds the batch row. Once
  // batch_row_for has moved that row to a recovery's job, this join finds the recovery's line
  // instead, which is why that line has to hold the full settings.
  t.frame.rec.with_db([&](StateDb& db) {
    auto rows = db.query(
        "SELECT j.request AS request FROM batch_state b JOIN job_state j ON j.job_id = b.job_id "
        "WHERE b.epub_id = ?1 AND (b.kind IS NULL OR b.kind = 'translate') ORDER BY b.updated_at DESC LIMIT 1",
        {recovery.epub_id});
    if (rows && !rows->empty() && (*rows)[0]["request"].is_string())
      if (auto r = parse_lenient((*rows)[0]["request"].get<std::string>())) original = *r;
    return 0;
  });
  // Stays at its defaults when no readable settings are found; the recovery then supplies just its
  // job, book and, if given, model.
  protocol::StartBatchRequest settings;
  if (original.is_object()) {
    if (auto read = protocol::read_batch_settings(original)) settings = std::move(*read);
    else elog(fmt::format("[run {}] the batch's settings cannot be read: {}", t.frame.job_id, read.error()));
    // Done before recovery_settings overwrites the job id. plan_chapters then treats chapters
    // written by the earlier job as this run's own, and does not redo those listed for
    // retranslation that had already come back.
    if (!settings.job_id.empty()) t.work.own_jobs.insert(settings.job_id);
  }
  return recovery_settings(recovery, std::move(settings));
}

}  // namespace orvik::engine::runs
