#include "feeds/commands.hpp"

#include "common/async.hpp"
#include "feeds/news.hpp"
#include "feeds/status.hpp"

namespace orvik::feeds {

using app::Args;
using app::CallContext;

void register_feeds_commands(app::CommandTable& t) {
  // Neither ever fails: a feed that cannot be read answers its cache or an empty list.
  t.add_task("fetch_news", [](Args, CallContext) -> Task<Result<Json>> {
    auto fetch = []() -> Result<Json> { return fetch_news().to_json(); };
    co_return co_await on_blocking(std::move(fetch));
  });
  t.add_task("fetch_provider_status", [](Args, CallContext) -> Task<Result<Json>> {
    auto fetch = []() -> Result<Json> { return fetch_provider_status().to_json(); };
    co_return co_await on_blocking(std::move(fetch));
  });
}

}  // namespace orvik::feeds
