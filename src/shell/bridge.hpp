#pragma once
// What both back ends share between the page and the application: the channel hub, window events
// for the page, the capability gate and the built-in calls, and the routing of a page call either
// to a built-in or to the command dispatcher. Back ends own one Bridge each.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace orvik::shell {

// Delivers one message (compact JSON text) to the page's end of a channel; false when that end
// is gone.
using ChannelSink = std::function<bool(const std::string&)>;

// Channel ids are made by the page: 1 to 64 of [A-Za-z0-9_-].
bool valid_channel_id(std::string_view id);

// A channel the page has not connected within this time expires: its kept messages are freed and
// later sends are refused.
inline constexpr std::chrono::milliseconds kChannelConnectWindow{60'000};

class ChannelHub {
 public:
  explicit ChannelHub(std::chrono::milliseconds connect_window = kChannelConnectWindow)
      : connect_window_(connect_window) {}

  // When set, a channel gets this sink as soon as it is made (the desktop window, where the page
  // registers its end before it passes the id).
  void set_default_sink(std::function<ChannelSink(const std::string& id)> factory);

  Channel channel(std::string_view id);
  // The page's end connected (headless WebSocket): kept messages are delivered first, in order.
  void connect(const std::string& id, ChannelSink sink);
  // The page dropped the channel: later sends are refused.
  void drop(const std::string& id);
  // The page went away (reload): every channel is dropped.
  void drop_all();
  // Channels known and not yet forgotten (dropped and expired ones go at the next sweep).
  std::size_t size();

  struct State;

 private:
  std::shared_ptr<State> state_for(const std::string& id);
  // Under mu_: forgets the channels that were dropped or expired.
  void sweep();
  std::chrono::milliseconds connect_window_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<State>> channels_;
  std::function<ChannelSink(const std::string&)> default_sink_;
};

// An answer to a page call: {"ok":true,"value":V} or {"ok":false,"error":"..."}.
using Answer = std::function<void(Json)>;
Json ok_answer(Json value);
inline constexpr std::string_view kInPageDialog = "orvik:in-page-dialog";
Json error_answer(std::string message);

class Bridge {
 public:
  Bridge(Shell& shell, const AppContext& ctx);

  ChannelHub& channels() { return channels_; }
  const AppContext& context() const { return ctx_; }

  // The application's commands (Hooks::commands), set by the back end before its event loop runs.
  void set_commands(const dispatch::CommandTable* commands) { commands_ = commands; }

  // A call from the page in `window`. The answer may come on any thread, exactly once.
  void call(std::string_view window, const std::string& name, Json args, Answer answer);

  // The page answers its own dialogs in place (a browser on the headless back end without test
  // hooks): the dialog built-ins then answer kInPageDialog and the page's client shows its own.
  void set_dialogs_in_page(bool on) { dialogs_in_page_ = on; }

  // A window event for the page's listeners ("drag-enter", "drag-over", "drag-drop", "drag-leave").
  void emit(const std::string& event, const Json& payload);

 private:
  void builtin(const std::string& name, const Json& args, Answer answer);

  Shell& shell_;
  const AppContext& ctx_;
  const dispatch::CommandTable* commands_ = nullptr;
  ChannelHub channels_;
  std::mutex listeners_mu_;
  std::multimap<std::string, Channel> listeners_;
  std::uint64_t next_listener_ = 1;
  bool dialogs_in_page_ = false;
};

}  // namespace orvik::shell
