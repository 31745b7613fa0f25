#pragma once
#include "app/dispatcher.hpp"

namespace orvik::app {

// get_key_statuses, save_key, clear_key, test_key, get_custom_endpoint, save_custom_endpoint and
// test_custom_endpoint.
void register_accounts_commands(CommandTable& table);

}  // namespace orvik::app
