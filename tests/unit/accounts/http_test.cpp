// The asynchronous HTTP client against loopback servers: its limits, the streamed body and the
// cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/http.hpp"
#include "support/command_call.hpp"
#include "support/fake_http.hpp"
#include "support/slow_http.hpp"

namespace orvik::accounts {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Blocks until the request has finished, so the callbacks in options may refer to the caller's
// local variables.
Result<HttpReply> get(const std::string& url, HttpOptions options) {
  HttpRequest r;
  r.url = url;
  return test::wait_task(http_request(std::move(r), std::move(options)));
}

TEST(HttpClient, LimitsOfTimeAndSize) {
  test::FakeHttp fake;
  fake.reply(200, std::string(16, 'a'));
  HttpOptions capped;
  // The cap is inclusive: 16 bytes pass, and 17 make the request fail instead of returning a
  // shortened body.
  capped.max_body = 16;
  auto ok = get(fake.base() + "/x", capped);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string(16, 'a'));

  fake.reply(200, std::string(17, 'a'));
  EXPECT_EQ(get(fake.base() + "/x", capped).error(), "the answer is larger than 16 bytes");

  HttpOptions no_body;
  no_body.read_body = false;
  // The fake still answers with 17 bytes, so success here shows that the cap doesn't apply to a
  // body that isn't read.
  no_body.max_body = 1;
  auto skipped = get(fake.base() + "/x", no_body);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->body, "");

  // A server that holds the request past the time limit.
  test::SlowHttp slow(10s);
  HttpOptions quick;
  quick.time_limit = 300ms;
  auto t0 = Clock::now();
  auto late = get(slow.base() + "/x", quick);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
  // Well above the 300 ms limit, to allow for a busy machine, but well below the 10 s of the
  // server.
  EXPECT_LT(Clock::now() - t0, 3s);

  // Nothing listening: the client's own description.
  EXPECT_FALSE(get("http://127.0.0.1:9/x", {}));
}

TEST(HttpClient, StreamedBodyGoesChunkByChunkAndCanBeRefused) {
  test::FakeHttp fake;
  std::string big(300 * 1024, 'b');
  fake.reply(200, big);
  std::string seen;
  std::optional<std::uint64_t> announced;
  HttpOptions stream;
  stream.max_body = 10;  // the cap is for kept bodies only
  // The chunks are joined because the body may arrive in any number of pieces. The length is the
  // announced total, not the size of the chunk.
  stream.on_body = [&](std::string_view chunk, std::optional<std::uint64_t> length) {
    seen.append(chunk);
    announced = length;
    return true;
  };
  auto r = get(fake.base() + "/p", stream);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(seen, big);
  EXPECT_EQ(announced, big.size());

  HttpOptions refuse;
  // Returning false ends the request with an error of its own, even though the server answered
  // 200.
  refuse.on_body = [](std::string_view, std::optional<std::uint64_t>) { return false; };
  EXPECT_EQ(get(fake.base() + "/p", refuse).error(), kHttpRefused);
}

TEST(HttpClient, ACancelledRequestEndsAtOnce) {
  test::SlowHttp slow(30s);
  auto token = CancelToken::make();
  HttpOptions options;
  options.time_limit = 60s;
  options.cancel = token;
  HttpRequest r;
  r.url = slow.base() + "/x";
  // The request and options are copied here, not moved, because the last part of the test sends
  // them again. The loop below waits until the server has seen the request, so the cancellation
  // meets one that is under way.
  auto pending = boost::asio::co_spawn(Runtime::get().tasks(), http_request(r, options), boost::asio::use_future);
  while (slow.requests() == 0) std::this_thread::sleep_for(10ms);
  // The counter covers the whole process, so no other request may be running at this point.
  EXPECT_EQ(http_requests_in_flight(), 1u);
  auto t0 = Clock::now();
  token->cancel();
  // Waiting with a limit first keeps a cancellation that doesn't work from blocking get() for up
  // to a minute.
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(pending.get().error(), kHttpCancelled);
  EXPECT_EQ(http_requests_in_flight(), 0u);

  // A token cancelled before the request never reaches the server.
  int before = slow.requests();
  // The options still hold the cancelled token.
  EXPECT_EQ(test::wait_task(http_request(r, options)).error(), kHttpCancelled);
  EXPECT_EQ(slow.requests(), before);
}

}  // namespace
}  // namespace orvik::accounts
