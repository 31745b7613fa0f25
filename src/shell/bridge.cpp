/*
 * Answers named calls that come with JSON arguments, and sends messages out over channels known by
 * id. Bridge::call routes a "plugin:" name to the built-in commands here and other names to the
 * application's command table; both reply through ok_answer or error_answer. ChannelHub keeps one
 * State per id, shared between its map and the HubSenders, which queues messages until connect
 * supplies a sink. An event|listen call registers such a channel, and Bridge::emit later sends to
 * it. Locks nest in one order: listeners_mu_, then the hub's mu_, then a State's mu.
 */
#include "shell/bridge.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/base_dirs.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/folders.hpp"

namespace orvik::shell {

bool valid_channel_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// What the hub and the senders of one id share. Once dropped is set it stays set, so a sender
// still holding a State that has left the map finds out that its channel is dead.
struct ChannelHub::State {
  std::mutex mu;
  std::deque<std::string> backlog;
  ChannelSink sink;
  bool dropped = false;
  bool connected = false;
  std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
  std::chrono::milliseconds window{0};

  // Under mu: a channel never connected in its window is dropped.
  bool gone() {
    // Measured from creation and not from the last message, so sending does not extend it. Under a
    // window of 5000 ms, a channel still unconnected after 5001 ms is dropped and its backlog
    // freed.
    if (!dropped && !connected && std::chrono::steady_clock::now() - made > window) {
      dropped = true;
      backlog.clear();
    }
    return dropped;
  }
};

namespace {

class HubSender final : public ChannelSender {
 public:
  HubSender(std::string id, std::shared_ptr<ChannelHub::State> st) : id_(std::move(id)), st_(std::move(st)) {}

  bool send(const Json& message) override {
    std::string text = to_compact(message);
    // Held across the sink call, which keeps messages in order but means that a sink must not call
    // back into its channel or the hub: sweep locks each State in the map, and one thread cannot
    // lock a std::mutex twice.
    std::lock_guard lk(st_->mu);
    if (st_->gone()) return false;
    if (st_->sink) {
      if (st_->sink(text)) return true;
      st_->dropped = true;
      st_->sink = nullptr;
      return false;
    }
    // A full backlog gives up its oldest message, so send still returns true and the newest ones
    // wait for connect.
    if (st_->backlog.size() >= kChannelBacklog) st_->backlog.pop_front();
    st_->backlog.push_back(std::move(text));
    return true;
  }
  bool closed() const override {
    std::lock_guard lk(st_->mu);
    return st_->gone();
  }
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
  std::shared_ptr<ChannelHub::State> st_;
};

}  // namespace

void ChannelHub::set_default_sink(std::function<ChannelSink(const std::string&)> factory) {
  std::lock_guard lk(mu_);
  default_sink_ = std::move(factory);
}

// The caller must hold mu_. The inner block releases the State's lock before the erase, which may
// destroy the State and its mutex.
void ChannelHub::sweep() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    bool gone;
    {
      std::lock_guard lk(it->second->mu);
      gone = it->second->gone();
    }
    it = gone ? channels_.erase(it) : std::next(it);
  }
}

// Finds or makes the State for an id. Sweeping first means that an id whose channel was dropped
// gets a fresh State instead of the dead one.
std::shared_ptr<ChannelHub::State> ChannelHub::state_for(const std::string& id) {
  std::lock_guard lk(mu_);
  sweep();
  auto& st = channels_[id];
  if (!st) {
    st = std::make_shared<State>();
    st->window = connect_window_;
    // A State made while a default sink is set counts as connected at once, so it does not expire.
    // States made earlier are left as they were.
    if (default_sink_) {
      st->sink = default_sink_(id);
      st->connected = true;
    }
  }
  return st;
}

std::size_t ChannelHub::size() {
  std::lock_guard lk(mu_);
  sweep();
  return channels_.size();
}

Channel ChannelHub::channel(std::string_view id) {
  std::string key(id);
  return std::make_shared<HubSender>(key, state_for(key));
}

void ChannelHub::connect(const std::string& id, ChannelSink sink) {
  auto st = state_for(id);
  std::lock_guard lk(st->mu);
  if (st->gone()) return;
  st->connected = true;
  // The backlog goes out in order before the sink is stored, all under the lock, so a concurrent
  // send waits and cannot overtake queued messages. If the sink refuses one, the channel is
  // dropped and the sink is not kept.
  while (!st->backlog.empty()) {
    if (!sink(st->backlog.front())) {
      st->dropped = true;
      return;
    }
    st->backlog.pop_front();
  }
  st->sink = std::move(sink);
}

// The State stays in the map, marked as dropped, until the next sweep removes it.
void ChannelHub::drop(const std::string& id) {
  auto st = state_for(id);
  std::lock_guard lk(st->mu);
  st->dropped = true;
  st->sink = nullptr;
  st->backlog.clear();
}

void ChannelHub::drop_all() {
  std::map<std::string, std::shared_ptr<State>> all;
  {
    std::lock_guard lk(mu_);
    // Swapped out first so that mu_ is free while each State is locked. Senders keep their own
    // reference and see the dropped flag.
    all.swap(channels_);
  }
  for (auto& [_, st] : all) {
    std::lock_guard lk(st->mu);
    st->dropped = true;
    st->sink = nullptr;
    st->backlog.clear();
  }
}

Json ok_answer(Json value) {
  Json j = Json::object();
  j["ok"] = true;
  j["value"] = std::move(value);
  return j;
}

Json error_answer(std::string message) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = std::move(message);
  return j;
}

Bridge::Bridge(Shell& shell, const AppContext& ctx) : shell_(shell), ctx_(ctx) {}

// GCC 12 inlines std::function's by-value Result<Json> here and then reports a moved-from Json
// member as "maybe uninitialized"; the value is always constructed before it is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void Bridge::call(std::string_view window, const std::string& name, Json args, Answer answer) {
  if (name.starts_with("plugin:")) {
    if (!ctx_.capabilities.allows(name, window)) {
      answer(error_answer(refused_text(name)));
      return;
    }
    builtin(name, args, std::move(answer));
    return;
  }
  dispatch::CallContext cc{&shell_, std::string(window)};
  // Copies answer, because the original is still needed below when the name has no handler.
  auto respond = [answer](Result<Json> r) {
    if (r) {
      answer(ok_answer(std::move(*r)));
    } else {
      answer(error_answer(std::move(r.error())));
    }
  };
  if (!commands_ || !dispatch::invoke_handler(*commands_, name, std::move(args), respond, std::move(cc)))
    answer(error_answer(dispatch::command_not_found(name)));
}
#pragma GCC diagnostic pop

void Bridge::emit(const std::string& event, const Json& payload) {
  // Open channels are copied out and sent to after listeners_mu_ is released, so no sink runs
  // under that lock. Closed ones are erased on the way.
  std::vector<Channel> targets;
  {
    std::lock_guard lk(listeners_mu_);
    auto [b, e] = listeners_.equal_range(event);
    for (auto it = b; it != e;) {
      if (it->second->closed()) {
        it = listeners_.erase(it);
      } else {
        targets.push_back(it->second);
        ++it;
      }
    }
  }
  for (auto& ch : targets) ch->send(Json{{"event", event}, {"payload", payload}});
}

namespace {

std::vector<FileFilter> filters_of(const Json& opts) {
  std::vector<FileFilter> out;
  if (!opts.contains("filters") || !opts["filters"].is_array()) return out;
  for (const auto& f : opts["filters"]) {
    if (!f.is_object()) continue;
    FileFilter ff;
    if (f.contains("name") && f["name"].is_string()) ff.name = f["name"].get<std::string>();
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(ff));
  }
  return out;
}

std::string opt_string(const Json& o, const char* key) {
  // A missing key and a wrong type both come back empty, so callers treat an empty string as not
  // given.
  return (o.is_object() && o.contains(key) && o[key].is_string()) ? o[key].get<std::string>() : std::string();
}

MessageKind kind_of(std::string_view k) {
  if (k == "warning") return MessageKind::Warning;
  if (k == "error") return MessageKind::Error;
  return MessageKind::Info;
}

}  // namespace

// The same false report as in call(), for the updater's answers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void Bridge::builtin(const std::string& name, const Json& args, Answer answer) {
  // 7 is the length of "plugin:", so "plugin:app|version" leaves "app|version". call has already
  // tested the prefix.
  const std::string cmd = name.substr(7);  // "<plugin>|<command>"
  try {
    dispatch::Args a(args, name);
    if (dialogs_in_page_ && cmd.starts_with("dialog|")) return answer(error_answer(std::string(kInPageDialog)));
    if (cmd == "app|version") return answer(ok_answer(ctx_.config.version));
    if (cmd == "path|dirname") {
      std::filesystem::path p(a.str("path"));
      // "/a/b" gives "/a". The root has no relative part and a bare "b" has an empty parent, so
      // both are errors.
      if (!p.has_relative_path() || p.parent_path().empty()) return answer(error_answer("path has no parent"));
      return answer(ok_answer(p.parent_path().string()));
    }
    if (cmd == "path|join") {
      std::filesystem::path p;
      // operator/= starts over at an absolute part: "/a" and "b" give "/a/b", but "/a" and "/b"
      // give "/b".
      for (const auto& part : a.str_list("paths")) p /= part;
      return answer(ok_answer(p.string()));
    }
    if (cmd == "path|resolve_directory") {
      std::string which = a.str("directory");
      std::optional<std::filesystem::path> dir;
      if (which == "download") dir = platform::downloads_dir();
      else if (which == "document") dir = platform::documents_dir();
      else if (which == "desktop") dir = platform::desktop_dir();
      else if (which == "home") {
        if (auto b = base_dirs()) dir = b->home;
      } else {
        return answer(error_answer(fmt::format("unknown directory {}", which)));
      }
      if (!dir) return answer(error_answer("unknown path"));
      return answer(ok_answer(dir->string()));
    }
    if (cmd == "dialog|message") {
      MessageDialog d;
      d.message = a.str("message");
      d.title = a.opt_str("title").value_or("Orvik");
      d.kind = kind_of(a.opt_str("kind").value_or("info"));
      Json buttons = a.opt_value("buttons").value_or(Json());
      if (buttons.is_object()) {
        std::string ok = opt_string(buttons, "ok"), cancel = opt_string(buttons, "cancel");
        d.buttons.push_back(ok.empty() ? "OK" : ok);
        // The presence of the key adds the second button, whatever its value: {"ok": "Yes",
        // "cancel": null} gives "Yes" and "Cancel", while {"ok": "Yes"} gives one button.
        if (buttons.contains("cancel")) d.buttons.push_back(cancel.empty() ? "Cancel" : cancel);
      } else {
        d.buttons.push_back("OK");
      }
      shell_.message_dialog(std::move(d), [answer](MessageAnswer r) { answer(ok_answer(r.button ? Json(r.label) : Json())); });
      return;
    }
    if (cmd == "dialog|open") {
      Json o = a.opt_object("options").value_or(Json::object());
      OpenDialog d;
      d.title = opt_string(o, "title");
      d.filters = filters_of(o);
      d.multiple = o.value("multiple", false);
      d.directory = o.value("directory", false);
      if (auto dp = opt_string(o, "defaultPath"); !dp.empty()) d.default_path = dp;
      bool multiple = d.multiple;
      shell_.open_dialog(std::move(d), [answer, multiple](OpenAnswer r) {
        // No result and an empty list both answer null. Otherwise the shape follows the request:
        // an array when multiple was asked for, one path when not.
        if (!r || r->empty()) return answer(ok_answer(Json()));
        if (multiple) return answer(ok_answer(Json(*r)));
        answer(ok_answer(r->front()));
      });
      return;
    }
    if (cmd == "dialog|save") {
      Json o = a.opt_object("options").value_or(Json::object());
      SaveDialog d;
      d.title = opt_string(o, "title");
      d.filters = filters_of(o);
      if (auto dp = opt_string(o, "defaultPath"); !dp.empty()) d.default_path = dp;
      shell_.save_dialog(std::move(d), [answer](SaveAnswer r) { answer(ok_answer(r ? Json(*r) : Json())); });
      return;
    }
    if (cmd == "opener|open_url") {
      std::string url = a.str("url");
      if (!ctx_.capabilities.url_allowed(url) || !openable_url(url))
        return answer(error_answer(fmt::format("Not allowed to open url {}", url)));
      // The task copies url and answer but captures this as a pointer, so the Bridge has to
      // outlive it.
      Runtime::get().spawn([this, url, answer] {
        auto s = shell_.open_url(url);
        answer(s ? ok_answer(Json()) : error_answer(s.error()));
      });
      return;
    }
    if (cmd == "webview|set_webview_zoom") {
      double v = a.number("value");
      // Written as !(v > 0) to catch NaN, which a test for v <= 0 would let through; 10 itself is
      // allowed.
      if (!(v > 0) || v > 10) return answer(error_answer("zoom factor out of range"));
      auto s = shell_.set_zoom(v);
      return answer(s ? ok_answer(Json()) : error_answer(s.error()));
    }
    if (cmd == "event|listen") {
      std::string event = a.str("event");
      Json h = a.value("handler");
      // A numeric handler is turned into its text: 42 becomes "42" and passes, while 1.5 becomes
      // "1.5" and fails the id check for its dot.
      std::string id = h.is_string() ? h.get<std::string>() : h.is_number() ? h.dump() : std::string();
      if (!valid_channel_id(id)) return answer(error_answer("invalid channel id"));
      std::uint64_t n;
      {
        std::lock_guard lk(listeners_mu_);
        listeners_.emplace(event, channels_.channel(id));
        n = next_listener_++;
      }
      return answer(ok_answer(n));
    }
    if (cmd == "process|restart") {
      // Answered first, as the restart may end the process before a later reply could go out.
      answer(ok_answer(Json()));
      shell_.restart();
      return;
    }
    if (cmd.starts_with("updater|")) {
      // The updater lives with the application's commands, under the built-in's own name.
      dispatch::CallContext cc{&shell_, std::string(kMainWindow)};
      auto respond = [answer](Result<Json> r) {
        answer(r ? ok_answer(std::move(*r)) : error_answer(std::move(r.error())));
      };
      if (commands_ && dispatch::invoke_handler(*commands_, name, args, respond, std::move(cc))) return;
      return answer(error_answer("updates are not available in this build"));
    }
    // Reached by a name that the capabilities allow but no branch above handles.
    answer(error_answer(refused_text(name)));
  } catch (const dispatch::ArgError& e) {
    answer(error_answer(e.what()));
  } catch (...) {
    answer(error_answer(log_current_exception()));
  }
}

#pragma GCC diagnostic pop

}  // namespace orvik::shell
