// The long-running mode: one request per line on standard input, each to its handler, until
// "shutdown" or the end of input.
#include "request_loop.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <thread>

#include "common/ids.hpp"
#include "common/panic.hpp"
#include "common/time.hpp"
#include "db/locations.hpp"
#include "log.hpp"
#include "runs/runs.hpp"
#include "state_db.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

struct Engine;

// What a request line asks for, by its `cmd`; the handler answers false when the engine is to end.
using RequestHandler = bool (*)(Engine& engine, const Json& req, const std::string& cmd, const std::string& job_id);

const std::map<std::string, RequestHandler>& request_handlers();

struct Engine {
  EnginePaths paths;
  Runs runs;
  explicit Engine(EnginePaths p) : paths(p), runs(std::move(p)) {}

  // False when the line asks the engine to end.
  bool handle(const std::string& line) {
    std::string l = line;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.find_first_not_of(" \t") == std::string::npos) return true;
    auto parsed = parse_strict(l);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      elog(fmt::format("[request] ignored a line that is not a request ({})", parsed ? "no cmd" : parsed.error()));
      return true;
    }
    const Json& req = *parsed;
    std::string cmd = req["cmd"].get<std::string>();
    std::string job_id = req.contains("job_id") && req["job_id"].is_string() ? req["job_id"].get<std::string>() : "";
    elog(fmt::format("[request] {} {}", cmd, job_id));
    auto it = request_handlers().find(cmd);
    if (it == request_handlers().end()) {
      elog(fmt::format("[request] {} is not handled by this engine; ignored", cmd));
      return true;
    }
    return it->second(*this, req, cmd, job_id);
  }
};

bool handle_shutdown(Engine&, const Json&, const std::string&, const std::string&) { return false; }

bool handle_cancel(Engine& engine, const Json&, const std::string&, const std::string& job_id) {
  if (job_id.empty()) return true;
  if (!engine.runs.cancel(job_id)) cancel_orphan(engine.paths, job_id);
  return true;
}

bool handle_start(Engine& engine, const Json& req, const std::string& cmd, const std::string& job_id) {
  if (!is_uuid_v4(job_id)) {
    elog(fmt::format("[request] {} ignored: job_id is not a UUID", cmd));
    return true;
  }
  if (!engine.runs.start(RunStart{cmd, req, false})) elog(fmt::format("[request] {} is already running", job_id));
  return true;
}

// Every run kind starts a run; the rest are the engine's own requests.
const std::map<std::string, RequestHandler>& request_handlers() {
  static const std::map<std::string, RequestHandler> table = [] {
    std::map<std::string, RequestHandler> t = {{"shutdown", handle_shutdown}, {"cancel", handle_cancel}};
    for (const auto& [kind, entry] : run_kinds()) t.emplace(kind, handle_start);
    return t;
  }();
  return table;
}

}  // namespace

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
  shutting_down() = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (engine.runs.active_count() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  elog("[engine] exit");
  std::fflush(nullptr);
  // Runs still waiting on the network are left to the next engine, which resumes them.
  std::_Exit(0);
}

}  // namespace orvik::engine
