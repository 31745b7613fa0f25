/*
 * Starts a child with its standard streams on pipes and reports what it writes and how it ends.
 * spawn_child() does the starting and hands back raw descriptors; spawn_process() builds on it,
 * splitting them between a Process handle, which keeps the input end, and a Reader on a detached
 * thread, which keeps the output ends and reaps the child. The two share only a mutex and an
 * exited flag, so the handle may be dropped while the reader works on. Events come from the reader
 * thread alone, with Closed as the last.
 */
#include "sidecar/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "common/panic.hpp"
#include "common/utf8.hpp"

extern char** environ;

namespace orvik::sidecar {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// Longest piece of output handed out as one event when the child writes no line feed.
constexpr std::size_t kMaxLine = 1 << 20;

// Sole owner of one descriptor, with -1 for none. release() gives it up without closing, for
// handing over to a struct that closes it itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  // O_CLOEXEC is set in the same call that makes the pipe, so a process started by another thread
  // in between cannot inherit the ends. On failure `r` and `w` keep what they held.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  // Stays -1 when the kernel refuses the call. pump() then leaves the pid out of its poll and
  // relies on the pipes closing.
  return static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

struct Stream {
  Fd fd;
  std::string buf;
  ProcessEvent::Kind kind;
  bool open() const { return fd.get() >= 0; }
};

struct Reader {
  pid_t pid;
  Stream out, err;
  Fd pidfd;
  std::shared_ptr<std::mutex> reap_mutex;
  std::shared_ptr<std::atomic<bool>> exited;
  std::function<void(ProcessEvent)> on_event;

  void emit(ProcessEvent::Kind k, std::string_view text) {
    on_event(ProcessEvent{k, utf8_lossy(text), std::nullopt, std::nullopt});
  }

  // Emits each complete line and keeps the unfinished tail for the next read: "a\nb\nc" gives
  // "a\n" and "b\n" and leaves "c". With `all` the tail goes out as well, without a line feed.
  void flush_lines(Stream& s, bool all) {
    std::size_t start = 0;
    for (;;) {
      auto nl = s.buf.find('\n', start);
      if (nl == std::string::npos) break;
      emit(s.kind, std::string_view(s.buf).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    s.buf.erase(0, start);
    // Only a tail without a line feed gets here. Cutting it into 1 MiB pieces bounds the buffer
    // when the child never ends its line.
    while (s.buf.size() >= kMaxLine) {
      emit(s.kind, std::string_view(s.buf).substr(0, kMaxLine));
      s.buf.erase(0, kMaxLine);
    }
    if (all && !s.buf.empty()) {
      emit(s.kind, s.buf);
      s.buf.clear();
    }
  }

  // Reads what is there; closes the stream at its end.
  void read_some(Stream& s) {
    char buf[16384];
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      s.buf.append(buf, static_cast<std::size_t>(n));
      flush_lines(s, false);
      return;
    }
    // The stream stays open and the next poll brings it back. Any other failure is reported and
    // then handled like the end of the stream.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) on_event(ProcessEvent{ProcessEvent::Kind::Error, errno_text(errno), std::nullopt, std::nullopt});
    flush_lines(s, true);
    // Closing makes open() false, which takes the stream out of pump()'s poll set and in the end
    // finishes its loop.
    s.fd.reset();
  }

  // Polls the open pipes (and the pid fd when asked) until `deadline`; false on timeout.
  bool pump(std::optional<Clock::time_point> deadline, bool watch_pid) {
    while (out.open() || err.open()) {
      pollfd fds[3];
      int n = 0;
      // Slots are given out in order, so each index records where a descriptor landed, or -1 if it
      // is absent. With standard output closed, standard error gets slot 0 and the pid slot 1.
      int io = -1, ie = -1, ip = -1;
      if (out.open()) fds[io = n++] = {out.fd.get(), POLLIN, 0};
      if (err.open()) fds[ie = n++] = {err.fd.get(), POLLIN, 0};
      if (watch_pid && pidfd.get() >= 0) fds[ip = n++] = {pidfd.get(), POLLIN, 0};
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return false;
        wait_ms = static_cast<int>(left);
      }
      int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) return false;
      // Any event counts, not just POLLIN: a hang-up must lead to a read that returns 0, or the
      // stream would never close.
      if (io >= 0 && fds[io].revents) read_some(out);
      if (ie >= 0 && fds[ie].revents) read_some(err);
      // Checked after the reads, but a pipe may hold more than the one piece just read. run()
      // therefore pumps again after a false.
      if (ip >= 0 && fds[ip].revents) return false;  // the child ended while its pipes stay open
    }
    return true;
  }

  void reap() {
    int status = 0;
    pid_t r;
    {
      // kill() takes the same mutex. Collecting the child and setting the flag under it means
      // kill() sees either a pid that is still ours or exited, never a pid the system may have
      // given to another process.
      std::lock_guard lock(*reap_mutex);
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      exited->store(true);
    }
    ProcessEvent ev{ProcessEvent::Kind::Terminated, {}, std::nullopt, std::nullopt};
    // A normal end fills `code` and a signal fills `signal`, so SIGKILL gives signal 9 and no
    // code. If waitpid() failed, both stay empty.
    if (r == pid) {
      if (WIFEXITED(status)) ev.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) ev.signal = WTERMSIG(status);
    }
    on_event(std::move(ev));
  }

  void run() {
    set_thread_name("engine-output");
    auto failed = catch_panic([&] {
      // Normally both pipes end with the process. A grandchild holding them open must not keep
      // the end from being reported, so a live pid fd cuts the wait short.
      if (!pump(std::nullopt, true)) {
        // The pid is no longer watched, since its descriptor stays readable and would end the wait
        // at once. Output already in the pipes is read for up to half a second before the end is
        // reported.
        pump(Clock::now() + std::chrono::milliseconds(500), false);
      }
      reap();
      // Returns at once when both pipes are closed. Otherwise output may still arrive for up to
      // two seconds, so output events can follow Terminated, though never Closed.
      pump(Clock::now() + std::chrono::seconds(2), false);
      flush_lines(out, true);
      flush_lines(err, true);
    });
    // A failure before reap() finished would leave a zombie, so the child is collected here,
    // without a Terminated event. If the flag is set this is skipped, because the pid may have
    // been reused.
    if (failed && !exited->load()) {
      std::lock_guard lock(*reap_mutex);
      ::waitpid(pid, nullptr, 0);
      exited->store(true);
    }
    on_event(ProcessEvent{ProcessEvent::Kind::Closed, {}, std::nullopt, std::nullopt});
  }
};

std::vector<std::string> build_env(const EngineCommand& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : cmd.env) replaced = replaced || k == name;
    // An inherited variable that the command also sets is left out, so its name appears once. An
    // entry without "=" is compared as a whole.
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

void EngineCommand::set_env(std::string name, std::string value) {
  // Replaces an existing value in place, so a name set twice through here keeps one entry and the
  // last value.
  for (auto& [k, v] : env) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Process::~Process() { close_stdin(); }

void Process::close_stdin() {
  // Waits for a write in progress, so the descriptor number cannot be closed and reused beneath
  // it. Calling again does nothing.
  std::lock_guard lock(write_mutex_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Status Process::write_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  std::lock_guard lock(write_mutex_);
  // After a partial write the child holds the start of a message, and more bytes would be read as
  // its continuation. A write that failed before its first byte does not set this flag.
  if (stdin_broken_) return fail("an earlier write to the engine did not complete");
  if (stdin_fd_ < 0) return fail(errno_text(EPIPE));
  auto deadline = Clock::now() + timeout;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(stdin_fd_, bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      int err = errno;
      if (written > 0) stdin_broken_ = true;
      return fail(errno_text(err));
    }
    // Reached only when the pipe is full. The deadline covers the whole call and does not restart
    // with each piece the child takes.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Part of a line may be in the pipe: nothing more may follow it.
      if (written > 0) stdin_broken_ = true;
      return fail(fmt::format("the engine took no input for {} seconds", timeout.count() / 1000));
    }
    pollfd p{stdin_fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return {};
}

Status Process::kill() {
  std::lock_guard lock(*reap_mutex_);
  if (exited_->load()) return fail(errno_text(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return fail(errno_text(errno));
  return {};
}

Result<SpawnedChild> spawn_child(const EngineCommand& cmd) {
  ignore_sigpipe();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || (!cmd.stdin_null && !make_pipe(in_r, in_w))) {
    return fail(errno_text(errno));
  }
  // Room for a large answer at once (an assessment of a long book is about a megabyte): with the
  // usual 64 KiB the engine waits on every piece until it is read. The system's limit may refuse
  // it, which leaves the usual size.
  (void)::fcntl(out_r.get(), F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.stdin_null) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  }
  // The copies made by dup2 lack O_CLOEXEC and so survive the exec. They must be made before the
  // descriptors from 3 up are closed.
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  // Nothing else crosses over: the libraries' sockets are not close-on-exec, and a child holding
  // one keeps a connection the server has closed open to its peer, which then waits on it forever.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Our ignored SIGPIPE must not be inherited: the engine gets default dispositions.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program.string());
  for (const auto& a : cmd.args) argv_s.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once `argv_s` is complete, as growing it would move the strings.
  // `env_s` follows the same rule, and both must live until posix_spawn() returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = build_env(cmd);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn() returns the error number itself and does not report through errno.
  if (rc != 0) return fail(errno_text(rc));
  SpawnedChild child;
  child.pid = pid;
  // Only our ends are released into the result; with stdin_null this one is -1. The child's ends
  // close when this function returns, without which our own copies of the write ends would keep
  // the output pipes from ever reaching their end.
  child.stdin_fd = in_w.release();
  child.stdout_fd = out_r.release();
  child.stderr_fd = err_r.release();
  child.pidfd = open_pidfd(pid);
  return child;
}

SpawnedChild::~SpawnedChild() {
  for (int fd : {stdin_fd, stdout_fd, stderr_fd, pidfd})
    if (fd >= 0) ::close(fd);
}

SpawnedChild::SpawnedChild(SpawnedChild&& o) noexcept
    : pid(std::exchange(o.pid, -1)),
      stdin_fd(std::exchange(o.stdin_fd, -1)),
      stdout_fd(std::exchange(o.stdout_fd, -1)),
      stderr_fd(std::exchange(o.stderr_fd, -1)),
      pidfd(std::exchange(o.pidfd, -1)) {}

Result<std::shared_ptr<Process>> spawn_process(const EngineCommand& cmd, std::function<void(ProcessEvent)> on_event) {
  auto child = spawn_child(cmd);
  if (!child) return fail(child.error());
  pid_t pid = child->pid;
  Fd in_w(std::exchange(child->stdin_fd, -1));
  Fd out_r(std::exchange(child->stdout_fd, -1));
  Fd err_r(std::exchange(child->stderr_fd, -1));
  Fd pidfd(std::exchange(child->pidfd, -1));

  std::shared_ptr<Process> p(new Process());
  p->pid_ = pid;
  if (!cmd.stdin_null) {
    // write_all() needs a non-blocking pipe to keep its timeout. The child's read end has its own
    // flags and still blocks.
    int fl = ::fcntl(in_w.get(), F_GETFL);
    ::fcntl(in_w.get(), F_SETFL, fl | O_NONBLOCK);
    p->stdin_fd_ = in_w.release();
  }
  p->reap_mutex_ = std::make_shared<std::mutex>();
  p->exited_ = std::make_shared<std::atomic<bool>>(false);

  auto reader = std::make_shared<Reader>();
  reader->pid = pid;
  reader->out = Stream{std::move(out_r), {}, ProcessEvent::Kind::Stdout};
  reader->err = Stream{std::move(err_r), {}, ProcessEvent::Kind::Stderr};
  reader->pidfd = std::move(pidfd);
  reader->reap_mutex = p->reap_mutex_;
  reader->exited = p->exited_;
  reader->on_event = std::move(on_event);
  // The lambda's reference keeps the Reader alive until run() returns, so nothing has to join the
  // thread.
  std::thread([reader] { reader->run(); }).detach();
  return p;
}

}  // namespace orvik::sidecar
