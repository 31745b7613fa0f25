#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::accounts {

// get_key_statuses, save_key, clear_key, test_key, get_custom_endpoint, save_custom_endpoint and
// test_custom_endpoint.
void register_accounts_commands(dispatch::CommandTable& table);

}  // namespace orvik::accounts
