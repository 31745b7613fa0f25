#include "sidecar/oneshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "platform/folders.hpp"
#include "sidecar/engine.hpp"

namespace orvik::sidecar {

namespace fs = std::filesystem;

namespace {

// The runs that may be stopped from their view, by id.
struct CancelRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> runs;
};
CancelRegistry& cancels() {
  static CancelRegistry r;
  return r;
}

class CancelEntry {
 public:
  explicit CancelEntry(std::string id) : id_(std::move(id)), flag_(std::make_shared<std::atomic<bool>>(false)) {
    if (id_.empty()) return;
    std::lock_guard lock(cancels().mu);
    cancels().runs[id_] = flag_;
  }
  ~CancelEntry() {
    if (id_.empty()) return;
    std::lock_guard lock(cancels().mu);
    auto it = cancels().runs.find(id_);
    if (it != cancels().runs.end() && it->second == flag_) cancels().runs.erase(it);
  }
  CancelEntry(const CancelEntry&) = delete;
  CancelEntry& operator=(const CancelEntry&) = delete;
  bool cancelled() const { return flag_->load(); }

 private:
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  bool closed = false;
};

// Runs the engine to its end, or until the time limit or a cancel stops it.
Result<std::string> run_collecting(const OneShot& run, const EngineCommand& cmd,
                                   std::function<void(const std::string&)> on_stderr) {
  CancelEntry cancel(run.cancel_id);
  auto c = std::make_shared<Collected>();
  auto proc = spawn_process(cmd, [c, on_stderr](ProcessEvent ev) {
    if (ev.kind == ProcessEvent::Kind::Stdout) {
      std::lock_guard lock(c->mu);
      c->out += ev.text;
    } else if (ev.kind == ProcessEvent::Kind::Stderr && on_stderr) {
      on_stderr(ev.text);
    } else if (ev.kind == ProcessEvent::Kind::Closed) {
      std::lock_guard lock(c->mu);
      c->closed = true;
      c->cv.notify_all();
    }
  });
  if (!proc) return fail(fmt::format("{} spawn failed: {}", run.subcommand, proc.error()));
  auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  std::unique_lock lock(c->mu);
  while (!c->closed) {
    c->cv.wait_for(lock, std::chrono::milliseconds(200));
    if (c->closed) break;
    bool late = std::chrono::steady_clock::now() >= deadline;
    if (late || cancel.cancelled()) {
      (void)(*proc)->kill();
      c->cv.wait(lock, [&] { return c->closed; });
      if (late) return fail(fmt::format("{} did not finish in time and was stopped.", run.subcommand));
      return fail(fmt::format("{} was stopped.", run.subcommand));
    }
  }
  return std::move(c->out);
}

}  // namespace

bool cancel_oneshot(const std::string& cancel_id) {
  std::lock_guard lock(cancels().mu);
  auto it = cancels().runs.find(cancel_id);
  if (it == cancels().runs.end()) return false;
  it->second->store(true);
  return true;
}

Result<StagedFile> StagedFile::write(std::string_view kind, std::string_view text, std::string_view message,
                                     std::string_view extension) {
  auto describe = [&](const std::string& why) { return fmt::format(fmt::runtime(message), why); };
  auto root = platform::private_temp_root();
  if (!root) return fail(describe(root.error()));
  auto uuid = uuid_v4();
  if (!uuid) return fail(describe(uuid.error()));
  fs::path path = *root / fmt::format("orvik-{}-{}{}", kind, *uuid, extension);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(describe(std::strerror(errno)));
  StagedFile staged(path);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      return fail(describe(why));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(describe(std::strerror(errno)));
  return staged;
}

StagedFile::~StagedFile() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

std::string StagedFile::arg() const { return utf8_lossy(path_.native()); }

Result<Json> parse_oneshot_reply(std::string_view subcommand, std::string_view stdout_text) {
  std::string decoded = utf8_lossy(stdout_text);
  auto j = parse_strict(trim_unicode(decoded));
  if (!j) return fail(fmt::format("{} returned invalid JSON: {}", subcommand, j.error()));
  return std::move(*j);
}

Result<EngineCommand> oneshot_command(const OneShot& run) {
  auto cmd = sidecar_command();
  if (!cmd) return cmd;
  cmd->args.push_back(run.subcommand);
  for (const auto& a : run.args) cmd->args.push_back(a);
  if (run.with_keys) apply_key_env(*cmd);
  return cmd;
}

Result<Json> run_oneshot_with(const OneShot& run, Result<EngineCommand> cmd,
                              std::function<void(const PdfConvertProgress&)> on_progress) {
  if (!cmd) return fail(cmd.error());
  // One-shot runs never read their input.
  cmd->stdin_null = true;
  std::function<void(const std::string&)> on_stderr;
  if (on_progress) {
    on_stderr = [on_progress](const std::string& chunk) {
      for (const auto& p : collect_progress_lines(chunk)) on_progress(p);
    };
  }
  auto out = run_collecting(run, *cmd, on_stderr);
  if (!out) return fail(out.error());
  return parse_oneshot_reply(run.subcommand, *out);
}

Result<Json> run_oneshot(const OneShot& run) { return run_oneshot_with(run, oneshot_command(run), nullptr); }

Result<Json> run_oneshot_streaming(const OneShot& run, std::function<void(const PdfConvertProgress&)> on_progress) {
  return run_oneshot_with(run, oneshot_command(run), std::move(on_progress));
}

}  // namespace orvik::sidecar
