#pragma once
// The e-reader server: its listening socket (the port choice), one coroutine per connection, on
// the runtime's I/O threads. It serves only the page, the cover and the book of its send; no path
// comes from a request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async.hpp"
#include "common/result.hpp"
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

// The port an e-reader's browser is normally told to open.
inline constexpr std::uint16_t kEreaderPort = 8123;

// Opens the listening socket of a send on `address` (that address only, not every interface):
// port 8123, tried up to ten times with 100 ms between the tries (the server of the send it
// replaces may still be letting the port go), then once with a port the system chooses. When that
// fails too: "cannot listen on {address}: {the error of the last try on 8123}".
Task<Result<boost::asio::ip::tcp::acceptor>> open_ereader_listener(boost::asio::ip::address_v4 address);

// Starts the accept loop on an already bound, listening socket.
std::shared_ptr<ServerTask> start_ereader_server(boost::asio::ip::tcp::acceptor acceptor,
                                                 std::shared_ptr<const EreaderBook> book,
                                                 std::shared_ptr<SendCounters> counters, ServerLimits limits = {});

}  // namespace orvik::ereader
