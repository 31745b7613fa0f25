#pragma once
// A loopback HTTP server for tests that stands in for a provider: answers every request with the
// reply set last and records what it received. One request per connection.
//
//   test::FakeHttp fake;                    // listening on 127.0.0.1, a free port
//   fake.reply(401, "{}");                 // the next answers
//   ... point the code at fake.base() ...
//   auto seen = fake.requests();           // method, target, headers (lower-case names), body
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace orvik::test {

class FakeHttp {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  FakeHttp() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttp() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the accept with one last connection of our own.
    boost::asio::ip::tcp::socket s(io_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(int status, std::string body, std::map<std::string, std::string> headers = {}) {
    std::lock_guard l(m_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  std::vector<Seen> requests() const {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stop_) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) continue;
      http::response<http::string_body> res;
      {
        std::lock_guard l(m_);
        Seen s{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
        for (const auto& f : req) {
          std::string name(f.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          s.headers[name] = std::string(f.value());
        }
        seen_.push_back(std::move(s));
        res.result(static_cast<unsigned>(status_));
        res.body() = body_;
        // JSON unless the reply names its own type.
        res.set(http::field::content_type, "application/json");
        for (const auto& [k, v] : headers_) res.set(k, v);
      }
      res.keep_alive(false);
      res.prepare_payload();
      http::write(sock, res, ec);
      sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  int status_ = 200;
  std::string body_ = "{}";
  std::map<std::string, std::string> headers_;
  std::vector<Seen> seen_;
};

}  // namespace orvik::test
