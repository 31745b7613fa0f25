// The updater's two calls. The check reads the feed; the install downloads the package, checks
// its signature, stages it, then takes the quit path (running work, the prompt, the engine's
// shutdown) before it replaces the program files. The page restarts the program afterwards.
#include "updates/commands.hpp"

#include <memory>

#include "common/async.hpp"
#include "shell/bridge.hpp"
#include "config/app_config.hpp"
#include "shell/shell.hpp"
#include "sidecar/link.hpp"
#include "updates/install.hpp"
#include "updates/updater.hpp"

namespace orvik::updates {

using dispatch::Args;
using dispatch::CallContext;

namespace {

// Awaits the quit path: the engine ended, or the user kept the running work.
Task<Status> take_quit_path(shell::Shell* shell) {
  auto start = [shell](std::function<void(Status)> done) {
    sidecar::run_quit_path(
        *shell, [done] { done(fail("the update was not installed: work is still running")); },
        [done](int) { done(Status{}); });
  };
  co_return co_await on_callback<Status>(std::move(start));
}

Json event(const char* name, Json data) {
  Json j = Json::object();
  j["event"] = name;
  j["data"] = std::move(data);
  return j;
}

}  // namespace

void register_updates_commands(dispatch::CommandTable& t) {
  // The feed and the package are fetched on the HTTP thread.
  t.add_task("plugin:updater|check", [](Args, CallContext) -> Task<Result<Json>> {
    auto check = check_for_update(current_updater_settings(), config::app_version(), pending_updates(),
                                  installed_program_dir());
    co_return co_await std::move(check);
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
    std::function<Task<Status>()> quit = [sh] { return take_quit_path(sh); };
    auto install = download_verify_install(current_updater_settings(), std::move(*release), installed_program_dir(),
                                           std::move(events), std::move(quit));
    if (auto st = co_await std::move(install); !st) co_return fail(st.error());
    co_return Json();
  });
}

}  // namespace orvik::updates
