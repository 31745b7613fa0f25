#pragma once
#include "app/dispatcher.hpp"

namespace orvik::feeds {

// fetch_news, fetch_provider_status.
void register_feeds_commands(app::CommandTable& t);

}  // namespace orvik::feeds
