#include "runs.hpp"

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

namespace orvik::engine {

namespace fs = std::filesystem;

std::atomic<bool>& shutting_down() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

double now() { return unix_seconds_f64(); }

// A run stopped by cancel or shutdown unwinds with this.
struct Stopped {};
struct RunFailure {
  std::string message;
  std::string key;
  bool recoverable = false;
};

SqlValue to_sql(const Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return v.get<double>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string iso_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string rstr(const Json& req, const char* key, std::string def = {}) {
  if (req.contains(key) && req[key].is_string()) return req[key].get<std::string>();
  return def;
}
bool rbool(const Json& req, const char* key, bool def = false) {
  if (req.contains(key) && req[key].is_boolean()) return req[key].get<bool>();
  return def;
}
std::optional<double> rnum(const Json& req, const char* key) {
  if (req.contains(key) && req[key].is_number()) return req[key].get<double>();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The run's row and its neighbours, written through one connection guarded by one mutex.

class Recorder {
 public:
  Recorder(std::unique_ptr<StateDb> db, std::string job_id) : db_(std::move(db)), job_id_(std::move(job_id)) {}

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
  void load_extra(const Json& e) {
    std::lock_guard lk(mu_);
    if (e.is_object()) extra_ = e;
  }

  // Writes the row (inserting it, or taking over the one the application made first).
  void flush() {
    std::lock_guard lk(mu_);
    flush_locked();
  }
  void flush_if_dirty() {
    std::lock_guard lk(mu_);
    if (dirty_) flush_locked();
  }

  bool cancelled_in_db() {
    std::lock_guard lk(mu_);
    auto rows = db_->query("SELECT cancelled FROM job_state WHERE job_id = ?1", {job_id_});
    return rows && !rows->empty() && (*rows)[0].value("cancelled", Json(0)).is_number_integer() &&
           (*rows)[0]["cancelled"].get<std::int64_t>() != 0;
  }

  // Any other statement on the same connection.
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lk(mu_);
    return f(*db_);
  }

  const std::string& job_id() const { return job_id_; }

 private:
  void flush_locked() {
    std::string names = "job_id";
    std::string values = "?1";
    std::string updates;
    std::vector<SqlValue> params = {job_id_};
    auto add = [&](const std::string& name, SqlValue v) {
      params.push_back(std::move(v));
      names += ", " + name;
      values += fmt::format(", ?{}", params.size());
      if (!updates.empty()) updates += ", ";
      updates += fmt::format("{0} = excluded.{0}", name);
    };
    for (const auto& [c, v] : cols_) add(c, to_sql(v));
    add("extra", extra_.dump(-1, ' ', false, Json::error_handler_t::replace));
    add("updated_at", now());
    std::string sql = fmt::format("INSERT INTO job_state ({}) VALUES ({}) ON CONFLICT(job_id) DO UPDATE SET {}", names,
                                  values, updates);
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto st = db_->exec(sql, params);
      if (st) {
        dirty_ = false;
        return;
      }
      elog(fmt::format("[db] job {} row write failed: {}", job_id_, st.error()));
    }
  }

  std::mutex mu_;
  std::unique_ptr<StateDb> db_;
  std::string job_id_;
  std::map<std::string, Json> cols_;
  Json extra_ = Json::object();
  bool dirty_ = false;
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
};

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
  std::set<std::string> own_jobs;  // runs whose finished chapters count as this run's own

  std::mutex mu;  // usage, rate limits, exchange log, chapter lists
  std::map<std::string, UsageRow> usage;
  double glossary_cost = 0;
  RateLimit rl;
  Json provider_health;
  std::unique_ptr<std::counting_semaphore<16>> request_slots;
  std::int64_t untranslated_blocks = 0;
  std::int64_t markup_mismatches = 0;
  std::int64_t blocks_translated = 0;

  Ctx(const EnginePaths& p, const RunStart& s, RunControl& c, std::unique_ptr<StateDb> db)
      : paths(p), start(s), ctl(c), req(s.request), job_id(rstr(s.request, "job_id")), rec(std::move(db), job_id) {}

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
              {"updated_at", rl.last_event_at}};
    rec.ex("rate_limit", r);
  }
};

// Replaces a file by writing a sibling and renaming it over the target. Not flushed to disk: used
// for the many per-chapter files, where a crash of the engine (not of the machine) is what counts.
Status replace_file(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  }
  return {};
}

void append_line(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

// One model call with retries, waits, usage, cost and the exchange log.
ChatResult call_model(Ctx& c, const Endpoint& ep, const ChatRequest& req, const std::string& caller, bool glossary) {
  int attempt = 0;
  int other_failures = 0;
  const int max_429 = 12;
  for (;;) {
    c.check_stop();
    ++attempt;
    ChatResult r;
    {
      if (c.request_slots) c.request_slots->acquire();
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
        line["error"] = r.error;
        if (r.http_status) line["status"] = r.http_status;
      }
      if (!c.book_dir.empty()) append_line(c.book_dir / "exchange_log.jsonl", line.dump(-1, ' ', false, Json::error_handler_t::replace));
      auto& u = c.usage[ep.model_id];
      u.prompt += r.prompt_tokens;
      u.completion += r.completion_tokens;
      u.reasoning += r.reasoning_tokens;
      u.requests += 1;
      double cost = cost_of(ep.model_id, r.prompt_tokens, r.completion_tokens, c.batch_mode);
      u.cost += cost;
      if (glossary) c.glossary_cost += cost;
      c.write_usage_locked();
      std::string health = r.ok ? "ok"
                           : r.http_status == 429 ? "rate_limited"
                           : (r.http_status == 503 || r.http_status == 529) ? "overloaded"
                           : "error";
      c.provider_health = Json{{"state", health}, {"code", r.http_status ? Json(r.http_status) : Json()}, {"checked_at", now()}};
    }
    if (r.ok) {
      std::lock_guard lk(c.mu);
      if (c.rl.waiting_until) {
        c.rl.waiting_until.reset();
        c.rl.last_event_at = now();
        c.write_rate_limit_locked();
      }
      return r;
    }
    bool rate = r.http_status == 429;
    bool transient = rate || r.http_status >= 500 || r.http_status == 0 || r.http_status == 408;
    double wait = 0;
    {
      std::lock_guard lk(c.mu);
      c.rl.last_status = r.http_status ? std::optional<long>(r.http_status) : std::nullopt;
      c.rl.last_error = r.error;
      c.rl.last_event_at = now();
      if (rate) ++c.rl.hits_429;
      else if (r.http_status >= 500) ++c.rl.server_errors;
      else if (r.http_status == 0) ++c.rl.network_errors;
      if (!rate) ++other_failures;
      bool give_up = !transient || (rate ? attempt >= max_429 : other_failures > ep.retries);
      if (give_up) {
        ++c.rl.calls_failed;
        c.write_rate_limit_locked();
        c.rec.flush_if_dirty();
        return r;
      }
      static const double schedule[] = {10, 30, 60};
      double base = ep.min_wait_s >= 0 ? static_cast<double>(ep.min_wait_s) * std::min(attempt, 3)
                                       : schedule[std::min(attempt, 3) - 1];
      if (rate && ep.min_wait_s < 0 && r.retry_after_s) base = 0;  // the service says how long
      wait = std::max(base, r.retry_after_s.value_or(0.0));
      wait = std::min(wait, 600.0);
      if (wait <= 0) wait = 0.05;
      ++c.rl.retries;
      c.rl.retry_after_s = r.retry_after_s;
      c.rl.waiting_until = now() + wait;
      c.write_rate_limit_locked();
    }
    c.rec.flush();
    elog(fmt::format("[run {}] {} call failed ({}), retry {} in {:.1f}s", c.job_id, caller, r.error, attempt, wait));
    c.sleep_for(wait);
  }
}

// ---------------------------------------------------------------------------------------------
// Book registration.

std::string hash_id(const std::string& bytes) {
  unsigned char out[16];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 6; ++i) {
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 15]);
  }
  return s;
}

void open_book(Ctx& c) {
  std::string epub_path = rstr(c.req, "epub_path");
  std::string epub_id = rstr(c.req, "epub_id");
  if (!epub_id.empty()) {
    if (!is_epub_id(epub_id)) throw RunFailure{fmt::format("invalid epub_id: {}", epub_id), "", false};
    c.epub_id = epub_id;
    c.book_dir = c.paths.library_root / epub_id;
    if (!fs::is_regular_file(c.book_dir / "source.epub")) {
      if (epub_path.empty())
        throw RunFailure{fmt::format("The book {} is not in the library (its source.epub is missing).", epub_id), "", false};
    }
  }
  if (c.book_dir.empty() || !fs::is_regular_file(c.book_dir / "source.epub")) {
    if (epub_path.empty()) throw RunFailure{"No book was given (neither epub_path nor epub_id).", "", false};
    std::error_code ec;
    if (!fs::is_regular_file(epub_path, ec))
      throw RunFailure{fmt::format("Failed to open EPUB: {} is not a file", epub_path), "error.epub.corrupted", false};
    auto bytes = read_file(epub_path);
    if (!bytes) throw RunFailure{fmt::format("Failed to open EPUB: cannot read {}", epub_path), "error.epub.corrupted", false};
    if (c.epub_id.empty()) c.epub_id = hash_id(*bytes);
    c.book_dir = c.paths.library_root / c.epub_id;
    fs::create_directories(c.book_dir, ec);
    if (ec) throw RunFailure{fmt::format("cannot create the book folder {}: {}", c.book_dir.string(), ec.message()), "", false};
    if (!fs::is_regular_file(c.book_dir / "source.epub"))
      if (auto st = copy_file_atomic(epub_path, c.book_dir / "source.epub"); !st) throw RunFailure{st.error(), "", false};
  }
  auto zip = ZipArchive::open(c.book_dir / "source.epub");
  if (!zip) throw RunFailure{"Failed to open EPUB: " + zip.error(), "error.epub.corrupted", false};
  c.zip = std::move(*zip);
  auto book = read_epub(*c.zip);
  if (!book) throw RunFailure{"Could not parse EPUB: " + book.error(), "error.epub.corrupted", false};
  c.book = std::move(*book);
  c.book.title = utf8_lossy(c.book.title);
  c.book.author = utf8_lossy(c.book.author);
  c.book.language = utf8_lossy(c.book.language);
  c.rec.col("epub_id", c.epub_id);

  // meta.json: identity of the book; the first upload time is kept.
  Json meta = Json::object();
  if (auto old = read_file(c.book_dir / "meta.json"))
    if (auto j = parse_lenient(*old); j && j->is_object()) meta = *j;
  meta["epub_id"] = c.epub_id;
  meta["title"] = c.book.title.empty() ? (epub_path.empty() ? c.epub_id : fs::path(epub_path).stem().string()) : c.book.title;
  if (!c.book.author.empty()) meta["author"] = c.book.author;
  if (!c.book.language.empty()) meta["language"] = c.book.language;
  meta["target_language"] = c.target;
  if (!meta.contains("uploaded_at")) meta["uploaded_at"] = iso_now();
  if (!epub_path.empty() && !meta.contains("source_file")) meta["source_file"] = fs::path(epub_path).filename().string();
  if (c.book.cover_path && !meta.contains("cover")) {
    if (auto img = c.zip->read(*c.book.cover_path)) {
      std::string ext = fs::path(*c.book.cover_path).extension().string();
      bool plain = std::all_of(ext.begin(), ext.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.'; });
      if (ext.size() < 2 || ext.size() > 5 || !plain) ext = ".img";
      std::string name = "cover" + ext;
      if (write_text_atomic(c.book_dir / name, *img)) meta["cover"] = name;
    }
  }
  (void)write_json_store(c.book_dir / "meta.json", meta);
}

// ---------------------------------------------------------------------------------------------
// Chapter plan.

Json read_translation_state(const Ctx& c) {
  if (auto t = read_file(c.book_dir / "translation_state.json"))
    if (auto j = parse_lenient(*t); j && j->is_object()) return *j;
  return Json{{"chapters", Json::object()}};
}

bool override_for(const Json& overrides, const ChapterPlan& ch, const ManifestItem* item, bool& value) {
  if (!overrides.is_object()) return false;
  for (const std::string& key : {ch.ref.sid, item ? item->id : std::string(), ch.ref.path, item ? item->href : std::string()}) {
    if (key.empty()) continue;
    if (overrides.contains(key) && overrides[key].is_boolean()) {
      value = overrides[key].get<bool>();
      return true;
    }
  }
  return false;
}

void plan_chapters(Ctx& c) {
  Json overrides = c.req.value("chapter_overrides", Json());
  std::set<std::string> retranslate;
  if (c.req.contains("retranslate_chapter_ids") && c.req["retranslate_chapter_ids"].is_array())
    for (const auto& v : c.req["retranslate_chapter_ids"])
      if (v.is_string()) retranslate.insert(v.get<std::string>());
  Json state = read_translation_state(c);
  bool bilingual = rbool(c.req, "bilingual_mode");
  (void)bilingual;
  for (const auto& ref : spine_chapters(c.book)) {
    ChapterPlan ch;
    ch.ref = ref;
    const ManifestItem* item = nullptr;
    for (const auto& m : c.book.manifest)
      if (m.path == ref.path) item = &m;
    auto text = c.zip->read(ref.path);
    std::unique_ptr<Chapter> doc = text ? Chapter::parse(*text) : nullptr;
    if (doc) {
      ch.parsed = true;
      for (std::size_t i = 0; i < doc->block_count(); ++i)
        if (doc->block_text(i).find_first_not_of(" \t\r\n\xc2\xa0") != std::string::npos) ++ch.blocks;
      ch.label = utf8_lossy(doc->label());
    }
    if (ch.label.empty()) ch.label = fs::path(ref.path).stem().string();
    bool wanted = ch.parsed && ch.blocks > 0;
    bool ov = false;
    if (override_for(overrides, ch, item, ov)) wanted = ov && ch.parsed && ch.blocks > 0;
    ch.translate = wanted;
    ch.skipped = !wanted;
    if (!ch.parsed) ch.skip_reason = "not well-formed";
    else if (ch.blocks == 0) ch.skip_reason = "no text";
    else if (!wanted) ch.skip_reason = "user-skipped";
    if (ch.translate && state["chapters"].contains(ref.sid)) {
      const Json& e = state["chapters"][ref.sid];
      bool same_target = e.value("target_language", "") == c.target;
      std::string by = e.value("job_id", "");
      bool mine = by == c.job_id || c.own_jobs.count(by) > 0;
      bool exists = fs::is_regular_file(c.book_dir / "chapters" / (ref.sid + ".xhtml"));
      if (exists && same_target && (mine || !retranslate.count(ref.sid))) ch.done = true;
    }
    c.chapters.push_back(std::move(ch));
  }
  bool any = std::any_of(c.chapters.begin(), c.chapters.end(), [](auto& ch) { return ch.translate; });
  if (!any) throw RunFailure{"No text content found in the chapters chosen for translation.", "error.noTranslatableText", false};
}

void write_chapter_lists(Ctx& c) {
  Json labels = Json::array(), sids = Json::array(), skipped = Json::array(), skipped_names = Json::array(),
       done = Json::array(), failed = Json::array();
  std::int64_t finished = 0;
  for (std::size_t i = 0; i < c.chapters.size(); ++i) {
    const auto& ch = c.chapters[i];
    labels.push_back(ch.label);
    sids.push_back(ch.ref.sid);
    if (ch.skipped) {
      skipped.push_back(i);
      skipped_names.push_back(ch.label);
      ++finished;
    }
    if (ch.done) {
      done.push_back(i);
      ++finished;
    }
    if (ch.failed) failed.push_back(i);
  }
  c.rec.ex("chapter_labels", labels);
  c.rec.ex("chapter_sids", sids);
  c.rec.ex("skipped_indices", skipped);
  c.rec.ex("skipped_chapter_names", skipped_names);
  c.rec.ex("done_indices", done);
  c.rec.ex("failed_indices", failed);
  c.rec.ex("chapters_done", finished);
  c.rec.col("total_chapters", static_cast<std::int64_t>(c.chapters.size()));
}

// ---------------------------------------------------------------------------------------------
// Prompts.

std::string glossary_prompt_section(const Json& g) {
  if (!g.is_object()) return {};
  std::string s;
  if (g.contains("names") && g["names"].is_array() && !g["names"].empty()) {
    s += "\nNames (keep them consistent):";
    int n = 0;
    for (const auto& v : g["names"])
      if (v.is_string() && n++ < 200) s += " " + v.get<std::string>() + ";";
  }
  if (g.contains("terms") && g["terms"].is_array() && !g["terms"].empty()) {
    s += "\nTerms:";
    int n = 0;
    for (const auto& t : g["terms"]) {
      if (!t.is_object() || n++ >= 200) continue;
      s += "\n- " + t.value("term", "");
      if (t.contains("suggested_translation") && t["suggested_translation"].is_string())
        s += " => " + t["suggested_translation"].get<std::string>();
    }
  }
  return s;
}

std::string system_prompt(const Ctx& c) {
  std::string s = fmt::format(
      "TASK: translate\n"
      "You are a literary translator. Translate the book text you are given into {}.\n"
      "The text comes as segments, each wrapped as <seg id=\"N\">…</seg>. Answer with every segment, in the same "
      "order and with the same id, wrapped the same way. Inside a segment keep every tag exactly as it is (same "
      "elements, same attributes); translate only the text between the tags. Write nothing else.",
      c.target);
  std::string policy = rstr(c.req, "name_policy");
  if (policy == "preserve") s += "\nKeep personal and place names as they are in the original.";
  if (policy == "domesticate") s += "\nRender names the way a reader of the target language expects.";
  s += glossary_prompt_section(c.glossary);
  if (c.glossary.is_object() && c.glossary.contains("voice_profile") && c.glossary["voice_profile"].is_object())
    s += "\nVoice and style of the original: " + c.glossary["voice_profile"].dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string custom = rstr(c.req, "translate_custom_instructions");
  if (!custom.empty()) s += "\nInstructions from the reader: " + custom;
  return s;
}

const char* kUserTemplate = "Translate these segments into {target}:\n\n{segments}";

// ---------------------------------------------------------------------------------------------
// Translating blocks.

std::vector<std::pair<int, std::string>> parse_segments(const std::string& answer) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = answer.find("<seg id=\"", pos);
    if (open == std::string::npos) break;
    std::size_t q = answer.find('"', open + 9);
    if (q == std::string::npos) break;
    std::size_t gt = answer.find('>', q);
    if (gt == std::string::npos) break;
    std::size_t close = answer.find("</seg>", gt);
    if (close == std::string::npos) break;
    int id = -1;
    try {
      id = std::stoi(answer.substr(open + 9, q - open - 9));
    } catch (...) {
    }
    if (id >= 0) out.emplace_back(id, answer.substr(gt + 1, close - gt - 1));
    pos = close + 6;
  }
  return out;
}

bool markup_kept(const std::string& src, const std::string& out) {
  if (!fragment_well_formed(out)) return false;
  auto a = tag_sequence(src), b = tag_sequence(out);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Translates a group of block contents; the answer holds one entry per input (nullopt when the
// model never gave a usable one).
void translate_group(Ctx& c, const std::string& sys, const std::vector<std::string>& src,
                     std::vector<std::optional<std::string>>& out, const std::vector<std::size_t>& which, int depth,
                     const std::string& caller) {
  c.check_stop();
  std::string segs;
  for (std::size_t k = 0; k < which.size(); ++k) segs += fmt::format("<seg id=\"{}\">{}</seg>\n", k + 1, src[which[k]]);
  ChatRequest req;
  req.messages = {{"system", sys}, {"user", fmt::format("Translate these segments into {}:\n\n{}", c.target, segs)}};
  req.temperature = rnum(c.req, "translate_temperature");
  ChatResult r = call_model(c, c.ep, req, caller, false);
  if (!r.ok) {
    std::string msg = r.error;
    std::string key;
    if (r.http_status == 401 || r.http_status == 403) key = "error.auth.invalidKey";
    else if (r.http_status == 429) key = "error.rateLimit";
    else if (r.http_status == 404) key = "error.model.notFound";
    else if (r.http_status == 0) key = "error.network";
    throw RunFailure{fmt::format("The model call failed: {}", msg), key, false};
  }
  std::vector<std::size_t> missing;
  auto segsout = parse_segments(r.content);
  std::map<int, std::string> got;
  for (auto& [id, text] : segsout) got.emplace(id, text);
  for (std::size_t k = 0; k < which.size(); ++k) {
    auto it = got.find(static_cast<int>(k + 1));
    if (it != got.end() && markup_kept(src[which[k]], it->second)) {
      out[which[k]] = it->second;
    } else {
      if (it != got.end()) {
        std::lock_guard lk(c.mu);
        ++c.markup_mismatches;
      }
      missing.push_back(which[k]);
    }
  }
  if (missing.empty()) return;
  if (depth >= 3) return;
  if (missing.size() == 1) {
    translate_group(c, sys, src, out, missing, depth + 1, caller);
    return;
  }
  std::vector<std::size_t> a(missing.begin(), missing.begin() + static_cast<long>(missing.size() / 2));
  std::vector<std::size_t> b(missing.begin() + static_cast<long>(missing.size() / 2), missing.end());
  translate_group(c, sys, src, out, a, depth + 1, caller);
  translate_group(c, sys, src, out, b, depth + 1, caller);
}

// The translated chapter (whole XHTML), or a failure.
std::string translate_chapter(Ctx& c, const std::string& sys, const ChapterPlan& ch, const std::string& caller) {
  auto text = c.zip->read(ch.ref.path);
  if (!text) throw RunFailure{fmt::format("cannot read chapter {}", ch.ref.path), "error.epub.corrupted", false};
  auto doc = Chapter::parse(*text);
  if (!doc) throw RunFailure{fmt::format("chapter {} is not well-formed", ch.ref.path), "error.epub.corrupted", false};
  std::vector<std::string> src;
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < doc->block_count(); ++i) {
    if (doc->block_text(i).find_first_not_of(" \t\r\n\xc2\xa0") == std::string::npos) continue;
    src.push_back(doc->block_inner(i));
    idx.push_back(i);
  }
  std::vector<std::optional<std::string>> out(src.size());
  std::size_t max_blocks = static_cast<std::size_t>(std::max(1, c.ep.max_blocks));
  std::vector<std::size_t> group;
  std::size_t chars = 0;
  auto flush_group = [&] {
    if (group.empty()) return;
    translate_group(c, sys, src, out, group, 0, caller);
    group.clear();
    chars = 0;
  };
  for (std::size_t k = 0; k < src.size(); ++k) {
    if (!group.empty() && (group.size() >= max_blocks || chars + src[k].size() > 12000)) flush_group();
    group.push_back(k);
    chars += src[k].size();
  }
  flush_group();
  std::int64_t kept = 0, done = 0;
  for (std::size_t k = 0; k < src.size(); ++k) {
    if (out[k] && doc->set_block_inner(idx[k], *out[k])) ++done;
    else ++kept;
  }
  {
    std::lock_guard lk(c.mu);
    c.untranslated_blocks += kept;
    c.blocks_translated += done;
  }
  std::string tag = language_tag(c.target);
  if (!tag.empty()) doc->set_language(tag, !c.book.version.starts_with("2"));
  return doc->serialize();
}

void record_chapter_done(Ctx& c, std::size_t i) {
  Json state = read_translation_state(c);
  state["target_language"] = c.target;
  state["chapters"][c.chapters[i].ref.sid] = Json{{"job_id", c.job_id}, {"target_language", c.target}, {"done_at", now()}};
  (void)replace_file(c.book_dir / "translation_state.json", state.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void save_chapter_files(Ctx& c, const ChapterPlan& ch, const std::string& translated) {
  auto src = c.zip->read(ch.ref.path);
  fs::create_directories(c.book_dir / "chapters" / "source");
  if (src) (void)replace_file(c.book_dir / "chapters" / "source" / (ch.ref.sid + ".xhtml"), *src);
  if (auto st = replace_file(c.book_dir / "chapters" / (ch.ref.sid + ".xhtml"), translated); !st)
    throw RunFailure{st.error(), "", false};
}

// Translates every planned chapter that is not done yet, `concurrency` at a time.
void translate_chapters(Ctx& c, std::size_t concurrency, const std::string& caller,
                        const std::function<void(std::size_t)>& on_done) {
  std::string sys = system_prompt(c);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < c.chapters.size(); ++i)
    if (c.chapters[i].translate && !c.chapters[i].done) todo.push_back(i);
  std::atomic<std::size_t> next{0};
  std::mutex err_mu;
  std::optional<RunFailure> failure;
  bool stopped = false;
  auto worker = [&] {
    for (;;) {
      std::size_t k = next.fetch_add(1);
      if (k >= todo.size()) return;
      std::size_t i = todo[k];
      {
        std::lock_guard lk(err_mu);
        if (failure || stopped) return;
      }
      try {
        c.check_stop();
        c.rec.col("current_chapter", static_cast<std::int64_t>(i + 1));
        c.rec.ex("current_chapter_sid", c.chapters[i].ref.sid);
        std::string translated = translate_chapter(c, sys, c.chapters[i], caller);
        save_chapter_files(c, c.chapters[i], translated);
        {
          std::lock_guard lk(c.mu);
          c.chapters[i].done = true;
          record_chapter_done(c, i);
          write_chapter_lists(c);
        }
        on_done(i);
      } catch (const Stopped&) {
        std::lock_guard lk(err_mu);
        stopped = true;
        return;
      } catch (const RunFailure& f) {
        std::lock_guard lk(err_mu);
        if (!failure) failure = f;
        return;
      } catch (const std::exception& e) {
        std::lock_guard lk(err_mu);
        if (!failure) failure = RunFailure{e.what(), "", false};
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < std::max<std::size_t>(1, std::min(concurrency, todo.size())); ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (stopped || c.ctl.stop_requested()) throw Stopped{};
  if (failure) throw *failure;
}

// ---------------------------------------------------------------------------------------------
// Output.

std::string safe_file_name(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (std::string("<>:\"/\\|?*").find(ch) != std::string::npos || static_cast<unsigned char>(ch) < 32) continue;
    out.push_back(ch);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  while (!out.empty() && (out.front() == ' ' || out.front() == '.')) out.erase(out.begin());
  if (out.size() > 150) out.resize(150);
  return out.empty() ? "output" : out;
}

std::string opf_with_language(const std::string& opf, const std::string& tag) {
  pugi::xml_document d;
  if (!d.load_buffer(opf.data(), opf.size(), pugi::parse_full | pugi::parse_ws_pcdata)) return opf;
  auto lang = d.select_node("//*[local-name()='metadata']/*[local-name()='language']");
  if (!lang) return opf;
  pugi::xml_node n = lang.node();
  while (n.first_child()) n.remove_child(n.first_child());
  n.append_child(pugi::node_pcdata).set_value(tag.c_str());
  std::ostringstream os;
  d.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return os.str();
}

// Adds the colophon page to the package: a manifest item and the last spine entry, written with
// the prefix the package document already uses for its elements.
std::string opf_with_colophon(const std::string& opf, const std::string& href) {
  pugi::xml_document d;
  if (!d.load_buffer(opf.data(), opf.size(), pugi::parse_full | pugi::parse_ws_pcdata)) return opf;
  auto manifest = d.select_node("/*[local-name()='package']/*[local-name()='manifest']").node();
  auto spine = d.select_node("/*[local-name()='package']/*[local-name()='spine']").node();
  if (!manifest || !spine) return opf;
  if (d.select_node("//*[local-name()='item'][@id='orvik-colophon']")) return opf;
  std::string name = manifest.name();
  std::string prefix = name.find(':') == std::string::npos ? "" : name.substr(0, name.find(':') + 1);
  pugi::xml_node item = manifest.append_child((prefix + "item").c_str());
  item.append_attribute("id") = "orvik-colophon";
  item.append_attribute("href") = href.c_str();
  item.append_attribute("media-type") = "application/xhtml+xml";
  pugi::xml_node ref = spine.append_child((prefix + "itemref").c_str());
  ref.append_attribute("idref") = "orvik-colophon";
  std::ostringstream os;
  d.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return os.str();
}

std::string xml_escape(const std::string& s) {
  std::string o;
  for (char ch : s) {
    if (ch == '&') o += "&amp;";
    else if (ch == '<') o += "&lt;";
    else if (ch == '>') o += "&gt;";
    else if (ch == '"') o += "&quot;";
    else o.push_back(ch);
  }
  return o;
}

std::string colophon_page(const Ctx& c, bool epub3) {
  std::string title = xml_escape(c.book.title.empty() ? c.epub_id : c.book.title);
  std::string body = fmt::format(
      "<h1>Colophon</h1>\n<p>{} — translated into {} with {} by Orvik.</p>\n", title, xml_escape(c.target),
      xml_escape(c.model));
  if (epub3)
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><title>Colophon</title></head><body>{}</body></html>\n",
        body);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
      "<head><title>Colophon</title></head><body>{}</body></html>\n",
      body);
}

fs::path build_output(Ctx& c) {
  c.rec.phase("rebuilding_epub", "Building output…", "phase.buildingOutput");
  c.rec.flush();
  bool bilingual = rbool(c.req, "bilingual_mode");
  bool tr_first = rstr(c.req, "bilingual_order", "translation_first") != "original_first";
  std::map<std::string, std::string> replaced;
  for (const auto& ch : c.chapters) {
    if (!ch.done) continue;
    auto translated = read_file(c.book_dir / "chapters" / (ch.ref.sid + ".xhtml"));
    if (!translated) continue;
    if (bilingual) {
      auto src = c.zip->read(ch.ref.path);
      auto sdoc = src ? Chapter::parse(*src) : nullptr;
      auto tdoc = Chapter::parse(*translated);
      if (sdoc && tdoc && sdoc->block_count() == tdoc->block_count()) {
        for (std::size_t i = sdoc->block_count(); i-- > 0;) {
          if (sdoc->block_text(i).find_first_not_of(" \t\r\n\xc2\xa0") == std::string::npos) continue;
          if (sdoc->block_inner(i) == tdoc->block_inner(i)) continue;
          sdoc->set_block_bilingual(i, tdoc->block_inner(i), tr_first);
        }
        replaced[ch.ref.path] = sdoc->serialize();
        continue;
      }
    }
    replaced[ch.ref.path] = *translated;
  }
  std::string tag = language_tag(c.target);
  if (!tag.empty() && !bilingual)
    if (auto opf = c.zip->read(c.book.opf_path)) replaced[c.book.opf_path] = opf_with_language(*opf, tag);
  if (rbool(c.req, "include_colophon")) {
    std::string path = c.book.opf_dir + "orvik-colophon.xhtml";
    if (!c.zip->has(path)) {
      std::string opf = replaced.count(c.book.opf_path) ? replaced[c.book.opf_path] : c.zip->read(c.book.opf_path).value_or("");
      replaced[c.book.opf_path] = opf_with_colophon(opf, "orvik-colophon.xhtml");
      replaced[path] = colophon_page(c, !c.book.version.starts_with("2"));
    }
  }
  fs::path out = rstr(c.req, "output_path");
  if (out.empty()) {
    std::string title = c.book.title.empty() ? c.epub_id : c.book.title;
    out = c.book_dir / (safe_file_name(fmt::format("{} ({})", title, c.target)) + ".epub");
  }
  if (!out.is_absolute()) throw RunFailure{fmt::format("output_path must be absolute: {}", out.string()), "", false};
  if (auto st = write_epub(*c.zip, replaced, out); !st) throw RunFailure{st.error(), "", false};
  c.rec.col("output_path", out.string());
  return out;
}

Json fidelity(Ctx& c) {
  std::lock_guard lk(c.mu);
  return Json{{"translate",
               {{"blocks_translated", c.blocks_translated},
                {"blocks_kept_as_source", c.untranslated_blocks},
                {"markup_mismatches_retried", c.markup_mismatches},
                {"checked_at", now()}}}};
}

void write_summary(Ctx& c, const std::string& mode, double started, const fs::path& out) {
  std::int64_t translatable = 0, done = 0;
  for (const auto& ch : c.chapters) {
    if (ch.translate) ++translatable;
    if (ch.done) ++done;
  }
  Json usage;
  double cost;
  {
    std::lock_guard lk(c.mu);
    cost = c.total_cost();
    usage = Json::object();
    for (auto& [m, u] : c.usage)
      usage[m] = Json{{"prompt_tokens", u.prompt}, {"completion_tokens", u.completion}, {"cost_usd", u.cost}};
  }
  Json s = {{"job_id", c.job_id},
            {"model", c.model},
            {"model_label", c.model},
            {"mode", mode},
            {"target_language", c.target},
            {"cost_usd", cost},
            {"glossary_cost_usd", c.glossary_cost},
            {"started_at", started},
            {"finished_at", now()},
            {"translatable_chapters", translatable},
            {"total_chapters", static_cast<std::int64_t>(c.chapters.size())},
            {"chapters_translated", done},
            {"bilingual", rbool(c.req, "bilingual_mode")},
            {"output_path", out.string()},
            {"usage_by_model", usage}};
  (void)write_json_store(c.book_dir / "production_summary.json", s);
  (void)write_json_store(c.book_dir / "fidelity.json", fidelity(c));
}

void write_prompt_record(Ctx& c) {
  Json p = {{"job_id", c.job_id},
            {"system_prompt", system_prompt(c)},
            {"user_prompt_template", kUserTemplate},
            {"model", c.model},
            {"target_language", c.target},
            {"voice_profile_included", c.glossary.is_object() && c.glossary.contains("voice_profile")},
            {"voice_overridden_by_custom", false},
            {"custom_instructions_included", !rstr(c.req, "translate_custom_instructions").empty()}};
  (void)write_json_store(c.book_dir / "translate_prompt.json", p);
}

// ---------------------------------------------------------------------------------------------
// Glossary and voice analysis.

std::optional<Json> json_in_answer(const std::string& text) {
  auto a = text.find('{');
  auto b = text.rfind('}');
  if (a == std::string::npos || b == std::string::npos || b < a) return std::nullopt;
  auto j = parse_lenient(text.substr(a, b - a + 1));
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

std::string sample_text(Ctx& c, std::size_t limit) {
  std::string s;
  bool scoped = rbool(c.req, "glossary_scope");
  for (const auto& ch : c.chapters) {
    if (!ch.parsed || (scoped && !ch.translate)) continue;
    auto text = c.zip->read(ch.ref.path);
    auto doc = text ? Chapter::parse(*text) : nullptr;
    if (!doc) continue;
    for (std::size_t i = 0; i < doc->block_count() && s.size() < limit; ++i) {
      std::string t = doc->block_text(i);
      if (t.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      s += t + "\n";
    }
    if (s.size() >= limit) break;
  }
  return s;
}

Endpoint endpoint_for(Ctx& c, const std::string& model) {
  if (model.empty() || model == c.model) return c.ep;
  auto ep = resolve_endpoint(model);
  if (!ep) return c.ep;
  return *ep;
}

Json ask_json(Ctx& c, const Endpoint& ep, const std::string& task, const std::string& instructions, const std::string& text,
              const std::string& caller, bool glossary = true) {
  ChatRequest req;
  req.messages = {{"system", "TASK: " + task + "\n" + instructions + "\nAnswer with one JSON object and nothing else."},
                  {"user", text}};
  req.json_answer = true;
  ChatResult r = call_model(c, ep, req, caller, glossary);
  if (!r.ok) throw RunFailure{fmt::format("The {} model call failed: {}", task, r.error), r.http_status == 429 ? "error.rateLimit" : "", false};
  auto j = json_in_answer(r.content);
  return j ? *j : Json::object();
}

Json collect_glossary_stage(Ctx& c, const std::string& stage, const std::string& sample) {
  std::string fast = rstr(c.req, "glossary_fast_model", c.model);
  std::string style = rstr(c.req, "glossary_style_model", c.model);
  if (stage == "pass1a" || stage == "names") {
    return ask_json(c, endpoint_for(c, fast), "glossary",
                    fmt::format("Collect the names of people and places of this book and how to render them in {}. "
                                "Fields: names (list of strings), name_renderings (object name -> rendering).",
                                c.target),
                    sample, "glossary_fast");
  }
  if (stage == "terms") {
    return ask_json(c, endpoint_for(c, fast), "glossary",
                    fmt::format("Collect the special terms and idiomatic phrases of this book with their {} renderings. "
                                "Fields: terms (list of objects term, description, suggested_translation), "
                                "idiomatic_phrases (list of objects phrase, meaning).",
                                c.target),
                    sample, "glossary_terms");
  }
  return ask_json(c, endpoint_for(c, style), "voice",
                  "Describe the voice and style of this book. Fields: voice_profile (object with tone, register, "
                  "narrator_pov, humor_type, sentence_rhythm, pacing, signature_devices, period_markers), "
                  "character_voices (list of objects character, voice), style_examples (list of objects source, note), "
                  "cultural_notes (list of objects note).",
                  sample, "glossary_style");
}

void merge_glossary(Json& g, const Json& part, const std::set<std::string>& fields) {
  auto take = [&](const char* key, const char* field) {
    if (!fields.empty() && !fields.count(field)) return;
    if (part.contains(key) && (part[key].is_array() || part[key].is_object())) g[key] = part[key];
  };
  take("names", "names");
  take("name_renderings", "name_renderings");
  take("terms", "terms");
  take("idiomatic_phrases", "idiomatic_phrases");
  for (const char* k : {"voice_profile", "character_voices", "style_examples", "cultural_notes"})
    if (part.contains(k)) g[k] = part[k];
}

std::set<std::string> collect_fields(const Json& req) {
  std::set<std::string> f;
  if (req.contains("collect_fields") && req["collect_fields"].is_array())
    for (const auto& v : req["collect_fields"])
      if (v.is_string()) f.insert(v.get<std::string>());
  return f;
}

void carry_over_series(Ctx& c, Json& g) {
  std::string seed = rstr(c.req, "series_seed_epub_id");
  if (seed.empty() || !is_epub_id(seed)) return;
  c.rec.phase("glossary_series", "Carrying over the earlier book's glossary…", "phase.carryingOverGlossary");
  c.rec.flush();
  auto text = read_file(c.paths.library_root / seed / "glossary.json");
  auto sg = text ? parse_lenient(*text) : std::nullopt;
  if (!sg || !sg->is_object()) return;
  std::int64_t merged_names = 0, merged_terms = 0;
  std::set<std::string> have;
  if (!g.contains("names") || !g["names"].is_array()) g["names"] = Json::array();
  for (const auto& n : g["names"])
    if (n.is_string()) have.insert(n.get<std::string>());
  if (sg->contains("names") && (*sg)["names"].is_array())
    for (const auto& n : (*sg)["names"])
      if (n.is_string() && have.insert(n.get<std::string>()).second) {
        g["names"].push_back(n);
        ++merged_names;
      }
  if (sg->contains("terms") && (*sg)["terms"].is_array()) {
    if (!g.contains("terms") || !g["terms"].is_array()) g["terms"] = Json::array();
    for (const auto& t : (*sg)["terms"]) {
      g["terms"].push_back(t);
      ++merged_terms;
    }
  }
  if (!g.contains("voice_profile") && sg->contains("voice_profile")) g["voice_profile"] = (*sg)["voice_profile"];
  (void)write_json_store(c.book_dir / "series_merge.json", Json{{"seed_epub_id", seed},
                                                                 {"merged_names", merged_names},
                                                                 {"merged_terms", merged_terms},
                                                                 {"merged_at", now()}});
}

void finish_glossary_file(Ctx& c, Json g, bool voice) {
  std::string fast = rstr(c.req, "glossary_fast_model", c.model);
  std::string style = rstr(c.req, "glossary_style_model", c.model);
  for (const char* k : {"names", "terms", "idiomatic_phrases"})
    if (!g.contains(k) || !g[k].is_array()) g[k] = Json::array();
  g["extracted_by"] = Json{{"names", fast}, {"terms", fast}};
  if (voice) {
    g["extracted_by"]["voice_profile"] = style;
    g["extracted_by"]["character_voices"] = style;
  }
  g["target_language"] = c.target;
  g["job_id"] = c.job_id;
  g["created_at"] = now();
  (void)write_json_store(c.book_dir / "glossary.json", g);
  c.glossary = g;
}

// Realtime glossary: names and terms, then voice and style when asked.
void build_glossary_realtime(Ctx& c, bool voice) {
  c.rec.phase("glossary_fast", "Extracting names and terms…", "phase.extractingNamesTerms");
  c.rec.flush();
  std::string sample = sample_text(c, 20000);
  Json g = Json::object();
  auto fields = collect_fields(c.req);
  merge_glossary(g, collect_glossary_stage(c, "pass1a", sample), fields);
  merge_glossary(g, collect_glossary_stage(c, "terms", sample), fields);
  carry_over_series(c, g);
  if (voice) {
    c.rec.phase("glossary_style", "Analysing voice and style…", "phase.analyzingVoiceStyle");
    c.rec.flush();
    try {
      merge_glossary(g, collect_glossary_stage(c, "pass1b", sample), {});
    } catch (const RunFailure& f) {
      // The run goes on without the voice-and-style analysis, and says so.
      elog(fmt::format("[run {}] voice analysis failed: {}", c.job_id, f.message));
      c.rec.ex("voice_degraded", true);
      voice = false;
    }
  }
  finish_glossary_file(c, g, voice);
}

std::string plain_text(const std::string& xhtml, std::size_t limit) {
  auto doc = Chapter::parse(xhtml);
  std::string s;
  if (!doc) return s;
  for (std::size_t i = 0; i < doc->block_count() && s.size() < limit; ++i) s += doc->block_text(i) + "\n";
  return s.substr(0, limit);
}

// The reviewer pass: each chapter translated in this run is compared with its source; chapters
// with missing text or drifted meaning are flagged. A failing reviewer never fails the run.
void review_translation(Ctx& c) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < c.chapters.size(); ++i)
    if (c.chapters[i].translate && c.chapters[i].done) todo.push_back(i);
  c.rec.phase("reviewing_translation", "Reviewing translation…", "phase.reviewingTranslation");
  c.rec.ex("critic_total", static_cast<std::int64_t>(todo.size()));
  c.rec.ex("critic_done", 0);
  c.rec.flush();
  Endpoint ep = endpoint_for(c, rstr(c.req, "review_model", c.model));
  Json omissions = Json::array(), drift = Json::array();
  std::int64_t done = 0;
  for (std::size_t i : todo) {
    c.check_stop();
    auto src = c.zip->read(c.chapters[i].ref.path);
    auto tr = read_file(c.book_dir / "chapters" / (c.chapters[i].ref.sid + ".xhtml"));
    if (src && tr) {
      try {
        Json v = ask_json(c, ep, "review",
                          fmt::format("Compare a translation into {} with its original. Fields: omissions (true when "
                                      "text of the original is missing), drift (true when the meaning drifted), notes.",
                                      c.target),
                          "ORIGINAL:\n" + plain_text(*src, 8000) + "\nTRANSLATION:\n" + plain_text(*tr, 8000), "review",
                          false);
        if (v.contains("omissions") && v["omissions"] == true) omissions.push_back(i);
        if (v.contains("drift") && v["drift"] == true) drift.push_back(i);
      } catch (const RunFailure& f) {
        elog(fmt::format("[run {}] reviewer skipped chapter {}: {}", c.job_id, c.chapters[i].ref.sid, f.message));
      }
    }
    c.rec.ex("critic_done", ++done);
    c.rec.ex("omission_indices", omissions);
    c.rec.ex("drift_indices", drift);
  }
  c.rec.flush();
}

bool glossary_wanted(const Ctx& c) {
  return rstr(c.req, "glossary_mode") == "auto" || rbool(c.req, "auto_glossary");
}

void load_existing_glossary(Ctx& c) {
  if (auto t = read_file(c.book_dir / "glossary.json"))
    if (auto j = parse_lenient(*t); j && j->is_object()) c.glossary = *j;
}

// ---------------------------------------------------------------------------------------------
// Common frame of every run: the row, the cancel watcher and the final status.

std::unique_ptr<StateDb> open_db(const EnginePaths& p) {
  auto db = StateDb::open(p.db);
  if (!db) {
    elog(fmt::format("[db] {}", db.error()));
    return nullptr;
  }
  return std::move(*db);
}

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
    int tick = 0;
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, std::chrono::milliseconds(250));
      if (stop_) break;
      lk.unlock();
      c_.rec.flush_if_dirty();
      if (++tick % 4 == 0 && c_.rec.cancelled_in_db()) c_.ctl.cancel = true;
      lk.lock();
    }
  }
  Ctx& c_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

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
  } else {
    Json old = c.rec.with_db([&](StateDb& db) -> Json {
      auto rows = db.query("SELECT extra, epub_id FROM job_state WHERE job_id = ?1", {c.job_id});
      return rows && !rows->empty() ? (*rows)[0] : Json();
    });
    if (old.is_object() && old["extra"].is_string())
      if (auto e = parse_lenient(old["extra"].get<std::string>())) c.rec.load_extra(*e);
    // A book registered before the crash is read from the library, whatever became of the file.
    if (old.is_object() && old["epub_id"].is_string() && rstr(c.req, "epub_id").empty())
      c.req["epub_id"] = old["epub_id"];
  }
}

void end_complete(Ctx& c) {
  {
    std::lock_guard lk(c.mu);
    c.write_usage_locked();
    write_chapter_lists(c);
    if (auto est = rnum(c.req, "cost_estimate_usd"))
      c.rec.ex("cost_reconciliation", Json{{"estimate_usd", *est},
                                           {"actual_usd", c.total_cost()},
                                           {"ratio", *est > 0 ? Json(c.total_cost() / *est) : Json()}});
  }
  c.rec.col("status", "complete");
  c.rec.phase("complete", "Done", "phase.done");
  c.rec.col("finished_at", now());
  c.rec.col("error", nullptr);
  c.rec.flush();
  elog(fmt::format("[run {}] complete", c.job_id));
}

void end_cancelled(Ctx& c) {
  {
    std::lock_guard lk(c.mu);
    c.write_usage_locked();
  }
  c.rec.col("status", "cancelled");
  c.rec.phase("cancelled", "Cancelled", "phase.cancelled");
  c.rec.col("finished_at", now());
  c.rec.flush();
  elog(fmt::format("[run {}] cancelled", c.job_id));
}

void end_failed(Ctx& c, const RunFailure& f) {
  {
    std::lock_guard lk(c.mu);
    c.write_usage_locked();
  }
  c.rec.col("status", "failed");
  c.rec.phase("failed", "Failed", "phase.failed");
  c.rec.col("error", f.message);
  if (!f.key.empty()) c.rec.ex("error_key", f.key);
  c.rec.ex("recoverable", f.recoverable);
  c.rec.col("finished_at", now());
  c.rec.flush();
  if (!c.book_dir.empty()) {
    std::int64_t done = 0;
    for (const auto& ch : c.chapters) done += ch.done ? 1 : 0;
    std::lock_guard lk(c.mu);
    (void)write_json_store(c.book_dir / "run_failure.json", Json{{"job_id", c.job_id},
                                                                  {"error", f.message},
                                                                  {"chapters_done", done},
                                                                  {"cost_usd", c.total_cost()},
                                                                  {"failed_at", now()}});
  }
  elog(fmt::format("[run {}] failed: {}", c.job_id, f.message));
}

// Runs `body` inside the frame; the final status follows how it ended.
void framed(Ctx& c, const std::function<void()>& body, const std::function<void()>& on_cancel = {}) {
  try {
    // A row the application already marked cancelled (its watchdog) ends the run at once.
    if (c.rec.cancelled_in_db()) c.ctl.cancel = true;
    c.check_stop();
    body();
  } catch (const Stopped&) {
    if (shutting_down() && !c.ctl.cancel) {
      c.rec.flush_if_dirty();  // left running: the next engine resumes it
      return;
    }
    if (on_cancel) on_cancel();
    end_cancelled(c);
  } catch (const RunFailure& f) {
    end_failed(c, f);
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
  c.request_slots = std::make_unique<std::counting_semaphore<16>>(std::clamp(c.ep.parallel, 1, 16));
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

// ---------------------------------------------------------------------------------------------
// Provider batch carried out by the engine: one "request" per chapter, processed in the background
// while the row walks submitted → polling → ready_to_finalize → finalized.

struct BatchRow {
  std::int64_t id = 0;
};

void batch_update(Ctx& c, std::int64_t id, const std::string& status, const Json& extra_patch,
                  std::optional<std::string> provider_status = std::nullopt, bool finalized = false) {
  c.rec.with_db([&](StateDb& db) {
    Json extra = Json::object();
    auto rows = db.query("SELECT extra FROM batch_state WHERE id = ?1", {id});
    if (rows && !rows->empty() && (*rows)[0]["extra"].is_string())
      if (auto e = parse_lenient((*rows)[0]["extra"].get<std::string>()); e && e->is_object()) extra = *e;
    for (auto it = extra_patch.begin(); it != extra_patch.end(); ++it) extra[it.key()] = it.value();
    double t = now();
    std::string sql =
        "UPDATE batch_state SET status = ?1, extra = ?2, updated_at = ?3, next_check_at = ?4" +
        std::string(provider_status ? ", last_provider_status = ?6" : "") +
        std::string(finalized ? ", finalized_at = ?3" : "") + " WHERE id = ?5";
    std::vector<SqlValue> params = {status, extra.dump(-1, ' ', false, Json::error_handler_t::replace), t, t + 5.0, id};
    if (provider_status) params.push_back(*provider_status);
    if (auto st = db.exec(sql, params); !st) elog(fmt::format("[db] batch row write failed: {}", st.error()));
    return 0;
  });
}

Json batch_counts(const Ctx& c, std::int64_t total, bool started) {
  std::int64_t ok = 0, bad = 0;
  for (const auto& ch : c.chapters) {
    if (!ch.translate) continue;
    if (ch.done) ++ok;
    if (ch.failed) ++bad;
  }
  return Json{{"total", total}, {"completed", ok + bad}, {"succeeded", ok}, {"failed", bad}, {"checked_at", now()},
              {"started", started}};
}

// Finds (or, for a fresh start, makes) the batch row of this run.
std::int64_t batch_row_for(Ctx& c, std::int64_t total, bool recover) {
  std::string batch_id_col;
  std::int64_t id = c.rec.with_db([&](StateDb& db) -> std::int64_t {
    auto rows = db.query("SELECT id FROM batch_state WHERE job_id = ?1 ORDER BY updated_at DESC LIMIT 1", {c.job_id});
    if (rows && !rows->empty()) return (*rows)[0]["id"].get<std::int64_t>();
    if (recover) {
      // A recovery carries on the book's latest batch under its own job id.
      auto prev = db.query("SELECT id, provider_batch_id FROM batch_state WHERE epub_id = ?1 ORDER BY updated_at DESC LIMIT 1",
                           {c.epub_id});
      if (prev && !prev->empty()) {
        std::int64_t pid = (*prev)[0]["id"].get<std::int64_t>();
        (void)db.exec("UPDATE batch_state SET job_id = ?1, updated_at = ?2 WHERE id = ?3", {c.job_id, now(), pid});
        if ((*prev)[0]["provider_batch_id"].is_string()) batch_id_col = (*prev)[0]["provider_batch_id"].get<std::string>();
        return pid;
      }
    }
    std::string batch_id = "orvik-batch-" + uuid_v4().value_or("0").substr(0, 8);
    double t = now();
    Json extra = {{"model", c.model},
                  {"batch_progress", {{"total", total}, {"completed", 0}, {"succeeded", 0}, {"failed", 0}, {"checked_at", t}, {"started", false}}},
                  {"provider_health", {{"state", "ok"}, {"code", nullptr}, {"checked_at", t}}}};
    auto st = db.exec(
        "INSERT INTO batch_state (epub_id, job_id, provider, kind, status, last_provider_status, provider_batch_id, "
        "output_path, total_chapters, submitted_at, updated_at, next_check_at, extra) VALUES (?1, ?2, ?3, 'translate', "
        "'submitted', 'validating', ?4, ?5, ?6, ?7, ?7, ?8, ?9)",
        {c.epub_id, c.job_id, provider_of(c.model), batch_id, rstr(c.req, "output_path"),
         static_cast<std::int64_t>(c.chapters.size()), t, t + 5.0, extra.dump(-1, ' ', false, Json::error_handler_t::replace)});
    if (!st) throw RunFailure{fmt::format("cannot record the batch: {}", st.error()), "", false};
    (void)write_json_store(c.book_dir / "batch_metadata.json",
                           Json{{"provider_batch_id", batch_id}, {"job_id", c.job_id}, {"provider", provider_of(c.model)},
                                {"model", c.model}, {"submitted_at", t}, {"requests", total}});
    batch_id_col = batch_id;
    return db.last_insert_rowid();
  });
  if (!batch_id_col.empty()) c.rec.col("provider_batch_id", batch_id_col);
  return id;
}

void save_batch_raw(Ctx& c, const ChapterPlan& ch, bool ok, const std::string& error) {
  fs::create_directories(c.book_dir / "batch_raw");
  (void)replace_file(c.book_dir / "batch_raw" / (ch.ref.sid + ".json"),
                         Json{{"custom_id", ch.ref.sid}, {"ok", ok}, {"error", error.empty() ? Json() : Json(error)}, {"at", now()}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void run_batch_body(Ctx& c, bool recover) {
  c.batch_mode = true;
  c.rec.phase("reading_epub", "Reading book…", "phase.readingEpub");
  c.rec.flush();
  prepare_endpoint(c);
  open_book(c);
  plan_chapters(c);
  if (recover) {
    // Chapters the batch left behind are translated again; those that came back stay.
    for (auto& ch : c.chapters) ch.failed = false;
  }
  {
    std::lock_guard lk(c.mu);
    write_chapter_lists(c);
  }
  if (glossary_wanted(c) && !recover && !fs::exists(c.book_dir / "glossary.json")) build_glossary_realtime(c, rbool(c.req, "deep_analysis"));
  else load_existing_glossary(c);
  write_prompt_record(c);
  std::int64_t total = 0;
  for (const auto& ch : c.chapters) total += ch.translate ? 1 : 0;
  c.rec.phase("submitting_batch", "Submitting to provider…", "phase.submittingToProvider");
  c.rec.flush();
  std::int64_t id = batch_row_for(c, total, recover);
  c.rec.phase("batch_submitted", "Batch submitted…", "phase.batchSubmitted");
  c.rec.flush();
  auto health = [&] {
    std::lock_guard lk(c.mu);
    return c.provider_health.is_null() ? Json{{"state", "ok"}, {"code", nullptr}, {"checked_at", now()}} : c.provider_health;
  };
  try {
    // The first look at a fresh batch comes a moment after it was accepted.
    if (!c.start.resume) c.sleep_for(1.0);
    batch_update(c, id, "polling", Json{{"batch_progress", batch_counts(c, total, true)}}, "in_progress");
    c.rec.phase("batch_polling", "Waiting for provider…", "phase.waitingForProvider");
    c.rec.flush();
    std::string sys = system_prompt(c);
    std::size_t conc = chapter_concurrency(c);
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < c.chapters.size(); ++i)
      if (c.chapters[i].translate && !c.chapters[i].done) todo.push_back(i);
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    bool stopped = false;
    auto worker = [&] {
      for (;;) {
        std::size_t k = next.fetch_add(1);
        if (k >= todo.size()) return;
        std::size_t i = todo[k];
        {
          std::lock_guard lk(mu);
          if (stopped) return;
        }
        try {
          c.check_stop();
          std::string translated = translate_chapter(c, sys, c.chapters[i], "batch");
          save_chapter_files(c, c.chapters[i], translated);
          save_batch_raw(c, c.chapters[i], true, "");
          std::lock_guard lk(c.mu);
          c.chapters[i].done = true;
          record_chapter_done(c, i);
          write_chapter_lists(c);
        } catch (const Stopped&) {
          std::lock_guard lk(mu);
          stopped = true;
          return;
        } catch (const RunFailure& f) {
          save_batch_raw(c, c.chapters[i], false, f.message);
          std::lock_guard lk(c.mu);
          c.chapters[i].failed = true;
          write_chapter_lists(c);
        }
        Json h = health();
        Json counts;
        {
          std::lock_guard lk(c.mu);
          counts = batch_counts(c, total, true);
        }
        batch_update(c, id, "polling", Json{{"batch_progress", counts}, {"provider_health", h}}, "in_progress");
      }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < std::max<std::size_t>(1, std::min(conc, todo.size())); ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    if (stopped || c.ctl.stop_requested()) throw Stopped{};
  } catch (const Stopped&) {
    if (!shutting_down() || c.ctl.cancel) {
      batch_update(c, id, "cancelling", Json::object(), "cancelling");
      batch_update(c, id, "cancelled", Json{{"batch_progress", batch_counts(c, total, true)}}, "cancelled");
    }
    throw;
  }
  batch_update(c, id, "ready_to_finalize", Json{{"batch_progress", batch_counts(c, total, true)}}, "ended");
  c.rec.phase("batch_completed", "Processing results…", "phase.processingResults");
  c.rec.flush();
  std::int64_t failed = 0;
  for (const auto& ch : c.chapters) failed += ch.failed ? 1 : 0;
  if (failed > 0) {
    batch_update(c, id, "failed", Json{{"batch_progress", batch_counts(c, total, true)}}, "ended");
    throw RunFailure{fmt::format("batch finalize aborted: {} of {} chapters did not come back from the batch", failed, total),
                     "", true};
  }
  c.rec.phase("reinserting", "Applying translations…", "phase.applyingTranslations");
  c.rec.flush();
  fs::path out = build_output(c);
  c.rec.phase("finalizing", "Finalising…", "phase.finalizing");
  c.rec.flush();
  write_summary(c, "batch", c.rec.ex_get("started_at").is_number() ? c.rec.ex_get("started_at").get<double>() : now(), out);
  batch_update(c, id, "finalized", Json{{"batch_progress", batch_counts(c, total, true)}}, "ended", true);
  end_complete(c);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void run_translation(const EnginePaths& paths, const RunStart& start, RunControl& ctl) {
  auto db = open_db(paths);
  if (!db) return;
  Ctx c(paths, start, ctl, std::move(db));
  bool batch = start.cmd == "start_batch";
  bool recover = start.cmd == "recover_batch";
  if (recover) {
    // Recovery runs under its own job id but carries on the book's latest batch.
    std::string epub_id = rstr(start.request, "epub_id");
    Json original;
    c.rec.with_db([&](StateDb& db2) {
      auto rows = db2.query(
          "SELECT j.request AS request FROM batch_state b JOIN job_state j ON j.job_id = b.job_id "
          "WHERE b.epub_id = ?1 ORDER BY b.updated_at DESC LIMIT 1",
          {epub_id});
      if (rows && !rows->empty() && (*rows)[0]["request"].is_string())
        if (auto r = parse_lenient((*rows)[0]["request"].get<std::string>())) original = *r;
      return 0;
    });
    Json merged = original.is_object() ? original : Json::object();
    merged["job_id"] = c.job_id;
    merged["epub_id"] = epub_id;
    merged.erase("epub_path");
    if (start.request.contains("model")) merged["model"] = start.request["model"];
    if (!merged.contains("target")) merged["target"] = "";
    merged["cmd"] = "recover_batch";
    if (original.is_object() && original.contains("job_id")) c.own_jobs.insert(rstr(original, "job_id"));
    c.req = merged;
  }
  set_common_columns(c, "translate", batch || recover ? "batch" : "standard");
  if (!start.resume) c.rec.ex("started_at", now());
  c.rec.phase("starting", "Starting…", "phase.starting");
  c.rec.flush();
  elog(fmt::format("[run {}] {} {}", c.job_id, start.resume ? "resuming" : "starting", start.cmd));
  Watcher watch(c);
  if (recover) {
    // The recovery request itself is what a later engine would resume.
    c.rec.col("request", c.req.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (batch || recover) {
    framed(c, [&] { run_batch_body(c, recover); });
    return;
  }
  framed(c, [&] {
    c.rec.phase("reading_epub", "Reading book…", "phase.readingEpub");
    c.rec.flush();
    prepare_endpoint(c);
    open_book(c);
    plan_chapters(c);
    {
      std::lock_guard lk(c.mu);
      write_chapter_lists(c);
    }
    if (glossary_wanted(c) && !fs::exists(c.book_dir / "glossary.json")) {
      c.rec.phase("generating_glossary", "Generating glossary…", "phase.generatingGlossary");
      c.rec.flush();
      build_glossary_realtime(c, rbool(c.req, "deep_analysis"));
    } else {
      load_existing_glossary(c);
    }
    write_prompt_record(c);
    std::size_t conc = chapter_concurrency(c);
    c.rec.ex("chapter_concurrency", static_cast<std::int64_t>(conc));
    c.rec.phase("translating", "Translating chapters…", "phase.translatingChapters");
    c.rec.flush();
    translate_chapters(c, conc, "translate", [](std::size_t) {});
    if (rbool(c.req, "review_translation")) review_translation(c);
    fs::path out = build_output(c);
    write_summary(c, "standard", c.rec.ex_get("started_at").is_number() ? c.rec.ex_get("started_at").get<double>() : now(), out);
    end_complete(c);
  });
}

namespace {

// A glossary chain through the batch queue: one stage after the other, each a "batch".
void run_glossary_chain(Ctx& c, bool voice) {
  std::vector<std::string> plan = {"pass1a", "terms"};
  if (voice) plan.push_back("pass1b");
  fs::create_directories(c.book_dir / "batch_raw");
  std::int64_t id = c.rec.with_db([&](StateDb& db) -> std::int64_t {
    auto rows = db.query("SELECT id FROM glossary_batch_state WHERE job_id = ?1 ORDER BY updated_at DESC LIMIT 1", {c.job_id});
    if (rows && !rows->empty()) return (*rows)[0]["id"].get<std::int64_t>();
    double t = now();
    auto st = db.exec(
        "INSERT INTO glossary_batch_state (epub_id, job_id, status, stage, stage_index, stage_total, provider, model, "
        "request_count, submitted_at, next_check_at, last_provider_status, updated_at, extra) VALUES (?1, ?2, "
        "'submitted', ?3, 1, ?4, ?5, ?6, 1, ?7, ?8, 'validating', ?7, ?9)",
        {c.epub_id, c.job_id, plan[0], static_cast<std::int64_t>(plan.size()), provider_of(c.model),
         rstr(c.req, "glossary_fast_model", c.model), t, t + 5.0, Json{{"stage_plan", plan}, {"chain_cost_usd", 0.0}}.dump(-1, ' ', false, Json::error_handler_t::replace)});
    if (!st) throw RunFailure{fmt::format("cannot record the glossary chain: {}", st.error()), "", false};
    return db.last_insert_rowid();
  });
  auto chain = [&](const std::string& status, std::size_t stage, std::int64_t completed, const std::string& ps) {
    double cost;
    {
      std::lock_guard lk(c.mu);
      cost = c.glossary_cost;
    }
    Json extra = {{"stage_plan", plan},
                  {"chain_cost_usd", cost},
                  {"batch_progress", {{"total", 1}, {"completed", completed}, {"succeeded", completed}, {"failed", 0}, {"checked_at", now()}, {"started", true}}}};
    c.rec.with_db([&](StateDb& db) {
      double t = now();
      (void)db.exec(
          "UPDATE glossary_batch_state SET status = ?1, stage = ?2, stage_index = ?3, last_provider_status = ?4, "
          "updated_at = ?5, next_check_at = ?6, extra = ?7 WHERE id = ?8",
          {status, plan[std::min(stage, plan.size() - 1)], static_cast<std::int64_t>(std::min(stage, plan.size() - 1) + 1), ps, t,
           t + 5.0, extra.dump(-1, ' ', false, Json::error_handler_t::replace), id});
      return 0;
    });
  };
  std::string sample = sample_text(c, 20000);
  Json g = Json::object();
  auto fields = collect_fields(c.req);
  try {
    for (std::size_t s = 0; s < plan.size(); ++s) {
      fs::path raw = c.book_dir / "batch_raw" / ("glossary_" + plan[s] + ".json");
      std::optional<Json> part;
      if (auto t = read_file(raw)) part = parse_lenient(*t);
      if (!part) {
        chain("polling", s, 0, "in_progress");
        c.rec.phase("glossary_batch_polling", "Waiting for provider…", "phase.waitingForProvider");
        c.rec.flush();
        part = collect_glossary_stage(c, plan[s], sample);
        (void)write_json_store(raw, *part);
      }
      chain("ready_to_collect", s, 1, "ended");
      c.rec.phase("glossary_batch_completed", "Processing results…", "phase.processingResults");
      c.rec.flush();
      merge_glossary(g, *part, plan[s] == "pass1b" ? std::set<std::string>{} : fields);
    }
  } catch (const Stopped&) {
    if (!shutting_down() || c.ctl.cancel) chain("cancelled", 0, 0, "cancelled");
    throw;
  } catch (const RunFailure&) {
    chain("failed", 0, 0, "failed");
    throw;
  }
  carry_over_series(c, g);
  finish_glossary_file(c, g, voice);
  chain("collected", plan.size() - 1, 1, "ended");
}

}  // namespace

void run_glossary(const EnginePaths& paths, const RunStart& start, RunControl& ctl) {
  auto db = open_db(paths);
  if (!db) return;
  Ctx c(paths, start, ctl, std::move(db));
  if (rstr(c.req, "model").empty()) c.req["model"] = rstr(c.req, "glossary_fast_model", rstr(c.req, "glossary_style_model"));
  set_common_columns(c, "", rbool(c.req, "batch") ? "batch" : "standard");
  c.rec.col("glossary_mode", "auto");
  c.rec.phase("starting", "Starting…", "phase.starting");
  c.rec.flush();
  elog(fmt::format("[run {}] {} glossary run", c.job_id, start.resume ? "resuming" : "starting"));
  Watcher watch(c);
  framed(c, [&] {
    if (c.model.empty()) throw RunFailure{"No glossary model was given.", "", false};
    prepare_endpoint(c);
    c.rec.phase("glossary_register", "Getting the book ready…", "phase.registeringBook");
    c.rec.flush();
    open_book(c);
    plan_chapters(c);
    {
      std::lock_guard lk(c.mu);
      write_chapter_lists(c);
    }
    bool voice = rbool(c.req, "deep_analysis");
    if (rbool(c.req, "batch")) {
      c.batch_mode = true;
      run_glossary_chain(c, voice);
    } else {
      c.rec.phase("generating_glossary", "Generating glossary…", "phase.generatingGlossary");
      c.rec.flush();
      build_glossary_realtime(c, voice);
    }
    {
      std::lock_guard lk(c.mu);
      c.write_usage_locked();
    }
    c.rec.col("status", "complete");
    c.rec.phase("complete", "Done", "phase.done");
    c.rec.col("finished_at", now());
    c.rec.flush();
    elog(fmt::format("[run {}] glossary complete", c.job_id));
  });
}

// ---------------------------------------------------------------------------------------------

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
    try {
      if (s.cmd == "start_glossary") run_glossary(paths, s, *ctl);
      else run_translation(paths, s, *ctl);
    } catch (const std::exception& e) {
      // Whatever went wrong, the row must not stay "running".
      elog(fmt::format("[run {}] internal error: {}", ctl->job_id, e.what()));
      if (auto db = StateDb::open(paths.db))
        (void)(*db)->exec(
            "UPDATE job_state SET status = 'failed', phase = 'failed', error = ?2, finished_at = ?3, updated_at = ?3 "
            "WHERE job_id = ?1 AND status = 'running'",
            {ctl->job_id, fmt::format("internal error: {}", utf8_lossy(e.what())), now()});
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
