#pragma once
// The application's command table: the one place that lists the subsystems, each registering its
// own commands from its commands.cpp.
#include <string>

#include "dispatch/dispatcher.hpp"

namespace orvik::app {

// Registers every command that is built; a name that is not here answers "Command {} not found".
void register_all_commands(dispatch::CommandTable& table);

// The application's commands, registered once on first use; `run` hands them to the shell.
const dispatch::CommandTable& commands();

// A page call to the application's commands (see dispatch::invoke_handler).
bool invoke_handler(const std::string& name, Json args, dispatch::Responder respond, dispatch::CallContext ctx);

}  // namespace orvik::app
