#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::updates {

// The shell's updater calls, "plugin:updater|check" and "plugin:updater|download_and_install",
// answered here; the bridge hands them on after the window's capability check.
void register_updates_commands(dispatch::CommandTable& t);

}  // namespace orvik::updates
