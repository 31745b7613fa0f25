#include "feeds/commands.hpp"

#include "common/async.hpp"
#include "feeds/news.hpp"
#include "feeds/status.hpp"

namespace orvik::feeds {

using dispatch::Args;
using dispatch::CallContext;

void register_feeds_commands(dispatch::CommandTable& t) {
  // Neither ever fails: a feed that cannot be read answers its cache or an empty list.
  t.add_task("fetch_news", [](Args, CallContext) -> Task<Result<Json>> {
    auto news = co_await fetch_news();
    co_return news.to_json();
  });
  t.add_task("fetch_provider_status", [](Args, CallContext) -> Task<Result<Json>> {
    auto status = co_await fetch_provider_status();
    co_return status.to_json();
  });
}

}  // namespace orvik::feeds
