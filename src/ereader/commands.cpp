#include "ereader/commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "ereader/session.hpp"

namespace orvik::ereader {

namespace {

PageStrings read_page_strings(const app::Args& a) {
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

void register_ereader_commands(app::CommandTable& t) {
  t.add("start_ereader_send", app::RunMode::Task, [](const app::Args& a, app::CallContext&) -> Result<Json> {
    StartSend s;
    s.path = a.str("path");
    s.title = a.str("title");
    s.author = a.opt_str("author");
    s.epub_id = a.opt_str("epubId");
    s.page = read_page_strings(a);
    return boost::asio::co_spawn(Runtime::get().io(), start_ereader_send(app_ereader_state(), std::move(s)),
                                 boost::asio::use_future)
        .get();
  });
  t.add("ereader_send_status", app::RunMode::Sync, [](const app::Args& a, app::CallContext&) -> Result<Json> {
    return ereader_status_snapshot(app_ereader_state(), a.opt_str("token"));
  });
  t.add("stop_ereader_send", app::RunMode::Sync, [](const app::Args& a, app::CallContext&) -> Result<Json> {
    stop_ereader_session(app_ereader_state(), a.opt_str("token"));
    return Json(nullptr);
  });
}

}  // namespace orvik::ereader
