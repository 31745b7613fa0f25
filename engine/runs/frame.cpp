// The run frame: the row's life cycle, model calls with their retries, cancel and failure, and
// the registry of runs in this process.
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
#include <regex>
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

namespace {
// What a provider sends back can quote the request, its headers included: the key the request
// carried and anything of the form of a bearer token or a secret key are taken out before the
// text reaches the book's model log.
std::string redact_for_log(std::string text, const std::string& key) {
  if (key.size() >= 8)
    for (std::size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), "<API-KEY>");
  static const std::regex bearer(R"((Bearer\s+)[A-Za-z0-9._~+/=-]{8,})", std::regex::icase);
  static const std::regex secret(R"(\b(sk|pk|rk)-[A-Za-z0-9_-]{8,})");
  text = std::regex_replace(text, bearer, "$1<API-KEY>");
  return std::regex_replace(text, secret, "<API-KEY>");
}

}  // namespace

namespace {
// Ends one call's retry wait, also when a cancel cuts the sleep short; the row stops showing the
// wait once no call sleeps any more.
struct RetryWait {
  Ctx& c;
  explicit RetryWait(Ctx& ctx) : c(ctx) {}
  RetryWait(const RetryWait&) = delete;
  RetryWait& operator=(const RetryWait&) = delete;
  ~RetryWait() {
    std::lock_guard lk(c.mu);
    if (--c.rl.calls_waiting > 0) return;
    c.rl.calls_waiting = 0;
    c.rl.waiting_until.reset();
    c.rl.waiting_seconds.reset();
    c.rl.last_event_at = now();
    c.write_rate_limit_locked();
  }
};
}  // namespace

// One model call with retries, waits, usage, cost and the exchange log.
ChatResult call_model(Ctx& c, const Endpoint& ep, const ChatRequest& req, const std::string& caller, bool glossary) {
  int attempt = 0;
  int rate_limited = 0, other_failures = 0;
  for (;;) {
    c.check_stop();
    ++attempt;
    ChatResult r;
    {
      if (c.request_slots) c.request_slots->acquire();
      {
        std::lock_guard lk(c.mu);
        ++c.rl.requests_sent;
      }
      r = chat_once(ep, req, &c.ctl.cancel);
      if (c.request_slots) c.request_slots->release();
    }
    if (shutting_down()) throw Stopped{};
    if (r.aborted) throw Stopped{};
    {
      std::lock_guard lk(c.mu);
      Json line = {{"ts", now()},
                   {"caller", caller},
                   {"attempt", attempt},
                   {"outcome", r.ok ? "answered" : "error"},
                   {"model", ep.model_id},
                   {"seconds", r.seconds},
                   {"max_tokens", req.max_tokens.value_or(ep.max_tokens)},
                   {"prompt_tokens", r.prompt_tokens},
                   {"completion_tokens", r.completion_tokens},
                   {"reasoning_tokens", r.reasoning_tokens},
                   {"answer_chars", static_cast<std::int64_t>(r.content.size())}};
      if (!r.finish_reason.empty()) line["finish_reason"] = r.finish_reason;
      if (!r.ok) {
        line["error"] = redact_for_log(r.error, ep.api_key);
        if (r.http_status) line["status"] = r.http_status;
      }
      double cost = cost_of(ep.model_id, r, c.batch_mode);
      // Whose call it was and what it cost, so a run resumed after its engine died counts every
      // call (the row is written a moment later than the log).
      line["job_id"] = c.job_id;
      line["cost_usd"] = cost;
      if (glossary) line["glossary"] = true;
      if (r.ok && r.charged_usd) line["charged_usd"] = *r.charged_usd;
      if (!c.book_dir.empty())
        (void)c.exchange_log.append(c.book_dir / "exchange_log.jsonl",
                                    line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
      auto& u = c.usage[ep.model_id];
      u.prompt += r.prompt_tokens;
      u.completion += r.completion_tokens;
      u.reasoning += r.reasoning_tokens;
      u.requests += 1;
      u.cost += cost;
      if (glossary) c.glossary_cost += cost;
      if (r.ok) {
        ++c.answered_calls;
        if (r.charged_usd) c.charged += *r.charged_usd;
        else c.all_charged = false;
      }
      c.write_usage_locked();
      std::string health = r.ok ? "ok"
                           : r.http_status == 429 ? "rate_limited"
                           : (r.http_status == 503 || r.http_status == 529) ? "overloaded"
                           : "error";
      c.provider_health = Json{{"state", health}, {"code", r.http_status ? Json(r.http_status) : Json()}, {"checked_at", now()}};
    }
    {
      std::lock_guard lk(c.mu);
      ++c.rl.requests_answered;  // any reply, error or not, is an answer
    }
    if (r.ok) {
      std::lock_guard lk(c.mu);
      if (c.rl.consecutive_failures != 0) {
        c.rl.consecutive_failures = 0;
        c.write_rate_limit_locked();
      }
      return r;
    }
    const bool rate = r.http_status == 429;
    r.tries = attempt;
    double wait = 0;
    {
      std::lock_guard lk(c.mu);
      // An answer that broke off after its headers counts as no answer.
      const long status = r.broken_off ? 0 : r.http_status;
      c.rl.last_status = status ? std::optional<long>(status) : std::nullopt;
      c.rl.last_error = call_error_code(status, r.error);
      c.rl.last_event_at = now();
      ++c.rl.consecutive_failures;
      if (rate) ++c.rl.hits_429;
      else if (r.http_status >= 500) ++c.rl.server_errors;
      else if (status == 0) ++c.rl.network_errors;
      ++(rate ? rate_limited : other_failures);
      RetryStep step = next_retry(ep, r, attempt, rate_limited, other_failures);
      if (!step.again) {
        r.pause = temporary_failure(r) && ep.retries <= 0;
        ++c.rl.calls_failed;
        c.write_rate_limit_locked();
        c.rec.flush_if_dirty();
        return r;
      }
      wait = step.wait_s;
      ++c.rl.retries;
      ++(rate ? c.rl.rate_limit_waits : c.rl.provider_retry_waits);
      c.rl.retry_after_s = r.retry_after_s;
      // The row shows the wait that ends last.
      if (!c.rl.waiting_until || now() + wait >= *c.rl.waiting_until) {
        c.rl.waiting_until = now() + wait;
        c.rl.waiting_seconds = wait;
        c.rl.waiting_is_rate_limit = rate;
      }
      ++c.rl.calls_waiting;
      c.write_rate_limit_locked();
    }
    c.rec.flush();
    elog(fmt::format("[run {}] {} call failed ({}), retry {} in {:.1f}s", c.job_id, caller, r.error, attempt, wait));
    RetryWait waking(c);
    c.sleep_for(wait);
  }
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
void report_if_unrecorded(Ctx& c, const std::string& status, const RunFailure* f = nullptr) {
  if (!c.rec.write_failure()) return;
  report_unrecorded_end(c.job_id, status, f ? f->message : std::string(), f ? f->key : std::string(),
                        f ? f->params : Json());
}

}  // namespace

std::unique_ptr<StateDb> open_db(const EnginePaths& p, const RunStart& start) {
  auto db = StateDb::open(p.db);
  if (!db) {
    elog(fmt::format("[db] {}", db.error()));
    std::string job_id = rstr(start.request, "job_id");
    RunFailure f = unrecorded_failure(db.error());
    if (!job_id.empty()) report_unrecorded_end(job_id, "failed", f.message, f.key, f.params);
    return nullptr;
  }
  return std::move(*db);
}


void set_common_columns(Ctx& c, const std::string& kind, const std::string& mode) {
  c.target = rstr(c.req, "target", rstr(c.req, "target_language"));
  c.model = rstr(c.req, "model");
  c.rec.col("status", "running");
  if (!kind.empty()) c.rec.col("job_kind", kind);
  c.rec.col("target_language", c.target);
  if (!c.model.empty()) c.rec.col("model", c.model);
  c.rec.col("mode", mode);
  if (c.req.contains("glossary_mode")) c.rec.col("glossary_mode", rstr(c.req, "glossary_mode"));
  if (!c.model.empty()) c.rec.col("provider", provider_of(c.model));
  if (c.req.contains("output_path")) c.rec.col("output_path", rstr(c.req, "output_path"));
  if (!c.start.resume) {
    c.rec.col("submitted_at", now());
    c.rec.col("request", c.req.dump(-1, ' ', false, Json::error_handler_t::replace));
    c.rec.col("error", nullptr);
    c.rec.col("finished_at", nullptr);
    c.rec.forget_chapter_lists();
  } else {
    Json old = c.rec.with_db([&](StateDb& db) -> Json {
      auto rows = db.query("SELECT extra, epub_id, usage_by_model, glossary_cost_usd FROM job_state WHERE job_id = ?1",
                           {c.job_id});
      return rows && !rows->empty() ? (*rows)[0] : Json();
    });
    if (old.is_object() && old["extra"].is_string())
      if (auto e = parse_lenient(old["extra"].get<std::string>())) c.rec.load_extra(*e);
    // What the run spent before the engine stopped is part of what it costs.
    if (old.is_object())
      restore_usage(c, old["usage_by_model"], old["glossary_cost_usd"], c.rec.ex_get("provider_charges"),
                    old["epub_id"].is_string() && is_epub_id(old["epub_id"].get<std::string>())
                        ? c.paths.library_root / old["epub_id"].get<std::string>()
                        : fs::path());
    // A book registered before the crash is read from the library, whatever became of the file.
    if (old.is_object() && old["epub_id"].is_string() && rstr(c.req, "epub_id").empty())
      c.req["epub_id"] = old["epub_id"];
  }
  // What the run was asked to do, so a window that shows it again (after a restart, from the run
  // strip or the Library) draws its own steps. A resumed run keeps the flags of its first start;
  // a recovery reuses the glossary and voice analysis of the batch it carries on.
  const bool recovery = rstr(c.req, "cmd") == "recover_batch";
  if (c.rec.ex_get("journey").is_null())
    c.rec.ex("journey", Json{{"glossary", !recovery && rstr(c.req, "glossary_mode") == "auto"},
                             {"voice", !recovery && rbool(c.req, "deep_analysis")},
                             {"series", !rstr(c.req, "series_seed_epub_id").empty()},
                             {"reviewer", rbool(c.req, "review_translation")},
                             {"bilingual", rbool(c.req, "bilingual_mode")},
                             {"polish", rstr(c.req, "polish_mode") == "auto"}});
}

void end_complete(Ctx& c) {
  {
    std::lock_guard lk(c.mu);
    c.write_usage_locked();
    settle_chapter_state(c);
    write_chapter_lists(c);
    // The cost shown is the one computed from the token counts; it is called confirmed only when
    // the provider reported a charge for every answer and the two agree within a cent or 2%.
    if (c.answered_calls > 0 && c.all_charged) {
      double computed = c.total_cost();
      bool match = std::abs(c.charged - computed) <= std::max(0.01, 0.02 * computed);
      c.rec.ex("cost_reconciliation", Json{{"status", match ? "match" : "mismatch"},
                                           {"charged_usd", c.charged},
                                           {"computed_usd", computed}});
    }
  }
  c.rec.col("status", "complete");
  c.rec.phase("complete", "Done", "phase.done");
  c.rec.col("finished_at", now());
  c.rec.col("error", nullptr);
  c.rec.flush();
  report_if_unrecorded(c, "complete");
  elog(fmt::format("[run {}] complete", c.job_id));
}

void end_cancelled(Ctx& c) {
  {
    std::lock_guard lk(c.mu);
    c.write_usage_locked();
    settle_chapter_state(c);
  }
  c.rec.col("status", "cancelled");
  c.rec.phase("cancelled", "Cancelled", "phase.cancelled");
  c.rec.col("finished_at", now());
  c.rec.flush();
  report_if_unrecorded(c, "cancelled");
  elog(fmt::format("[run {}] cancelled", c.job_id));
}

void end_failed(Ctx& c, const RunFailure& failure) {
  const RunFailure f = as_shown(failure);
  {
    std::lock_guard lk(c.mu);
    c.write_usage_locked();
    settle_chapter_state(c);
  }
  c.rec.col("status", "failed");
  c.rec.phase("failed", "Failed", "phase.failed");
  c.rec.col("error", f.message);
  if (!f.key.empty()) c.rec.ex("error_key", f.key);
  if (!f.params.is_null()) c.rec.ex("error_params", f.params);
  c.rec.ex("recoverable", f.recoverable);
  c.rec.col("finished_at", now());
  c.rec.flush();
  report_if_unrecorded(c, "failed", &f);
  if (!c.book_dir.empty()) {
    std::int64_t done = 0;
    for (const auto& ch : c.chapters) done += ch.done ? 1 : 0;
    std::lock_guard lk(c.mu);
    Json failure = {{"job_id", c.job_id},
                    {"error", f.message},
                    {"model", c.model},
                    {"chapters_done", done},
                    {"chapters_written", done},
                    {"total_chapters", static_cast<std::int64_t>(c.chapters.size())},
                    {"cost_usd", c.total_cost()},
                    {"failed_at", now()}};
    if (auto est = rnum(c.req, "cost_estimate_usd")) failure["cost_estimate_usd"] = *est;
    add_run_health_locked(c, failure);
    (void)write_json_store(c.book_dir / "run_failure.json", failure);
  }
  elog(fmt::format("[run {}] failed: {}", c.job_id, f.message));
}

// A temporary model error with no retry allowed stops a realtime translation as a pause: the row
// ends "interrupted" with the reason, so the page shows where it paused and offers to resume it.
// The finished chapters stay in the book folder.
void end_paused(Ctx& c, const RunFailure& f) {
  {
    std::lock_guard lk(c.mu);
    c.write_usage_locked();
    settle_chapter_state(c);
  }
  c.rec.col("status", "interrupted");
  c.rec.col("error", f.message);
  if (!f.key.empty()) c.rec.ex("error_key", f.key);
  c.rec.flush();
  elog(fmt::format("[run {}] paused: {}", c.job_id, f.message));
}

// Runs `body` inside the frame; the final status follows how it ended.
void framed(Ctx& c, const std::function<void()>& body, const std::function<void()>& on_cancel) {
  try {
    // A row the application already marked cancelled (its watchdog) ends the run at once.
    if (c.rec.cancelled_in_db()) c.ctl.cancel = true;
    c.check_stop();
    check_requested_output(c);
    body();
  } catch (const Stopped&) {
    // The row cannot be written: the run ends failed, with why, rather than going on unseen.
    if (c.ctl.unrecordable && !c.ctl.cancel) {
      end_failed(c, unrecorded_failure(fmt::format("cannot record the run in {}: {}", c.paths.db.filename().string(),
                                                   c.rec.write_failure().value_or("the row cannot be written"))));
      return;
    }
    if (shutting_down() && !c.ctl.cancel) {
      {
        std::lock_guard lk(c.mu);
        settle_chapter_state(c);
      }
      c.rec.flush_if_dirty();  // left running: the next engine resumes it
      return;
    }
    if (on_cancel) on_cancel();
    end_cancelled(c);
  } catch (const RunFailure& f) {
    // Only a realtime translation is resumed from where it paused; the other kinds end failed.
    if (f.pause && c.start.cmd == "start") end_paused(c, f);
    else end_failed(c, f);
  } catch (const std::exception& e) {
    end_failed(c, RunFailure{fmt::format("internal error: {}", e.what()), "", false});
  }
}

void prepare_endpoint(Ctx& c) {
  auto ep = resolve_endpoint(c.model);
  if (!ep) throw RunFailure{ep.error(), ep.error().find("API key") != std::string::npos ? "error.auth.invalidKey" : "", false};
  c.ep = *ep;
  if (rstr(c.req, "model").rfind("custom/", 0) != 0 && test_base_override())
    elog(fmt::format("[run {}] model calls go to the test address", c.job_id));
  // The custom endpoint's `parallel` is the user's own limit of requests at once. Other providers
  // have none of their own: there the chapters worked on at once are the limit, so that each of
  // them always has its request open.
  int slots = c.ep.parallel;
  if (rstr(c.req, "model").rfind("custom/", 0) != 0) slots = std::max(slots, static_cast<int>(chapter_concurrency(c)));
  c.request_slots = std::make_unique<std::counting_semaphore<16>>(std::clamp(slots, 1, 16));
  // Reasoning settings of the page, for the providers whose chat-completions dialect takes them.
  std::string openai = rstr(c.req, "openai_reasoning"), gemini = rstr(c.req, "gemini_thinking");
  if (c.ep.provider == "openai" && (openai == "low" || openai == "high")) c.ep.reasoning = openai;
  if (c.ep.provider == "google" && (gemini == "low" || gemini == "medium" || gemini == "high")) c.ep.reasoning = gemini;
}

std::size_t chapter_concurrency(const Ctx& c) {
  std::size_t want = 3;
  if (c.req.contains("chapter_concurrency") && c.req["chapter_concurrency"].is_number_unsigned())
    want = c.req["chapter_concurrency"].get<std::size_t>();
  want = std::clamp<std::size_t>(want, 1, 8);
  if (c.ep.local) want = std::min<std::size_t>(want, static_cast<std::size_t>(std::max(1, c.ep.parallel)));
  return want;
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
  static const std::map<std::string, RunEntry> table = {{"start", run_translation},
                                                        {"start_batch", run_translation},
                                                        {"recover_batch", run_translation},
                                                        {"start_glossary", run_glossary},
                                                        {"start_polish", run_polish},
                                                        {"start_polish_batch", run_polish},
                                                        {"start_polish_preview", run_polish},
                                                        {"start_preview", run_preview}};
  return table;
}

bool Runs::start(RunStart s) {
  std::string id = rstr(s.request, "job_id");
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
      auto kind = run_kinds().find(s.cmd);
      if (kind != run_kinds().end()) kind->second(paths, s, *ctl);
      else elog(fmt::format("[run {}] {} is not a run kind", ctl->job_id, s.cmd));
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
