#include "feeds/commands.hpp"

#include "feeds/news.hpp"
#include "feeds/status.hpp"

namespace orvik::feeds {

using app::Args;
using app::CallContext;
using app::RunMode;

void register_feeds_commands(app::CommandTable& t) {
  // Neither ever fails: a feed that cannot be read answers its cache or an empty list.
  t.add("fetch_news", RunMode::Task,
        [](const Args&, CallContext&) -> Result<Json> { return fetch_news().to_json(); });
  t.add("fetch_provider_status", RunMode::Task,
        [](const Args&, CallContext&) -> Result<Json> { return fetch_provider_status().to_json(); });
}

}  // namespace orvik::feeds
