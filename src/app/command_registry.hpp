#pragma once
#include "app/dispatcher.hpp"

namespace orvik::app {

// Registers every command that is built; a name that is not here answers "Command {} not found".
void register_all_commands(CommandTable& table);

}  // namespace orvik::app
