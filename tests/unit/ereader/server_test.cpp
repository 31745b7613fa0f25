#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "ereader/server.hpp"
#include "support/command_call.hpp"

using namespace orvik;
using namespace orvik::ereader;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A loopback address of this test's own (127.0.0.0/8 is all loopback), so that port 8123 of
// 127.0.0.1, where a running Orvik or another test may be sending, is not the one looked at.
asio::ip::address_v4 own_loopback() {
  const auto pid = static_cast<unsigned>(::getpid());
  return asio::ip::make_address_v4(fmt::format("127.{}.{}.{}", 1 + pid % 250, (pid / 250) % 250, 1 + (pid / 62500) % 250));
}

// The listener, opened on the task executor (held in an optional: a task's value must have a
// default state to be handed back).
Result<tcp::acceptor> open_listener(asio::ip::address_v4 address) {
  auto open = [](asio::ip::address_v4 a) -> Task<std::optional<Result<tcp::acceptor>>> {
    co_return co_await open_ereader_listener(a);
  };
  return std::move(*test::wait_task(open(address)));
}

bool connects(asio::ip::address_v4 address, std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({address, port}, ec);
  return !ec;
}

}  // namespace

TEST(EreaderListener, TakesPort8123AndAnotherWhenItIsHeld) {
  const auto address = own_loopback();
  {
    auto listener = open_listener(address);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_EQ(listener->local_endpoint().address(), address);
    EXPECT_EQ(listener->local_endpoint().port(), kEreaderPort);
    EXPECT_TRUE(connects(address, kEreaderPort));
  }

  // Another program holds 8123 on that address: after nine pauses of 100 ms between ten tries, the
  // system chooses a port.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(address, kEreaderPort));
  const auto started = std::chrono::steady_clock::now();
  auto listener = open_listener(address);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const auto port = listener->local_endpoint().port();
  EXPECT_NE(port, kEreaderPort);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(connects(address, port));
}

TEST(EreaderListener, AnAddressThatIsNotThisMachinesIsRefusedWithTheReason) {
  // TEST-NET-1: no interface of this machine has it.
  auto listener = open_listener(asio::ip::make_address_v4("192.0.2.1"));
  ASSERT_FALSE(listener.has_value());
  EXPECT_TRUE(listener.error().starts_with("cannot listen on 192.0.2.1: ")) << listener.error();
  EXPECT_GT(listener.error().size(), std::string("cannot listen on 192.0.2.1: ").size());
}
