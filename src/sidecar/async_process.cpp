/*
 * Runs a child process to its end and resumes the waiting coroutine with its output.
 * run_child_async spawns the child and launches a ChildRun, which reads both pipes, watches for
 * the exit and runs the deadline side by side. The run finishes once both streams are closed and
 * the child is reaped, whichever comes last; a timeout or cancellation only hurries these along
 * and ends by the same path. After launch, the run is kept alive by the shared pointers in its
 * pending handlers.
 */
#include "sidecar/async_process.hpp"

#include <array>
#include <csignal>
#include <sys/wait.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/utf8.hpp"

namespace orvik::sidecar {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Done = std::function<void(Result<ChildOutput>)>;

// One run. Every handler runs on the strand, so the child is reaped and killed in one order and
// a kill never reaches a reused pid.
class ChildRun : public std::enable_shared_from_this<ChildRun> {
 public:
  ChildRun(SpawnedChild child, ChildLimits limits, Done done)
      : strand_(asio::make_strand(Runtime::get().tasks())),
        pid_(child.pid),
        out_(strand_, std::exchange(child.stdout_fd, -1)),
        err_(strand_, std::exchange(child.stderr_fd, -1)),
        exit_(strand_),
        deadline_(strand_),
        poll_(strand_),
        limits_(std::move(limits)),
        done_(std::move(done)) {
    if (child.pidfd >= 0) exit_.assign(std::exchange(child.pidfd, -1));
    if (child.stdin_fd >= 0) ::close(std::exchange(child.stdin_fd, -1));  // nothing is ever written
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void launch() {
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->start(); });
  }

 private:
  void start() {
    auto self = shared_from_this();
    read(out_, out_buf_, false);
    read(err_, err_buf_, true);
    watch_exit();
    deadline_.expires_after(limits_.time_limit);
    deadline_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->stop(ChildEnd::TimedOut);
    });
    if (limits_.cancel) {
      // A weak pointer, so a token that outlives the run does not keep it alive; the stop is
      // posted to take its turn on the strand.
      std::weak_ptr<ChildRun> weak = self;
      limits_.cancel->on_cancel([weak] {
        if (auto run = weak.lock()) asio::post(run->strand_, [run] { run->stop(ChildEnd::Cancelled); });
      });
    }
  }

  using Buffer = std::array<char, 64 * 1024>;

  void read(asio::posix::stream_descriptor& s, Buffer& buf, bool is_err) {
    auto self = shared_from_this();
    s.async_read_some(asio::buffer(buf), [self, &s, &buf, is_err](const boost::system::error_code& ec, std::size_t n) {
      if (n > 0) self->take(std::string_view(buf.data(), n), is_err);
      // Checking stopping_ matters when a read had already completed as stop() cancelled: cancel
      // reaches pending reads only, and a new one could wait on a grandchild's pipe.
      if (ec || self->stopping_) {
        if (is_err && !self->err_line_.empty()) self->hand_out_line(std::exchange(self->err_line_, {}));
        boost::system::error_code ignored;
        s.close(ignored);
        --self->open_streams_;
        self->maybe_finish();
        return;
      }
      self->read(s, buf, is_err);
    });
  }

  void take(std::string_view bytes, bool is_err) {
    if (!is_err) {
      // Kept as raw bytes until the end, since a read may split a UTF-8 character in two.
      raw_out_.append(bytes);
      return;
    }
    // Reads need not end at line ends: "ab\ncd" hands out "ab\n" and keeps "cd" for the next read
    // or the end of the stream.
    for (char c : bytes) {
      err_line_.push_back(c);
      if (c == '\n') hand_out_line(std::exchange(err_line_, {}));
    }
  }

  void hand_out_line(const std::string& line) {
    if (limits_.on_stderr_line) limits_.on_stderr_line(utf8_lossy(line));
  }

  void watch_exit() {
    auto self = shared_from_this();
    if (exit_.is_open()) {
      exit_.async_wait(asio::posix::stream_descriptor::wait_read, [self](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->try_reap();
        if (!self->reaped_) self->poll_exit();  // a pidfd that gave up: poll instead
      });
      return;
    }
    poll_exit();
  }

  // Without a pidfd the end is looked for on a short timer.
  void poll_exit() {
    auto self = shared_from_this();
    poll_.expires_after(std::chrono::milliseconds(50));
    poll_.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;
      self->try_reap();
      if (!self->reaped_) self->poll_exit();
    });
  }

  void try_reap() {
    if (reaped_) return;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return;
    // A waitpid error counts as reaped too, leaving code and signal unset; otherwise the run would
    // never finish.
    reaped_ = true;
    if (r == pid_) {
      if (WIFEXITED(status)) output_.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) output_.signal = WTERMSIG(status);
    }
    boost::system::error_code ignored;
    exit_.close(ignored);
    maybe_finish();
  }

  // The time limit or a cancellation: the child is killed and its pipes closed (a grandchild may
  // still hold them); the wait ends once it is reaped.
  void stop(ChildEnd why) {
    // The first cause stands: a cancellation after a timeout leaves `end` at TimedOut.
    if (finished_ || stopping_) return;
    stopping_ = true;
    output_.end = why;
    if (!reaped_) ::kill(pid_, SIGKILL);
    boost::system::error_code ignored;
    // The cancelled reads complete with an error, and their handlers close the streams and count
    // open_streams_ down.
    out_.cancel(ignored);
    err_.cancel(ignored);
  }

  void maybe_finish() {
    if (finished_ || open_streams_ > 0 || !reaped_) return;
    finished_ = true;
    // A pending timer holds a shared pointer to the run, so without this the run would stay in
    // memory until the deadline, ten minutes by default.
    deadline_.cancel();
    poll_.cancel();
    output_.stdout_text = utf8_lossy(raw_out_);
    auto done = std::move(done_);
    done(std::move(output_));
  }

  Strand strand_;
  pid_t pid_;
  asio::posix::stream_descriptor out_, err_, exit_;
  asio::steady_timer deadline_, poll_;
  ChildLimits limits_;
  Done done_;
  Buffer out_buf_{}, err_buf_{};
  std::string raw_out_, err_line_;
  ChildOutput output_;
  int open_streams_ = 2;
  bool reaped_ = false, stopping_ = false, finished_ = false;
};

}  // namespace

Task<Result<ChildOutput>> run_child_async(EngineCommand cmd, ChildLimits limits) {
  auto child = spawn_child(cmd);
  if (!child) co_return fail(child.error());
  auto ex = co_await asio::this_coro::executor;
  auto spawned = std::make_shared<SpawnedChild>(std::move(*child));
  // Named before it is awaited (see common/async.hpp).
  auto initiate = [ex](auto handler, std::shared_ptr<SpawnedChild> c, ChildLimits l) {
    // std::function needs a copyable target and the coroutine's handler can only be moved, so it
    // sits behind a shared pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    Done done = [ex, shared](Result<ChildOutput> r) {
      // Posts the result to the caller's executor, so the coroutine resumes there and not on the
      // run's strand.
      asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
    };
    std::make_shared<ChildRun>(std::move(*c), std::move(l), std::move(done))->launch();
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<ChildOutput>)>(
      std::move(initiate), asio::use_awaitable, std::move(spawned), std::move(limits));
}

}  // namespace orvik::sidecar
