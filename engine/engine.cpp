/*
 * Runs the engine either as a long-lived process fed with JSON lines or as a single sub-command
 * that prints one reply. In the long-lived mode one loop splits the input into lines and hands
 * them to the request handler, which starts or cancels runs, while a second thread takes the
 * library lock and deals with the work an earlier engine left in the state database. Both threads
 * use the same set of runs, so the startup pass checks for a run already active before it resumes
 * one. When input ends or a shutdown arrives, a process-wide flag is raised, active runs get a
 * short grace period and the process exits without unwinding.
 */
#include "engine.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <set>
#include <thread>

#include "common/ids.hpp"
#include "common/panic.hpp"
#include "common/time.hpp"
#include "db/locations.hpp"
#include "log.hpp"
#include "runs.hpp"
#include "state_db.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

// Turns a language name or a loosely written tag into a tag with conventional casing; an empty
// result means the text was neither. The table is tried first, then the tag grammar: "German"
// gives "de", "pt_br" gives "pt-BR", "zh-hans" gives "zh-Hans", while "klingon" is not in the
// table and has seven leading letters, so it gives an empty string.
std::string language_tag(const std::string& target) {
  static const std::map<std::string, std::string> names = {
      {"english", "en"},    {"german", "de"},     {"french", "fr"},    {"spanish", "es"},     {"italian", "it"},
      {"portuguese", "pt"}, {"dutch", "nl"},      {"polish", "pl"},    {"russian", "ru"},     {"ukrainian", "uk"},
      {"japanese", "ja"},   {"chinese", "zh"},    {"korean", "ko"},    {"swedish", "sv"},     {"danish", "da"},
      {"norwegian", "nb"},  {"finnish", "fi"},    {"czech", "cs"},     {"turkish", "tr"},     {"greek", "el"},
      {"hungarian", "hu"},  {"romanian", "ro"},   {"arabic", "ar"},    {"hebrew", "he"},      {"catalan", "ca"},
      {"slovak", "sk"},     {"slovenian", "sl"},  {"croatian", "hr"},  {"serbian", "sr"},     {"bulgarian", "bg"},
      {"vietnamese", "vi"}, {"thai", "th"},       {"indonesian", "id"}, {"hindi", "hi"},      {"persian", "fa"},
      {"estonian", "et"},   {"latvian", "lv"},    {"lithuanian", "lt"}, {"icelandic", "is"},  {"irish", "ga"},
      {"brazilian portuguese", "pt-BR"}, {"simplified chinese", "zh-Hans"}, {"traditional chinese", "zh-Hant"}};
  std::string t;
  // Lower-casing comes before both the table lookup and the tag check, whose letter test accepts a
  // to z alone. The cast to unsigned char is needed because tolower is undefined for negative char
  // values, which UTF-8 bytes can be.
  for (char c : target) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  if (auto it = names.find(t); it != names.end()) return it->second;
  // Already a tag: two or three letters, optionally followed by subtags of letters and digits.
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z'); };
  std::size_t i = 0;
  while (i < t.size() && is_alpha(t[i])) ++i;
  if (i < 2 || i > 3) return {};
  std::string out = t.substr(0, i);
  while (i < t.size()) {
    // A hyphen and an underscore both separate subtags, and the output uses the hyphen. Any other
    // character here, such as the space in "en us", rejects the whole text.
    if (t[i] != '-' && t[i] != '_') return {};
    // Steps over the separator first, so i marks the start of the subtag and j its end. A trailing
    // separator as in "de-" leaves a length of 0, which the range check below rejects.
    std::size_t j = ++i;
    while (j < t.size() && (is_alpha(t[j]) || (t[j] >= '0' && t[j] <= '9'))) ++j;
    std::size_t len = j - i;
    if (len < 2 || len > 8) return {};
    std::string sub = t.substr(i, len);
    // Two characters are cased as a region and four as a script, so "sr-latn-rs" becomes
    // "sr-Latn-RS". Other lengths stay in lower case, and digits pass through toupper unchanged,
    // as in "es-419".
    if (len == 2) for (auto& ch : sub) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (len == 4) sub[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sub[0])));
    out += "-" + sub;
    i = j;
  }
  return out;
}

namespace {

// The commands that create a run. Requests from the input and requests stored in the database are
// both tested here, so a new start command has to be added to this list to be accepted and to be
// resumed after a restart.
bool is_start_kind(const std::string& cmd) {
  return cmd == "start" || cmd == "start_batch" || cmd == "start_glossary" || cmd == "recover_batch";
}

// A cancel for a run this process does not hold: its row (and any live batch or chain) ends now.
void cancel_orphan(const EnginePaths& paths, const std::string& job_id) {
  auto db = StateDb::open(paths.db);
  if (!db) return;
  // One timestamp serves all three updates. Their status conditions leave rows that have already
  // ended as they are, so a cancel that arrives late does not overwrite a finished result.
  double t = unix_seconds_f64();
  (void)(*db)->exec(
      "UPDATE job_state SET status = 'cancelled', phase = 'cancelled', phase_label = 'Cancelled', cancelled = 1, "
      "finished_at = ?2, updated_at = ?2 WHERE job_id = ?1 AND status = 'running'",
      {job_id, t});
  (void)(*db)->exec(
      "UPDATE batch_state SET status = 'cancelled', last_provider_status = 'cancelled', updated_at = ?2 WHERE job_id = ?1 "
      "AND status IN ('submitted','polling','ready_to_finalize','cancelling')",
      {job_id, t});
  (void)(*db)->exec(
      "UPDATE glossary_batch_state SET status = 'cancelled', updated_at = ?2 WHERE job_id = ?1 AND status IN "
      "('submitted','polling','ready_to_collect')",
      {job_id, t});
}

// Gives back the request saved with a run, or nullopt when it is absent, unreadable or has no
// textual cmd. A batch whose job row is gone has a null request through the LEFT JOIN and ends up
// here as nullopt. Callers read cmd as a string without testing it again, so that check must stay.
std::optional<Json> stored_request(const Json& row) {
  if (!row.contains("request") || !row["request"].is_string()) return std::nullopt;
  auto r = parse_lenient(row["request"].get<std::string>());
  if (!r || !r->is_object() || !(*r).contains("cmd") || !(*r)["cmd"].is_string()) return std::nullopt;
  return r;
}

// Work a dead engine left: live batches and chains are resumed, and so are runs left running
// whose request is known; the rest are closed so that nothing stays "running" for ever.
void reconcile_at_start(const EnginePaths& paths, Runs& runs) {
  // The lock must be held before any row is touched: while another engine lives, its rows look
  // just like abandoned ones, and resuming them would run the same work twice.
  fs::path lock_path = paths.library_root / ".orvik-sidecar.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool locked = false;
  // Tries 70 times with 100 ms between attempts, so about 7 seconds at most, and gives up early
  // when this process is itself shutting down. With no lock file opened the loop body does not run
  // at all.
  for (int i = 0; fd >= 0 && i < 70 && !shutting_down(); ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    // Another engine (one that is shutting down) still holds the library.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!locked) {
    elog("[startup] another engine holds the library; nothing resumed");
    return;  // fd stays open: this process keeps trying nothing further
  }
  // The lock stays held for the life of the process (fd intentionally kept open).
  auto dbr = StateDb::open(paths.db);
  if (!dbr) {
    elog(fmt::format("[startup] {}", dbr.error()));
    return;
  }
  auto& db = **dbr;
  std::set<std::string> resumed;
  // Starts a stored request again unless the run is already known. The same job can turn up in a
  // batch table and in job_state, and a client may have started it while this thread waited for
  // the lock; the two tests keep it from being started twice.
  auto resume = [&](const std::string& job_id, const Json& req) {
    if (runs.active(job_id) || resumed.count(job_id)) return;
    std::string cmd = req["cmd"].get<std::string>();
    if (!is_start_kind(cmd)) return;
    resumed.insert(job_id);
    elog(fmt::format("[startup] resuming {} {}", cmd, job_id));
    // The last field is true here and false for a request that comes from the input, which is how
    // a run can tell a resumption from a fresh start.
    runs.start(RunStart{cmd, req, true});
  };
  double t = unix_seconds_f64();
  if (auto rows = db.query(
          "SELECT b.id AS id, b.job_id AS job_id, b.status AS status, j.request AS request FROM batch_state b LEFT JOIN "
          "job_state j ON j.job_id = b.job_id WHERE b.status IN ('submitted','polling','ready_to_finalize','cancelling')")) {
    for (const auto& r : *rows) {
      std::string job_id = r["job_id"].is_string() ? r["job_id"].get<std::string>() : "";
      auto req = stored_request(r);
      // A batch caught in the middle of a cancel is closed instead of resumed, even when its
      // request is known. The job row is closed with it, so the query for running jobs further
      // down no longer finds it.
      if (r["status"] == "cancelling") {
        (void)db.exec("UPDATE batch_state SET status = 'cancelled', updated_at = ?1 WHERE id = ?2", {t, r["id"].get<std::int64_t>()});
        if (!job_id.empty()) cancel_orphan(paths, job_id);
      } else if (req && !job_id.empty()) {
        resume(job_id, *req);
      } else {
        (void)db.exec("UPDATE batch_state SET status = 'failed', last_check_error = 'engine restarted without the batch request', "
                      "updated_at = ?1 WHERE id = ?2",
                      {t, r["id"].get<std::int64_t>()});
      }
    }
  }
  if (auto rows = db.query(
          "SELECT g.id AS id, g.job_id AS job_id, j.request AS request FROM glossary_batch_state g LEFT JOIN job_state j ON "
          "j.job_id = g.job_id WHERE g.status IN ('submitted','polling','ready_to_collect')")) {
    for (const auto& r : *rows) {
      std::string job_id = r["job_id"].is_string() ? r["job_id"].get<std::string>() : "";
      if (auto req = stored_request(r); req && !job_id.empty()) {
        resume(job_id, *req);
      } else {
        (void)db.exec("UPDATE glossary_batch_state SET status = 'failed', updated_at = ?1 WHERE id = ?2",
                      {t, r["id"].get<std::int64_t>()});
      }
    }
  }
  // This pass comes last on purpose: jobs with a live batch or chain have been resumed or
  // cancelled by now, and what is left are runs with no such row, or whose row could not be
  // resumed.
  if (auto rows = db.query("SELECT job_id, job_kind, request FROM job_state WHERE status = 'running'")) {
    for (const auto& r : *rows) {
      if (!r["job_id"].is_string()) continue;
      std::string job_id = r["job_id"].get<std::string>();
      if (runs.active(job_id) || resumed.count(job_id)) continue;
      std::string kind = r["job_kind"].is_string() ? r["job_kind"].get<std::string>() : "";
      auto req = stored_request(r);
      // Tested before the stored request, so a sample is closed as failed even if its request
      // could have been started again.
      if (kind == "polish_preview") {
        (void)db.exec(
            "UPDATE job_state SET status = 'failed', phase = 'failed', error = 'The engine stopped before this sample "
            "finished.', finished_at = ?2, updated_at = ?2 WHERE job_id = ?1 AND status = 'running'",
            {job_id, t});
        elog(fmt::format("[startup] polish sample {} closed as failed", job_id));
      } else if (req && is_start_kind((*req)["cmd"].get<std::string>())) {
        resume(job_id, *req);
      } else {
        (void)db.exec(
            "UPDATE job_state SET status = 'interrupted', updated_at = ?2 WHERE job_id = ?1 AND status = 'running'",
            {job_id, t});
        elog(fmt::format("[startup] run {} marked interrupted", job_id));
      }
    }
  }
}

struct Engine {
  EnginePaths paths;
  Runs runs;
  // The paths are copied before the argument is moved into the runs. Members are initialised in
  // the order of their declaration, so paths has to stay declared ahead of runs.
  explicit Engine(EnginePaths p) : paths(p), runs(std::move(p)) {}

  // False when the line asks the engine to end.
  bool handle(const std::string& line) {
    std::string l = line;
    // Input with CRLF line ends leaves a carriage return, since the reader splits at the newline
    // alone.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.find_first_not_of(" \t") == std::string::npos) return true;
    auto parsed = parse_strict(l);
    // Everything after this check may read cmd as a string. A faulty line is logged and skipped
    // and does not end the engine.
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      elog(fmt::format("[request] ignored a line that is not a request ({})", parsed ? "no cmd" : parsed.error()));
      return true;
    }
    const Json& req = *parsed;
    std::string cmd = req["cmd"].get<std::string>();
    std::string job_id = req.contains("job_id") && req["job_id"].is_string() ? req["job_id"].get<std::string>() : "";
    elog(fmt::format("[request] {} {}", cmd, job_id));
    if (cmd == "shutdown") return false;
    if (cmd == "cancel") {
      if (job_id.empty()) return true;
      // A run held by this process is told to stop; when there is none, the database rows are
      // closed directly, so a cancel also works for a run left by an earlier engine.
      if (!runs.cancel(job_id)) cancel_orphan(paths, job_id);
      return true;
    }
    if (is_start_kind(cmd)) {
      if (!is_uuid_v4(job_id)) {
        elog(fmt::format("[request] {} ignored: job_id is not a UUID", cmd));
        return true;
      }
      if (!runs.start(RunStart{cmd, req, false})) elog(fmt::format("[request] {} is already running", job_id));
      return true;
    }
    elog(fmt::format("[request] {} is not handled by this engine; ignored", cmd));
    return true;
  }
};

}  // namespace

// Serves requests from in_fd until the input ends or a shutdown command arrives. It returns 1 when
// the database path has no parent; otherwise it leaves through _Exit and does not return to its
// caller.
int run_long_running(int in_fd) {
  fs::path db_path = db::state_db_path();
  auto root = db::parent_of(db_path);
  if (!root) {
    std::fputs("orvik-sidecar: state_db_path has no parent directory\n", stderr);
    return 1;
  }
  fs::path lib = root->empty() ? fs::path(".") : *root;
  std::error_code ec;
  fs::create_directories(lib, ec);
  EngineLog::get().open(lib / "sidecar.log");
  elog(fmt::format("[engine] started, pid {}", ::getpid()));
  {
    // The tables exist from the first moment, in a missing or empty file too.
    auto db = StateDb::open(db_path);
    if (!db) elog(fmt::format("[engine] {}", db.error()));
  }
  Engine engine(EnginePaths{db_path, lib});
  // The startup pass may wait seconds for the lock, so it has its own thread and requests are
  // served meanwhile. The thread is detached and refers to a local object; that holds because this
  // function ends the process without destroying engine. An exception leaving the thread would
  // terminate the process, hence the catch.
  std::thread([&engine] {
    set_thread_name("startup");
    try {
      reconcile_at_start(engine.paths, engine.runs);
    } catch (const std::exception& e) {
      elog(fmt::format("[startup] {}", e.what()));
    }
  }).detach();

  std::string buf;
  char chunk[65536];
  bool go = true;
  while (go) {
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      elog("[engine] end of input");
      break;
    }
    // A read can end in the middle of a line or bring several at once. After a chunk with one full
    // line and the beginning of the next, the first is handled and the rest waits in buf for more
    // input.
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while (go && (nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // The request as it came, for the application's engine log (requests carry no keys).
      std::string echo = line + "\n";
      (void)!::write(STDERR_FILENO, echo.data(), echo.size());
      go = engine.handle(line);
    }
  }
  // The flag also ends the startup thread's wait for the lock. Active runs then get up to 700 ms
  // to wind down, checked every 20 ms, so an idle engine exits without delay.
  shutting_down() = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (engine.runs.active_count() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  elog("[engine] exit");
  // _Exit does not flush stdio buffers, so it is done here by hand.
  std::fflush(nullptr);
  // Runs still waiting on the network are left to the next engine, which resumes them.
  std::_Exit(0);
}

// The table is built on the first call, so code that adds entries during static initialisation
// finds it ready whatever the order of the source files.
std::map<std::string, SubCommand>& sub_commands() {
  static std::map<std::string, SubCommand> table;
  return table;
}

void write_progress(const std::string& phase, std::int64_t done, std::int64_t total) {
  std::string line = "ORVIK-PROGRESS " + to_compact(Json{{"phase", phase}, {"done", done}, {"total", total}}) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Looks up the sub-command and prints its reply as one line. The exit code is 0 when the handler
// returned, 1 when it threw and 2 for an unknown name; a handler that itself returns a reply with
// ok false still exits with 0.
int run_one_shot(int argc, char** argv) {
  std::string sub = argc > 1 ? argv[1] : "";
  // The minimum keeps the range valid when no sub-command is given: with argc 1 it starts and ends
  // at argv + 1 and the list is empty.
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  Json reply;
  int code = 0;
  auto it = sub_commands().find(sub);
  if (it == sub_commands().end()) {
    reply = {{"ok", false}, {"error", fmt::format("unknown sub-command {}", sub)}};
    code = 2;
  } else {
    try {
      reply = it->second(args);
    } catch (const std::exception& e) {
      reply = {{"ok", false}, {"error", e.what()}};
      code = 1;
    }
  }
  std::string out = to_compact(reply) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace orvik::engine
