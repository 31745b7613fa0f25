// The updater's two calls. The check reads the feed; the install downloads the package, checks
// its signature, stages it, then takes the quit path (running work, the prompt, the engine's
// shutdown) before it replaces the program files. The page restarts the program afterwards.
#include "updates/commands.hpp"

#include <future>
#include <memory>

#include "app/lifecycle.hpp"
#include "common/async.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "updates/install.hpp"
#include "updates/updater.hpp"

namespace orvik::updates {

using app::Args;
using app::CallContext;

namespace {

// Waits on a worker thread (never the main one) for the quit path to end the engine, or for the
// user to keep the running work.
Status take_quit_path(shell::Shell& shell) {
  auto done = std::make_shared<std::promise<Status>>();
  auto answered = std::make_shared<std::once_flag>();
  auto settle = [done, answered](Status s) { std::call_once(*answered, [&] { done->set_value(std::move(s)); }); };
  auto result = done->get_future();
  app::run_quit_path(
      shell, [settle] { settle(fail("the update was not installed: work is still running")); },
      [settle](int) { settle(Status{}); });
  return result.get();
}

Json event(const char* name, Json data) {
  Json j = Json::object();
  j["event"] = name;
  j["data"] = std::move(data);
  return j;
}

}  // namespace

void register_updates_commands(app::CommandTable& t) {
  // The feed and the package are fetched on the blocking pool, until the asynchronous HTTP helper.
  t.add_task("plugin:updater|check", [](Args, CallContext) -> Task<Result<Json>> {
    auto check = []() -> Result<Json> {
      return check_for_update(current_updater_settings(), shell::app_version(), pending_updates());
    };
    co_return co_await on_blocking(std::move(check));
  });

  t.add_task("plugin:updater|download_and_install", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    std::uint64_t rid = a.unsigned_integer("rid");
    std::string channel_id = a.str("onEvent");
    if (!shell::valid_channel_id(channel_id)) a.wrong("onEvent", "invalid channel id");
    auto release = pending_updates().get(rid);
    if (!release) co_return fail("no such update: check for updates again");
    if (!ctx.shell) co_return fail("the updater needs the shell");
    shell::Channel channel = ctx.shell->channel(channel_id);
    DownloadEvents events;
    events.started = [channel](std::optional<std::uint64_t> len) {
      Json data = Json::object();
      data["contentLength"] = len ? Json(*len) : Json();
      channel->send(event("Started", std::move(data)));
    };
    // One event per received block would flood the page: chunks are summed for at least 64 KiB.
    auto pending_chunk = std::make_shared<std::uint64_t>(0);
    events.progress = [channel, pending_chunk](std::uint64_t n) {
      *pending_chunk += n;
      if (*pending_chunk < 64 * 1024) return;
      channel->send(event("Progress", Json{{"chunkLength", *pending_chunk}}));
      *pending_chunk = 0;
    };
    events.finished = [channel, pending_chunk] {
      if (*pending_chunk > 0) channel->send(event("Progress", Json{{"chunkLength", *pending_chunk}}));
      *pending_chunk = 0;
      channel->send(event("Finished", Json::object()));
    };
    shell::Shell* sh = ctx.shell;
    auto install = [sh, release = *release, events = std::move(events)]() -> Result<Json> {
      auto st = download_verify_install(current_updater_settings(), release, installed_program_dir(), events,
                                        [sh] { return take_quit_path(*sh); });
      if (!st) return fail(st.error());
      return Json();
    };
    co_return co_await on_blocking(std::move(install));
  });
}

}  // namespace orvik::updates
