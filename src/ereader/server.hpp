#pragma once
// The e-reader server: one listening socket, one coroutine per connection, on the runtime's I/O
// threads. It serves only the page, the cover and the book of its send; no path comes from a
// request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "ereader/book.hpp"

namespace orvik::ereader {

// Written by the connections of one send, read by the status command.
struct SendCounters {
  std::atomic<bool> fetched{false};
  std::atomic<std::uint32_t> fetch_count{0};
};

struct ServerLimits {
  std::chrono::milliseconds idle{std::chrono::seconds(600)};        // no new connection: the server ends
  std::chrono::milliseconds head{std::chrono::seconds(30)};         // the request head must arrive within
  std::chrono::milliseconds inactivity{std::chrono::seconds(30)};   // a transfer that makes no progress
  int max_connections = 8;                                          // served at once; more are closed
};

// The running server as its send sees it.
class ServerTask {
 public:
  virtual ~ServerTask() = default;
  // Closes the listening socket; connections already accepted finish on their own.
  virtual void abort() = 0;
  virtual bool finished() const = 0;
};

// Starts the accept loop on an already bound, listening socket.
std::shared_ptr<ServerTask> start_ereader_server(boost::asio::ip::tcp::acceptor acceptor,
                                                 std::shared_ptr<const EreaderBook> book,
                                                 std::shared_ptr<SendCounters> counters, ServerLimits limits = {});

}  // namespace orvik::ereader
