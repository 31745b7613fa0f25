/*
 * Makes one start of the program the holder of a Unix socket and lets later starts pass it their
 * arguments and folder. acquire() works under a file lock: it first tries to connect as a client,
 * and binds the socket itself only when that connect fails. The listening descriptor then waits in
 * Impl until listen() gives it to an asio acceptor, after which accept_loop and serve_one read one
 * JSON line per connection, run the callback and answer. Pending handlers share ownership of Impl,
 * whose mutex guards the descriptor, acceptor and callback. release() closes whichever of the two
 * is held and removes the socket file.
 */
#include "shell/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/base_dirs.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "platform/folders.hpp"

namespace orvik::shell {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

struct SingleInstance::Impl {
  // Owned here only until listen() passes it to the acceptor; -1 from then on, so it is closed
  // once.
  int fd = -1;
  std::filesystem::path path;
  std::unique_ptr<local::acceptor> acceptor;
  OnSecond on_second;
  std::mutex mu;
};

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool fill_addr(const std::filesystem::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Sends the hand-over and waits (at most 5 s) for the first instance's "ok".
Result<bool> hand_over(const std::filesystem::path& path, const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr;
  if (!fill_addr(path, addr)) return fail("single-instance socket path too long");
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  // A failed connect is no error: false tells acquire() that nobody listens and it may take the
  // socket over.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // The line feed ends the message for serve_one. JSON escapes line feeds inside strings, so an
  // argument containing one cannot cut it short.
  std::string msg = to_compact(Json{{"args", args}, {"cwd", cwd}}) + "\n";
  std::size_t off = 0;
  while (off < msg.size()) {
    // send may take only part of the message, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that ends the process.
    ssize_t n = ::send(s.get(), msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return fail(fmt::format("hand-over to the running instance failed: {}", std::strerror(errno)));
    off += static_cast<std::size_t>(n);
  }
  pollfd pfd{s.get(), POLLIN, 0};
  if (::poll(&pfd, 1, 5000) <= 0) return fail("the running instance did not answer");
  char buf[8] = {};
  ::recv(s.get(), buf, sizeof buf - 1, 0);
  return true;
}

}  // namespace

std::filesystem::path SingleInstance::socket_path(std::string_view identifier) {
  std::filesystem::path dir;
  // An unset, empty or relative value is passed over, so the socket never depends on the working
  // folder.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    dir = r;
  } else if (auto t = platform::private_temp_root()) {
    dir = *t;
  } else {
    dir = temp_dir();
  }
  return dir / fmt::format("{}.sock", identifier);
}

Result<std::optional<SingleInstance>> SingleInstance::acquire(std::string_view identifier,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd) {
  auto path = socket_path(identifier);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The lock file orders two starts at the same moment: one binds, the other hands over.
  auto lock_path = path;
  lock_path.replace_extension(".lock");
  // The lock lasts until this descriptor closes on return, so it covers the connect attempt, the
  // unlink, the bind and the listen as one step.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail(fmt::format("single-instance lock {}: {}", lock_path.string(), std::strerror(errno)));
  if (::flock(lock.get(), LOCK_EX) != 0) return fail(fmt::format("single-instance lock: {}", std::strerror(errno)));

  auto handed = hand_over(path, args, cwd);
  // A peer that accepted the connection but did not answer ends up here, before the unlink, so its
  // socket file stays in place.
  if (!handed) return fail(handed.error());
  if (*handed) return std::optional<SingleInstance>();

  // No one listens: any socket file there is stale.
  ::unlink(path.c_str());
  sockaddr_un addr;
  if (!fill_addr(path, addr)) return fail("single-instance socket path too long");
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  // The socket file gets its mode at bind, so the mask must be set before it: group and others get
  // no access. The mask belongs to the whole process and is put back at once.
  mode_t old = ::umask(0077);
  int rc = ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return fail(fmt::format("single-instance socket {}: {}", path.string(), std::strerror(errno)));
  // From here a later start can connect and wait in the queue, even before
  // SingleInstance::listen() begins to accept.
  if (::listen(s.get(), 8) != 0) return fail(fmt::format("listen: {}", std::strerror(errno)));
  auto impl = std::make_shared<Impl>();
  impl->fd = s.release();
  impl->path = path;
  return std::optional<SingleInstance>(SingleInstance(std::move(impl)));
}

SingleInstance::SingleInstance(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() { release(); }

namespace {

void serve_one(std::shared_ptr<SingleInstance::Impl> impl, std::shared_ptr<local::socket> sock) {
  // Caps a message at 64 KiB: if no line feed comes within that, the read fails and the connection
  // closes without an answer.
  auto buf = std::make_shared<asio::streambuf>(64 * 1024);
  asio::async_read_until(*sock, *buf, '\n', [impl, sock, buf](boost::system::error_code ec, std::size_t) {
    if (ec) return;
    std::string line((std::istreambuf_iterator<char>(buf.get())), {});
    // Unreadable input becomes a null value, so the callback still runs, with no arguments and an
    // empty folder.
    Json j = parse_lenient(line).value_or(Json());
    std::vector<std::string> args;
    std::string cwd;
    if (j.is_object()) {
      if (j.contains("args") && j["args"].is_array())
        for (const auto& a : j["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
      if (j.contains("cwd") && j["cwd"].is_string()) cwd = j["cwd"].get<std::string>();
    }
    SingleInstance::OnSecond cb;
    {
      // The callback is copied under the mutex and called outside it, so it may itself call
      // release(), which takes the same mutex.
      std::lock_guard lk(impl->mu);
      cb = impl->on_second;
    }
    if (cb) cb(std::move(args), std::move(cwd));
    // Written only after the callback returns, so a slow callback uses up the sender's 5 seconds.
    // The shared string keeps the bytes alive until the write ends.
    auto ok = std::make_shared<std::string>("ok\n");
    asio::async_write(*sock, asio::buffer(*ok), [sock, ok](boost::system::error_code, std::size_t) {});
  });
}

void accept_loop(std::shared_ptr<SingleInstance::Impl> impl) {
  std::lock_guard lk(impl->mu);
  // release() resets the acceptor, which ends the loop here if a handler comes round afterwards.
  if (!impl->acceptor) return;
  auto sock = std::make_shared<local::socket>(Runtime::get().io());
  impl->acceptor->async_accept(*sock, [impl, sock](boost::system::error_code ec) {
    // Closing the acceptor ends the loop; after other errors it goes on to the next accept.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec) serve_one(impl, sock);
    accept_loop(impl);
  });
}

}  // namespace

void SingleInstance::listen(OnSecond on_second) {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->on_second = std::move(on_second);
    if (!impl_->acceptor && impl_->fd >= 0) {
      impl_->acceptor = std::make_unique<local::acceptor>(Runtime::get().io(), local(), impl_->fd);
      impl_->fd = -1;
    }
  }
  // Called after the block above has let go of the mutex, because accept_loop locks it again.
  accept_loop(impl_);
}

void SingleInstance::release() {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  if (impl_->acceptor) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
    impl_->acceptor.reset();
  }
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
  if (!impl_->path.empty()) {
    ::unlink(impl_->path.c_str());
    // With the path cleared, a second release() cannot remove a socket that a newer instance has
    // since bound there.
    impl_->path.clear();
  }
}

}  // namespace orvik::shell
