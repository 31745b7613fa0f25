#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::feeds {

// fetch_news, fetch_provider_status.
void register_feeds_commands(dispatch::CommandTable& t);

}  // namespace orvik::feeds
