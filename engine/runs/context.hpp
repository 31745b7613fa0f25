#pragma once
// What every run kind shares inside the engine: the run's context (row recorder, usage, rate
// limits, chapter plan) and the steps one run kind borrows from another. Not for use outside
// engine/runs/.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/chapter_pack.hpp"
#include "common/json.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "blocks.hpp"
#include "epub.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "runs/runs.hpp"
#include "state_db.hpp"

namespace orvik::engine::runs {

namespace fs = std::filesystem;

inline double now() { return unix_seconds_f64(); }

// A run stopped by cancel or shutdown unwinds with this.
struct Stopped {};
struct RunFailure {
  std::string message;
  std::string key;
  bool recoverable = false;
  // A temporary model error with no retry allowed: a realtime translation pauses (its row ends
  // "interrupted" with the reason, to be resumed later) instead of failing.
  bool pause = false;
  Json params = Json();  // the parameters of `key`'s text, when it has any
};

inline SqlValue to_sql(const Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return v.get<double>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline std::string iso_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

inline std::string rstr(const Json& req, const char* key, std::string def = {}) {
  if (req.contains(key) && req[key].is_string()) return req[key].get<std::string>();
  return def;
}
inline bool rbool(const Json& req, const char* key, bool def = false) {
  if (req.contains(key) && req[key].is_boolean()) return req[key].get<bool>();
  return def;
}
inline std::optional<double> rnum(const Json& req, const char* key) {
  if (req.contains(key) && req[key].is_number()) return req[key].get<double>();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The run's row and its neighbours, written through one connection guarded by one mutex.

class Recorder {
 public:
  Recorder(std::unique_ptr<StateDb> db, std::string job_id) : db_(std::move(db)), job_id_(std::move(job_id)) {}

  // Raised when the row cannot be written any more (any failure but a busy database): the run
  // stops on it (RunControl::unrecordable).
  void stop_flag(std::atomic<bool>* flag) { stop_flag_ = flag; }
  // Why the last write of the row failed; nullopt while the writes go through.
  std::optional<std::string> write_failure() const {
    std::lock_guard lk(mu_);
    return write_failure_;
  }

  void col(const std::string& c, Json v) {
    std::lock_guard lk(mu_);
    cols_[c] = std::move(v);
    dirty_ = true;
  }
  void ex(const std::string& k, Json v) {
    std::lock_guard lk(mu_);
    extra_[k] = std::move(v);
    dirty_ = true;
  }
  Json ex_get(const std::string& k) {
    std::lock_guard lk(mu_);
    return extra_.contains(k) ? extra_[k] : Json();
  }
  void phase(const std::string& p, const std::string& label, const std::string& key) {
    std::lock_guard lk(mu_);
    cols_["phase"] = p;
    cols_["phase_label"] = label;
    extra_["phase_label_key"] = key;
    extra_.erase("phase_label_params");
    dirty_ = true;
  }
  // The extra of the row as a resumed run left it. A row written before the chapter lists had a
  // record of their own still carries them: they move to that record with the next write.
  void load_extra(const Json& e) {
    std::lock_guard lk(mu_);
    if (!e.is_object()) return;
    extra_ = e;
    Json labels = take_extra_list("chapter_labels"), sids = take_extra_list("chapter_sids");
    if (!labels.is_null() || !sids.is_null()) set_lists_locked(std::move(labels), std::move(sids));
  }

  // The run's chapter lists (display names and ids, book order). They are fixed by the chapter
  // plan and grow with the book, so they are kept in job_chapters, written with the row only when
  // they change, and not with every write of the row.
  void chapter_lists(Json labels, Json sids) {
    std::lock_guard lk(mu_);
    if (labels == labels_ && sids == sids_) return;
    set_lists_locked(std::move(labels), std::move(sids));
  }
  // A run that starts afresh drops lists an earlier run left under its id.
  void forget_chapter_lists() {
    std::lock_guard lk(mu_);
    set_lists_locked(Json(), Json());
  }

  // Writes the row (inserting it, or taking over the one the application made first). The row is
  // put together under the fields' lock and written under the connection's, so the chapters that
  // record progress meanwhile never wait for the database.
  void flush() { write_row(false); }
  void flush_if_dirty() { write_row(true); }

  bool cancelled_in_db() {
    std::lock_guard lk(db_mu_);
    auto rows = db_->query("SELECT cancelled FROM job_state WHERE job_id = ?1", {job_id_});
    return rows && !rows->empty() && (*rows)[0].value("cancelled", Json(0)).is_number_integer() &&
           (*rows)[0]["cancelled"].get<std::int64_t>() != 0;
  }

  // Any other statement on the same connection.
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lk(db_mu_);
    return f(*db_);
  }

  const std::string& job_id() const { return job_id_; }
  // The size of the row's `extra` as last written.
  std::size_t row_bytes() {
    std::lock_guard lk(mu_);
    return row_bytes_;
  }

 private:
  void write_row(bool only_if_dirty) {
    std::lock_guard db_lk(db_mu_);
    std::string sql, lists_sql;
    std::vector<SqlValue> params = {job_id_}, lists_params = {job_id_};
    {
      std::lock_guard lk(mu_);
      if (only_if_dirty && !dirty_) return;
      std::string names = "job_id";
      std::string values = "?1";
      std::string updates;
      auto add = [&](const std::string& name, SqlValue v) {
        params.push_back(std::move(v));
        names += ", " + name;
        values += fmt::format(", ?{}", params.size());
        if (!updates.empty()) updates += ", ";
        updates += fmt::format("{0} = excluded.{0}", name);
      };
      for (const auto& [c, v] : cols_) add(c, to_sql(v));
      std::string extra = extra_.dump(-1, ' ', false, Json::error_handler_t::replace);
      row_bytes_ = extra.size();
      add("extra", std::move(extra));
      add("updated_at", now());
      sql = fmt::format("INSERT INTO job_state ({}) VALUES ({}) ON CONFLICT(job_id) DO UPDATE SET {}", names, values,
                        updates);
      if (lists_dirty_) {
        if (labels_.is_null() && sids_.is_null()) {
          lists_sql = "DELETE FROM job_chapters WHERE job_id = ?1";
        } else {
          lists_sql =
              "INSERT INTO job_chapters (job_id, chapter_labels, chapter_sids, updated_at) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(job_id) DO UPDATE SET chapter_labels = excluded.chapter_labels, "
              "chapter_sids = excluded.chapter_sids, updated_at = excluded.updated_at";
          lists_params.push_back(to_sql(labels_));
          lists_params.push_back(to_sql(sids_));
          lists_params.push_back(now());
        }
        lists_dirty_ = false;
      }
      // A change made while the row is being written marks it dirty again.
      dirty_ = false;
    }
    std::string error;
    bool busy = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto st = lists_sql.empty() ? db_->exec(sql, params) : write_with_lists(sql, params, lists_sql, lists_params);
      if (st) {
        std::lock_guard lk(mu_);
        write_failure_.reset();
        return;
      }
      error = st.error();
      int code = db_->last_error_code();
      busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
      elog(fmt::format("[db] job {} row write failed: {}", job_id_, error));
    }
    std::lock_guard lk(mu_);
    dirty_ = true;
    if (!lists_sql.empty()) lists_dirty_ = true;
    // Another connection holding the database is waited out at the next write; anything else
    // (a full disk, a file gone read-only or damaged) will not pass by itself.
    if (!busy) {
      write_failure_ = error;
      if (stop_flag_) stop_flag_->store(true);
    }
  }

  // The lists and the row in one transaction, so that a reader never finds the one without the
  // other. `db_mu_` held.
  Status write_with_lists(const std::string& row_sql, const std::vector<SqlValue>& row_params, const std::string& lists_sql,
                          const std::vector<SqlValue>& lists_params) {
    if (auto st = db_->exec("BEGIN IMMEDIATE"); !st) return st;
    auto st = db_->exec(lists_sql, lists_params);
    if (st) st = db_->exec(row_sql, row_params);
    if (st) st = db_->exec("COMMIT");
    if (!st) (void)db_->exec("ROLLBACK");
    return st;
  }

  // `mu_` held.
  Json take_extra_list(const char* key) {
    auto it = extra_.find(key);
    if (it == extra_.end()) return Json();
    Json v = it->is_array() ? std::move(*it) : Json();
    extra_.erase(it);
    return v;
  }
  void set_lists_locked(Json labels, Json sids) {
    labels_ = std::move(labels);
    sids_ = std::move(sids);
    lists_dirty_ = true;
    dirty_ = true;
  }

  mutable std::mutex mu_;  // the fields below it
  std::mutex db_mu_;       // the connection; taken before `mu_` when both are held
  std::unique_ptr<StateDb> db_;
  std::string job_id_;
  std::optional<std::string> write_failure_;
  std::atomic<bool>* stop_flag_ = nullptr;
  std::map<std::string, Json> cols_;
  Json extra_ = Json::object();
  Json labels_, sids_;  // the chapter lists; null when none are recorded
  bool dirty_ = false;
  bool lists_dirty_ = false;
  std::size_t row_bytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// A run in progress.

struct UsageRow {
  std::int64_t prompt = 0, completion = 0, reasoning = 0, requests = 0;
  double cost = 0;
};

struct RateLimit {
  std::int64_t hits_429 = 0, server_errors = 0, network_errors = 0, retries = 0, calls_failed = 0;
  std::optional<long> last_status;
  std::optional<double> retry_after_s;
  std::optional<double> waiting_until;
  std::string last_error;
  double last_event_at = 0;
  // What the progress screen reads: failed calls since the last answer, the wait that started
  // last (and whether a rate limit caused it), and requests sent and answered.
  std::int64_t consecutive_failures = 0;
  std::optional<double> waiting_seconds;
  bool waiting_is_rate_limit = false;
  // Calls asleep before a retry. Chapters run side by side, so another call's answer does not end
  // a wait: the wait is over when the last sleeping call wakes.
  int calls_waiting = 0;
  std::int64_t requests_sent = 0, requests_answered = 0;
  // Waits before a retry: after a rate limit, and after any other passing failure.
  std::int64_t rate_limit_waits = 0, provider_retry_waits = 0;
};

// The error class of a failed call as the progress screen labels it.
inline const char* call_error_code(long http_status, const std::string& error) {
  if (http_status == 429) return "RateLimitError";
  if (http_status == 503 || http_status == 529) return "ServiceUnavailableError";
  if (http_status >= 500) return "InternalServerError";
  if (http_status == 408) return "Timeout";
  if (http_status == 0) {
    std::string e = error;
    for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return e.find("timeout") != std::string::npos || e.find("timed out") != std::string::npos ? "Timeout" : "APIConnectionError";
  }
  return "unknown";
}

struct ChapterPlan {
  ChapterRef ref;
  std::string label;
  bool parsed = false;
  std::size_t blocks = 0;  // blocks with text
  bool translate = false;
  bool skipped = false;
  std::string skip_reason;
  bool done = false;
  bool failed = false;
  bool as_html = false;  // read by the HTML reader (not well-formed XML)
  bool contents = false; // an in-book contents page: translated after the navigation
};

// The navigation in the target language (contents.cpp), worked out once the chapters' headings
// are translated: each entry's text with its code (collapsed white space) → its translation as
// label markup (code written out whole), and the two translated documents.
struct NavigationText {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> headings;  // the same for the chapters' headings and titles
  std::optional<std::string> nav_xhtml;  // in the target language
  std::optional<std::string> ncx_xml;
};

// A chapter's headings and title as the contents pass matches entries to them (contents.cpp),
// read from the source before it is translated: each unit's index, its text with code (white
// space collapsed) and its markup; and the headings that are only code (their text).
struct SourceHeadings {
  struct Unit {
    std::size_t index;
    std::string key, inner;
  };
  std::size_t block_count = 0;
  std::vector<Unit> units;
  std::vector<std::string> code_only;
};

// A file that lines are appended to, kept open while the run writes to it. Each line goes out in
// one write, so a crash cuts at most the last line short.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { close(); }
  bool append(const fs::path& file, std::string_view line) {
    if (fd_ < 0 || path_ != file) {
      close();
      fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd_ < 0) return false;
      path_ = file;
    }
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) return true;
    // A line the disk took only in part (it is full) is cut off again: no half line is left.
    if (end >= 0) (void)!::ftruncate(fd_, end);
    return false;
  }
  // Before the file is removed or replaced.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

// The book's record of translated chapters as this run keeps it (chapter_state.cpp): the merged
// record and the lines appended since the file was last rewritten.
struct ChapterState {
  Json state;
  AppendFile journal;
  std::size_t journal_lines = 0;
  bool loaded = false;
};

struct Ctx {
  const EnginePaths& paths;
  const RunStart& start;
  RunControl& ctl;
  Json req;
  std::string job_id;
  Recorder rec;
  bool batch_mode = false;

  std::string epub_id;
  fs::path book_dir;
  std::unique_ptr<ZipArchive> zip;
  EpubBook book;
  std::vector<ChapterPlan> chapters;
  std::string target;
  std::string model;
  Endpoint ep;
  Json glossary;  // the book's glossary when one is used
  // What a segment request asks of the model, when it is not a translation (the polish pass):
  // the line before the segments and the temperature sent.
  struct SegmentTask {
    std::string lead;
    std::optional<double> temperature;
  };
  std::optional<SegmentTask> segment_task;
  std::set<std::string> own_jobs;  // runs whose finished chapters count as this run's own
  ChapterState chapter_state;      // guarded by `mu`
  // The book's translated chapters as they stood when a run that only reads them (the polish)
  // first asked: `translated_chapters(c)`.
  std::once_flag translated_once;
  std::unique_ptr<TranslatedChapters> translated;
  AppendFile exchange_log;         // guarded by `mu`

  std::mutex mu;  // usage, rate limits, exchange log, chapter lists
  std::map<std::string, UsageRow> usage;
  double glossary_cost = 0;
  // The provider's own charges: their sum, and whether every answered call reported one.
  double charged = 0;
  std::int64_t answered_calls = 0;
  bool all_charged = true;
  RateLimit rl;
  Json provider_health;
  std::unique_ptr<std::counting_semaphore<16>> request_slots;
  std::int64_t untranslated_blocks = 0;
  std::int64_t markup_mismatches = 0;
  std::int64_t blocks_translated = 0;
  // Paragraphs that came back only when sent again, and groups cut in half to get them back.
  std::int64_t blocks_rescued = 0, split_fallback_events = 0;
  // Answers whose segments came back under other numbers (matched to the request by order), and
  // paragraphs of such answers that had to be sent again before they came back.
  std::int64_t responses_realigned = 0, rescued_after_realign = 0;
  // Source-script letters left in translated paragraphs, and chapters that read as another
  // language (by the language they seem to be in, "" when it cannot be named).
  std::int64_t residue_nodes = 0, residue_chars = 0;
  std::map<std::string, std::int64_t> wrong_language;
  std::int64_t source_letters = 0;  // letters of the paragraphs sent, the size runs are compared by
  std::set<std::string> decode_warned;
  std::shared_ptr<const NavigationText> navigation;  // set between the chapters and the contents pages
  // sid → the translated headings of a chapter this run translated (`heading_labels`), kept as it
  // is translated so that the contents pass need not read the chapter again.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> chapter_headings;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> kept_by_chapter;  // sid → (kept, text blocks)  // chapters whose undecodable bytes the log has told of

  Ctx(const EnginePaths& p, const RunStart& s, RunControl& c, std::unique_ptr<StateDb> db)
      : paths(p), start(s), ctl(c), req(s.request), job_id(rstr(s.request, "job_id")), rec(std::move(db), job_id) {
    rec.stop_flag(&ctl.unrecordable);
  }

  void check_stop() const {
    if (ctl.stop_requested()) throw Stopped{};
  }
  // Waits, waking early for cancel and shutdown.
  void sleep_for(double seconds) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      check_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  double total_cost() {
    double c = 0;
    for (auto& [m, u] : usage) c += u.cost;
    return c;
  }

  void write_usage_locked() {
    Json by = Json::object();
    for (auto& [m, u] : usage)
      by[m] = Json{{"prompt_tokens", u.prompt},
                   {"completion_tokens", u.completion},
                   {"reasoning_tokens", u.reasoning},
                   {"requests", u.requests},
                   {"cost_usd", u.cost}};
    rec.col("usage_by_model", by.dump(-1, ' ', false, Json::error_handler_t::replace));
    rec.col("cost_usd", total_cost());
    rec.col("glossary_cost_usd", glossary_cost);
    // The provider's own charges so far, so that a run resumed by the next engine still knows them.
    rec.ex("provider_charges", Json{{"charged_usd", charged}, {"answered_calls", answered_calls}, {"all_charged", all_charged}});
  }

  void write_rate_limit_locked() {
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
};

// Writes the run's row while it changes (phase changes and the end write it at once) and reads
// `cancelled` every second. The chapter lists are kept apart (Recorder::chapter_lists), but the
// lists of finished chapters still grow with the book: the row is written every 500 ms while it is
// small and less often as it grows, at most 64 KiB a second and at least every 2 s, so that the
// row of a book of thousands of chapters does not cost more than the book.
class Watcher {
 public:
  explicit Watcher(Ctx& c) : c_(c), th_([this] { loop(); }) {}
  ~Watcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  void loop() {
    set_thread_name("run-watcher");
    int tick = 0;
    auto written = std::chrono::steady_clock::now();
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, std::chrono::milliseconds(250));
      if (stop_) break;
      lk.unlock();
      auto t = std::chrono::steady_clock::now();
      if (t - written >= row_interval(c_.rec.row_bytes())) {
        c_.rec.flush_if_dirty();
        written = t;
      }
      if (++tick % 4 == 0 && c_.rec.cancelled_in_db()) c_.ctl.cancel = true;
      lk.lock();
    }
  }
  static std::chrono::milliseconds row_interval(std::size_t bytes) {
    constexpr std::size_t kBytesPerSecond = 64 * 1024;
    auto ms = static_cast<long>(bytes * 1000 / kBytesPerSecond);
    return std::chrono::milliseconds(std::clamp(ms, 500L, 2000L));
  }
  Ctx& c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

// The frame (frame.cpp).
Status replace_file(const fs::path& target, const std::string& text);
// Takes up what a resumed run had spent when its engine stopped: the row's usage by model (its
// JSON text), its glossary share and the provider charges kept in its extra; or, when the book's
// model log (in `book_dir`) holds more of the run's calls than the row had counted, their sum.
void restore_usage(Ctx& c, const Json& usage_text, const Json& glossary_cost, const Json& charges, const fs::path& book_dir);
ChatResult call_model(Ctx& c, const Endpoint& ep, const ChatRequest& req, const std::string& caller, bool glossary);
// The run's connection; when the database cannot be opened the run's end is reported to the
// application (report_unrecorded_end) and null returned.
std::unique_ptr<StateDb> open_db(const EnginePaths& p, const RunStart& start);
void set_common_columns(Ctx& c, const std::string& kind, const std::string& mode);
void end_complete(Ctx& c);
void end_cancelled(Ctx& c);
void end_failed(Ctx& c, const RunFailure& f);
void framed(Ctx& c, const std::function<void()>& body, const std::function<void()>& on_cancel = {});
void prepare_endpoint(Ctx& c);
std::size_t chapter_concurrency(const Ctx& c);

// The book and its chapter plan (book.cpp).
// A chapter read for the run: decoded to UTF-8 from its declared encoding, parsed as XML, else by
// the HTML reader; `problem` says why there is no document.
struct LoadedChapter {
  std::unique_ptr<Chapter> doc;
  bool as_html = false;
  std::string problem;
};
LoadedChapter load_chapter(Ctx& c, const std::string& path);
void open_book(Ctx& c);
void plan_chapters(Ctx& c);
void write_chapter_lists(Ctx& c);
// Keeps the planned choice as the book's latest (`chapter_choice.json`, history.cpp), for the
// next time the book comes back to the setup. `kind` is "translate" or "glossary".
void record_chapter_choice(Ctx& c, const std::string& kind);
// What changes as chapters finish (done and failed lists, the count, the chapters kept in the
// source language when `finished` joined them), without the lists fixed by the plan. `c.mu` held.
void write_chapter_progress(Ctx& c, std::size_t finished);

// Translation (translation.cpp).
std::string system_prompt(const Ctx& c);
// Segments (unit markup) sent in groups; nullopt where no usable answer came.
std::vector<std::optional<std::string>> translate_segments(Ctx& c, const std::string& sys, const std::vector<std::string>& src,
                                                          const std::string& caller);
std::string translate_chapter(Ctx& c, const std::string& sys, const ChapterPlan& ch, const std::string& caller);

// The book's record of translated chapters (chapter_state.cpp): `translation_state.json` with the
// lines of `translation_state.jsonl` folded in.
Json read_translation_state(const fs::path& book_dir);
Json read_translation_state(const Ctx& c);
// Reads the record into the run (folding in lines a stopped engine left).
void load_chapter_state(Ctx& c);
// A chapter finished: one line appended, the file rewritten only now and then. The caller holds `c.mu`.
void record_chapter_done(Ctx& c, std::size_t i);
// Folds the lines into the file, so a finished run leaves the file whole. The caller holds `c.mu`.
void settle_chapter_state(Ctx& c);
// Runs `work` for each chapter index of `todo`, `concurrency` at a time, on chapter threads. The
// first failure stops the others from taking new chapters and is thrown once all have ended; a
// cancel or shutdown throws Stopped.
void for_each_chapter(Ctx& c, const std::vector<std::size_t>& todo, std::size_t concurrency,
                      const std::function<void(std::size_t)>& work);
void save_chapter_files(Ctx& c, const ChapterPlan& ch, const std::string& translated);
// Where each planned chapter's original lies in source.epub (`chapters/source_paths.json`: sid →
// archive path), so the live views can show what is being translated before its translation
// lands without a copy of every chapter.
void save_source_paths(Ctx& c);
void write_prompt_record(Ctx& c);

// Contents (contents.cpp): the navigation document, the NCX and in-book contents pages.
// The navigation's translation, worked out on first use (model calls for the labels no heading
// gives); call it where no chapter is being translated.
const NavigationText& navigation_text(Ctx& c);
// Puts into a contents page's entries the translations that the navigation (or, failing it, a
// chapter heading) gives for the same text; the units so filled. Entries of chapters the run
// leaves in the source language are left as they are and named in `as_source`. The rest is sent
// to the model.
std::set<std::size_t> fill_contents_entries(Ctx& c, const ChapterPlan& ch, Chapter& doc,
                                            std::set<std::size_t>* as_source = nullptr);
// What the contents pass takes from a chapter's source (before it is translated) ...
SourceHeadings source_headings(const Chapter& doc);
// ... and what it takes from the translation: source heading text → its translation as label
// markup, in the chapter's order (the first of a text wins); none when the units do not match.
std::vector<std::pair<std::string, std::string>> heading_labels(const SourceHeadings& source, const Chapter& translated);
// The navigation document and NCX of the output, in the target language.
void translate_contents(Ctx& c, std::map<std::string, std::string>& replaced);
// Chapters first, then (once the navigation is translated) the contents pages.
void translate_in_order(Ctx& c, const std::vector<std::size_t>& todo, const std::function<void(const std::vector<std::size_t>&)>& run);

// Output (output.cpp).
fs::path build_output(Ctx& c);
// A name safe for a file in any folder (no separators or reserved characters), never empty.
std::string safe_file_name(const std::string& s);
// Throws the run's failure when the request names an output file that can never be written (a
// relative path, a name too long for its temporary names): checked before any work is paid for.
void check_requested_output(const Ctx& c);
// The package document with its dc:language set to `tag`.
std::string opf_with_language(const std::string& opf, const std::string& tag);
// The package and page of the colophon, put into `replaced` unless the book already has one.
void add_colophon(Ctx& c, const ZipArchive& base, std::map<std::string, std::string>& replaced, bool polished);
void write_summary(Ctx& c, const std::string& mode, double started, const fs::path& out);

// The book's spending (spending.cpp). Sets the money of a translation summary being written to
// the sum of every run on the book's translation and glossary, this one (`kind` "translate" or
// "glossary", which worked `seconds`) included: `cost_usd`, `glossary_cost_usd`,
// `usage_by_model`, `glossary_usage_by_model`, `cost_estimate_usd` (this run's quote and what the
// others cost), `started_at` (so that `finished_at` less it is the time worked) and `runs`.
void add_book_spending(Ctx& c, Json& summary, const std::string& kind, double seconds);
// A glossary-only run on a book that has a translation summary: its cost joins the summary.
void add_glossary_run_to_summary(Ctx& c, double seconds);
// What the book's translation runs this one carries on cost: those that stopped before finishing
// (cancelled, interrupted or dismissed, failed) since the book's last finished translation.
double earlier_parts_cost(Ctx& c);
// What went wrong along the way, as the book details and the failed-run debrief read it:
// rate_limit_waits, provider_retry_waits, blocks_rescued, split_fallback_events,
// source_script_residue, wrong_language_chapters, wrong_language_detected, set on `into` (c.mu held).
void add_run_health_locked(const Ctx& c, Json& into);
// Chapters that stay (wholly or partly) in the source language, with why: `index`, `sid`, `path`,
// `label`, `kind` ("unreadable", "skipped", "partial"), `reason`. The caller holds `c.mu`.
Json kept_as_source_locked(const Ctx& c);

// Glossary and voice (glossary.cpp).
Endpoint endpoint_for(Ctx& c, const std::string& model);
// The polish pass of a translation preview over its one translated chapter, with the request's
// polish model (else the translation model), intensity, instructions and temperature.
std::string polish_preview_chapter(Ctx& c, const std::string& sid, const std::string& xhtml);
Json ask_json(Ctx& c, const Endpoint& ep, const std::string& task, const std::string& instructions, const std::string& text,
              const std::string& caller, bool glossary = true);
void build_glossary_realtime(Ctx& c, bool voice);
bool glossary_wanted(const Ctx& c);
void load_existing_glossary(Ctx& c);
// The glossary as a translation sends it: names and terms that occur fewer times than its
// `min_term_occurrences` (2 when unset) are left out, unless the user wrote them; without counts,
// or for an entry the counts do not know, everything is sent.
Json glossary_sent(Json glossary, const std::optional<Json>& occurrences);

// Review (review.cpp).
void review_translation(Ctx& c);
// The reader-visible text of a chapter's blocks, one a line, cut at `limit` bytes.
std::string plain_text(const std::unique_ptr<Chapter>& doc, std::size_t limit);
// One reviewer call: a translation into the run's language compared with its original.
Json review_pair(Ctx& c, const Endpoint& ep, const std::string& original, const std::string& translation,
                 const std::string& caller);
// The reviewer's finding on one chapter, `polish_chapters/<sid><suffix>`, as the quality report
// reads it; answers the report.
Json write_critic_report(Ctx& c, const std::string& sid, const std::string& model, const Json& v,
                         const std::string& suffix = ".critic.json");

// Batches (batch.cpp).
void run_batch_body(Ctx& c, bool recover);
// The provider batch row of a run: found by job id, else (recovery) the book's latest, else a
// fresh one of `kind` ("translate", "polish") holding `total` requests.
std::int64_t batch_row_for(Ctx& c, std::int64_t total, bool recover, const std::string& kind = "translate");
void batch_update(Ctx& c, std::int64_t id, const std::string& status, const Json& extra_patch,
                  std::optional<std::string> provider_status = std::nullopt, bool finalized = false);
// The batch's counts from the chapter plan: planned chapters done or failed.
Json batch_counts(const Ctx& c, std::int64_t total, bool started);
// A batch stopped while its requests ran: marked cancelled unless the engine is only shutting down
// (a restart resumes it then).
void batch_mark_stopped(Ctx& c, std::int64_t id, std::int64_t total);
// The batch's requests are all answered: the row is ready to finalize, and a chapter that did not
// come back fails the run (recoverable).
void batch_finish_requests(Ctx& c, std::int64_t id, std::int64_t total);

// Recovery (batch.cpp): the request a recovery run carries on with; it keeps the original run's
// chapters as its own.
Json recovery_request(Ctx& c, const RunStart& start);

}  // namespace orvik::engine::runs
