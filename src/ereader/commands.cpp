#include "ereader/commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"
#include "ereader/session.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace orvik::ereader {

namespace {

PageStrings read_page_strings(const dispatch::Args& a) {
  const Json page = a.object("page");
  PageStrings out;
  auto field = [&](const char* name, std::string& into) {
    auto it = page.find(name);
    if (it == page.end()) a.wrong("page", fmt::format("missing field `{}`", name));
    if (!it->is_string()) a.wrong("page", json_type_error(*it, "a string"));
    into = it->get<std::string>();
  };
  field("heading", out.heading);
  field("download", out.download);
  field("hint", out.hint);
  return out;
}

}  // namespace

void register_ereader_commands(dispatch::CommandTable& t) {
  t.add_task("start_ereader_send", [](dispatch::Args a, dispatch::CallContext ctx) -> Task<Result<Json>> {
    StartSend s;
    s.path = a.str("path");
    s.title = a.str("title");
    s.author = a.opt_str("author");
    s.epub_id = a.opt_str("epubId");
    s.page = read_page_strings(a);
    // A channel of the asking page: when the page goes, both back ends drop its channels, and the
    // send ends with it.
    if (auto id = a.opt_str("pageChannel")) {
      if (!shell::valid_channel_id(*id)) a.wrong("pageChannel", "invalid channel id");
      if (ctx.shell) {
        shell::Channel channel = ctx.shell->channel(*id);
        s.page_gone = [channel] { return channel->closed(); };
      }
    }
    // The send session lives on the I/O context with its server; this task waits for it to listen.
    auto start = start_ereader_send(app_ereader_state(), std::move(s));
    co_return co_await boost::asio::co_spawn(Runtime::get().io(), std::move(start), boost::asio::use_awaitable);
  });
  t.add_sync("ereader_send_status", [](const dispatch::Args& a, dispatch::CallContext&) -> Result<Json> {
    return ereader_status_snapshot(app_ereader_state(), a.opt_str("token"));
  });
  t.add_sync("stop_ereader_send", [](const dispatch::Args& a, dispatch::CallContext&) -> Result<Json> {
    stop_ereader_session(app_ereader_state(), a.opt_str("token"));
    return Json(nullptr);
  });
}

}  // namespace orvik::ereader
