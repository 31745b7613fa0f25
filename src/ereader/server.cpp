#include "ereader/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/async.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "ereader/http.hpp"

namespace orvik::ereader {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 8191;
constexpr std::size_t kFileChunk = 64 * 1024;

// A file opened for streaming; closed with the object.
struct FileHandle {
  int fd = -1;
  explicit FileHandle(int f) : fd(f) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer watchdog;  // closes the socket when a phase runs out of time
  std::atomic<bool> reading_head{true};  // still waiting for its request: may make room for another
};

void close_on_own_strand(const std::shared_ptr<Connection>& c) {
  asio::post(c->socket.get_executor(), [c] {
    boost::system::error_code ignored;
    c->socket.close(ignored);
  });
}

// Arms the watchdog: when `limit` passes before the next arm, the socket is closed and every
// pending operation on it ends with an error.
void arm(const std::shared_ptr<Connection>& c, std::chrono::milliseconds limit) {
  c->watchdog.expires_after(limit);
  c->watchdog.async_wait([weak = std::weak_ptr<Connection>(c)](boost::system::error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
    }
  });
}

// Writes all of `data`; false when the peer stops receiving or the socket was closed.
Task<bool> write_all(const std::shared_ptr<Connection>& c, const char* data, std::size_t size, ServerLimits limits) {
  while (size > 0) {
    arm(c, limits.inactivity);
    auto [ec, n] = co_await c->socket.async_write_some(asio::buffer(data, size), asio::as_tuple(use_awaitable));
    if (ec || n == 0) co_return false;
    data += n;
    size -= n;
  }
  co_return true;
}

// Serves one request; a delivery of the whole book is counted before the connection closes, so a
// reader that has the book and asks at once finds it counted.
Task<void> serve_connection(std::shared_ptr<Connection> c, std::shared_ptr<const EreaderBook> book,
                            const std::shared_ptr<SendCounters>& counters, ServerLimits limits) {
  std::string request;
  request.reserve(kReadChunk);
  std::array<char, kReadChunk> chunk{};
  arm(c, limits.head);
  for (;;) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (ec && ec != asio::error::eof) co_return;  // failed or timed out: nothing is written
    request.append(chunk.data(), n);
    if (ec == asio::error::eof || n == 0) break;
    if (request.size() >= 4 && request.find("\r\n\r\n") != std::string::npos) break;
    if (request.size() > kHeadLimit) break;
  }
  c->reading_head.store(false);
  const EreaderRoute route = parse_request_line(utf8_lossy(request), book->filename);
  const bool is_book = route.kind == EreaderRoute::Kind::Get && route.target == Target::Book;

  EreaderResponse response;
  std::optional<int> fd;
  try {
    // Named before it is awaited: g++ 12 destroys a capturing lambda written inside co_await twice.
    auto build = [route, book]() -> std::pair<EreaderResponse, std::optional<int>> {
      EreaderResponse r = route_request(route, *book);
      std::optional<int> opened;
      if (r.file && r.send_body) {
        int f = ::open(r.file->c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) {
          r = text_response(r.file == book->path ? 500 : 404,
                            r.file == book->path ? std::string("cannot read book: ") + std::strerror(errno) : "no cover");
        } else {
          opened = f;
        }
      }
      return {std::move(r), opened};
    };
    std::tie(response, fd) = co_await on_blocking(std::move(build));
  } catch (...) {
    response = text_response(500, "internal");
  }
  std::optional<FileHandle> file;
  if (fd) file.emplace(*fd);

  const std::string head = response_head(response);
  if (!co_await write_all(c, head.data(), head.size(), limits)) co_return;
  bool complete = true;
  if (response.send_body) {
    if (file) {
      std::uint64_t left = response.file_size;
      std::string buf(kFileChunk, '\0');
      std::uint64_t offset = 0;
      while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
        const int f = file->fd;
        auto read = [f, data = buf.data(), want, offset] { return ::pread(f, data, want, static_cast<off_t>(offset)); };
        ssize_t got = co_await on_blocking(std::move(read));
        if (got <= 0) {
          complete = false;  // the file shrank or could not be read: the transfer is cut short
          break;
        }
        if (!co_await write_all(c, buf.data(), static_cast<std::size_t>(got), limits)) co_return;
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
      }
    } else if (!co_await write_all(c, response.body.data(), response.body.size(), limits)) {
      co_return;
    }
  }
  if (complete && is_book && response.status == 200) {
    counters->fetched.store(true);
    counters->fetch_count.fetch_add(1);
  }
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->watchdog.cancel();
  c->socket.close(ignored);
}

class Server final : public ServerTask, public std::enable_shared_from_this<Server> {
 public:
  Server(tcp::acceptor acceptor, std::shared_ptr<const EreaderBook> book, std::shared_ptr<SendCounters> counters,
         ServerLimits limits)
      : acceptor_(std::move(acceptor)),
        idle_(acceptor_.get_executor()),
        book_(std::move(book)),
        counters_(std::move(counters)),
        limits_(limits) {}

  void start() {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  void abort() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  bool finished() const override { return finished_.load(); }

 private:
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    idle_.cancel();
  }

  void arm_idle() {
    idle_.expires_after(limits_.idle);
    idle_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  static Task<void> accept_loop(std::shared_ptr<Server> self) {
    self->arm_idle();
    while (self->acceptor_.is_open()) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::make_strand(Runtime::get().io()),
                                                                asio::as_tuple(use_awaitable));
      if (ec) {
        if (!self->acceptor_.is_open()) break;
        continue;  // a failed accept is dropped; the idle deadline does not move
      }
      self->arm_idle();
      if (!self->make_room()) {
        boost::system::error_code ignored;
        socket.close(ignored);  // every place is delivering: the e-reader's browser retries
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      self->live_.push_back(conn);
      asio::co_spawn(conn->socket.get_executor(), connection_task(conn, self->book_, self->counters_, self->limits_),
                     asio::detached);
    }
    self->finished_.store(true);
  }

  // At most max_connections are served at once. When all places are taken, the connection that
  // has waited longest for its request gives its place up (a client that connects and sends
  // nothing cannot keep a reader out); false when every place is delivering.
  bool make_room() {
    std::erase_if(live_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    if (static_cast<int>(live_.size()) < limits_.max_connections) return true;
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      auto c = it->lock();
      if (c && c->reading_head.load()) {
        close_on_own_strand(c);
        live_.erase(it);
        return true;
      }
    }
    return false;
  }

  static Task<void> connection_task(std::shared_ptr<Connection> conn, std::shared_ptr<const EreaderBook> book,
                                    std::shared_ptr<SendCounters> counters, ServerLimits limits) {
    try {
      co_await serve_connection(conn, std::move(book), counters, limits);
    } catch (...) {
      // A connection that failed delivered nothing; the server goes on.
    }
  }

  tcp::acceptor acceptor_;
  asio::steady_timer idle_;
  std::shared_ptr<const EreaderBook> book_;
  std::shared_ptr<SendCounters> counters_;
  ServerLimits limits_;
  std::vector<std::weak_ptr<Connection>> live_;  // oldest first; touched only on the acceptor's strand
  std::atomic<bool> finished_{false};
};

}  // namespace

Task<Result<tcp::acceptor>> open_ereader_listener(asio::ip::address_v4 address) {
  tcp::acceptor acceptor(asio::make_strand(Runtime::get().io()));
  auto try_listen = [&](std::uint16_t port) {
    boost::system::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
    return ec;
  };
  boost::system::error_code last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    last = try_listen(kEreaderPort);
    if (!last) co_return acceptor;
    if (attempt < 9) co_await sleep_for(std::chrono::milliseconds(100));
  }
  if (!try_listen(0)) co_return acceptor;
  co_return fail(fmt::format("cannot listen on {}: {}", address.to_string(), last.message()));
}

std::shared_ptr<ServerTask> start_ereader_server(tcp::acceptor acceptor, std::shared_ptr<const EreaderBook> book,
                                                 std::shared_ptr<SendCounters> counters, ServerLimits limits) {
  auto server = std::make_shared<Server>(std::move(acceptor), std::move(book), std::move(counters), limits);
  server->start();
  return server;
}

}  // namespace orvik::ereader
