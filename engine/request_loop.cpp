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
#include "llm.hpp"
#include "log.hpp"
#include "runs/runs.hpp"
#include "state_db.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

struct Engine;

// What a request asks for, by its kind; the handler answers false when the engine is to end.
using RequestHandler = bool (*)(Engine& engine, const protocol::SidecarRequest& req);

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
    auto read = protocol::read_sidecar_request(l);
    if (!read) {
      refused(read.error());
      return true;
    }
    const std::string cmd = protocol::request_tag(read->request);
    const std::string& job_id = protocol::request_job_id(read->request);
    elog(fmt::format("[request] {} {}", cmd, job_id));
    if (!read->passed_over.empty()) {
      std::string names;
      for (const auto& n : read->passed_over) names += (names.empty() ? "" : ", ") + n;
      elog(fmt::format("[request] {} {}: fields it does not have were passed over: {}", cmd, job_id, names));
    }
    auto it = request_handlers().find(cmd);
    if (it == request_handlers().end()) {
      elog(fmt::format("[request] {} is not handled by this engine; ignored", cmd));
      return true;
    }
    return it->second(*this, read->request);
  }

  // A line that is not a request, names no kind, or has a field of the wrong kind. A run request
  // of a job this engine does not hold ends its row failed, with the reason.
  void refused(const protocol::RefusedRequest& r) {
    if (r.cmd.empty()) {
      elog(fmt::format("[request] ignored a line that is not a request ({})", r.message));
      return;
    }
    elog(fmt::format("[request] {} {}", r.cmd, r.job_id));
    if (r.unknown_kind) {
      elog(fmt::format("[request] {} is not handled by this engine; ignored", r.cmd));
      return;
    }
    elog(fmt::format("[request] {} {} refused: {}", r.cmd, r.job_id, r.message));
    if (run_kinds().contains(r.cmd) && is_uuid_v4(r.job_id) && !runs.active(r.job_id))
      refuse_run(paths, r.job_id, fmt::format("The engine could not read this run's request: {}.", r.message));
  }
};

bool handle_shutdown(Engine&, const protocol::SidecarRequest&) { return false; }

bool handle_cancel(Engine& engine, const protocol::SidecarRequest& req) {
  const std::string& job_id = protocol::request_job_id(req);
  if (job_id.empty()) return true;
  if (!engine.runs.cancel(job_id)) cancel_orphan(engine.paths, job_id);
  return true;
}

bool handle_start(Engine& engine, const protocol::SidecarRequest& req) {
  const std::string& job_id = protocol::request_job_id(req);
  if (!is_uuid_v4(job_id)) {
    elog(fmt::format("[request] {} ignored: job_id is not a UUID", protocol::request_tag(req)));
    return true;
  }
  if (!engine.runs.start(RunStart{req, false})) elog(fmt::format("[request] {} is already running", job_id));
  return true;
}

// Every run kind starts a run; the rest are the engine's own requests.
const std::map<std::string, RequestHandler>& request_handlers() {
  static const std::map<std::string, RequestHandler> table = [] {
    std::map<std::string, RequestHandler> t = {{protocol::ShutdownRequest::kTag, handle_shutdown},
                                               {protocol::CancelRequest::kTag, handle_cancel}};
    for (const auto& [kind, entry] : run_kinds()) t.emplace(kind, handle_start);
    return t;
  }();
  return table;
}

}  // namespace

int run_long_running(int in_fd) {
  // Runs call models: the HTTP library is loaded meanwhile, off the first run's way.
  std::thread([] {
    set_thread_name("http-setup");
    prepare_http();
  }).detach();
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
