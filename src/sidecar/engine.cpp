#include "sidecar/engine.hpp"

#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/debug_fmt.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "db/locations.hpp"
#include "db/problems.hpp"
#include "keychain/custom_endpoint.hpp"

namespace orvik::sidecar {
namespace fs = std::filesystem;

// ---- ExitNotifier ------------------------------------------------------------------------------

void ExitNotifier::notify() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(m_);
    if (signalled_) return;
    signalled_ = true;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : waiters) w();
}

bool ExitNotifier::signalled() const {
  std::lock_guard lock(m_);
  return signalled_;
}

bool ExitNotifier::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return signalled_; });
}

void ExitNotifier::async_wait(std::chrono::milliseconds timeout, std::function<void(bool)> done) {
  struct Wait {
    std::mutex m;
    bool finished = false;
    std::function<void(bool)> done;
    std::unique_ptr<boost::asio::steady_timer> timer;
    void finish(bool signalled) {
      std::function<void(bool)> fn;
      {
        std::lock_guard lock(m);
        if (finished) return;
        finished = true;
        fn = std::move(done);
        if (timer) timer->cancel();
      }
      Runtime::get().spawn([fn = std::move(fn), signalled] { fn(signalled); });
    }
  };
  auto w = std::make_shared<Wait>();
  w->done = std::move(done);
  {
    std::lock_guard lock(m_);
    if (!signalled_) {
      w->timer = std::make_unique<boost::asio::steady_timer>(Runtime::get().io(), timeout);
      w->timer->async_wait([w](const boost::system::error_code& ec) {
        if (!ec) w->finish(false);
      });
      waiters_.push_back([w] { w->finish(true); });
      return;
    }
  }
  w->finish(true);
}

// ---- State -------------------------------------------------------------------------------------

SidecarState new_sidecar_state() { return std::make_shared<SidecarStateBox>(); }

void hold_engine(SidecarFields& s, const Engine& engine) {
  s.child = engine.process;
  s.exit_notify = engine.exited;
}

bool engine_held(const SidecarState& state) {
  auto g = state->lock();
  return g && (*g)->child != nullptr;
}

// ---- Marking a dead engine's work ----------------------------------------------------------

namespace {

std::mutex g_mark_lock;
MarkInterrupted g_mark;

Result<std::uint64_t> mark_interrupted(const fs::path& db) {
  MarkInterrupted fn;
  {
    std::lock_guard lock(g_mark_lock);
    fn = g_mark;
  }
  if (!fn) return fail("the state database cannot be written");
  return fn(db);
}

std::mutex g_output_lock;
EngineOutputLine g_output_handler;

void on_output_line(std::string_view line) {
  EngineOutputLine fn;
  {
    std::lock_guard lock(g_output_lock);
    fn = g_output_handler;
  }
  if (fn) fn(line);
}

std::string errno_text(int err) { return std::strerror(err); }

// The engine log: one file per engine process, lines written whole under its own mutex.
class EngineLog {
 public:
  explicit EngineLog(int fd) : fd_(fd) {}
  ~EngineLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  void line(std::string_view tag, std::string_view text) {
    std::string l;
    l.reserve(tag.size() + text.size() + 2);
    l += tag;
    l += text;
    l += '\n';
    write(l);
  }
  void write(const std::string& l) {
    auto g = mutex_.lock();
    if (!g) return;  // broken: the line is dropped
    std::size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::write(fd_, l.data() + off, l.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a failed write loses the line
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  PoisonMutex<int> mutex_;
};

// What the output task of one engine does with its events.
struct OutputTask {
  std::shared_ptr<ExitNotifier> notifier;
  std::weak_ptr<SidecarStateBox> state;
  std::shared_ptr<EngineLog> log;

  void on_event(ProcessEvent ev) {
    switch (ev.kind) {
      case ProcessEvent::Kind::Stdout:
        log->line("[stdout] ", ev.text);
        on_output_line(ev.text);
        break;
      case ProcessEvent::Kind::Stderr:
        log->line("[stderr] ", ev.text);
        break;
      case ProcessEvent::Kind::Error:
      case ProcessEvent::Kind::Closed:
        break;
      case ProcessEvent::Kind::Terminated:
        ended(ev.code, ev.signal);
        break;
    }
  }

  void ended(std::optional<int> code, std::optional<int> signal) {
    // None: no longer the current engine (or the state's lock is broken); Some(false): nothing was
    // marked (a restart is under way, or the marking failed); Some(true): running work marked.
    std::optional<bool> reconciled;
    bool current = false;
    bool respawning = false;
    if (auto st = state.lock()) {
      if (auto g = st->lock()) {
        if ((*g)->exit_notify == notifier) {
          current = true;
          (*g)->child.reset();
          respawning = (*g)->respawning;
        }
      }
    }
    if (current) {
      reconciled = respawning ? false : mark_interrupted(db::state_db_path()).has_value();
    }
    log->write(terminated_line(code, signal, reconciled));
    // Signalled only now: whoever waits for this engine finds its running work already marked.
    notifier->notify();
  }
};

Result<fs::path> self_exe_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return self.parent_path();
}

}  // namespace

void set_engine_output_handler(EngineOutputLine fn) {
  std::lock_guard lock(g_output_lock);
  g_output_handler = std::move(fn);
}

void set_mark_interrupted(MarkInterrupted fn) {
  std::lock_guard lock(g_mark_lock);
  g_mark = std::move(fn);
}

std::string terminated_line(std::optional<int> code, std::optional<int> signal, std::optional<bool> reconciled) {
  return fmt::format("[terminated] code={} signal={} reconciled={}\n", debug_value(code), debug_value(signal),
                     debug_value(reconciled));
}

// ---- Commands -------------------------------------------------------------------------------

namespace {
std::mutex g_override_lock;
std::function<Result<EngineCommand>()> g_override;
}  // namespace

void set_sidecar_command_override(std::function<Result<EngineCommand>()> make) {
  std::lock_guard lock(g_override_lock);
  g_override = std::move(make);
}

Result<EngineCommand> sidecar_command() {
  {
    std::lock_guard lock(g_override_lock);
    if (g_override) return g_override();
  }
  auto dir = self_exe_dir();
  if (!dir) return fail(fmt::format("sidecar config error: {}", dir.error()));
  EngineCommand cmd;
  cmd.program = *dir / "orvik-sidecar";
  return cmd;
}

void apply_key_env(EngineCommand& cmd) {
  for (auto& [k, v] : keychain::key_environment()) cmd.set_env(k, v);
}

Result<Engine> spawn_sidecar(const SidecarState& state) { return spawn_sidecar_with(state, sidecar_command()); }

Result<Engine> spawn_sidecar_with(const SidecarState& state, Result<EngineCommand> command) {
  fs::path db_path = db::state_db_path();
  auto parent = db::parent_of(db_path);
  if (!parent) return fail(db::kNoParentDirectory);
  fs::path logs = *parent / "logs";
  {
    std::error_code ec;
    fs::create_directories(logs, ec);
    if (!ec && !fs::is_directory(logs)) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return fail(fmt::format("cannot create sidecar log dir {}: {}", logs.string(), ec.message()));
  }
  double now = unix_seconds_f64();
  auto secs = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  fs::path log_path = logs / fmt::format("sidecar-{}.log", secs);
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("cannot open sidecar log {}: {}", log_path.string(), errno_text(errno)));
  auto log = std::make_shared<EngineLog>(fd);
  if (!command) return fail(command.error());
  EngineCommand cmd = std::move(*command);
  apply_key_env(cmd);
  // The engine resolves the database as we do; it is told the resolved path all the same.
  cmd.set_env("ORVIK_STATE_DB", db_path.string());
  auto task = std::make_shared<OutputTask>();
  task->notifier = std::make_shared<ExitNotifier>();
  task->state = state;
  task->log = log;
  auto proc = spawn_process(cmd, [task](ProcessEvent ev) { task->on_event(std::move(ev)); });
  if (!proc) return fail(fmt::format("sidecar spawn failed: {}", proc.error()));
  return Engine{*proc, task->notifier};
}

Status send_sidecar_request(Process& child, const protocol::SidecarRequest& request) {
  std::string line;
  if (auto st = protocol::serialize_sidecar_request(request, line); !st) {
    return fail(fmt::format("JSON serialization failed: {}", st.error()));
  }
  line += '\n';
  if (auto st = child.write_all(line); !st) return fail(fmt::format("stdin write failed: {}", st.error()));
  return {};
}

Status start_on_engine(const SidecarState& state, const protocol::SidecarRequest& request) {
  // A run the engine could not record is refused here, with the reason and what to do, rather
  // than handed over to do nothing. Checked before the lock: it may wait for a busy database.
  if (auto usable = db::check_state_db_usable(db::state_db_path()); !usable) return usable;
  auto g = state->lock();
  if (!g) return fail(g.error());
  auto& s = **g;
  if (s.respawning) return fail(kRestartingRefusal);
  if (!s.child) {
    auto e = spawn_sidecar(state);
    if (!e) return fail(e.error());
    hold_engine(s, *e);
  }
  return send_sidecar_request(*s.child, request);
}

Status cancel_on_engine(const SidecarState& state, const std::string& job_id) {
  auto g = state->lock();
  if (!g) return fail(g.error());
  auto& s = **g;
  if (!s.child) return fail(kNotRunning);
  return send_sidecar_request(*s.child, protocol::CancelRequest{job_id});
}

std::optional<std::string> ensure_engine_started(const SidecarState& state, bool* started) {
  if (started) *started = false;
  auto g = state->lock();
  if (!g) return g.error();
  auto& s = **g;
  if (s.child) return std::nullopt;
  auto e = spawn_sidecar(state);
  if (!e) return e.error();
  hold_engine(s, *e);
  if (started) *started = true;
  return std::nullopt;
}

namespace {

// The second half of a restart, after the old engine was taken out of the state (and `respawning`
// set) under the lock: stop the old engine, start the new one, hold it.
Status finish_respawn(const SidecarState& state, std::shared_ptr<Process> old,
                      std::shared_ptr<ExitNotifier> old_notify) {
  (void)send_sidecar_request(*old, protocol::ShutdownRequest{});
  bool ended = old_notify && old_notify->wait_for(kEngineStopWait);
  if (!ended) (void)old->kill();
  auto e = spawn_sidecar(state);
  {
    auto g = state->lock();
    if (!g) return fail(g.error());
    auto& s = **g;
    s.respawning = false;
    // An engine that has already ended again is not held (its output task has found it was not
    // current and left everything alone); the next starter starts a fresh one.
    if (e && !e->process->exited()) hold_engine(s, *e);
  }
  old.reset();
  if (!e) return fail(e.error());
  return {};
}

}  // namespace

Status respawn_sidecar(const SidecarState& state) {
  std::shared_ptr<Process> old;
  std::shared_ptr<ExitNotifier> old_notify;
  {
    auto g = state->lock();
    if (!g) return fail(g.error());
    auto& s = **g;
    if (!s.child) return {};
    if (s.respawning) return fail(kRespawnInProgress);
    s.respawning = true;
    old_notify = std::exchange(s.exit_notify, nullptr);
    old = std::exchange(s.child, nullptr);
  }
  return finish_respawn(state, std::move(old), std::move(old_notify));
}

Result<KeyChangeRestart> restart_after_key_change(const SidecarState& state, const std::function<bool()>& run_going,
                                                  std::chrono::milliseconds respawn_wait) {
  std::shared_ptr<Process> old;
  std::shared_ptr<ExitNotifier> old_notify;
  auto deadline = std::chrono::steady_clock::now() + respawn_wait;
  for (;;) {
    {
      auto g = state->lock();
      if (!g) return fail(g.error());
      auto& s = **g;
      if (!s.respawning) {
        if (!s.child) return KeyChangeRestart{false, false};
        // Asked and acted on under the one lock: no run can start between the answer and the stop.
        if (run_going()) return KeyChangeRestart{false, true};
        s.respawning = true;
        old_notify = std::exchange(s.exit_notify, nullptr);
        old = std::exchange(s.child, nullptr);
        break;
      }
    }
    // Another restart is under way and may have started its engine before this change was
    // written: wait for it, then restart that engine too.
    if (std::chrono::steady_clock::now() >= deadline) return fail(kRespawnInProgress);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (auto st = finish_respawn(state, std::move(old), std::move(old_notify)); !st) return fail(st.error());
  return KeyChangeRestart{true, false};
}

void kill_held_engine(const SidecarState& state) {
  std::shared_ptr<Process> child;
  {
    auto g = state->lock_even_if_poisoned();
    child = std::exchange(g->child, nullptr);
  }
  if (child) (void)child->kill();
}

void shutdown_sidecar_and_exit(const SidecarState& state, std::function<void(int)> exit_app) {
  std::shared_ptr<ExitNotifier> notify;
  {
    auto g = state->lock_even_if_poisoned();
    if (g->child) {
      (void)send_sidecar_request(*g->child, protocol::ShutdownRequest{});
      notify = g->exit_notify;
    }
  }
  auto finish = [state, exit_app = std::move(exit_app)](bool signalled) {
    if (!signalled) kill_held_engine(state);
    exit_app(0);
  };
  if (!notify) {
    // No engine held: there is no end to wait for.
    Runtime::get().spawn([finish] { finish(true); });
    return;
  }
  notify->async_wait(kEngineStopWait, std::move(finish));
}

}  // namespace orvik::sidecar
