#pragma once
// A loopback HTTP server that holds every request for a while before it answers: many
// connections at once, each answered `delay` after its request arrived with `status` and `body`
// (or never, with a delay longer than the test). Counts the requests it has seen.
//
//   test::SlowHttp slow(5s);                // listening on 127.0.0.1, a free port
//   ... point the code at slow.base() ...
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace orvik::test {

class SlowHttp {
 public:
  explicit SlowHttp(std::chrono::milliseconds delay, int status = 200, std::string body = "{}")
      : delay_(delay), status_(status), body_(std::move(body)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowHttp() {
    io_.stop();
    thread_.join();
  }
  SlowHttp(const SlowHttp&) = delete;
  SlowHttp& operator=(const SlowHttp&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return seen_.load(); }

 private:
  struct Conn {
    explicit Conn(boost::asio::io_context& io) : sock(io), timer(io) {}
    boost::asio::ip::tcp::socket sock;
    boost::asio::steady_timer timer;
    boost::asio::streambuf in;
    std::string out;
  };

  void accept() {
    auto c = std::make_shared<Conn>(io_);
    acceptor_.async_accept(c->sock, [this, c](boost::system::error_code ec) {
      if (ec) return;
      accept();
      boost::asio::async_read_until(c->sock, c->in, "\r\n\r\n", [this, c](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        ++seen_;
        c->timer.expires_after(delay_);
        c->timer.async_wait([this, c](boost::system::error_code ec) {
          if (ec) return;
          c->out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
          boost::asio::async_write(c->sock, boost::asio::buffer(c->out), [c](boost::system::error_code, std::size_t) {
            boost::system::error_code ignored;
            c->sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
          });
        });
      });
    });
  }

  std::chrono::milliseconds delay_;
  int status_;
  std::string body_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> seen_{0};
  std::thread thread_;
};

}  // namespace orvik::test
