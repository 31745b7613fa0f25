// The run frame: the row's life cycle, the run's model endpoint, cancel and failure, and the
// registry of runs in this process. Model calls are in model_calls.cpp.
#include "runs/context.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fmt/format.h>
#include <semaphore>
#include <sstream>
#include <thread>

#include "blocks.hpp"
#include "chat_json.hpp"
#include "common/atomic_store.hpp"
#include "common/panic.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/paths.hpp"
#include "engine.hpp"
#include "epub.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "state_db.hpp"

namespace orvik::engine {

std::atomic<bool>& shutting_down() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool is_disk_full_text(std::string_view text) {
  const std::string_view kinds[] = {std::strerror(ENOSPC), std::strerror(EDQUOT), "database or disk is full"};
  for (std::string_view words : kinds)
    if (text.find(words) != std::string_view::npos) return true;
  return false;
}

void report_unrecorded_end(const std::string& job_id, const std::string& status, const std::string& error,
                           const std::string& error_key, const Json& error_params) {
  Json end = {{"job_id", job_id},
              {"status", status},
              {"error", error.empty() ? Json() : Json(utf8_lossy(error))},
              {"error_key", error_key.empty() ? Json() : Json(error_key)},
              {"error_params", error_params}};
  std::string line = kRunEndPrefix + end.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  elog(fmt::format("[run {}] its end could not be recorded in the state database; told the application: {}", job_id,
                   status));
  // One line in one piece: the output is shared by every run.
  static std::mutex out_mu;
  std::lock_guard lk(out_mu);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace orvik::engine

namespace orvik::engine::runs {

// Replaces a file by writing a sibling and renaming it over the target. Not flushed to disk: used
// for the many per-chapter files, where a crash of the engine (not of the machine) is what counts.
// A write that fails (a full disk) removes its temporary file: nothing half written stays behind.
Status replace_file(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp += ".tmp";
  auto failed = [&](int err, bool remove) -> Status {
    if (remove) ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(err)));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failed(errno, false);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failed(err, true);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno, true);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno, true);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Common frame of every run: the row, the cancel watcher and the final status.

namespace {

// A run that cannot be written into state.db: the disk is full, or the database cannot be used.
RunFailure unrecorded_failure(const std::string& detail) {
  if (is_disk_full_text(detail))
    return RunFailure{fmt::format("The disk is full: {}. Free some space, then start the run again.", detail),
                      "error.diskFull", false, false, Json{{"detail", detail}}};
  return RunFailure{fmt::format("Orvik's state database cannot be used: {}.", detail), "error.stateDbUnusable", false,
                    false, Json{{"detail", detail}}};
}

// What a failure says once a write that failed for want of space is named as such.
RunFailure as_shown(const RunFailure& f) {
  if (f.key.empty() && is_disk_full_text(f.message)) return unrecorded_failure(f.message);
  return f;
}

// The row's last write failed: the end reaches the application through the engine's output.
void report_if_unrecorded(RunFrame& f, const std::string& status, const RunFailure* failure = nullptr) {
  if (!f.rec.write_failure()) return;
  report_unrecorded_end(f.job_id, status, failure ? failure->message : std::string(),
                        failure ? failure->key : std::string(), failure ? failure->params : Json());
}

}  // namespace

RunFrame::RunFrame(const EnginePaths& p, const RunStart& s, RunControl& c, std::unique_ptr<StateDb> db)
    : paths(p), ctl(c), kind(s.kind()), resume(s.resume), job_id(s.job_id()), rec(std::move(db), job_id) {
  rec.stop_flag(&ctl.unrecordable);
  std::string line;
  if (protocol::serialize_sidecar_request(s.request, line)) request_line = std::move(line);
}

void RunFrame::write_usage_locked() {
  // {"<model>":{"prompt_tokens":…,"completion_tokens":…,"reasoning_tokens":…,"requests":…,
  // "cost_usd":…},…}, written as text: this follows every answer.
  std::string by = "{";
  for (auto& [m, u] : spent.usage) {
    if (by.size() > 1) by.push_back(',');
    append_json_string(by, m);
    by += ":{\"prompt_tokens\":";
    append_json_number(by, u.prompt);
    by += ",\"completion_tokens\":";
    append_json_number(by, u.completion);
    by += ",\"reasoning_tokens\":";
    append_json_number(by, u.reasoning);
    by += ",\"requests\":";
    append_json_number(by, u.requests);
    by += ",\"cost_usd\":";
    append_json_number(by, u.cost);
    by.push_back('}');
  }
  by.push_back('}');
  rec.col("usage_by_model", std::move(by));
  rec.col("cost_usd", spent.total());
  rec.col("glossary_cost_usd", spent.glossary);
  // The provider's own charges so far, so that a run resumed by the next engine still knows them.
  rec.ex("provider_charges",
         Json{{"charged_usd", spent.charged}, {"answered_calls", spent.answered_calls}, {"all_charged", spent.all_charged}});
}

void RunFrame::write_rate_limit_locked() {
  Json r = {{"provider", ep.provider},
            {"model", model},
            {"hits_429", rl.hits_429},
            {"server_errors", rl.server_errors},
            {"network_errors", rl.network_errors},
            {"retries", rl.retries},
            {"calls_failed", rl.calls_failed},
            {"last_status", opt_json(rl.last_status)},
            {"retry_after_s", opt_json(rl.retry_after_s)},
            {"waiting_until", opt_json(rl.waiting_until)},
            {"waiting", rl.waiting_until.has_value() && *rl.waiting_until > now()},
            {"last_error", rl.last_error.empty() ? Json() : Json(rl.last_error)},
            {"updated_at", rl.last_event_at},
            {"consecutive_failures", rl.consecutive_failures},
            {"waiting_seconds", rl.waiting_until.has_value() ? opt_json(rl.waiting_seconds) : Json()},
            {"waiting_is_rate_limit", rl.waiting_until.has_value() && rl.waiting_is_rate_limit},
            {"requests_sent", rl.requests_sent},
            {"requests_answered", rl.requests_answered},
            {"requests_unanswered", rl.requests_sent - rl.requests_answered}};
  rec.ex("rate_limit", r);
}

std::unique_ptr<StateDb> open_db(const EnginePaths& p, const RunStart& start) {
  auto db = StateDb::open(p.db);
  if (!db) {
    elog(fmt::format("[db] {}", db.error()));
    const std::string& job_id = start.job_id();
    RunFailure f = unrecorded_failure(db.error());
    if (!job_id.empty()) report_unrecorded_end(job_id, "failed", f.message, f.key, f.params);
    return nullptr;
  }
  return std::move(*db);
}

std::string begin_row(RunFrame& f, const RowAsk& row, const std::string& job_kind, const std::string& mode) {
  f.target = row.target;
  f.model = row.model;
  f.output_path = row.output_path;
  f.cost_estimate_usd = row.cost_estimate_usd;
  f.rec.col("status", "running");
  if (!job_kind.empty()) f.rec.col("job_kind", job_kind);
  f.rec.col("target_language", f.target);
  if (!f.model.empty()) f.rec.col("model", f.model);
  f.rec.col("mode", mode);
  if (row.glossary_mode) f.rec.col("glossary_mode", *row.glossary_mode);
  if (!f.model.empty()) f.rec.col("provider", provider_of(f.model));
  if (row.output_path) f.rec.col("output_path", *row.output_path);
  std::string resumed_book;
  if (!f.resume) {
    f.rec.col("submitted_at", now());
    f.rec.col("request", f.request_line);
    f.rec.col("error", nullptr);
    f.rec.col("finished_at", nullptr);
    f.rec.forget_chapter_lists();
  } else {
    Json old = f.rec.with_db([&](StateDb& db) -> Json {
      auto rows = db.query("SELECT extra, epub_id, usage_by_model, glossary_cost_usd FROM job_state WHERE job_id = ?1",
                           {f.job_id});
      return rows && !rows->empty() ? (*rows)[0] : Json();
    });
    if (old.is_object() && old["extra"].is_string())
      if (auto e = parse_lenient(old["extra"].get<std::string>())) f.rec.load_extra(*e);
    const bool known_book = old.is_object() && old["epub_id"].is_string() && is_epub_id(old["epub_id"].get<std::string>());
    // What the run spent before the engine stopped is part of what it costs.
    if (old.is_object())
      restore_usage(f, old["usage_by_model"], old["glossary_cost_usd"], f.rec.ex_get("provider_charges"),
                    known_book ? f.paths.library_root / old["epub_id"].get<std::string>() : fs::path());
    if (old.is_object() && old["epub_id"].is_string()) resumed_book = old["epub_id"].get<std::string>();
  }
  // What the run was asked to do, so a window that shows it again (after a restart, from the run
  // strip or the Library) draws its own steps. A resumed run keeps the flags of its first start.
  if (f.rec.ex_get("journey").is_null()) f.rec.ex("journey", row.journey.to_json());
  return resumed_book;
}

void end_complete(BookWork& c) {
  RunFrame& f = c.run;
  {
    std::lock_guard lk(f.mu);
    f.write_usage_locked();
    settle_chapter_state(c);
    write_chapter_lists(c);
    // The cost shown is the one computed from the token counts; it is called confirmed only when
    // the provider reported a charge for every answer and the two agree within a cent or 2%.
    if (f.spent.answered_calls > 0 && f.spent.all_charged) {
      double computed = f.spent.total();
      bool match = std::abs(f.spent.charged - computed) <= std::max(0.01, 0.02 * computed);
      f.rec.ex("cost_reconciliation", Json{{"status", match ? "match" : "mismatch"},
                                           {"charged_usd", f.spent.charged},
                                           {"computed_usd", computed}});
    }
  }
  // The book's records are on disk before the row says so.
  c.records.drain();
  f.rec.col("status", "complete");
  f.rec.phase("complete", "Done", "phase.done");
  f.rec.col("finished_at", now());
  f.rec.col("error", nullptr);
  f.rec.flush();
  report_if_unrecorded(f, "complete");
  elog(fmt::format("[run {}] complete", f.job_id));
}

void end_cancelled(BookWork& c) {
  RunFrame& f = c.run;
  c.records.drain();
  {
    std::lock_guard lk(f.mu);
    f.write_usage_locked();
    settle_chapter_state(c);
  }
  f.rec.col("status", "cancelled");
  f.rec.phase("cancelled", "Cancelled", "phase.cancelled");
  f.rec.col("finished_at", now());
  f.rec.flush();
  report_if_unrecorded(f, "cancelled");
  elog(fmt::format("[run {}] cancelled", f.job_id));
}

void end_failed(BookWork& c, const RunFailure& failure) {
  RunFrame& run = c.run;
  c.records.drain();
  const RunFailure f = as_shown(failure);
  {
    std::lock_guard lk(run.mu);
    run.write_usage_locked();
    settle_chapter_state(c);
  }
  // The receipt is in the book's folder before the row says the run failed: the page reads it as
  // soon as it sees the end.
  if (!run.book_dir.empty()) {
    std::int64_t done = 0;
    for (const auto& ch : c.chapters) done += ch.done ? 1 : 0;
    std::lock_guard lk(run.mu);
    Json record = {{"job_id", run.job_id},
                   {"error", f.message},
                   {"model", run.model},
                   {"chapters_done", done},
                   {"chapters_written", done},
                   {"total_chapters", static_cast<std::int64_t>(c.chapters.size())},
                   {"cost_usd", run.spent.total()},
                   {"failed_at", now()}};
    if (run.cost_estimate_usd) record["cost_estimate_usd"] = *run.cost_estimate_usd;
    add_run_health_locked(c, record);
    (void)write_json_store(run.book_dir / "run_failure.json", record);
  }
  run.rec.col("status", "failed");
  run.rec.phase("failed", "Failed", "phase.failed");
  run.rec.col("error", f.message);
  if (!f.key.empty()) run.rec.ex("error_key", f.key);
  if (!f.params.is_null()) run.rec.ex("error_params", f.params);
  run.rec.ex("recoverable", f.recoverable);
  run.rec.col("finished_at", now());
  run.rec.flush();
  report_if_unrecorded(run, "failed", &f);
  elog(fmt::format("[run {}] failed: {}", run.job_id, f.message));
}

namespace {

// A temporary model error with no retry allowed stops a realtime translation as a pause: the row
// ends "interrupted" with the reason, so the page shows where it paused and offers to resume it.
// The finished chapters stay in the book folder.
void end_paused(BookWork& c, const RunFailure& f) {
  RunFrame& run = c.run;
  {
    std::lock_guard lk(run.mu);
    run.write_usage_locked();
    settle_chapter_state(c);
  }
  run.rec.col("status", "interrupted");
  run.rec.col("error", f.message);
  if (!f.key.empty()) run.rec.ex("error_key", f.key);
  run.rec.flush();
  elog(fmt::format("[run {}] paused: {}", run.job_id, f.message));
}

}  // namespace

void check_requested_output(const RunFrame& f) {
  if (!f.output_path || f.output_path->empty()) return;  // the book's own folder, under a name made to fit
  fs::path out = *f.output_path;
  if (!out.is_absolute()) throw RunFailure{fmt::format("output_path must be absolute: {}", out.string()), "", false};
  if (auto st = db::check_output_file_name(out.parent_path(), out.filename()); !st) throw RunFailure{st.error(), "", false};
}

void framed(BookWork& c, const std::function<void()>& body) {
  RunFrame& run = c.run;
  try {
    // A row the application already marked cancelled (its watchdog) ends the run at once.
    if (run.rec.cancelled_in_db()) run.ctl.cancel = true;
    run.check_stop();
    check_requested_output(run);
    body();
  } catch (const Stopped&) {
    // The row cannot be written: the run ends failed, with why, rather than going on unseen.
    if (run.ctl.unrecordable && !run.ctl.cancel) {
      end_failed(c, unrecorded_failure(fmt::format("cannot record the run in {}: {}", run.paths.db.filename().string(),
                                                   run.rec.write_failure().value_or("the row cannot be written"))));
      return;
    }
    if (shutting_down() && !run.ctl.cancel) {
      {
        std::lock_guard lk(run.mu);
        settle_chapter_state(c);
      }
      run.rec.flush_if_dirty();  // left running: the next engine resumes it
      return;
    }
    end_cancelled(c);
  } catch (const RunFailure& f) {
    // Only a realtime translation is resumed from where it paused; the other kinds end failed.
    if (f.pause && run.kind == protocol::StartRequest::kTag) end_paused(c, f);
    else end_failed(c, f);
  } catch (const std::exception& e) {
    end_failed(c, RunFailure{fmt::format("internal error: {}", e.what()), "", false});
  }
}

void prepare_endpoint(RunFrame& f, const ModelAsk& ask) {
  auto ep = resolve_endpoint(f.model);
  if (!ep) throw RunFailure{ep.error(), ep.error().find("API key") != std::string::npos ? "error.auth.invalidKey" : "", false};
  f.ep = *ep;
  const bool custom = f.model.rfind("custom/", 0) == 0;
  if (!custom && test_base_override()) elog(fmt::format("[run {}] model calls go to the test address", f.job_id));
  // The chapters worked on at once: the request's (3 when it names none), at most 8, and for a
  // local model no more than its endpoint takes at once.
  f.chapters_at_once = std::clamp<std::size_t>(ask.chapter_concurrency.value_or(3), 1, 8);
  if (f.ep.local) f.chapters_at_once = std::min<std::size_t>(f.chapters_at_once, static_cast<std::size_t>(std::max(1, f.ep.parallel)));
  // The custom endpoint's `parallel` is the user's own limit of requests at once. Other providers
  // have none of their own: there the chapters worked on at once are the limit, so that each of
  // them always has its request open.
  int slots = f.ep.parallel;
  if (!custom) slots = std::max(slots, static_cast<int>(f.chapters_at_once));
  f.request_slots = std::make_unique<std::counting_semaphore<16>>(std::clamp(slots, 1, 16));
  // Reasoning settings of the page, for the providers whose chat-completions dialect takes them.
  const std::string& openai = ask.openai_reasoning;
  const std::string& gemini = ask.gemini_thinking;
  if (f.ep.provider == "openai" && (openai == "low" || openai == "high")) f.ep.reasoning = openai;
  if (f.ep.provider == "google" && (gemini == "low" || gemini == "medium" || gemini == "high")) f.ep.reasoning = gemini;
}

Endpoint endpoint_for(const RunFrame& f, const std::string& model) {
  if (model.empty() || model == f.model) return f.ep;
  auto ep = resolve_endpoint(model);
  if (!ep) return f.ep;
  return *ep;
}

}  // namespace orvik::engine::runs

namespace orvik::engine {

using namespace runs;

namespace {

// The lock of one run (flock on `.orvik-runs/<hash of the job id>.lock` in the library root), held
// for as long as this engine carries the run out. A second engine handed the same job (or
// resuming it) finds it held and leaves the run, its row and its book alone. The holder removes
// the file before it lets go; a taker that locked a file removed meanwhile tries again.
class JobLock {
 public:
  enum class Outcome { held_here, held_elsewhere, unavailable };

  JobLock(const fs::path& library_root, const std::string& job_id) {
    fs::path dir = library_root / ".orvik-runs";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why_ = fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno));
      return;
    }
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(job_id.data()), job_id.size(),
                       nullptr, 0);
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    path_ = dir / (std::string(hex) + ".lock");
    for (int attempt = 0; attempt < 8; ++attempt) {
      int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        why_ = fmt::format("cannot open {}: {}", path_.string(), std::strerror(errno));
        return;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
          outcome_ = Outcome::held_elsewhere;
          why_ = "another engine is carrying out this run";
        } else {
          why_ = fmt::format("cannot lock {}: {}", path_.string(), std::strerror(err));
        }
        return;
      }
      struct stat held{}, named{};
      if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        fd_ = fd;
        outcome_ = Outcome::held_here;
        return;
      }
      ::close(fd);  // the file this lock was on was removed by the engine that let go: once more
    }
    why_ = fmt::format("cannot lock {}: it keeps being replaced", path_.string());
  }
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
  ~JobLock() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
  }

  Outcome outcome() const { return outcome_; }
  const std::string& why() const { return why_; }

 private:
  fs::path path_;
  int fd_ = -1;
  Outcome outcome_ = Outcome::unavailable;
  std::string why_;
};

}  // namespace

const std::map<std::string, RunEntry>& run_kinds() {
  using namespace protocol;
  static const std::map<std::string, RunEntry> table = {{StartRequest::kTag, run_translation},
                                                        {StartBatchRequest::kTag, run_translation},
                                                        {RecoverBatchRequest::kTag, run_translation},
                                                        {StartGlossaryRequest::kTag, run_glossary},
                                                        {StartPolishRequest::kTag, run_polish},
                                                        {StartPolishBatchRequest::kTag, run_polish},
                                                        {StartPolishPreviewRequest::kTag, run_polish},
                                                        {StartPreviewRequest::kTag, run_preview}};
  return table;
}

bool Runs::start(RunStart s) {
  std::string id = s.job_id();
  auto ctl = std::make_shared<RunControl>();
  ctl->job_id = id;
  {
    std::lock_guard lk(mu_);
    for (auto it = runs_.begin(); it != runs_.end();)
      it = it->second->finished ? runs_.erase(it) : std::next(it);
    if (runs_.count(id)) return false;
    runs_[id] = ctl;
  }
  EnginePaths paths = paths_;
  std::thread([paths, s = std::move(s), ctl] {
    set_thread_name("run");
    JobLock lock(paths.library_root, ctl->job_id);
    if (lock.outcome() == JobLock::Outcome::held_elsewhere) {
      // The row and the book belong to the engine that holds the run: nothing here touches them.
      elog(fmt::format("[run {}] not started: {}", ctl->job_id, lock.why()));
      ctl->finished = true;
      return;
    }
    if (lock.outcome() == JobLock::Outcome::unavailable)
      elog(fmt::format("[run {}] warning: the run goes on without its lock: {}", ctl->job_id, lock.why()));
    try {
      auto kind = run_kinds().find(s.kind());
      if (kind != run_kinds().end()) kind->second(paths, s, *ctl);
      else elog(fmt::format("[run {}] {} is not a run kind", ctl->job_id, s.kind()));
    } catch (const std::exception& e) {
      // Whatever went wrong, the row must not stay "running".
      elog(fmt::format("[run {}] internal error: {}", ctl->job_id, e.what()));
      std::string error = fmt::format("internal error: {}", utf8_lossy(e.what()));
      Status written = fail("the state database cannot be opened");
      if (auto db = StateDb::open(paths.db))
        written = (*db)->exec(
            "UPDATE job_state SET status = 'failed', phase = 'failed', error = ?2, finished_at = ?3, updated_at = ?3 "
            "WHERE job_id = ?1 AND status = 'running'",
            {ctl->job_id, error, now()});
      if (!written) report_unrecorded_end(ctl->job_id, "failed", error);
    }
    ctl->finished = true;
  }).detach();
  return true;
}

bool Runs::cancel(const std::string& job_id) {
  std::lock_guard lk(mu_);
  auto it = runs_.find(job_id);
  if (it == runs_.end() || it->second->finished) return false;
  it->second->cancel = true;
  return true;
}

bool Runs::active(const std::string& job_id) {
  std::lock_guard lk(mu_);
  auto it = runs_.find(job_id);
  return it != runs_.end() && !it->second->finished;
}

std::size_t Runs::active_count() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& [id, r] : runs_) n += r->finished ? 0 : 1;
  return n;
}

}  // namespace orvik::engine
