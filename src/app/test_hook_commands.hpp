#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::app {

// Commands that exist only with --test-hooks (like the headless interface's /test routes):
//   test_wait_child {seconds}: waits on a child process (`sleep`) that long, through the same
//   asynchronous child runner the one-shot engine runs use; answers null.
void enable_test_hook_commands();
bool test_hook_commands_enabled();
void register_test_hook_commands(dispatch::CommandTable& table);

}  // namespace orvik::app
