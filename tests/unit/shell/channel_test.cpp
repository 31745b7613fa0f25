/*
 * Checks the channels that carry messages to a page end which may connect after the first sends,
 * along with the channel id rule and the mapping of progress to the dock. A hub test takes a
 * channel by id, sends JSON values through it and connects a callback under the same id. The
 * callback receives serialised text, and its return value says whether the page still takes
 * messages. The tests differ mainly in the order of send, connect, drop and expiry.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/window_commands.hpp"
#include "shell/bridge.hpp"

using namespace orvik;
using namespace orvik::shell;

// Sends before the connection succeed because the messages are kept. The list is read without any
// waiting, so the kept messages must arrive before connect returns and the fourth before its send
// returns.
TEST(ChannelHub, KeepsEarlyMessagesInOrderThenDelivers) {
  ChannelHub hub;
  auto ch = hub.channel("abc");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch->send(Json(i)));
  std::vector<std::string> got;
  hub.connect("abc", [&](const std::string& s) {
    got.push_back(s);
    return true;
  });
  EXPECT_TRUE(ch->send(Json(3)));
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// Ten messages over the limit push out the ten oldest, 0 to 9, so the first one delivered is "10".
TEST(ChannelHub, BacklogIsBounded) {
  ChannelHub hub;
  auto ch = hub.channel("b");
  for (std::size_t i = 0; i < kChannelBacklog + 10; ++i) ch->send(Json(i));
  std::vector<std::string> got;
  hub.connect("b", [&](const std::string& s) {
    got.push_back(s);
    return true;
  });
  ASSERT_EQ(got.size(), kChannelBacklog);
  EXPECT_EQ(got.front(), "10");
}

TEST(ChannelHub, SendIsRefusedOnceThePageDroppedIt) {
  ChannelHub hub;
  auto ch = hub.channel("c");
  bool open = true;
  // The flag is captured by reference so that the test can change the callback's answer after
  // connecting.
  hub.connect("c", [&](const std::string&) { return open; });
  EXPECT_TRUE(ch->send(Json(1)));
  open = false;
  // The callback's false makes this very send fail, and also closes the channel.
  EXPECT_FALSE(ch->send(Json(2)));
  EXPECT_TRUE(ch->closed());

  auto d = hub.channel("d");
  hub.drop("d");
  EXPECT_FALSE(d->send(Json(1)));
  auto e = hub.channel("e");
  hub.drop_all();
  EXPECT_FALSE(e->send(Json(1)));
}

TEST(ChannelHub, UnconnectedChannelsExpireAndAreForgotten) {
  ChannelHub hub(std::chrono::milliseconds(100));
  auto late = hub.channel("late");
  EXPECT_TRUE(late->send(Json(1)));
  auto live = hub.channel("live");
  hub.connect("live", [](const std::string&) { return true; });
  auto gone = hub.channel("gone");
  hub.drop("gone");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Past its window the unconnected channel refuses sends; the connected one goes on.
  EXPECT_FALSE(late->send(Json(2)));
  EXPECT_TRUE(late->closed());
  EXPECT_TRUE(live->send(Json(3)));
  // Only "live" is counted: "late" ran out of its 100 ms during the 150 ms sleep and "gone" was
  // dropped.
  EXPECT_EQ(hub.size(), 1u);
  // A page end that connects after the window gets none of the kept messages.
  std::vector<std::string> got;
  hub.connect("late", [&](const std::string& s) {
    got.push_back(s);
    return true;
  });
  EXPECT_TRUE(got.empty());
}

TEST(ChannelId, OnlyPlainIds) {
  EXPECT_TRUE(valid_channel_id("a1_B-2"));
  EXPECT_FALSE(valid_channel_id(""));
  EXPECT_FALSE(valid_channel_id("../x"));
  EXPECT_FALSE(valid_channel_id(std::string(65, 'a')));
}

// A finite percentage is rounded and held within 0 to 100, so 49.5 gives 50 and 150 gives 100.
// Infinity is not clamped to 100 but treated like a missing value, and a job that is not running
// shows nothing even at 70.
TEST(DockProgress, RoundsClampsAndFallsBackToIndeterminate) {
  struct Case {
    bool running;
    std::optional<double> percent;
    ProgressState state;
    std::optional<int> value;
  } cases[] = {
      {true, 49.5, ProgressState::Normal, 50},  {true, 0.4, ProgressState::Normal, 0},
      {true, -5, ProgressState::Normal, 0},     {true, 150, ProgressState::Normal, 100},
      {true, 12.4, ProgressState::Normal, 12},  {true, std::nullopt, ProgressState::Indeterminate, std::nullopt},
      {true, std::numeric_limits<double>::infinity(), ProgressState::Indeterminate, std::nullopt},
      {true, std::nan(""), ProgressState::Indeterminate, std::nullopt},
      {false, 70, ProgressState::None, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = app::dock_progress_of(c.running, c.percent);
    EXPECT_EQ(p.state, c.state) << c.percent.value_or(-1);
    EXPECT_EQ(p.percent, c.value) << c.percent.value_or(-1);
  }
}
